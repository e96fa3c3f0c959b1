// Short-lived media addresses for workspace images and PDF files: a preview registers
// the file it checked and hands the page "/__kestrune_workspace_media/<token>/<name>"
// instead of a path, and the window's media route serves only files whose token is
// known and unexpired. Tokens are 32 lower-case hexadecimal digits of secure random
// bytes, usable again until they expire; the oldest go first beyond the limit.
//
//   MediaTokenStore store;
//   std::string tok = store.Create({abs, "a.png", "image/png", "image", size, mtime});
//   if (auto entry = store.Get(tok)) serve(entry->abs_path);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace kestrune::desktop {

inline constexpr std::string_view kWorkspaceMediaPrefix = "/__kestrune_workspace_media/";
inline constexpr size_t kMediaTokenLimit = 256;
inline constexpr std::chrono::seconds kMediaTokenLifetime{600};

// One registered file, as its registration found it.
struct MediaTokenEntry {
  std::string abs_path;
  std::string filename;
  std::string mime;
  std::string kind;  // "image" or "pdf"
  int64_t size = 0;
  Time mod_time;
  Time created_at;
  Time expires_at;
};

class MediaTokenStore {
 public:
  explicit MediaTokenStore(const Clock& clock = SystemClock(), size_t max_n = kMediaTokenLimit,
                           std::chrono::nanoseconds ttl = kMediaTokenLifetime);

  // Registers the file (creation and expiry are set here); the random source failing
  // ends the process.
  std::string Create(MediaTokenEntry entry);
  // The entry of an unexpired token; an expired one is dropped at once.
  std::optional<MediaTokenEntry> Get(std::string_view token);
  // How many entries are held, for tests that watch expiry drop them.
  size_t Size() const;

 private:
  void cleanupLocked();
  void evictBeyondLimitLocked();

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, MediaTokenEntry, std::less<>> by_tok_;
  // Registration order, oldest first; may still name tokens already dropped.
  std::deque<std::string> order_;
  size_t max_n_;
  std::chrono::nanoseconds ttl_;
};

// The preview kind ("image" or "pdf") and media type of a path by its extension
// (lower-cased); both empty for a file that is not media.
struct MediaKind {
  std::string kind;
  std::string mime;
};
MediaKind PreviewMediaKind(std::string_view path);

// The page's address of a token: the prefix, the token, "/" and the file name
// escaped as one URL path segment.
std::string WorkspaceMediaURL(std::string_view token, std::string_view filename);
// A file name as one URL path segment: letters, digits and "-_.~$&+:=@" stay, every
// other byte is percent-encoded ("/" included, a space as %20).
std::string PathEscape(std::string_view segment);

}  // namespace kestrune::desktop
