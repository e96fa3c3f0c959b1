// The planner and transcript display records of the session side files, the merge
// of a re-recorded turn, and the purge of a session's entries. A file written by
// earlier versions (one top-level "sessions" object whose records name the user text
// itself) is read into the current records, so the turns users have keep showing.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/filepath.h"
#include "base/json_table.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_side_files_io.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// The key names are the file format, and "userHash" is also spelled out in DisplayTurnFromInterim
// and in the token walk of DecodeDisplayTurnsOf, so a rename has to reach all three or stored
// turns stop being found.
constexpr auto kPlannerDisplayTurnFields =
    json::Fields(Field{"userHash", &PlannerDisplayTurn::user_hash},
                 Field{"messages", &PlannerDisplayTurn::messages, Omit::kNull});
constexpr auto kTranscriptDisplayTurnFields =
    json::Fields(Field{"userHash", &TranscriptDisplayTurn::user_hash},
                 Field{"userCreatedAt", &TranscriptDisplayTurn::user_created_at, Omit::kZero},
                 Field{"messages", &TranscriptDisplayTurn::messages, Omit::kNull});

// The records of an older file name their user text and its time directly.
Json DisplayTurnFromInterim(const Json& record) {
  // A record whose "user" is missing or not a string gets no userHash. The time and messages are
  // copied unchecked, since the table decoding that follows judges their types.
  Json turn = Json::object();
  if (auto user = record.find("user"); user != record.end() && user->is_string())
    turn["userHash"] = MessageDisplayKey(user->get<std::string>());
  if (auto at = record.find("createdAt"); at != record.end()) turn["userCreatedAt"] = *at;
  if (auto messages = record.find("messages"); messages != record.end()) turn["messages"] = *messages;
  return turn;
}

// Tells the two layouts apart by the type of "sessions": an object means the older wrapper, while
// an array there is just the list of a session with that name. Bad input costs only itself: a
// document that is no object gives an empty map, a list that is no array is passed over, and a
// record that fails to decode is dropped while its neighbours stay.
template <class Turn>
std::map<std::string, std::vector<Turn>> DecodeDisplayTurnMap(const Json& doc, const auto& table) {
  std::map<std::string, std::vector<Turn>> out;
  if (!doc.is_object()) return out;
  const Json* sessions = &doc;
  bool interim = false;
  if (auto it = doc.find("sessions"); it != doc.end() && it->is_object()) {
    sessions = &*it;
    interim = true;
  }
  for (const auto& [base, list] : sessions->items()) {
    if (!list.is_array()) continue;
    // The entry is made before any record is judged, so a session whose records all fail still
    // appears, with an empty list.
    auto& turns = out[base];
    for (const Json& record : list) {
      if (!record.is_object()) continue;
      Turn turn;
      if (json::Decode(interim ? DisplayTurnFromInterim(record) : record, &turn, table, "display turn")) continue;
      turns.push_back(std::move(turn));
    }
  }
  return out;
}

// Writes the current layout only, with base names at the top level and no "sessions" wrapper. An
// older file is therefore converted the first time its decoded map is saved.
template <class Turn>
Json EncodeDisplayTurnMap(const std::map<std::string, std::vector<Turn>>& m, const auto& table) {
  Json doc = Json::object();
  for (const auto& [base, turns] : m) {
    Json list = Json::array();
    for (const Turn& t : turns) {
      Json j;
      json::Encode(j, t, table);
      list.push_back(std::move(j));
    }
    doc[base] = std::move(list);
  }
  return doc;
}

// Other roles, "user" among them, are left out of transcript records; the user's message is
// represented by the turn's hash instead. The filter runs both when recording and when reading, so
// a role added here shows up only in turns recorded from then on.
bool IsTranscriptDisplayRole(std::string_view role) {
  return role == "tool" || role == "phase" || role == "notice" || role == "assistant" || role == "compaction";
}

// Sessions are keyed by file name, not by full path: "/a/b/x.jsonl " and "x.jsonl" both give
// "x.jsonl". Writers and readers have to go through this same reduction to meet at one key.
std::string DisplayTurnsBase(std::string_view session_path) {
  return filepath::Base(std::string(strings::TrimSpace(session_path)));
}

// Passes over the rest of a value whose first token was just read.
bool SkipRestOfValue(json::Tokenizer& tok, const json::Token& first) {
  if (first.kind == json::TokenKind::kBeginArray) {
    while (tok.More())
      if (tok.SkipValue(json::kMaxTokenizerDepth)) return false;
  } else if (first.kind == json::TokenKind::kBeginObject) {
    while (tok.More())
      if (!tok.Next() || tok.SkipValue(json::kMaxTokenizerDepth)) return false;
  } else {
    return true;
  }
  // The loops stop in front of the closing bracket or brace, so it is consumed here. A scalar was
  // already complete with its first token and returned above.
  return static_cast<bool>(tok.Next());
}

// The records of one session's list whose user hash is one of hashes, decoded as the
// whole file's decoding decodes them, from a walk that decodes nothing else. Empty
// when the file is no JSON object (its whole decoding gives nothing then either);
// nullopt when only the whole decoding can tell: an older file's layout, or the
// session listed twice.
template <class Turn>
std::optional<std::vector<Turn>> DecodeDisplayTurnsOf(std::string_view data, const std::string& base,
                                                      const std::set<std::string>& hashes, const auto& table) {
  using json::TokenKind;
  json::Tokenizer tok(data);
  auto next = [&](TokenKind want) {
    auto t = tok.Next();
    return t && t->kind == want;
  };
  // An empty vector and nullopt mean different things to the callers: the first is a final answer,
  // the second sends them to the full decoding.
  const std::optional<std::vector<Turn>> none = std::vector<Turn>{};
  std::vector<Turn> out;
  bool listed = false;
  if (!next(TokenKind::kBeginObject)) return none;
  while (tok.More()) {
    auto key = tok.Next();
    if (!key) return none;
    const std::string name(key->text);
    // The key alone is enough to give up here, whatever its value is; the full decoding then looks
    // at the type and picks the layout.
    if (name == "sessions") return std::nullopt;
    if (name == base && listed) return std::nullopt;
    auto list = tok.Next();
    if (!list) return none;
    if (name != base || list->kind != TokenKind::kBeginArray) {
      if (!SkipRestOfValue(tok, *list)) return none;
      continue;
    }
    listed = true;
    while (tok.More()) {
      auto open = tok.Next();
      if (!open) return none;
      if (open->kind != TokenKind::kBeginObject) {
        if (!SkipRestOfValue(tok, *open)) return none;
        continue;
      }
      // Keeps where the record's opening brace lies, so that the text can be cut out once the walk
      // knows whether it is wanted. Messages of unwanted records are tokenized but never built
      // into objects.
      const size_t start = open->offset;
      bool wanted = false;
      while (tok.More()) {
        auto member = tok.Next();
        if (!member) return none;
        const bool hash_key = member->text == "userHash";
        auto value = tok.Next();
        if (!value) return none;
        // One matching userHash is enough, even if the record repeats the key. That can let
        // through a record whose decoded hash is a different one, which is why the callers compare
        // user_hash again.
        if (hash_key && value->kind == TokenKind::kString) wanted = wanted || hashes.contains(std::string(value->text));
        if (!SkipRestOfValue(tok, *value)) return none;
      }
      auto close = tok.Next();
      if (!close || close->kind != TokenKind::kEndObject) return none;
      if (!wanted) continue;
      // The slice includes both braces: with the opening one at offset 10 and the closing one at
      // 42, it starts at 10 and is 42 + 1 - 10 = 33 bytes long. A record that does not parse or
      // decode is skipped, as in DecodeDisplayTurnMap.
      auto record = ParseJson(data.substr(start, close->offset + 1 - start));
      Turn turn;
      if (!record || json::Decode(*record, &turn, table, "display turn")) continue;
      out.push_back(std::move(turn));
    }
    if (!next(TokenKind::kEndArray)) return none;
  }
  // Turns already collected are given up if the object does not close or something follows it,
  // because the document as a whole is then not valid JSON.
  if (!next(TokenKind::kEndObject) || !next(TokenKind::kEnd)) return none;
  return out;
}

// Keeps file order and drops turns without messages. The role filter must already have run, or a
// turn holding only hidden roles would pass as non-empty.
std::vector<TranscriptDisplayTurn> FilterTranscriptTurns(std::vector<TranscriptDisplayTurn> turns,
                                                         const std::set<std::string>& hashes) {
  std::vector<TranscriptDisplayTurn> out;
  for (TranscriptDisplayTurn& t : turns)
    if (hashes.contains(t.user_hash) && !t.messages.empty()) out.push_back(std::move(t));
  return out;
}

// Unlike LoadSessionTranscriptDisplays, this hands a read failure to the caller. An update that
// took a failed read for an empty map would go on to save over every other session's turns.
Result<SessionTranscriptDisplayMap> TranscriptDisplaysForUpdate(std::string_view dir) {
  Json doc = TRY(LoadSessionSideFileForUpdate(dir, kSessionTranscriptDisplayFile));
  return DecodeDisplayTurnMap<TranscriptDisplayTurn>(doc, kTranscriptDisplayTurnFields);
}

// The transcript display file is recorded at every turn end and grows with every
// turn of every session of its directory, so its decoded map and each session's
// encoded text are kept between records. They serve only while the file is the one
// this process wrote last (same device, inode, size and modification time); any other
// writer's file is read again. Used under the file's lock only.
struct TranscriptDisplayFileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  SessionTranscriptDisplayMap turns;
  std::map<std::string, std::string> encoded;  // base name -> its member as written
};

// The mutex guards the map and the replacing of its pointers; what a state holds is guarded by the
// file's lock. States are held by pointer, so adding another path does not move them.
struct TranscriptDisplayFileStates {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<TranscriptDisplayFileState>> by_path;
};

TranscriptDisplayFileStates& TranscriptDisplayStates() {
  static TranscriptDisplayFileStates states;
  return states;
}

// The change time is compared too, as it catches a rewrite after which the modification time was
// set back.
bool TranscriptDisplayStateCurrent(const TranscriptDisplayFileState& s, const struct stat& st) {
  return s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size && s.mtime.tv_sec == st.st_mtim.tv_sec &&
         s.mtime.tv_nsec == st.st_mtim.tv_nsec && s.ctime.tv_sec == st.st_ctim.tv_sec &&
         s.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The state of the file at path, read again unless it is the one last written here.
Result<TranscriptDisplayFileState*> TranscriptDisplayStateFor(std::string_view dir, const std::string& path) {
  TranscriptDisplayFileStates& states = TranscriptDisplayStates();
  // The slot's address outlives the mutex because inserting into a std::map does not move its
  // other nodes. The slot is still null on first use or after an earlier read failed, hence the
  // test before it is dereferenced.
  std::unique_ptr<TranscriptDisplayFileState>* slot = nullptr;
  {
    std::lock_guard lock(states.mu);
    slot = &states.by_path[path];
  }
  struct stat st {};
  if (*slot && ::stat(path.c_str(), &st) == 0 && TranscriptDisplayStateCurrent(**slot, st)) return slot->get();
  // The new state is filled completely before it replaces the old one, so a failed read leaves the
  // slot as it was. It starts with no encoded texts, which makes the next save encode every
  // session once.
  auto fresh = std::make_unique<TranscriptDisplayFileState>();
  fresh->turns = TRY(TranscriptDisplaysForUpdate(dir));
  std::lock_guard lock(states.mu);
  *slot = std::move(fresh);
  return slot->get();
}

// Destroys the state, so pointers and references from TranscriptDisplayStateFor are dead
// afterwards.
void ForgetTranscriptDisplayState(const std::string& path) {
  TranscriptDisplayFileStates& states = TranscriptDisplayStates();
  std::lock_guard lock(states.mu);
  states.by_path.erase(path);
}

// The whole document as MarshalIndent writes it, from each session's list text; only
// the session that changed is encoded again.
Result<std::string> EncodeTranscriptDisplayState(TranscriptDisplayFileState& s, const std::string& changed) {
  // The general path would give a brace, two line breaks and a brace for an empty map, so this
  // case is written out.
  if (s.turns.empty()) return std::string("{}");
  // The output below is built from the encoded texts, not from the turns, so a text whose session
  // is gone has to be removed or it would be written again.
  for (auto it = s.encoded.begin(); it != s.encoded.end();)
    it = s.turns.contains(it->first) ? std::next(it) : s.encoded.erase(it);
  size_t total = 4;
  for (const auto& [base, turns] : s.turns) {
    auto it = s.encoded.find(base);
    // Only the session named by changed is refreshed; a change to any other session's turns would
    // be saved with its old text.
    if (it == s.encoded.end() || base == changed) {
      Json list = Json::array();
      for (const TranscriptDisplayTurn& t : turns) {
        Json j;
        json::Encode(j, t, kTranscriptDisplayTurnFields);
        list.push_back(std::move(j));
      }
      // The list is given the member's own indent as prefix, so its inner lines sit one level
      // deeper than the key while its first line follows the colon.
      std::string member = "  " + TRY(Marshal(Json(base))) + ": " + TRY(MarshalIndent(list, "  ", "  "));
      it = s.encoded.insert_or_assign(base, std::move(member)).first;
    }
    // Two bytes per member for the comma and line break, on top of 4 for the outer braces and
    // their line breaks. The last member needs no separator, so the reservation is 2 bytes over.
    total += it->second.size() + 2;
  }
  std::string out;
  out.reserve(total);
  out += "{\n";
  for (const auto& [base, member] : s.encoded) {
    // The opening brace and line break are 2 bytes, so a longer text means a member is already
    // there and needs a separator.
    if (out.size() > 2) out += ",\n";
    out += member;
  }
  out += "\n}";
  return out;
}

// Saves the state and remembers the file it wrote; a failure forgets the state, whose
// map already holds the change that was not saved.
Error SaveTranscriptDisplayState(std::string_view dir, const std::string& path, TranscriptDisplayFileState& s,
                                 const std::string& changed) {
  auto bytes = EncodeTranscriptDisplayState(s, changed);
  Error err = bytes ? WriteSessionSideFileBytes(dir, kSessionTranscriptDisplayFile, *bytes) : bytes.error();
  struct stat st {};
  // If the write worked but the stat did not, err is empty and success is returned; only the kept
  // state is lost and the next record reads the file. In both cases s is destroyed here, so
  // neither this function nor its caller may touch it afterwards.
  if (err || ::stat(path.c_str(), &st) != 0) {
    ForgetTranscriptDisplayState(path);
    return err;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return {};
}

}  // namespace

// For display only: an unreadable file looks like one without turns. Updates use
// LoadSessionSideFileForUpdate instead, which reports the failure.
SessionPlannerDisplayMap LoadSessionPlannerDisplays(std::string_view dir) {
  if (strings::IsBlank(dir)) return {};
  auto doc = ReadSessionSideFile(dir, kSessionPlannerDisplayFile);
  if (!doc) return {};
  return DecodeDisplayTurnMap<PlannerDisplayTurn>(*doc, kPlannerDisplayTurnFields);
}

Error SaveSessionPlannerDisplays(std::string_view dir, const SessionPlannerDisplayMap& displays) {
  return WriteSessionSideFile(dir, kSessionPlannerDisplayFile,
                              EncodeDisplayTurnMap(displays, kPlannerDisplayTurnFields));
}

Error RecordSessionPlannerDisplayTurn(std::string_view dir, std::string_view session_path,
                                      std::string_view user_text, const std::vector<HistoryMessage>& messages) {
  if (strings::IsBlank(session_path) || strings::IsBlank(user_text) || messages.empty()) return {};
  // The lock spans load, change and save, so a record written by another holder between the load
  // and the save cannot be lost.
  SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionPlannerDisplayFile));
  SessionPlannerDisplayMap displays = DecodeDisplayTurnMap<PlannerDisplayTurn>(
      TRY(LoadSessionSideFileForUpdate(dir, kSessionPlannerDisplayFile)), kPlannerDisplayTurnFields);
  // Planner turns are appended without looking for an earlier one, so recording the same text
  // twice leaves two turns.
  displays[DisplayTurnsBase(session_path)].push_back({MessageDisplayKey(user_text), messages});
  return SaveSessionPlannerDisplays(dir, displays);
}

std::vector<PlannerDisplayTurn> SessionPlannerDisplayTurns(std::string_view dir, std::string_view session_path) {
  if (strings::IsBlank(dir) || strings::IsBlank(session_path)) return {};
  SessionPlannerDisplayMap displays = LoadSessionPlannerDisplays(dir);
  std::vector<PlannerDisplayTurn> out;
  auto it = displays.find(DisplayTurnsBase(session_path));
  if (it == displays.end()) return out;
  // Turns without a hash, such as older records that named no user text, cannot be matched to a
  // message and are left out. Moving is fine, as the map is a local copy.
  for (PlannerDisplayTurn& t : it->second)
    if (!strings::IsBlank(t.user_hash) && !t.messages.empty()) out.push_back(std::move(t));
  return out;
}

std::vector<PlannerDisplayTurn> SessionPlannerDisplayTurnsOf(std::string_view dir, std::string_view session_path,
                                                             const std::set<std::string>& hashes) {
  if (strings::IsBlank(dir) || strings::IsBlank(session_path) || hashes.empty()) return {};
  auto data = pathaudit::ReadFile(SessionSideFilePath(dir, kSessionPlannerDisplayFile));
  if (!data) return {};
  std::optional<std::vector<PlannerDisplayTurn>> turns =
      DecodeDisplayTurnsOf<PlannerDisplayTurn>(*data, DisplayTurnsBase(session_path), hashes, kPlannerDisplayTurnFields);
  // The fallback reads the file anew and decodes all of it. Both ways end in the same filter
  // below, so the result follows the same rules.
  if (!turns) turns = SessionPlannerDisplayTurns(dir, session_path);
  std::vector<PlannerDisplayTurn> out;
  for (PlannerDisplayTurn& t : *turns)
    if (hashes.contains(t.user_hash) && !t.messages.empty()) out.push_back(std::move(t));
  return out;
}

SessionTranscriptDisplayMap LoadSessionTranscriptDisplays(std::string_view dir) {
  if (strings::IsBlank(dir)) return {};
  auto doc = ReadSessionSideFile(dir, kSessionTranscriptDisplayFile);
  if (!doc) return {};
  return DecodeDisplayTurnMap<TranscriptDisplayTurn>(*doc, kTranscriptDisplayTurnFields);
}

Error SaveSessionTranscriptDisplays(std::string_view dir, const SessionTranscriptDisplayMap& displays) {
  return WriteSessionSideFile(dir, kSessionTranscriptDisplayFile,
                              EncodeDisplayTurnMap(displays, kTranscriptDisplayTurnFields));
}

std::vector<HistoryMessage> TranscriptDisplayMessages(const std::vector<HistoryMessage>& messages) {
  std::vector<HistoryMessage> out;
  for (const HistoryMessage& m : messages)
    if (IsTranscriptDisplayRole(m.role)) out.push_back(m);
  return out;
}

// The run has to appear unbroken and in order: [b, c] is in [a, b, c], [a, c] is not. An empty run
// counts as contained.
bool HistoryMessageSequenceContains(const std::vector<HistoryMessage>& list, const std::vector<HistoryMessage>& run) {
  if (run.empty()) return true;
  if (run.size() > list.size()) return false;
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end();
}

// Joins two recordings of one turn without repeating what they share. If one contains the other,
// the longer one wins, so a repeated or shorter recording takes nothing away.
std::vector<HistoryMessage> MergeTranscriptDisplayMessages(const std::vector<HistoryMessage>& old_in,
                                                           const std::vector<HistoryMessage>& new_in) {
  std::vector<HistoryMessage> old_messages = TranscriptDisplayMessages(old_in);
  std::vector<HistoryMessage> new_messages = TranscriptDisplayMessages(new_in);
  if (old_messages.empty()) return new_messages;
  if (new_messages.empty() || HistoryMessageSequenceContains(old_messages, new_messages)) return old_messages;
  if (HistoryMessageSequenceContains(new_messages, old_messages)) return new_messages;
  size_t overlap = 0;
  // Looks for the longest end of the old list that starts the new one. For old [a, b, c] and new
  // [b, c, d], n = 3 fails and n = 2 matches b, c, so only d is appended. Without any overlap the
  // new list is appended whole.
  for (size_t n = std::min(old_messages.size(), new_messages.size()); n > 0; --n)
    if (std::equal(old_messages.end() - static_cast<std::ptrdiff_t>(n), old_messages.end(), new_messages.begin())) {
      overlap = n;
      break;
    }
  old_messages.insert(old_messages.end(), new_messages.begin() + static_cast<std::ptrdiff_t>(overlap),
                      new_messages.end());
  return old_messages;
}

Error RecordSessionTranscriptDisplayTurn(std::string_view dir, std::string_view session_path,
                                         std::string_view user_text, int64_t user_created_at,
                                         const std::vector<HistoryMessage>& messages) {
  if (strings::IsBlank(session_path) || strings::IsBlank(user_text) || messages.empty()) return {};
  std::vector<HistoryMessage> filtered = TranscriptDisplayMessages(messages);
  // Tested before the lock is taken, so a turn with nothing to show leaves the file alone.
  if (filtered.empty()) return {};
  const std::string path = SessionSideFilePath(dir, kSessionTranscriptDisplayFile);
  SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionTranscriptDisplayFile));
  // Needs the lock above: the returned state is shared by all records of this path, and only the
  // lock keeps another thread from changing or replacing it.
  TranscriptDisplayFileState* state = TRY(TranscriptDisplayStateFor(dir, path));
  const std::string base = DisplayTurnsBase(session_path);
  std::vector<TranscriptDisplayTurn>& turns = state->turns[base];
  std::string hash = MessageDisplayKey(user_text);
  // The time is part of the identity, so the same text sent at 1000 and at 2000 gives two turns,
  // while recording the one from 1000 again merges into the first.
  auto same = std::find_if(turns.begin(), turns.end(), [&](const TranscriptDisplayTurn& t) {
    return t.user_hash == hash && t.user_created_at == user_created_at;
  });
  if (same != turns.end()) same->messages = MergeTranscriptDisplayMessages(same->messages, filtered);
  else turns.push_back({std::move(hash), user_created_at, std::move(filtered)});
  return SaveTranscriptDisplayState(dir, path, *state, base);
}

std::vector<TranscriptDisplayTurn> SessionTranscriptDisplayTurns(std::string_view dir,
                                                                 std::string_view session_path) {
  if (strings::IsBlank(dir) || strings::IsBlank(session_path)) return {};
  SessionTranscriptDisplayMap displays = LoadSessionTranscriptDisplays(dir);
  std::vector<TranscriptDisplayTurn> out;
  auto it = displays.find(DisplayTurnsBase(session_path));
  if (it == displays.end()) return out;
  for (TranscriptDisplayTurn& t : it->second) {
    // Filtered before the emptiness test, so a turn left with no displayable message is dropped
    // rather than returned empty.
    t.messages = TranscriptDisplayMessages(t.messages);
    if (!strings::IsBlank(t.user_hash) && !t.messages.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<TranscriptDisplayTurn> SessionTranscriptDisplayTurnsOf(std::string_view dir,
                                                                   std::string_view session_path,
                                                                   const std::set<std::string>& hashes) {
  if (strings::IsBlank(dir) || strings::IsBlank(session_path) || hashes.empty()) return {};
  auto data = pathaudit::ReadFile(SessionSideFilePath(dir, kSessionTranscriptDisplayFile));
  if (!data) return {};
  std::optional<std::vector<TranscriptDisplayTurn>> turns = DecodeDisplayTurnsOf<TranscriptDisplayTurn>(
      *data, DisplayTurnsBase(session_path), hashes, kTranscriptDisplayTurnFields);
  // The full path has already applied the role filter; the walked turns get theirs on the next
  // line.
  if (!turns) return FilterTranscriptTurns(SessionTranscriptDisplayTurns(dir, session_path), hashes);
  for (TranscriptDisplayTurn& t : *turns) t.messages = TranscriptDisplayMessages(t.messages);
  return FilterTranscriptTurns(std::move(*turns), hashes);
}

// Takes base_in as the key exactly as given, so callers pass the bare file name. The files are
// handled one after another and the first failure ends the purge, with earlier files already
// saved; running it again is harmless, since a file without the entry is not rewritten.
Error PurgeSessionSideFileEntries(std::string_view dir, std::string_view base_in) {
  const std::string base(base_in);
  {
    SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionTitlesFile));
    SessionTitleMap titles = TRY(LoadSessionTitlesForUpdate(dir));
    if (titles.erase(base) > 0) TRY(SaveSessionTitles(dir, titles));
  }
  {
    SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionDisplayFile));
    SessionDisplayMap displays = TRY(LoadSessionDisplaysForUpdate(dir));
    if (displays.erase(base) > 0) TRY(SaveSessionDisplays(dir, displays));
  }
  SessionSideFileLock lock = TRY(LockSessionSideFile(dir, kSessionTranscriptDisplayFile));
  SessionTranscriptDisplayMap turns = TRY(TranscriptDisplaysForUpdate(dir));
  // This save goes around the state kept in memory. The next record finds that the file no longer
  // matches its remembered stat values and reads it again, so the purged turns do not return.
  if (turns.erase(base) > 0) return SaveSessionTranscriptDisplays(dir, turns);
  return {};
}

}  // namespace kestrune::desktop
