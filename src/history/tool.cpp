/*
 * Turns a model's JSON arguments into a call on the searcher and the outcome into plain text. Each
 * call decodes the arguments into a fresh struct, picks the operation, and passes the values on to
 * Search or Around; the formatters then lay out what comes back. Failures at any step travel as
 * the error half of the result, with empty text. The tool keeps nothing between calls but its
 * searcher, and the schema and description only tell the model what to send.
 */
#include "history/tool.h"

#include "base/strings.h"

namespace kestrune::history {
namespace {

// The model reads this text, so it has to stay in step with the operations Execute accepts and the
// kinds the schema lists.
constexpr std::string_view kDescription =
    "Search saved local session history with lightweight BM25 retrieval, then read messages around a hit. "
    "Use "
    "search when past decisions, failed attempts, commands, or tool inputs may help the current task; use "
    "around "
    "with a returned session_path and message_index to inspect the nearby transcript. By default it searches "
    "user "
    "text, assistant text, tool inputs, and tool errors; normal tool outputs are excluded unless kind "
    "includes "
    "tool_output.";

Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// The list is built by push_back so that it stays a JSON array whatever the number of values; a
// braced list of two strings could be read as a key and its value.
Json enumProp(std::initializer_list<std::string_view> values, std::string_view description) {
  Json list = Json::array();
  for (std::string_view v : values) list.push_back(v);
  return Json{{"type", "string"}, {"enum", std::move(list)}, {"description", description}};
}

// Zero in limit, before or after stands for "not given" and is passed on as it is; the defaults
// and maximums the schema speaks of are not applied here. message_index is optional instead,
// because 0 is an index a caller can ask for.
struct Args {
  std::string operation, query, scope, tool_name, session_path;
  std::vector<std::string> kind;
  int64_t limit = 0, before = 0, after = 0;
  std::optional<int64_t> message_index;
};

// Stops at the first member that does not decode, so a caller gets either complete arguments or an
// error. Whether the values make sense together is left to Execute.
Result<Args> decodeArgs(std::string_view raw) {
  auto parsed = ParseJson(raw);
  if (!parsed) return Fail(parsed.error());
  Args a;
  // A bare null counts as no arguments at all, which Execute then answers with "operation is
  // required"; other values that are not objects fail below.
  if (parsed->is_null()) return a;
  const Json& j = *parsed;
  if (!j.is_object())
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type object", JsonTypeName(j)));
  TRY(GetString(j, "operation", &a.operation));
  TRY(GetString(j, "query", &a.query));
  TRY(GetString(j, "scope", &a.scope));
  TRY(GetString(j, "tool_name", &a.tool_name));
  TRY(GetString(j, "session_path", &a.session_path));
  TRY(GetInt(j, "limit", &a.limit));
  TRY(GetInt(j, "before", &a.before));
  TRY(GetInt(j, "after", &a.after));
  // The key is looked up before it is read so that a missing or null index stays unset; reading it
  // straight into a zero would make it look like message 0.
  if (const Json* index = FindKeyFold(j, "message_index"); index && !index->is_null()) {
    int64_t value = 0;
    TRY(GetInt(j, "message_index", &value));
    a.message_index = value;
  }
  // Missing or null leaves the list empty, and one element that is not a string fails the whole
  // call. The names themselves are not compared with the schema's list here.
  if (const Json* kind = FindKeyFold(j, "kind"); kind && !kind->is_null()) {
    TRY(ExpectType(*kind, Json::value_t::array, "kind"));
    for (const auto& k : *kind) {
      TRY(ExpectType(k, Json::value_t::string, "kind"));
      a.kind.push_back(k.get<std::string>());
    }
  }
  return a;
}

class HistoryTool : public tool::Tool {
 public:
  explicit HistoryTool(Searcher searcher) : searcher_(std::move(searcher)) {}
  std::string Name() const override { return "history"; }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return true; }

  std::string Schema() const override {
    // Built apart from prop and enumProp because the allowed values belong to the array's items,
    // not to the array itself.
    Json kind = {
        {"type", "array"},
        {"items",
         {{"type", "string"},
          {"enum", Json::array({kKindUserText, kKindAssistantText, kKindToolInput, kKindToolError,
                                kKindToolOutput})}}},
        {"description",
         "History parts to search. Defaults to user_text, assistant_text, tool_input, and tool_error."}};
    Json properties = {
        {"operation",
         enumProp({"search", "around"},
                  "search ranks saved history; around returns nearby messages for a search hit.")},
        {"query", prop("string", "Search query for operation=search.")},
        {"scope",
         enumProp({"project", "global"},
                  "project searches the current session directory; global also includes compacted-history "
                  "archives.")},
        {"kind", std::move(kind)},
        {"tool_name",
         prop("string", "Optional tool-name filter for tool_input, tool_error, or tool_output.")},
        {"limit", prop("integer", "Maximum search hits to return, default 8, max 20.")},
        {"session_path", prop("string", "Path from a search hit. Required for operation=around.")},
        {"message_index", prop("integer", "Message index from a search hit. Required for operation=around.")},
        {"before", prop("integer", "Messages before message_index for operation=around, default 3, max 10.")},
        {"after", prop("integer", "Messages after message_index for operation=around, default 3, max 10.")},
    };
    // Only operation is required for both uses; what "around" needs besides is told in the
    // descriptions, and the index is checked in Execute.
    return MustMarshal(Json{
        {"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"operation"})}});
  }

  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    auto args = decodeArgs(raw);
    if (!args) return {"", Errorf("invalid arguments: %w", args.error())};
    // White space around the operation is forgiven but case is not: " search " works, "Search"
    // ends in the unknown-operation error.
    std::string operation(strings::TrimSpace(args->operation));
    if (operation.empty()) return {"", Error::New("operation is required")};
    if (operation == "around") {
      // Tests for presence, not for a value above zero, so message_index 0 goes through.
      if (!args->message_index) return {"", Error::New("message_index is required for operation=around")};
      auto around =
          searcher_.Around(ctx, {args->session_path, *args->message_index, args->before, args->after});
      if (!around) return {"", around.error()};
      return {detail::formatAround(args->session_path, *args->message_index, *around), {}};
    }
    if (operation == "search") {
      auto hits = searcher_.Search(ctx, {args->query, args->scope, args->kind, args->tool_name, args->limit});
      if (!hits) return {"", hits.error()};
      return {detail::formatHits(args->query, *hits), {}};
    }
    // Quotes the operation as it was sent, before trimming, so stray characters show in the
    // message.
    return {"", Errorf("unknown operation %q", args->operation)};
  }

 private:
  Searcher searcher_;
};

std::string trimmed(const std::string& text) {
  return std::string(strings::TrimSpace(text));
}

}  // namespace

tool::ToolPtr NewTool(Searcher searcher) {
  return std::make_shared<HistoryTool>(std::move(searcher));
}

namespace detail {

std::string formatHits(std::string_view query, const std::vector<Hit>& hits) {
  // Written as a JSON string, so quotes and line breaks in the query are escaped and the heading
  // stays on one line: say "hi" appears as "say \"hi\"".
  std::string quoted = MustMarshal(Json(std::string(query)));
  // No hits is an answer rather than an error, with advice on what to try next.
  if (hits.empty()) {
    return strings::Join(
        {"No saved session history matched " + quoted + ".", "",
         "0 results does not prove the event never happened. Try:",
         "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket id, or "
         "decision "
         "keyword.",
         "2. Widen scope from project to global when cross-project or compacted-history context may matter.",
         "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for tool "
         "input/error/output "
         "searches."},
        "\n");
  }
  std::string out = Sprintf("History search results for %s:\n", quoted);
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    // Ranks follow the order of hits, counted from 1; nothing is sorted here. A first hit scoring
    // 2.3456 starts "1. score=2.346". The leading line break, after the one that ends the heading
    // or the hit before, makes a blank line between entries.
    out += Sprintf("\n%d. score=%.3f source=%s session_id=%s message_index=%d kind=%s role=%s",
                   static_cast<int64_t>(i + 1), h.score, h.source, h.session_id, h.message_index, h.kind,
                   h.role);
    if (!h.tool_name.empty()) out += Sprintf(" tool=%s", h.tool_name);
    out += Sprintf("\n   session_path: %s\n   snippet: %s\n", h.session_path, h.snippet);
  }
  // Names the two values printed with each hit, which are what the follow-up call has to send
  // back.
  out += "\nUse operation=\"around\" with a session_path and message_index to read nearby messages.";
  return trimmed(out);
}

// Each message's text stands between line breaks of its own, so a blank line parts it from its
// neighbour. With no messages the heading alone is left, its line break trimmed away.
std::string formatAround(std::string_view session_path, int64_t index,
                         const std::vector<MessageContext>& messages) {
  std::string out = Sprintf("History around %s message_index=%d:\n", session_path, index);
  for (const auto& m : messages) out += Sprintf("\n%s\n", m.text);
  return trimmed(out);
}

}  // namespace detail
}  // namespace kestrune::history
