#include "bot/session_manager.h"

#include "base/format.h"
#include "base/strings.h"
#include "bot/session_key.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr size_t kSummaryRunes = 180;
constexpr size_t kNoteSummaries = 3;

std::string EntryKind(const std::string& mode) {
  return mode == "collect" ? "collect" : "followup";
}

void AppendLine(std::string& text, const std::string& more) {
  text = text.empty() ? more : text + "\n" + more;
}

void AppendMedia(InboundMessage& into, const InboundMessage& from) {
  into.media_urls.insert(into.media_urls.end(), from.media_urls.begin(), from.media_urls.end());
}

}  // namespace

std::string NormalizeQueueMode(std::string_view mode) {
  std::string m = ToLower(TrimSpace(mode));
  if (m == "collect" || m == "followup" || m == "interrupt") return m;
  return "steer";
}

std::string NormalizeOptionalQueueMode(std::string_view mode) {
  std::string m = ToLower(TrimSpace(mode));
  if (m == "steer" || m == "collect" || m == "followup" || m == "interrupt") return m;
  return "";
}

std::string NormalizeQueueDrop(std::string_view drop) {
  std::string d = ToLower(TrimSpace(drop));
  if (d == "new" || d == "old") return d;
  return "summarize";
}

std::string QueueSummary(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "(empty message)";
  if (RuneCount(t) <= kSummaryRunes) return std::string(t);
  size_t pos = 0;
  for (size_t i = 0; i < kSummaryRunes; ++i) pos += DecodeRune(t, pos).size;
  return std::string(t.substr(0, pos)) + "...";
}

SessionManager::SessionManager(std::chrono::nanoseconds debounce, const Clock* clock)
    : debounce_(debounce > std::chrono::nanoseconds(0) ? debounce : std::chrono::milliseconds(1500)),
      clock_(clock ? clock : &SystemClock()) {}

QueueResult SessionManager::TryAcquireWithQueue(const std::string& key, const QueueOptions& options,
                                                const InboundMessage& msg) {
  std::lock_guard lock(mu_);
  const std::string kind = EntryKind(NormalizeQueueMode(options.mode));
  const std::string policy = NormalizeQueueDrop(options.drop);
  QueueResult r;
  r.mode = kind;
  if (!active_.contains(key)) {
    active_[key] = ++last_ticket_;
    r.acquired = true;
    r.ticket = active_[key];
    return r;
  }
  if (IsSlashBypass(msg.text)) {
    r.acquired = true;
    return r;
  }
  auto& queue = pending_[key];
  const int64_t cap = options.cap > 0 ? options.cap : kDefaultQueueCap;
  if (static_cast<int64_t>(queue.size()) >= cap) {
    if (policy == "new") {
      r.rejected = true;
      r.pending = static_cast<int64_t>(queue.size());
      r.dropped = DroppedLocked(key);
      return r;
    }
    if (policy == "summarize") dropped_[key].push_back(QueueSummary(queue.front().msg.text));
    queue.erase(queue.begin());
  }
  const Time now = clock_->Now();
  r.queued = true;
  if (kind == "collect" && !queue.empty() && !msg.text.empty() && now.Sub(queue.back().timestamp) < debounce_) {
    PendingTurn& last = queue.back();
    AppendLine(last.msg.text, msg.text);
    AppendMedia(last.msg, msg);
    last.timestamp = now;
    last.mode = "collect";
  } else {
    queue.push_back(PendingTurn{msg, now, kind});
  }
  r.pending = static_cast<int64_t>(queue.size());
  r.dropped = DroppedLocked(key);
  return r;
}

SessionManager::AcquireResult SessionManager::TryAcquire(const std::string& key, const InboundMessage& msg) {
  QueueResult r = TryAcquireWithQueue(key, QueueOptions{"collect", kDefaultQueueCap, "summarize"}, msg);
  return AcquireResult{r.acquired, r.queued, r.ticket};
}

QueueResult SessionManager::ReplacePending(const std::string& key, const InboundMessage& msg) {
  std::lock_guard lock(mu_);
  QueueResult r;
  r.mode = "interrupt";
  if (!active_.contains(key)) {
    active_[key] = ++last_ticket_;
    r.acquired = true;
    r.ticket = active_[key];
    return r;
  }
  pending_[key] = {PendingTurn{msg, clock_->Now(), "followup"}};
  dropped_.erase(key);
  r.queued = true;
  r.pending = 1;
  return r;
}

std::optional<InboundMessage> SessionManager::Release(const std::string& key, Ticket ticket) {
  std::lock_guard lock(mu_);
  auto held = active_.find(key);
  if (held == active_.end() || held->second != ticket || ticket == 0) return std::nullopt;
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.empty()) {
    ForgetLocked(key);
    return std::nullopt;
  }
  auto& queue = it->second;
  InboundMessage next;
  if (NormalizeQueueMode(queue.front().mode) == "followup") {
    next = std::move(queue.front().msg);
    queue.erase(queue.begin());
    if (queue.empty()) pending_.erase(it);
  } else {
    // Every entry's media go along: the files a user sent must reach the turn even
    // when their messages are merged into one.
    next = std::move(queue.front().msg);
    for (size_t i = 1; i < queue.size(); ++i) {
      if (!queue[i].msg.text.empty()) next.text = next.text + "\n" + queue[i].msg.text;
      AppendMedia(next, queue[i].msg);
    }
    pending_.erase(it);
  }
  next.text = ConsumeDroppedPrefixLocked(key, next.text);
  return next;
}

void SessionManager::ForceRelease(const std::string& key) {
  std::lock_guard lock(mu_);
  ForgetLocked(key);
}

void SessionManager::ReleaseAll() {
  std::lock_guard lock(mu_);
  active_.clear();
  pending_.clear();
  dropped_.clear();
}

void SessionManager::ForgetLocked(const std::string& key) {
  active_.erase(key);
  pending_.erase(key);
  dropped_.erase(key);
}

bool SessionManager::DroppedLocked(const std::string& key) const {
  auto it = dropped_.find(key);
  return it != dropped_.end() && !it->second.empty();
}

std::string SessionManager::ConsumeDroppedPrefixLocked(const std::string& key, const std::string& text) {
  auto it = dropped_.find(key);
  if (it == dropped_.end() || it->second.empty()) return text;
  const std::vector<std::string> summaries = std::move(it->second);
  dropped_.erase(it);
  const size_t n = summaries.size();
  std::string out = Sprintf(
      "[Queue note: %d older pending message(s) were dropped because this bot session reached its queue cap.", n);
  out += " Dropped summaries:";
  for (size_t i = 0; i < n && i < kNoteSummaries; ++i) out += "\n- " + summaries[i];
  if (n > kNoteSummaries) out += Sprintf("\n- ... and %d more", n - kNoteSummaries);
  out += "]\n\n";
  out += text;
  return out;
}

bool SessionManager::IsActive(const std::string& key) const {
  std::lock_guard lock(mu_);
  return active_.contains(key);
}

int64_t SessionManager::ActiveCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(active_.size());
}

int64_t SessionManager::PendingCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  return it == pending_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

QueueSnapshot SessionManager::Snapshot() const {
  std::lock_guard lock(mu_);
  QueueSnapshot s;
  s.active = static_cast<int64_t>(active_.size());
  s.sessions = s.active;
  for (const auto& [key, queue] : pending_) {
    s.pending += static_cast<int64_t>(queue.size());
    if (!queue.empty()) ++s.sessions;
  }
  for (const auto& [key, list] : dropped_) s.dropped += static_cast<int64_t>(list.size());
  return s;
}

std::string SessionManager::QueueMode(const std::string& key, std::string_view default_mode) const {
  std::lock_guard lock(mu_);
  auto it = mode_overrides_.find(key);
  if (it != mode_overrides_.end()) return it->second;
  return NormalizeQueueMode(default_mode);
}

void SessionManager::SetQueueMode(const std::string& key, std::string_view mode) {
  std::string m = NormalizeOptionalQueueMode(mode);
  if (m.empty()) return;
  std::lock_guard lock(mu_);
  mode_overrides_[key] = std::move(m);
}

void SessionManager::ClearQueueMode(const std::string& key) {
  std::lock_guard lock(mu_);
  mode_overrides_.erase(key);
}

}  // namespace kestrune::bot
