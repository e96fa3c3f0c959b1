/*
 * Exercises the ask tool at three levels: its parser and formatter called directly, Execute with a
 * hand-built call context, and a tool call run by an agent. The helpers produce arguments as JSON
 * text, so the cases pass through the tool's own decoding. A scripted asker plays the user: it
 * records the questions it receives and returns preset answers, or blocks until the context ends.
 */
#include "agent/ask_tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/context_values.h"
#include "agent/turn_test_util.h"
#include "base/json.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles

// A test sets answers or wait_for_cancel before the call and reads asked after it; there is no
// lock, so the fields must not be touched while Ask runs.
class ScriptedAsker : public Asker {
 public:
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    // Recorded before the wait, so the questions can be inspected even when the call is cancelled.
    asked = questions;
    if (wait_for_cancel) {
      ctx.Wait();
      return Fail(ctx.Err());
    }
    return answers;
  }
  std::vector<event::AskQuestion> asked;
  std::vector<event::AskAnswer> answers;
  bool wait_for_cancel = false;
};

// Encodes one question object. Each option gets the same description, padded with spaces so that a
// test can see the parser trim it.
std::string question(std::string text, std::vector<std::string> labels, std::string header = "") {
  Json q = Json::object();
  q["header"] = header;
  q["question"] = text;
  Json opts = Json::array();
  for (auto& l : labels) opts.push_back(Json{{"label", l}, {"description", " why "}});
  q["options"] = opts;
  return MustMarshal(q);
}

// Joins questions that are already encoded, so each element must itself be valid JSON; an empty
// list gives an empty array.
std::string args(std::vector<std::string> questions) {
  return R"({"questions":[)" + strings::Join(questions, ",") + "]}";
}

// Messages count questions and options from 1. "A" and " A " collide because labels are compared
// after trimming, and a prompt of spaces counts as missing.
TEST(AskTool, Validation) {
  AskTool ask;
  struct Case {
    std::string args;
    std::string want_err;
  } cases[] = {
      {R"({"questions":[]})", "at least one question is required"},
      {"{}", "at least one question is required"},
      {args({question("Which?", {"A"})}), "question 1: a question and at least two options are required"},
      {args({question("Which?", {"A", "B"}), question("  ", {"A", "B"})}),
       "question 2: a question and at least two options are required"},
      {args({question("Which?", {"A", " A "})}),
       "question 1 option 2: duplicate label \"A\" also used by option 1"},
      {args({question("Which?", {"A", "B", "   "})}), "question 1 option 3: label is required"},
      {R"({"questions":"no"})", ""},  // a decoding error; only its prefix is ours
  };
  for (const auto& c : cases) {
    auto r = ask.Execute(Context(), c.args);
    ASSERT_TRUE(r.err) << c.args;
    if (c.want_err.empty()) {
      EXPECT_TRUE(strings::HasPrefix(r.err.Text(), "invalid args: ")) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.want_err);
    }
  }
  // The tool enforces no upper bound: five questions of five options pass.
  std::vector<std::string> five;
  // Prompts run from Q0 to Q4 while ids start at q1, so index 4 holds q5.
  for (int i = 0; i < 5; ++i) five.push_back(question("Q" + std::to_string(i), {"a", "b", "c", "d", "e"}));
  auto parsed = parseAskQuestions(args(five));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[4].id, "q5");
  EXPECT_EQ((*parsed)[0].options[0].description, "why");
}

TEST(AskTool, Answers) {
  // The first question's header labels its answer line; the second has no header, so its prompt
  // does. Neither lists options, yet the labels are printed: the formatter does not check choices
  // against the question.
  std::vector<event::AskQuestion> qs = {{"q1", "Library", "Which library?", {}, true},
                                        {"q2", "", "Which scope?", {}, false}};
  EXPECT_EQ(formatAnswers(qs, {{"q1", {"fmt", "spdlog"}}}),
            "The user answered:\n- Library: fmt, spdlog\n- Which scope?: (left unanswered — don't assume a "
            "choice)");
  // Answers that choose nothing at all count as a dismissal, whereas one real choice above was
  // enough to get a report.
  EXPECT_EQ(formatAnswers(qs, {{"q1", {}}, {"q2", {}}}), kAskDismissed);
  EXPECT_EQ(formatAnswers(qs, {{"q2", {"x"}}, {"q2", {}}}), kAskDismissed);  // the later answer counts
}

TEST(AskTool, ThroughTheCallContext) {
  AskTool ask;
  std::string a = args({question(" Which? ", {"A", "B"}, " Lib ")});
  // Both ways of lacking an asker, no call record and a record with a null asker, give the
  // fallback text.
  EXPECT_EQ(ask.Execute(Context(), a).text, kAskNoUserFallback);
  EXPECT_EQ(ask.Execute(WithCallContext(Context(), CallRecord{"c1", nullptr, nullptr, false}), a).text,
            kAskNoUserFallback);

  auto asker = std::make_shared<ScriptedAsker>();
  asker->answers = {{"q1", {"B"}}};
  auto r = ask.Execute(WithCallContext(Context(), CallRecord{"c1", nullptr, asker, false}), a);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "The user answered:\n- Lib: B");
  ASSERT_EQ(asker->asked.size(), 1u);
  EXPECT_EQ(asker->asked[0].prompt, "Which?");
  EXPECT_EQ(asker->asked[0].header, "Lib");

  asker->wait_for_cancel = true;
  auto [ctx, cancel] = WithCancel(Context());
  // Nothing orders the two threads, so the cancel may come before or during the wait; the expected
  // error is the same.
  std::thread canceller([cancel = cancel] { cancel(); });
  r = ask.Execute(WithCallContext(ctx, CallRecord{"c1", nullptr, asker, false}), a);
  // Joined before the test can end, because destroying a joinable std::thread terminates the
  // process.
  canceller.join();
  EXPECT_EQ(r.err.Text(), "ask: context canceled");
}

TEST(AskTool, AsAToolOfTheAgent) {
  AskTool ask;
  EXPECT_EQ(ask.Name(), "ask");
  EXPECT_TRUE(ask.ReadOnly());
  // Pins the exact byte length: an edit that makes the schema longer or shorter must update this
  // number.
  EXPECT_EQ(ask.Schema().size(), 1091u);
  auto schema = ParseJson(ask.Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"]["questions"]["items"]["required"],
            Json::parse(R"(["question","header","options"])"));
  EXPECT_TRUE(strings::HasPrefix(ask.Description(), "Ask the user one or more multiple-choice questions"));

  // The gate chain hands the agent's asker to the tool; an error reaches the model.
  TurnFixture f;
  f.Add(std::make_shared<AskTool>());
  auto asker = std::make_shared<ScriptedAsker>();
  asker->answers = {{"q1", {"A"}}};
  f.agent->SetAsker(asker);
  auto out = f.agent->executeOneWithPreview(Context(), nullptr,
                                            TC("1", "ask", args({question("Which?", {"A", "B"}, "Pick")})));
  EXPECT_EQ(out.output, "The user answered:\n- Pick: A");
  // A failed call still yields output: the error text with a prefix and a closing newline.
  out = f.agent->executeOneWithPreview(Context(), nullptr, TC("2", "ask", R"({"questions":[]})"));
  EXPECT_EQ(out.output, "error: at least one question is required\n");
}

}  // namespace
}  // namespace kestrune::agent
