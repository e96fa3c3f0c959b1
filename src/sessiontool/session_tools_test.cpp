/*
 * Runs the two session tools through their public Execute call and compares the whole text they
 * return with the expected text. The helpers build provider messages, write them as JSON lines
 * into a temporary session directory and, for the listing, set file times. The SessionTools
 * fixture then runs a tool on that directory and folds its result or error into one string.
 * ReadSessionView adds a ready-made transcript and a function that builds the view expected for
 * one of its turns. The fixture only names the session directory, so a test that needs it must
 * create it first.
 */
#include "sessiontool/session_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "agent/store/session_list.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "fileutil/test_util.h"
#include "provider/message.h"

namespace kestrune::sessiontool {
namespace {

// The tools are tested through the tool library's own interface.
using namespace tool;

namespace fs = std::filesystem;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using provider::Message;

Message Msg(std::string_view role, std::string content) {
  Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}
provider::ToolCall Call(std::string id, std::string name, std::string arguments) {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}
Message Calls(std::string content, std::vector<provider::ToolCall> calls) {
  Message m = Msg(provider::kRoleAssistant, std::move(content));
  m.tool_calls = std::move(calls);
  return m;
}
// The name is set on the result itself because the view prints it in the result's header and does
// not look it up through the call id.
Message Result(std::string id, std::string name, std::string content) {
  Message m = Msg(provider::kRoleTool, std::move(content));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// A transcript file: one JSON message per line, as the store writes them.
void WriteTranscript(const std::string& path, const std::vector<Message>& messages) {
  std::string text;
  for (const auto& m : messages) text += MustMarshal(Json(m)) + "\n";
  WriteFileOrDie(path, text);
}

// Has to be called after the file is written, since writing sets a new time. A failed ASSERT
// leaves only this helper; the calling test goes on.
void SetMtime(const std::string& path, const Time& t) {
  struct utimbuf times{t.Unix(), t.Unix()};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The "error: " prefix is added here and is not part of the tool's own error text.
std::string Outcome(const ExecuteResult& r) {
  return r.err ? "error: " + r.err.Text() : r.text;
}

class SessionTools : public ::testing::Test {
 protected:
  std::string List() const { return Outcome(NewListSessionsTool(dir_)->Execute(Context::Background(), "{}")); }
  // Arguments pass through Json, so this can send wrong types but never malformed JSON text.
  std::string Read(const Json& args) const {
    return Outcome(NewReadSessionTool(dir_)->Execute(Context::Background(), MustMarshal(args)));
  }
  std::string ReadName(const std::string& session) const { return Read({{"session", session}}); }

  // Members are initialized in the order of declaration, so tmp_ must stay before dir_, whose
  // value is built from it.
  TempDir tmp_;
  std::string dir_ = tmp_.Join("sessions");
};

TEST_F(SessionTools, Contract) {
  for (const ToolPtr& t : {NewListSessionsTool(dir_), NewReadSessionTool(dir_)}) {
    EXPECT_TRUE(t->ReadOnly()) << t->Name();
    EXPECT_EQ(ClassifyPlanMode(*t), PlanModeClass::kNotDeclared);
  }
  EXPECT_EQ(NewListSessionsTool(dir_)->Name(), "list_sessions");
  // Both sides are parsed before comparing, so spacing in the schema text does not matter.
  EXPECT_EQ(*ParseJson(NewListSessionsTool(dir_)->Schema()),
            *ParseJson(R"({"type":"object","properties":{},"required":[]})"));
  Json schema = *ParseJson(NewReadSessionTool(dir_)->Schema());
  EXPECT_EQ(NewReadSessionTool(dir_)->Name(), "read_session");
  EXPECT_EQ(schema["required"], Json::array({"session"}));
  EXPECT_EQ(schema["properties"]["max_turns"]["default"], 50);
  EXPECT_EQ(schema["properties"]["session"]["description"],
            "Session file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\") or full path. Use list_sessions to "
            "see available sessions.");
}

TEST_F(SessionTools, ListNewestFirstWithModelTurnsAndPreview) {
  EXPECT_EQ(List(), "No sessions found.\n");  // the directory does not exist yet
  fs::create_directories(dir_);
  EXPECT_EQ(List(), "No sessions found.\n");

  const Time older = Time::Date(2026, 6, 18, 23, 15, 56, 0);
  const Time newer = Time::Date(2026, 6, 19, 8, 5, 0, 0);
  const std::string gpt = dir_ + "/20260618-231556.000000000-gpt-4.jsonl";
  WriteTranscript(gpt, {Msg("system", "sys"), Msg("user", "  Fix the | parser\nplease  "), Msg("assistant", "ok"),
                        Msg("user", "and test it")});
  SetMtime(gpt, older);
  // Same time: ascending path order. A transcript that stops decoding ends its count.
  WriteFileOrDie(dir_ + "/plain.jsonl", MustMarshal(Json(Msg("user", std::string(90, 'p')))) +
                                            "\n{\"role\":\n" + MustMarshal(Json(Msg("user", "lost"))) + "\n");
  SetMtime(dir_ + "/plain.jsonl", newer);
  WriteTranscript(dir_ + "/notes-draft.jsonl", {});
  // Both files now share one time, so notes-draft.jsonl comes before plain.jsonl by path alone.
  SetMtime(dir_ + "/notes-draft.jsonl", newer);
  // Hidden: pending cleanup; not a transcript.
  WriteTranscript(dir_ + "/gone-x.jsonl", {Msg("user", "bye")});
  // The call returns an error value, so false means that the marker was made.
  ASSERT_FALSE(agent::MarkCleanupPending(dir_ + "/gone-x.jsonl", "clear"));
  WriteFileOrDie(dir_ + "/readme.txt", "x");

  // Three files count: gone-x.jsonl and readme.txt are left out of the total as well as the rows.
  // Turns are user messages, so the four messages of the gpt-4 file give 2. The model comes from
  // the file name: notes-draft has one hyphen and gives draft, plain has none and gives (unknown).
  // The preview of 90 letters is cut to 77 and an ellipsis.
  EXPECT_EQ(List(),
            "# Saved Sessions (3 total)\n\n"
            "| # | Timestamp | Model | Turns | Preview | File\n"
            "|---|-----------|-------|-------|-----------------|-----\n"
            "| 1 | 2026-06-19 08:05 | draft | 0 |  | `notes-draft.jsonl`\n"
            "| 2 | 2026-06-19 08:05 | (unknown) | 1 | " + std::string(77, 'p') + "… | `plain.jsonl`\n"
            "| 3 | 2026-06-18 23:15 | gpt-4 | 2 | Fix the | parser\nplease | `20260618-231556.000000000-gpt-4.jsonl`\n"
            "\nUse `read_session` with the filename under \"File\" to view the session.\n");
}

TEST_F(SessionTools, ListFailureIsReported) {
  // A missing directory counts as having no sessions, but a path that exists and is not a
  // directory must be an error.
  WriteFileOrDie(dir_, "not a directory");
  EXPECT_TRUE(List().starts_with("error: list_sessions: ")) << List();
}

// The read is confined to the session directory, also through links.
TEST_F(SessionTools, ReadRefusesPathsOutsideTheSessionDirectory) {
  fs::create_directories(dir_);
  // The name sessions2 begins with sessions, so a plain prefix comparison without the closing
  // slash would take its files as inside.
  fs::create_directories(tmp_.Join("sessions2"));
  const std::vector<Message> secret = {Msg("user", "the secret")};
  WriteTranscript(dir_ + "/a.jsonl", {Msg("user", "hello")});
  WriteTranscript(tmp_.Join("secret.jsonl"), secret);
  WriteTranscript(tmp_.Join("sessions2/b.jsonl"), secret);
  fs::create_symlink(tmp_.Join("secret.jsonl"), dir_ + "/link.jsonl");
  // A relative target is resolved from the link's own directory, so this one leads to the same
  // file as link.jsonl.
  fs::create_symlink("../secret.jsonl", dir_ + "/rel-link.jsonl");
  // Here the link is a directory in the middle of the path: up/secret.jsonl lies inside by its
  // text and outside once resolved.
  fs::create_symlink(tmp_.path(), dir_ + "/up");
  fs::create_symlink("a.jsonl", dir_ + "/alias.jsonl");

  // The heading shows the name that was asked for, not the link's target, so alias.jsonl keeps its
  // own name.
  const std::string hello = "# Session: %s\n## User (turn 1)\nhello\n\n";
  // The name ".." has no slash, so it is joined to the directory like a file name and must still
  // be refused. The NUL case passes its length, 27, because a plain literal would end at the NUL
  // and become the valid a.jsonl. An empty name is reported as a missing argument, not as a path.
  struct Case {
    std::string session, want;
  } cases[] = {
      {"a.jsonl", Sprintf(hello, "a.jsonl")},
      {dir_ + "/a.jsonl", Sprintf(hello, "a.jsonl")},
      {dir_ + "//./a.jsonl", Sprintf(hello, "a.jsonl")},
      {"alias.jsonl", Sprintf(hello, "alias.jsonl")},  // a link that stays inside
      {"../secret.jsonl", "error: read_session: path \"../secret.jsonl\" is outside the session directory"},
      {dir_ + "/../secret.jsonl", "error: read_session: path \"" + dir_ + "/../secret.jsonl\" is outside the session directory"},
      {tmp_.Join("secret.jsonl"), "error: read_session: path \"" + tmp_.Join("secret.jsonl") + "\" is outside the session directory"},
      {tmp_.Join("sessions2/b.jsonl"), "error: read_session: path \"" + tmp_.Join("sessions2/b.jsonl") + "\" is outside the session directory"},
      {"/etc/passwd", "error: read_session: path \"/etc/passwd\" is outside the session directory"},
      {"..", "error: read_session: path \"..\" is outside the session directory"},
      {"link.jsonl", "error: read_session: path \"link.jsonl\" is outside the session directory"},
      {"rel-link.jsonl", "error: read_session: path \"rel-link.jsonl\" is outside the session directory"},
      {dir_ + "/up/secret.jsonl", "error: read_session: path \"" + dir_ + "/up/secret.jsonl\" is outside the session directory"},
      {std::string("a.jsonl\0/../../secret.jsonl", 27), "error: read_session: path \"a.jsonl\\x00/../../secret.jsonl\" contains a NUL byte"},
      {"", "error: read_session: 'session' argument is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadName(c.session), c.want) << c.session;
}

TEST_F(SessionTools, ReadFailuresNameTheSession) {
  fs::create_directories(dir_);
  WriteTranscript(dir_ + "/p.jsonl", {Msg("user", "x")});
  ASSERT_FALSE(agent::MarkCleanupPending(dir_ + "/p.jsonl", "delete"));
  // The listing counts such a file up to the bad line, but a read fails as a whole and shows no
  // part of it.
  WriteFileOrDie(dir_ + "/broken.jsonl", MustMarshal(Json(Msg("user", "x"))) + "\n{\"role\":\n");
  WriteFileOrDie(dir_ + "/empty.jsonl", "");

  EXPECT_EQ(ReadName("p.jsonl"), "error: read_session: session \"p.jsonl\" is pending cleanup");
  EXPECT_TRUE(ReadName("broken.jsonl").starts_with("error: read_session: decode " + dir_ + "/broken.jsonl: "))
      << ReadName("broken.jsonl");
  // Path resolution accepts a name that does not exist, so this error comes from loading the file.
  EXPECT_TRUE(ReadName("missing.jsonl").starts_with("error: read_session: ")) << ReadName("missing.jsonl");
  EXPECT_TRUE(strings::Contains(ReadName("missing.jsonl"), "no such file or directory"));
  EXPECT_EQ(ReadName("empty.jsonl"), "Session is empty.\n");
  for (std::string_view bad : {"{", R"({"session":1})", R"({"session":"a","max_turns":"2"})", "[]"}) {
    // Calls the tool directly, because "{" cannot be sent through Read. The error is read from the
    // result, so it lacks the "error: " prefix.
    auto r = NewReadSessionTool(dir_)->Execute(Context::Background(), bad);
    EXPECT_TRUE(r.err.Text().starts_with("read_session: invalid args: ")) << bad << " -> " << r.err.Text();
  }
}

class ReadSessionView : public SessionTools {
 protected:
  // Each turn has five messages: the question, a message with two calls and no text, two results
  // of which the second is empty, and the answer. The system prompt and the reasoning are there to
  // show that neither reaches the view.
  void SetUp() override {
    fs::create_directories(dir_);
    std::vector<Message> messages = {Msg("system", "the system prompt"), Msg("assistant", "welcome")};
    for (int turn = 1; turn <= 5; turn++) {
      std::string n = std::to_string(turn);
      messages.push_back(Msg("user", "question " + n));
      messages.push_back(Calls("", {Call("a" + n, "bash", R"({"command":"ls"})"), Call("b" + n, "read_file", R"({"path":"x"})")}));
      messages.push_back(Result("a" + n, "bash", "TOKEN=secret" + n));
      messages.push_back(Result("b" + n, "read_file", ""));
      Message answer = Msg("assistant", "answer " + n);
      answer.reasoning_content = "private thoughts";
      messages.push_back(answer);
    }
    WriteTranscript(dir_ + "/five.jsonl", messages);
  }

  // No assistant heading stands before the tool calls, since that message has no text. The
  // read_file header has no body even with results on, because its result is empty.
  static std::string Turn(int n, bool results) {
    std::string s = Sprintf(
        "## User (turn %d)\nquestion %d\n\n### Tool Calls\n\n- `bash({\"command\":\"ls\"})`\n"
        "- `read_file({\"path\":\"x\"})`\n\n### Tool Result: bash\n\n",
        n, n);
    if (results) s += Sprintf("TOKEN=secret%d\n\n", n);
    return s + Sprintf("### Tool Result: read_file\n\n## Assistant (turn %d)\nanswer %d\n\n", n, n);
  }
};

TEST_F(ReadSessionView, TurnLimitsAndHiddenToolResults) {
  // The welcome precedes the first question and is still labelled turn 1.
  const std::string head = "# Session: five.jsonl\n## Assistant (turn 1)\nwelcome\n\n";
  const std::string truncated = "... (truncated, use max_turns to increase limit)\n";
  // The notice appears because a third question follows; a transcript of exactly two turns would
  // end without it.
  EXPECT_EQ(Read({{"session", "five.jsonl"}, {"max_turns", 2}}), head + Turn(1, false) + Turn(2, false) + truncated);
  std::string all = head;
  for (int n = 1; n <= 5; n++) all += Turn(n, false);
  EXPECT_EQ(Read({{"session", "five.jsonl"}, {"max_turns", 0}}), all);
  // A negative limit acts like 0, and null is accepted, while a string such as "2" is an argument
  // error.
  EXPECT_EQ(Read({{"session", "five.jsonl"}, {"max_turns", -3}}), all);
  EXPECT_EQ(Read({{"session", "five.jsonl"}, {"max_turns", nullptr}}), all);
  EXPECT_EQ(Read({{"session", "five.jsonl"}, {"max_turns", 1}, {"show_tool_results", true}}),
            head + Turn(1, true) + truncated);

  // The default limit is 50 turns; 0 lifts it.
  std::vector<Message> many;
  // With 52 questions the 51st is the first past the default, so the notice must directly follow
  // q50.
  for (int i = 1; i <= 52; i++) many.push_back(Msg("user", "q" + std::to_string(i)));
  WriteTranscript(dir_ + "/long.jsonl", many);
  std::string view = ReadName("long.jsonl");
  EXPECT_TRUE(strings::Contains(view, "## User (turn 50)\nq50\n\n" + truncated)) << view;
  EXPECT_FALSE(strings::Contains(view, "turn 51"));
  EXPECT_TRUE(strings::Contains(Read({{"session", "long.jsonl"}, {"max_turns", 0}}), "## User (turn 52)\nq52\n\n"));
}

TEST_F(ReadSessionView, MessagesAndArgumentsAreClipped) {
  const std::string cluster = "e\xCC\x81";  // e and a combining acute: one cluster, three bytes
  std::string long_text;
  for (int i = 0; i < 5000; i++) long_text += cluster;
  const std::string long_args = MustMarshal(Json{{"command", std::string(1500, 'c')}});
  WriteTranscript(dir_ + "/clip.jsonl",
                  {Msg("user", "\n  " + long_text + "  \n"),
                   Calls("  spaced answer \n", {Call("c1", "bash", long_args)}),
                   Result("c1", "bash", std::string(3000, 'r'))});
  std::string first2000;
  // The expected text is 2000 clusters, which is 6000 bytes; a cut by bytes or code points would
  // end sooner.
  for (int i = 0; i < 2000; i++) first2000 += cluster;
  // The spaces around the text are trimmed before the cut and use up none of the 2000. The
  // arguments are plain ASCII, where one byte is one cluster, so substr gives the expected cut at
  // 1200.
  EXPECT_EQ(Read({{"session", "clip.jsonl"}, {"show_tool_results", true}}),
            "# Session: clip.jsonl\n## User (turn 1)\n" + first2000 + "...\n\n## Assistant (turn 1)\nspaced answer\n\n"
            "### Tool Calls\n\n- `bash(" + long_args.substr(0, 1200) + "...)`\n\n### Tool Result: bash\n\n" +
            std::string(2000, 'r') + "...\n\n");
}

}  // namespace
}  // namespace kestrune::sessiontool
