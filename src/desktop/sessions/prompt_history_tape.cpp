// The prompt history of one workspace, newest first across its sessions, each
// session's file scanned once when the pages reach it.
#include "desktop/sessions/prompt_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "agent/store/session_list.h"
#include "base/filepath.h"

namespace kestrune::desktop {

// Turns the listing of a directory into the fixed file order that cursors index into, so the order
// must not change once a page has been read. A current session, if given, is put at index 0 and
// the others keep their listed order.
Result<PromptHistoryTape> PromptHistoryTape::Build(std::string_view dir, std::string_view current,
                                                   int64_t nonce, agent::SessionOrderCache* order_cache) {
  PromptHistoryTape tape;
  tape.nonce_ = std::to_string(nonce);
  tape.dir_ = std::string(dir);
  tape.current_ = std::string(current);
  tape.displays_ = LoadSessionDisplays(dir);
  if (order_cache) {
    tape.files_ = TRY(order_cache->ListPaths(dir));
  } else {
    auto order = TRY(agent::ListSessionOrder(dir));
    tape.files_.reserve(order.size());
    for (auto& info : order) tape.files_.push_back(std::move(info.path));
  }
  if (!current.empty()) {
    // Both sides are cleaned before comparing, so two spellings of one path count as the same file
    // and it is not listed twice.
    const std::string want = filepath::Clean(current);
    auto it = std::find_if(tape.files_.begin(), tape.files_.end(),
                           [&](const std::string& p) { return filepath::Clean(p) == want; });
    if (it != tape.files_.end()) {
      std::rotate(tape.files_.begin(), it, it + 1);
    } else {
      struct stat st {};
      if (::stat(want.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) tape.files_.insert(tape.files_.begin(), want);
    }
  }
  return tape;
}

const std::vector<PromptHistoryEntry>& PromptHistoryTape::EntriesForSession(size_t index) {
  // Entries are kept per file index, so an offset in a cursor still points at the same prompt when
  // the file grows between two pages.
  auto found = collected_.find(index);
  if (found != collected_.end()) return found->second;
  const std::string& path = files_[index];
  std::vector<PromptHistoryEntry> entries;
  // A file that is gone, cannot be looked at or does not scan counts as empty for the
  // rest of the tape's life.
  auto scanned = ScanPromptHistoryFile(path, SessionDisplayResolverFromMap(displays_, path));
  if (scanned) entries = std::move(*scanned);
  return collected_.emplace(index, std::move(entries)).first->second;
}

PromptHistoryResult PromptHistoryTape::ReadOlder(std::string_view cursor, int64_t limit) {
  limit = PromptHistoryLimit(limit);
  uint64_t s = 0, o = 0;
  if (auto c = DecodePromptHistoryCursor(cursor); c && c->nonce == nonce_) {
    // A cursor that does not decode or carries another nonce leaves both at 0, the newest prompt.
    s = static_cast<uint64_t>(c->session);
    o = static_cast<uint64_t>(c->offset);
  }
  PromptHistoryResult result;
  result.nonce = nonce_;
  std::vector<PromptHistoryEntry> page;
  const uint64_t want = static_cast<uint64_t>(limit);
  while (s < files_.size()) {
    // With files of 3, 5 and 2 prompts and a limit of 4, the first page ends at session 1, offset
    // 1. The second uses up session 1, and this step moves its cursor to session 2, offset 0,
    // without scanning that file.
    if (page.size() >= want) {
      auto it = collected_.find(s);
      if (it != collected_.end() && o >= it->second.size()) {
        ++s;
        o = 0;
      }
      break;
    }
    const auto& entries = EntriesForSession(s);
    if (o >= entries.size()) {
      ++s;
      o = 0;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(entries.size() - o, want - page.size());
    page.insert(page.end(), entries.begin() + o, entries.begin() + (o + take));
    o += take;
    if (o >= entries.size() && page.size() < want) {
      ++s;
      o = 0;
    }
  }
  // Older means that files remain, not that they hold prompts, since the next one may be
  // unscanned.
  if (s < files_.size()) {
    result.older_cursor = EncodePromptHistoryCursor(nonce_, static_cast<int64_t>(s), static_cast<int64_t>(o));
    result.has_older = true;
  }
  result.entries = std::move(page);
  return result;
}

}  // namespace kestrune::desktop
