/*
 * Checks the repair by comparing whole conversations, in strict and session mode, and through both
 * the reference and the by-value overloads. Small builders make the messages, so that each table
 * row reads as a conversation. Further tests compare addresses to prove that well-formed input is
 * not copied, confirm that input is left alone, and exercise the JSON closer and the validator
 * directly.
 */
#include "provider/history_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::provider {
namespace {

Message Msg(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}
Message User(std::string text) {
  return Msg("user", std::move(text));
}
// An empty call list makes a plain assistant message, which the repair copies through without
// looking for results.
Message Assistant(std::vector<ToolCall> calls, std::string text = "") {
  Message m = Msg("assistant", std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}
Message Result(std::string id, std::string name, std::string text) {
  Message m = Msg("tool", std::move(text));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}
// The expected placeholder for a call that no result answered.
Message Hole(std::string id, std::string name) {
  return Result(std::move(id), std::move(name), std::string(kInterruptedToolResult));
}
// The default arguments are valid JSON, so a case that is about ids or names does not also set off
// argument repair.
ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

// A compact picture of a conversation for failure messages.
std::string Show(const std::vector<Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += MarshalMessage(m) + "\n";
  return out;
}

// Each row gives one input and the outcome of both modes. With duplicate ids, for example, two
// calls meet three results: strict keeps two and names the second "grep" after its call, while
// session keeps all three and leaves the second nameless, because it fills names only when ids are
// distinct.
TEST(HistoryRepair, BrokenConversations) {
  const std::string U(kUnnamedToolCall);
  struct Case {
    std::string name;
    std::vector<Message> in;
    std::vector<Message> strict;
    std::vector<Message> session;
  } cases[] = {
      {"unanswered calls at the end",
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")})},
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")}), Hole("a", "read"), Hole("b", "grep")},
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")}), Hole("a", "read"), Hole("b", "grep")}},
      {"results reversed, one unknown, a lone result after a user message",
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")}), Result("x", "zz", "?"),
        Result("b", "grep", "B"), Result("a", "read", "A"), User("more"), Result("q", "read", "lone")},
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")}), Result("a", "read", "A"),
        Result("b", "grep", "B"), User("more")},
       {User("go"), Assistant({Call("a", "read"), Call("b", "grep")}), Result("x", "zz", "?"),
        Result("b", "grep", "B"), Result("a", "read", "A"), User("more"), Result("q", "read", "lone")}},
      {"duplicate ids pair by position; a third result for two calls",
       {Assistant({Call("d", "read"), Call("d", "grep")}), Result("d", "read", "1"), Result("d", "", "2"),
        Result("d", "x", "3")},
       {Assistant({Call("d", "read"), Call("d", "grep")}), Result("d", "read", "1"),
        Result("d", "grep", "2")},
       {Assistant({Call("d", "read"), Call("d", "grep")}), Result("d", "read", "1"), Result("d", "", "2"),
        Result("d", "x", "3")}},
      {"empty ids pair by position; the missing one gets a placeholder after the stored",
       {Assistant({Call("", "read"), Call("", "grep")}), Result("zz", "read", "1")},
       {Assistant({Call("", "read"), Call("", "grep")}), Result("", "read", "1"), Hole("", "grep")},
       {Assistant({Call("", "read"), Call("", "grep")}), Result("zz", "read", "1"), Hole("", "grep")}},
      {"a nameless call takes the name of its result",
       {Assistant({Call("a", "")}), Result("a", "bash", "ok")},
       {Assistant({Call("a", "bash")}), Result("a", "bash", "ok")},
       {Assistant({Call("a", "bash")}), Result("a", "bash", "ok")}},
      {"empty names on both sides: no request may carry one, so both take the stand-in",
       {Assistant({Call("a", "")}), Result("a", "", "ok")},
       {Assistant({Call("a", U)}), Result("a", U, "ok")},
       {Assistant({Call("a", U)}), Result("a", U, "ok")}},
      {"a nameless call left unanswered, by position",
       {Assistant({Call("", ""), Call("", "read")}), Result("", "", "1")},
       {Assistant({Call("", U), Call("", "read")}), Result("", U, "1"), Hole("", "read")},
       {Assistant({Call("", U), Call("", "read")}), Result("", "", "1"), Hole("", "read")}},
      {"a stored result without a name takes its call's",
       {Assistant({Call("a", "read")}), Result("a", "", "ok")},
       {Assistant({Call("a", "read")}), Result("a", "read", "ok")},
       {Assistant({Call("a", "read")}), Result("a", "read", "ok")}},
      {"a result with the wrong name gets the call's name (strict)",
       {Assistant({Call("a", "read")}), Result("a", "reed", "ok")},
       {Assistant({Call("a", "read")}), Result("a", "read", "ok")},
       {Assistant({Call("a", "read")}), Result("a", "reed", "ok")}},
      {"arguments cut off by a broken stream are closed",
       {Assistant({Call("a", "write", R"({"path":"x.go","text":"hel)")}), Result("a", "write", "ok")},
       {Assistant({Call("a", "write", R"({"path":"x.go","text":"hel"})")}), Result("a", "write", "ok")},
       {Assistant({Call("a", "write", R"({"path":"x.go","text":"hel"})")}), Result("a", "write", "ok")}},
      {"arguments that cannot be closed become {}; empty ones stay empty",
       {Assistant({Call("a", "x", R"({"ok":tr)"), Call("b", "y", "")}), Result("a", "x", "1"),
        Result("b", "y", "2")},
       {Assistant({Call("a", "x", "{}"), Call("b", "y", "")}), Result("a", "x", "1"), Result("b", "y", "2")},
       {Assistant({Call("a", "x", "{}"), Call("b", "y", "")}), Result("a", "x", "1"), Result("b", "y", "2")}},
  };
  // The same scratch vector serves both modes in turn. That works because a rebuild clears it
  // first, and because each result is compared before the next call overwrites it.
  for (const auto& c : cases) {
    std::vector<Message> scratch;
    // Checked apart from the full comparison, so that a row whose expected value itself held an
    // empty name would fail too.
    for (const Message& m : NormalizeMessages(c.in, &scratch)) {
      for (const ToolCall& call : m.tool_calls) EXPECT_FALSE(call.name.empty()) << c.name;
      if (m.role == "tool") {
        EXPECT_FALSE(m.name.empty()) << c.name;
      }
    }
    EXPECT_EQ(NormalizeMessages(c.in, &scratch), c.strict) << c.name << "\n"
                                                           << Show(NormalizeMessages(c.in, &scratch));
    EXPECT_EQ(NormalizeSessionMessages(c.in, &scratch), c.session)
        << c.name << "\n"
        << Show(NormalizeSessionMessages(c.in, &scratch));
    // The by-value overloads reach the rebuild through NormalizeOwned, a separate path that has to
    // agree with the one above. They get a copy, so c.in remains usable.
    EXPECT_EQ(NormalizeMessages(std::vector<Message>(c.in)), c.strict) << c.name;
    EXPECT_EQ(NormalizeSessionMessages(std::vector<Message>(c.in)), c.session) << c.name;
  }
}

// The list covers what the quick check must let through: messages without calls, a run of two
// results in call order, empty arguments, and a result with empty content.
TEST(HistoryRepair, WellFormedComesBackUntouched) {
  const std::vector<Message> good = {
      Msg("system", "sys"), User("go"),
      Assistant({Call("a", "read", R"({"p":1})"), Call("b", "grep", "")}, "looking"),
      Result("a", "read", "A"), Result("b", "grep", "B"), Assistant({}, "done"),
      // Arguments that are JSON but not an object are left as they are.
      Assistant({Call("c", "x", "[]")}), Result("c", "x", "")};
  std::vector<Message> scratch;
  // Addresses are compared because an equal copy would pass a comparison of contents.
  EXPECT_EQ(&NormalizeMessages(good, &scratch), &good);
  EXPECT_EQ(&SanitizeToolPairing(good, &scratch), &good);
  EXPECT_EQ(&NormalizeSessionMessages(good, &scratch), &good);
  EXPECT_TRUE(scratch.empty());
  // A capacity of zero shows that the vector was never filled and cleared again, which empty()
  // alone could not tell.
  EXPECT_EQ(scratch.capacity(), 0u);

  std::vector<Message> owned = good;
  const Message* data = owned.data();
  std::vector<Message> back = NormalizeMessages(std::move(owned));
  // The same buffer address means the elements were handed on by moves into and out of the
  // function.
  EXPECT_EQ(back.data(), data);  // moved through, not copied

  // A transcript whose nameless call was repaired needs no repair when loaded again.
  const std::vector<Message> renamed = {Assistant({Call("a", std::string(kUnnamedToolCall))}),
                                        Result("a", std::string(kUnnamedToolCall), "error: ...")};
  EXPECT_EQ(&NormalizeSessionMessages(renamed, &scratch), &renamed);

  // A stray tool message is well formed for the session but not for a request.
  const std::vector<Message> stray = {User("go"), Result("q", "read", "lone")};
  EXPECT_EQ(&NormalizeSessionMessages(stray, &scratch), &stray);
  // Strict mode has to drop the lone result, so it returns scratch, not the input.
  EXPECT_NE(&NormalizeMessages(stray, &scratch), &stray);
}

// The input needs both kinds of repair, a name from the result and closed arguments, so either one
// written in place would show up in the comparison.
TEST(HistoryRepair, InputIsNotChanged) {
  const std::vector<Message> in = {Assistant({Call("a", "", R"({"x":)")}), Result("a", "bash", "ok")};
  const std::vector<Message> copy = in;
  std::vector<Message> scratch;
  NormalizeMessages(in, &scratch);
  NormalizeSessionMessages(in, &scratch);
  EXPECT_EQ(in, copy);
  // scratch now holds the session result, as the second call cleared the strict one. The arguments
  // ended in a colon, so they were given null and a closing brace.
  EXPECT_EQ(scratch[0].tool_calls[0].name, "bash");
  EXPECT_EQ(scratch[0].tool_calls[0].arguments, R"({"x":null})");
}

// The rows cover each way the end of a text is patched and the fallback to "{}". Brackets inside a
// string must not count: in the row with "}]" as a value only the outer array and object are still
// open, so "]}" is added. A lone "{" becomes "{}" by being closed, whereas the empty text gets
// there through the fallback.
TEST(CloseTruncatedJSON, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"[1, [2, 3,", "[1, [2, 3]]"},
      {R"({"a":"hel)", R"({"a":"hel"})"},
      {R"({"a":)", R"({"a":null})"},
      {"{\"a\":  \n", "{\"a\":null}"},
      {R"({"a":tr)", "{}"},
      {R"({"a":"x\)", R"({"a":"x"})"},
      {R"({"a":"x\"y)", R"({"a":"x\"y"})"},
      {R"({"a":[{"b":"}]"},)", R"({"a":[{"b":"}]"}]})"},
      {R"({"a":1,  )", R"({"a":1})"},
      {"", "{}"},
      {"{", "{}"},
      {R"({"a")", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::closeTruncatedJSON(c.in), c.want) << c.in;
}

// The accepted texts include a raw 0xFF byte inside a string, since string bytes are checked only
// for controls, quotes and escapes. Among the refused, "01" and "[1] 2" fail because something is
// left over after a complete value.
TEST(IsValidJSON, GoScannerRules) {
  for (std::string_view ok :
       {"{}", " [1, -0.5e+3, \"a\\u00e9\", true, false, null] ", "\"\xff\"", "0", "{\"a\":{\"b\":[]}}"})
    EXPECT_TRUE(IsValidJSON(ok)) << ok;
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\"}", "01", "1.", "\"\x01\"", "[1] 2", "tru",
                               "{\"a\":1,}", "\"\\x\"", "\"\\u12\""})
    EXPECT_FALSE(IsValidJSON(bad)) << bad;
  // The limit is 10000 open containers: 5000 stay well below it, and 10001 go one past it although
  // each bracket is matched.
  EXPECT_TRUE(IsValidJSON(std::string(5000, '[') + std::string(5000, ']')));
  EXPECT_FALSE(IsValidJSON(std::string(10001, '[') + std::string(10001, ']')));
}

}  // namespace
}  // namespace kestrune::provider
