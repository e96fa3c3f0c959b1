/*
 * Serves one saved session as text. Arguments are decoded, the session name is resolved against
 * the tool's directory, a session pending cleanup is refused, and the loaded messages go to
 * renderSession with the chosen limits. Each step depends on the one before, and the first failure
 * ends the call with a message starting "read_session:". The tool itself keeps only the directory,
 * so calls share no other state.
 */
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "sessiontool/session_path.h"
#include "sessiontool/session_tools.h"
#include "sessiontool/session_view.h"

namespace kestrune::sessiontool {
namespace {

// The schema takes its default from here, but its description spells out 50 in words, so a change
// here needs that text changed too.
constexpr int64_t kDefaultMaxTurns = 50;

// The initial values are the defaults for arguments the caller leaves out.
struct ReadArgs {
  std::string session;
  int64_t max_turns = -1;  // absent reads as the default, like a negative value
  bool show_tool_results = false;
};

Result<ReadArgs> decodeArgs(std::string_view raw) {
  auto parsed = ParseJson(raw);
  if (!parsed) return Fail(Errorf("read_session: invalid args: %w", parsed.error()));
  // Valid JSON such as [] or "x" parses without error, so the object check has to come before the
  // fields are read.
  if (!parsed->is_object()) {
    return Fail(Errorf("read_session: invalid args: json: cannot unmarshal %s into Go value of type object",
                       JsonTypeName(*parsed)));
  }
  ReadArgs args;
  Error err = GetString(*parsed, "session", &args.session);
  // Each read runs only if those before it succeeded, so the first bad field is the one reported.
  if (!err) err = GetInt(*parsed, "max_turns", &args.max_turns);
  if (!err) err = GetBool(*parsed, "show_tool_results", &args.show_tool_results);
  if (err) return Fail(Errorf("read_session: invalid args: %w", err));
  return args;
}

std::string schema() {
  Json properties = Json::object();
  properties["session"] = {{"type", "string"},
                           {"description",
                            "Session file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\") or full path. Use "
                            "list_sessions to see available sessions."}};
  properties["max_turns"] = {
      {"type", "integer"},
      {"description", "Maximum user-assistant turns to return (default 50). 0 = no limit."},
      {"default", kDefaultMaxTurns}};
  properties["show_tool_results"] = {
      {"type", "boolean"},
      {"description",
       "When true, include tool result content (default false). Tool results may contain secrets, command output, "
       "environment data, or private file contents."},
      {"default", false}};
  // Naming session as required only informs the caller; read still checks for an empty name
  // itself.
  return MustMarshal({{"type", "object"}, {"properties", properties}, {"required", Json::array({"session"})}});
}

class ReadSessionTool final : public tool::Tool {
 public:
  explicit ReadSessionTool(std::string session_dir) : session_dir_(std::move(session_dir)) {}

  std::string Description() const override {
    return "Read a saved AI conversation session by file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\"). "
           "Returns a bounded, privacy-safe view: each message truncated to 2000 runes, no reasoning content, no "
           "system prompts, no tool result content (opt-in via show_tool_results). Use list_sessions to discover "
           "available sessions.";
  }
  std::string Name() const override { return std::string(kReadSessionName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema(); }

  tool::ExecuteResult Execute(const Context&, std::string_view raw) const override {
    auto text = read(raw);
    if (!text) return {"", text.error()};
    return {*std::move(text), {}};
  }

 private:
  // Keeps the steps in a Result so that TRY and Fail can leave early; Execute then turns the
  // outcome into a tool result.
  Result<std::string> read(std::string_view raw) const {
    ReadArgs args = TRY(decodeArgs(raw));
    if (args.session.empty()) return Fail(Error::New("read_session: 'session' argument is required"));
    auto where = resolveSessionPath(session_dir_, args.session);
    if (!where) return Fail(Errorf("read_session: %w", where.error()));
    const std::string name = filepath::Base(where->path);
    // The cleanup check uses the path as resolved by name, while loading uses where->real. It
    // comes before loading, so a session about to be removed is not read. The message shows only
    // the base name.
    if (agent::IsCleanupPending(where->path)) return Fail(Errorf("read_session: session %q is pending cleanup", name));
    auto session = agent::LoadSession(where->real);
    if (!session) return Fail(Errorf("read_session: %w", session.error()));
    auto messages = (*session)->Snapshot();
    // An empty session is a successful answer, so the caller can tell it from one that failed to
    // load.
    if (messages.empty()) return std::string("Session is empty.\n");
    ViewOptions options;
    // Only negative values become the default: -1 gives 50, 20 stays 20, and 0 is passed on, which
    // the schema describes as no limit.
    options.max_turns = args.max_turns < 0 ? kDefaultMaxTurns : args.max_turns;
    options.show_tool_results = args.show_tool_results;
    return renderSession(name, messages, options);
  }

  std::string session_dir_;
};

}  // namespace

tool::ToolPtr NewReadSessionTool(std::string session_dir) {
  return std::make_shared<ReadSessionTool>(std::move(session_dir));
}

}  // namespace kestrune::sessiontool
