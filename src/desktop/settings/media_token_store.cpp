/*
 * Keeps media entries under random tokens, limited in number and lifetime, and builds the URLs
 * that carry them. One mutex guards a map of entries and a queue of their tokens in creation
 * order. Create trims both from the front of the queue, while Get may erase an expired entry from
 * the map alone, so the queue can hold tokens the map no longer has.
 */
#include "desktop/settings/media_tokens.h"

#include <cctype>

#include "base/filepath.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::desktop {

MediaTokenStore::MediaTokenStore(const Clock& clock, size_t max_n, std::chrono::nanoseconds ttl)
    : clock_(clock), max_n_(max_n), ttl_(ttl) {}

// The caller holds mu_. A queued token missing from the map was already dropped by Get and is
// simply popped.
void MediaTokenStore::cleanupLocked() {
  Time now = clock_.Now();
  // Every token has the same lifetime, so they expire in registration order and the
  // walk stops at the first live one.
  while (!order_.empty()) {
    auto it = by_tok_.find(order_.front());
    if (it != by_tok_.end() && it->second.expires_at.After(now)) break;
    if (it != by_tok_.end()) by_tok_.erase(it);
    order_.pop_front();
  }
  evictBeyondLimitLocked();
}

// Counts queued tokens, including those Get has dropped; erasing an absent key does nothing.
void MediaTokenStore::evictBeyondLimitLocked() {
  while (order_.size() > max_n_) {
    by_tok_.erase(order_.front());
    order_.pop_front();
  }
}

std::string MediaTokenStore::Create(MediaTokenEntry entry) {
  std::lock_guard lock(mu_);
  cleanupLocked();
  std::string token = RandomHex(16);  // aborts the process when the kernel refuses
  entry.created_at = clock_.Now();
  entry.expires_at = entry.created_at.Add(ttl_);
  by_tok_[token] = std::move(entry);
  order_.push_back(token);
  // Runs again after the insertion, so the new token counts towards the limit and the oldest makes
  // room for it.
  evictBeyondLimitLocked();
  return token;
}

std::optional<MediaTokenEntry> MediaTokenStore::Get(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = by_tok_.find(token);
  if (it == by_tok_.end()) return std::nullopt;
  if (it->second.expires_at.Before(clock_.Now())) {
    by_tok_.erase(it);
    return std::nullopt;
  }
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

// Includes expired entries that no call has removed yet.
size_t MediaTokenStore::Size() const {
  std::lock_guard lock(mu_);
  return by_tok_.size();
}

// Goes by the extension alone, in any case: "A.PNG" is an image. An unlisted extension gives an
// empty kind.
MediaKind PreviewMediaKind(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".bmp", "image/bmp"},       {".gif", "image/gif"}, {".jpeg", "image/jpeg"},   {".jpg", "image/jpeg"},
      {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"}};
  auto it = kTypes.find(strings::ToLower(filepath::Ext(filepath::Base(path))));
  if (it == kTypes.end()) return {};
  if (strings::HasPrefix(it->second, "image/")) return {"image", it->second};
  if (it->second == "application/pdf") return {"pdf", it->second};
  return {};
}

// Escapes a slash too, so a name stays one path segment: "a b/c" becomes "a%20b%2Fc".
std::string PathEscape(std::string_view segment) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || kKeep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string WorkspaceMediaURL(std::string_view token, std::string_view filename) {
  return std::string(kWorkspaceMediaPrefix) + std::string(token) + "/" + PathEscape(filename);
}

}  // namespace kestrune::desktop
