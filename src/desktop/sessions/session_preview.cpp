// Reading a session file for the preview: the event log first, then the transcript.
#include "desktop/sessions/session_preview.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/store/session_store.h"
#include "base/json_table.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "desktop/sessions/history_tools.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

// Deeper values than an event record holds end the reading.
constexpr int kPreviewValueDepth = 256;

// The nested form of a call's name and arguments. AddFinal turns to it field by field, only where
// the call itself has the field empty.
struct PreviewFunction {
  std::string name, arguments;
};
struct PreviewToolCall {
  std::string id, name, arguments;
  // Kept undecoded so that an absent or null function can be told from one of the wrong shape,
  // which is an error.
  Json function;  // a PreviewFunction
};
struct PreviewCompaction {
  std::string trigger;
  int64_t messages = 0;
  std::string summary, archive;
};
// One flat struct holds the fields of every kind of record, so most stay empty in a given record.
// Several values have two spellings (text or content, callId or toolCallId, output or content,
// reasoning or reasoningContent); the reader takes the first that is not empty.
struct PreviewEventRecord {
  std::string kind, type, text, content;
  std::vector<std::string> images;
  std::optional<provider::ImageGenerationRequest> image_generation;
  std::string reasoning, reasoning_content;
  std::vector<provider::MemoryCitation> memory_citations;
  std::string level;
  Json tool_calls;  // a list of PreviewToolCall, decoded by DecodePreviewNested
  std::string call_id, tool_call_id, tool_name, name, output;
  Json compaction;  // a PreviewCompaction
  std::string trigger;
  int64_t messages = 0;
  std::string summary, archive;
};

using json::Field;

constexpr auto kPreviewFunctionFields =
    json::Fields(Field{"name", &PreviewFunction::name}, Field{"arguments", &PreviewFunction::arguments});
constexpr auto kPreviewToolCallFields =
    json::Fields(Field{"id", &PreviewToolCall::id}, Field{"name", &PreviewToolCall::name},
                 Field{"arguments", &PreviewToolCall::arguments}, Field{"function", &PreviewToolCall::function});
constexpr auto kPreviewCompactionFields =
    json::Fields(Field{"trigger", &PreviewCompaction::trigger}, Field{"messages", &PreviewCompaction::messages},
                 Field{"summary", &PreviewCompaction::summary}, Field{"archive", &PreviewCompaction::archive});
// A listed key with a value of the wrong type fails the decoding: "text": 5 ends the reading at
// that record. Keys that are not listed, such as "time" and "createdAt", do no harm; the time is
// taken from the raw JSON instead, which is why Add gets both the struct and the raw value.
constexpr auto kPreviewEventRecordFields = json::Fields(
    Field{"kind", &PreviewEventRecord::kind}, Field{"type", &PreviewEventRecord::type},
    Field{"text", &PreviewEventRecord::text}, Field{"content", &PreviewEventRecord::content},
    Field{"images", &PreviewEventRecord::images}, Field{"imageGeneration", &PreviewEventRecord::image_generation},
    Field{"reasoning", &PreviewEventRecord::reasoning},
    Field{"reasoningContent", &PreviewEventRecord::reasoning_content},
    Field{"memoryCitations", &PreviewEventRecord::memory_citations}, Field{"level", &PreviewEventRecord::level},
    Field{"toolCalls", &PreviewEventRecord::tool_calls}, Field{"callId", &PreviewEventRecord::call_id},
    Field{"toolCallId", &PreviewEventRecord::tool_call_id}, Field{"toolName", &PreviewEventRecord::tool_name},
    Field{"name", &PreviewEventRecord::name}, Field{"output", &PreviewEventRecord::output},
    Field{"compaction", &PreviewEventRecord::compaction}, Field{"trigger", &PreviewEventRecord::trigger},
    Field{"messages", &PreviewEventRecord::messages}, Field{"summary", &PreviewEventRecord::summary},
    Field{"archive", &PreviewEventRecord::archive});

// A record with its nested calls and compaction; an error when any part is of the
// wrong shape, which ends the reading as a record that does not decode does.
struct DecodedPreviewRecord {
  PreviewEventRecord record;
  std::vector<PreviewToolCall> calls;
  std::vector<PreviewFunction> functions;  // beside calls; empty names where none
  // Set only when the record nests its compaction; otherwise the record's own fields stand in, see
  // CompactionPayload.
  std::optional<PreviewCompaction> compaction;
};

// Calls and functions are appended to out, so it must be fresh for each record. On an error it may
// be half filled and is to be dropped.
Error DecodePreviewRecord(const Json& raw, DecodedPreviewRecord* out) {
  PreviewEventRecord& r = out->record;
  TRY(json::Decode(raw, &r, kPreviewEventRecordFields, "event record"));
  // Null or absent means no calls. Anything else that is not a list is refused before the loop
  // goes over it.
  if (!r.tool_calls.is_null()) {
    if (!r.tool_calls.is_array()) return Errorf("event record: toolCalls is not a list");
    for (const Json& c : r.tool_calls) {
      PreviewToolCall call;
      TRY(json::Decode(c, &call, kPreviewToolCallFields, "tool call"));
      PreviewFunction fn;
      if (!call.function.is_null()) TRY(json::Decode(call.function, &fn, kPreviewFunctionFields, "function"));
      out->calls.push_back(std::move(call));
      // Pushed also when the call has no function, so that functions[i] belongs to calls[i];
      // AddFinal indexes both with the same i and no check.
      out->functions.push_back(std::move(fn));
    }
  }
  if (!r.compaction.is_null()) {
    PreviewCompaction c;
    TRY(json::Decode(r.compaction, &c, kPreviewCompactionFields, "compaction"));
    out->compaction = std::move(c);
  }
  return {};
}

// Returns a reference to one of its arguments, so a caller that keeps the result must pass strings
// that live as long. When both are empty the result is b, which is empty too.
const std::string& FirstNonEmptyOf(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// A nested compaction is taken whole, never mixed with the outer fields: a record with an outer
// trigger "auto" and a compaction holding only messages 12 gives an empty trigger and 12 messages.
PreviewCompaction CompactionPayload(const DecodedPreviewRecord& d) {
  if (d.compaction) return *d.compaction;
  const PreviewEventRecord& r = d.record;
  return {r.trigger, r.messages, r.summary, r.archive};
}

// Reads the whole file; the open's error is returned as it is.
Result<std::string> ReadPreviewFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail(Errorf("open %s: %w", path, fileutil::SystemErrnoError(errno)));
  std::stringstream buf;
  // For an empty file this sets the stream's fail bit, as nothing was inserted, but str() still
  // gives "". An empty file is therefore no error here, just one with no records.
  buf << in.rdbuf();
  return buf.str();
}

// One event-log reader: the entries so far and the tool names by call id.
class PreviewEventReader {
 public:
  // Expects kind already trimmed and compares it exactly. A kind not named here adds no entry, yet
  // the caller has already counted the file as an event log. Records must come in file order,
  // since results look back at earlier calls.
  void Add(const DecodedPreviewRecord& d, const Json& raw, const std::string& kind) {
    const PreviewEventRecord& r = d.record;
    if (kind == "phase") {
      entries_.push_back(HistoryMessage::Of("phase", FirstNonEmptyOf(r.text, r.content)));
    } else if (kind == "notice") {
      HistoryMessage m = HistoryMessage::Of("notice", FirstNonEmptyOf(r.text, r.content));
      // Exactly "warn" is kept; everything else, "WARN" and a missing level included, becomes
      // "info".
      m.level = r.level == "warn" ? "warn" : "info";
      entries_.push_back(std::move(m));
    } else if (kind == "model.final") {
      AddFinal(d, raw);
    } else if (kind == "tool.result") {
      AddResult(r);
    } else if (kind == "user.message") {
      // An empty message adds no entry and so opens no turn when pages are counted.
      if (r.text.empty()) return;
      HistoryMessage m = HistoryMessage::Of("user", r.text);
      m.image_generation = r.image_generation;
      m.created_at = PromptHistoryEventMillis(raw).value_or(0);
      entries_.push_back(std::move(m));
    } else if (kind == "compaction_done") {
      PreviewCompaction c = CompactionPayload(d);
      HistoryMessage m = HistoryMessage::Of("compaction");
      m.trigger = c.trigger;
      m.messages = c.messages;
      m.summary = c.summary;
      m.archive = c.archive;
      entries_.push_back(std::move(m));
    } else if (kind == "compaction_started") {
      HistoryMessage m = HistoryMessage::Of("compaction");
      // Start and end of a compaction are two entries: this one stays pending, and a later
      // "compaction_done" adds its own without touching it.
      m.pending = true;
      m.trigger = CompactionPayload(d).trigger;
      entries_.push_back(std::move(m));
    }
  }

  // Leaves the reader without its entries, so it is called once, after the last record.
  std::vector<HistoryMessage> Take() { return std::move(entries_); }

 private:
  // Builds the assistant entry with its tool calls and remembers each call's name by id, for
  // results that carry only the id.
  void AddFinal(const DecodedPreviewRecord& d, const Json& raw) {
    const PreviewEventRecord& r = d.record;
    HistoryMessage m = HistoryMessage::Of("assistant", r.content);
    m.images = r.images;
    m.image_generation = r.image_generation;
    m.reasoning = FirstNonEmptyOf(r.reasoning, r.reasoning_content);
    m.created_at = PromptHistoryEventMillis(raw).value_or(0);
    m.memory_citations = r.memory_citations;
    for (size_t i = 0; i < d.calls.size(); ++i) {
      provider::ToolCall call;
      call.id = d.calls[i].id;
      call.name = FirstNonEmptyOf(d.calls[i].name, d.functions[i].name);
      call.arguments = FirstNonEmptyOf(d.calls[i].arguments, d.functions[i].arguments);
      // A later call with the same id replaces the name. Calls without an id are not remembered,
      // so a result without an id finds no name either.
      if (!call.id.empty()) names_[call.id] = call.name;
      m.tool_calls.push_back(MakeHistoryToolCall(call.arguments, call, ""));
    }
    entries_.push_back(std::move(m));
  }

  void AddResult(const PreviewEventRecord& r) {
    const std::string& id = FirstNonEmptyOf(r.call_id, r.tool_call_id);
    const std::string& output = FirstNonEmptyOf(r.output, r.content);
    // Goes back into the entries read so far to fill in the summary of the call this result
    // answers. It works only when the call came earlier in the file, and needs an id to find it.
    if (!entries_.empty() && !id.empty()) UpdateHistoryToolCallSummary(entries_, id, output);
    // With an id the text may be held back: output "a\nb\n" for call "c1" is shown as empty
    // content marked archived, while the call's summary says "2 lines".
    HistoryToolResult shown = HistoryToolResultContent(output, !id.empty());
    HistoryMessage m = HistoryMessage::Of("tool", std::move(shown.content));
    m.tool_call_id = id;
    m.tool_result_archived = shown.archived;
    m.tool_result_error = std::move(shown.error);
    m.tool_name = FirstNonEmptyOf(r.tool_name, r.name);
    // The record's own name wins; next comes the name remembered from the call. A result for an
    // unknown id keeps an empty name.
    if (m.tool_name.empty())
      if (auto it = names_.find(id); it != names_.end()) m.tool_name = it->second;
    entries_.push_back(std::move(m));
  }

  std::vector<HistoryMessage> entries_;
  std::map<std::string, std::string> names_;
};

// Turns are numbered from 0 at each "user" entry and the range is [start, end). Entries before the
// first user entry have turn -1 and go with the range that starts at 0. For phase, u0, a0, u1, a1
// the range 0 to 1 gives phase, u0, a0, and 1 to 2 gives u1, a1.
std::vector<HistoryMessage> HistoryMessagesForTurnRange(const std::vector<HistoryMessage>& entries, int64_t start,
                                                        int64_t end) {
  std::vector<HistoryMessage> out;
  int64_t turn = -1;
  for (const HistoryMessage& m : entries) {
    if (m.role == "user") ++turn;
    if ((turn >= start && turn < end) || (start == 0 && turn < 0)) out.push_back(m);
  }
  return out;
}

// Holds one of two readings: with events set, only path is filled beside it; without, the other
// fields describe a transcript.
struct PreviewSource {
  std::string path;
  std::optional<PreviewEventMessages> events;  // set when the file is an event log
  std::vector<provider::Message> conversation;
  SessionDisplayResolver resolve;
  std::vector<PlannerDisplayTurn> planner;
  std::vector<TranscriptDisplayTurn> transcript;
  HistoryCheckpointTurnMap checkpoint_turns;
};

Result<PreviewSource> LoadPreviewSource(std::string_view dir, std::string_view session_path) {
  PreviewSource s;
  // Comes first, so that no file is opened before its path has passed the check. The validated
  // absolute path is used from here on.
  s.path = TRY(ValidateSessionPath(dir, session_path)).path;
  PreviewEventMessages events = TRY(PreviewEventSessionMessages(s.path));
  // Asks whether a kind was seen, not whether there are messages: a log of nothing but empty user
  // messages is shown empty and not tried as a transcript.
  if (events.found) {
    s.events = std::move(events);
    return s;
  }
  agent::SessionPtr session = TRY(agent::LoadSession(s.path));
  s.conversation = session->Snapshot();
  s.resolve = MemoizedDisplayResolver(SessionDisplayResolverFor(dir, s.path));
  s.planner = SessionPlannerDisplayTurns(dir, s.path);
  s.transcript = SessionTranscriptDisplayTurns(dir, s.path);
  // Needs the conversation and the resolver set above. The callers pass the same resolver on to
  // the conversion, so both see the same display texts.
  s.checkpoint_turns = StableHistoryCheckpointTurns(s.conversation, s.resolve, s.path);
  return s;
}

}  // namespace

// Opens the path as given; checking it against a session directory is the caller's part, done in
// LoadPreviewSource. Only a failed open is an error. Whatever stops the decoding later leaves the
// entries read up to there.
Result<PreviewEventMessages> PreviewEventSessionMessages(std::string_view session_path) {
  const std::string data = TRY(ReadPreviewFile(session_path));
  PreviewEventReader reader;
  PreviewEventMessages out;
  size_t pos = 0;
  for (;;) {
    while (pos < data.size() && strings::IsSpace(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos >= data.size()) break;
    std::string_view rest = std::string_view(data).substr(pos);
    json::Tokenizer tok(rest);
    // Finds the end of the next value without building it, so the depth limit applies before
    // ParseJson sees the text. A file of 200000 "[" stops here.
    if (tok.SkipValue(kPreviewValueDepth)) break;
    std::string_view raw_text = rest.substr(0, tok.Offset());
    // The offset counts from rest, not from the start of data, so it is added. Values follow each
    // other by their own ends, so two records may share a line.
    pos += tok.Offset();
    auto raw = ParseJson(raw_text);
    if (!raw || !raw->is_object()) break;
    DecodedPreviewRecord d;
    if (DecodePreviewRecord(*raw, &d)) break;
    // A blank kind gives way to type, both trimmed: a record with only "type": " model.final " is
    // read as "model.final".
    std::string kind = strings::Trimmed(d.record.kind);
    if (kind.empty()) kind = strings::Trimmed(d.record.type);
    // Skips just this record, unlike the breaks above, and leaves found as it is.
    if (kind.empty()) continue;
    out.found = true;
    reader.Add(d, *raw, kind);
  }
  out.messages = reader.Take();
  return out;
}

HistoryPage HistoryPageFromMessages(const std::vector<HistoryMessage>& entries, int64_t before_turn,
                                    int64_t page_size) {
  const int64_t limit = NormalizeHistoryPageLimit(page_size);
  HistoryPage page;
  for (const HistoryMessage& m : entries) page.total_turns += m.role == "user";
  // before_turn is the exclusive end of the page; 0, a negative number or one past the last turn
  // means the newest page. With 5 turns and a limit of 2, before_turn 0 gives turns 3 and 4 with
  // older ones left, and before_turn 1 gives turn 0 alone.
  page.end_turn = before_turn > 0 && before_turn <= page.total_turns ? before_turn : page.total_turns;
  page.start_turn = std::max<int64_t>(page.end_turn - limit, 0);
  page.has_older = page.end_turn - limit > 0;
  // With no user entry start and end are both 0 and the page has no messages.
  if (!entries.empty() && page.start_turn < page.end_turn)
    page.messages = HistoryMessagesForTurnRange(entries, page.start_turn, page.end_turn);
  return page;
}

Result<std::vector<HistoryMessage>> PreviewSessionMessages(std::string_view dir, std::string_view session_path) {
  PreviewSource s = TRY(LoadPreviewSource(dir, session_path));
  if (s.events) return std::move(s.events->messages);
  return HistoryMessagesWithSessionDisplays(s.conversation, s.resolve, s.planner, s.checkpoint_turns, s.transcript);
}

// Pages are cut after the whole file has been read, by user entries for an event log and by the
// transcript's own paging otherwise.
Result<HistoryPage> PreviewSessionPage(std::string_view dir, std::string_view session_path, int64_t before_turn,
                                       int64_t page_size) {
  PreviewSource s = TRY(LoadPreviewSource(dir, session_path));
  if (s.events) return HistoryPageFromMessages(s.events->messages, before_turn, page_size);
  return HistoryPageFromProviderMessagesWithSessionDisplays(s.conversation, s.resolve, s.planner,
                                                            s.checkpoint_turns, before_turn, s.transcript, page_size);
}

}  // namespace kestrune::desktop
