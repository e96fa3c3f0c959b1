// The display turns a transcript's user messages are matched with, taken in order.
#include "desktop/sessions/history_pages.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "desktop/sessions/session_side_files.h"

namespace kestrune::desktop {

namespace {

// Joins hash and time, so the same words sent at two moments get different keys: hash "ab" at 1700
// gives "ab:1700".
std::string TranscriptTimeKey(std::string_view hash, int64_t created_at) {
  return Sprintf("%s:%d", hash, created_at);
}

}  // namespace

TranscriptDisplayLookup::TranscriptDisplayLookup(const std::vector<TranscriptDisplayTurn>& turns) {
  for (const TranscriptDisplayTurn& t : turns) {
    if (strings::IsBlank(t.user_hash) || t.messages.empty()) continue;
    // The queues hold pointers into the caller's vector, which must outlive this lookup and must
    // not reallocate meanwhile.
    if (t.user_created_at != 0) by_time_[TranscriptTimeKey(t.user_hash, t.user_created_at)].push_back(&t);
    else by_hash_[t.user_hash].push_back(&t);
  }
}

const TranscriptDisplayTurn* TranscriptDisplayLookup::Take(std::string_view stored, int64_t created_at) {
  if (by_time_.empty() && by_hash_.empty()) return nullptr;
  const std::string hash = MessageDisplayKey(stored);
  auto pop = [](auto& queues, const std::string& key) -> const TranscriptDisplayTurn* {
    auto it = queues.find(key);
    if (it == queues.end() || it->second.empty()) return nullptr;
    // Taking from the front hands repeated identical messages their turns in recorded order, each
    // turn once.
    const TranscriptDisplayTurn* t = it->second.front();
    it->second.pop_front();
    return t;
  };
  // Turns recorded without a time are the fallback. A turn that has a time is never matched by its
  // text alone.
  if (created_at != 0)
    if (const TranscriptDisplayTurn* t = pop(by_time_, TranscriptTimeKey(hash, created_at))) return t;
  return pop(by_hash_, hash);
}

}  // namespace kestrune::desktop
