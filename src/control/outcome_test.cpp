/*
 * Runs hand-written turn bodies through a test controller and checks what each leaves in its
 * turn-done event: outcome, shown error, failure code and recovery flag. A table then checks error
 * explanation by itself, and one turn against a scripted service reply joins the two paths. The
 * last test asks a user question directly, outside any turn, once left to time out and once
 * answered. Turns in one test share a fixture and its growing event list, so each must finish
 * before the next is admitted.
 */
#include <gtest/gtest.h>

#include "agent/readiness_error.h"
#include "control/admission.h"
#include "control/explain_error.h"
#include "control/test_util.h"
#include "control/visible_turn_loop.h"
#include "i18n/messages.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/foreign_answer.h"

namespace kestrune::control {
namespace {

using testing::Fixture;

// Expected texts taken from here follow a rewording of the catalogue; those spelled out as
// literals below have to be edited by hand.
const i18n::Messages& M() {
  return i18n::English();
}

// Runs one admitted body and gives its turn-done event.
event::Event RunOne(Fixture& f, TurnBody body, std::string id = "sub") {
  // The sink keeps the events of earlier turns, so the count is taken before admission. With two
  // turns already done, the wait below is for a third; counting after Admit could miss a turn that
  // had already ended.
  size_t before = f.sink->of(event::Kind::kTurnDone).size();
  EXPECT_EQ(f.ctl->Turns().Admit(std::move(body), false, false, id), kAccepted);
  EXPECT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, before + 1));
  EXPECT_TRUE(f.WaitIdle());
  auto done = f.sink->of(event::Kind::kTurnDone);
  // The expectations above don't stop the function, so after a failed wait the list may be empty,
  // and back() on it would be undefined.
  return done.empty() ? event::Event{} : done.back();
}

// Reports a recovery every time it is asked, so whether the event shows one depends on the body
// recording it and on how the turn ends.
class RecoveringRunner : public agent::Runner, public RunRecoveryReporter {
 public:
  Error Run(const Context&, std::string_view) override { return {}; }
  bool LastRunRecoveryAttempted() const override { return true; }
};

TEST(TurnOutcome, EndsOfABody) {
  ControllerOptions opts;
  opts.Runner = std::make_shared<RecoveringRunner>();
  Fixture f(std::move(opts));

  // A cancel during the body wins over its success, and hides the recovery.
  auto e = RunOne(f, [&](const Context& ctx) {
    (void)f.ctl->Turns().RecordRunnerRecovery(ctx, {});
    // The recovery is already recorded and the body still returns success, so the cancel alone
    // accounts for the three results below.
    f.ctl->Cancel();
    return Error{};
  });
  EXPECT_EQ(e.run_outcome, "cancelled");
  EXPECT_FALSE(e.err);
  EXPECT_FALSE(e.recovery_attempted);

  // A cancel that arrives once the body has returned, as its captures go away.
  struct CancelOnRelease {
    // Set after construction; while it is null, destruction cancels nothing.
    Controller* ctl = nullptr;
    ~CancelOnRelease() {
      if (ctl != nullptr) ctl->Cancel();
    }
  };
  auto releaser = std::make_shared<CancelOnRelease>();
  releaser->ctl = f.ctl.get();
  // Moving the pointer in leaves the body as its sole owner. If the test kept a reference, the
  // destructor would run at the end of the test instead of this turn. Copies of the body share the
  // one object, so only the release of the last copy cancels.
  e = RunOne(f, [releaser = std::move(releaser)](const Context&) { return Error{}; });
  EXPECT_EQ(e.run_outcome, "cancelled");

  // The same recording without a cancel: the flag now shows, and the cancels of the two turns
  // before don't carry over.
  e = RunOne(f, [&](const Context& ctx) { return f.ctl->Turns().RecordRunnerRecovery(ctx, {}); });
  EXPECT_EQ(e.run_outcome, "completed");
  EXPECT_TRUE(e.recovery_attempted);

  // An exception ends the turn as a failure instead of escaping, and its own text, "boom", gives
  // way to the general message.
  e = RunOne(f, [](const Context&) -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(e.run_outcome, "failed");
  EXPECT_EQ(e.err.Text(), M().ProviderErrUnknown);
  EXPECT_EQ(e.failure_code, "unknown");

  // A silent failure has no error to show but still gets a failure code.
  e = RunOne(f, [](const Context&) { return SilentRunOutcome{"failed"}.ToError(); });
  EXPECT_EQ(e.run_outcome, "failed");
  EXPECT_FALSE(e.err);
  EXPECT_EQ(e.failure_code, "unknown");

  // Nobody calls Cancel here: the wrapped cancel error is enough to make the turn cancelled rather
  // than failed.
  e = RunOne(f, [](const Context&) { return Errorf("turn: %w", kErrCanceled); });
  EXPECT_EQ(e.run_outcome, "cancelled");
  EXPECT_FALSE(e.err);

  e = RunOne(f, [](const Context&) {
    return agent::FinalReadinessError{2, 0, 2, "todo open", {"Change the greeting", "Check it"}}.ToError();
  });
  EXPECT_EQ(e.failure_code, "readiness_incomplete");
  EXPECT_EQ(e.err.Text(), "Some task steps remain incomplete.");
  // The open steps ride along, one a line, for every view to name them.
  EXPECT_EQ(e.text, "Change the greeting\nCheck it");
  // Unlike the failures above, this one is checked to be resumable, and it keeps the id it was
  // admitted under.
  EXPECT_TRUE(e.can_resume);
  EXPECT_EQ(e.submission_id, "sub");
}

TEST(TurnOutcome, ExplainError) {
  using provider::APIError;
  const std::string P = "p: ";
  // A row's status picks the sentence, and a known diagnostic may add a second line. Status 400
  // with the context-length diagnostic gives "p: ", the bad-request text, then the diagnostic; 400
  // with "echoed secret prompt" stops after the bad-request text, as unrecognised text is dropped.
  // Errors that carry no provider name get no prefix.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {{}, ""},
      {provider::StreamInterruptedError{netclient::kErrUnexpectedEOF}.ToError(),
       M().ProviderErrStreamInterrupted},
      {Errorf("read body: %w", netclient::kErrUnexpectedEOF), M().ProviderErrConnection},
      {APIError{"p", 400, ""}.ToError(), P + M().ProviderErrBadRequest},
      {APIError{"p", 400, std::string(provider::kDiagContextLength)}.ToError(),
       P + M().ProviderErrBadRequest + "\nprovider request context length exceeded"},
      {APIError{"p", 422, std::string(provider::kDiagToolMismatch)}.ToError(),
       P + M().ProviderErrUnprocessable + "\nprovider request tool calls are inconsistent"},
      {APIError{"p", 422, std::string(provider::kDiagRedacted)}.ToError(),
       P + M().ProviderErrUnprocessable + "\nprovider request details redacted"},
      // The request diagnostics belong to 400 and 422 alone.
      {APIError{"p", 429, std::string(provider::kDiagContextLength)}.ToError(),
       P + M().ProviderErrRateLimited},
      {APIError{"p", 429, std::string(provider::kDiagBodyTimedOut)}.ToError(),
       P + M().ProviderErrRateLimited + "\nerror response body timed out"},
      {APIError{"p", 400, "echoed secret prompt"}.ToError(), P + M().ProviderErrBadRequest},
      {APIError{"p", 401, ""}.ToError(), P + M().ProviderErrAuth},
      {APIError{"p", 402, ""}.ToError(), P + M().ProviderErrInsufficientBalance},
      {APIError{"p", 500, ""}.ToError(), P + M().ProviderErrServer},
      {APIError{"p", 503, ""}.ToError(), P + M().ProviderErrServerBusy},
      {APIError{"p", 418, std::string(provider::kDiagBodyTimedOut)}.ToError(), P + M().ProviderErrUnknown},
      // A refused key names the provider and where to mend it.
      {Errorf("turn: %w", provider::AuthError{"p", "KEY", "env", 401, true}.ToError()),
       "p: the service refused the key (HTTP 401) — check or replace it in Settings › Models"},
      {provider::AuthError{"p", "KEY", "", 403, false}.ToError(),
       "p: the service asks for a key (HTTP 403) and none is set — Settings › Models"},
      {provider::AuthError{"p", "KEY", "", 0, false}.ToError(), "p: no key is set — Settings › Models"},
      {APIError{"p", 404, std::string(provider::kDiagModelNotFound)}.ToError(),
       "p: the service does not offer this model — pick one it lists in Settings › Models"},
      // The missing-model diagnostic belongs to 400, 404 and 422 alone.
      {APIError{"p", 500, std::string(provider::kDiagModelNotFound)}.ToError(), P + M().ProviderErrServer},
      {Error::New("disk full"), M().ProviderErrUnknown},
      // An address that answered as no API does: what came and what to check, not a
      // connection that broke, although the stream's error is one.
      {Errorf(
           "model round: %w",
           provider::NotServiceAPIError(
               Errorf("p: stream ended before completion: %w", netclient::kErrUnexpectedEOF),
               {provider::NotServiceAPI::Step::kChat, "p", "https://example.com/v1/chat/completions", true})),
       "p: https://example.com/v1/chat/completions answered with a web page, not the model service's API — "
       "check the base URL in Settings › Models"},
  };
  // All rows share this one expectation, so the raw error text is printed to tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(explainError(c.err), c.want) << c.err.Text();
}

// A refusal of the real model service reaches the turn-done event explained, with
// the provider's own text left out.
TEST(TurnOutcome, ProviderFailureThroughTheExecutor) {
  provider::testing::Reply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.body = R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})";
  // The reply is passed by pointer and declared before the fixture, so it outlives it.
  Fixture f({}, nullptr, &refused);
  auto e = RunOne(f, [&](const Context& ctx) { return f.ctl->Run(ctx, "hello"); });
  EXPECT_EQ(e.run_outcome, "failed");
  // The service's sentence, with its 8192, is recognised and replaced by the fixed diagnostic; the
  // same recognition gives the code below.
  EXPECT_EQ(e.err.Text(), "p: " + M().ProviderErrBadRequest + "\nprovider request context length exceeded");
  EXPECT_EQ(e.failure_code, "context_length");
}

TEST(Questions, AskAnsweredAndTimedOut) {
  ControllerOptions opts;
  // Nobody answers in this half, so a short limit lets Ask return quickly with the deadline error.
  opts.ApprovalTimeout = std::chrono::milliseconds(1);
  Fixture f(std::move(opts));
  std::vector<event::AskQuestion> questions{{"q1", "Pick", "Which one?", {{"a", ""}, {"b", ""}}, false}};

  auto asked = f.ctl->Ask(Context::Background(), questions);
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(asked.error().Is(kErrDeadlineExceeded));
  // A timed-out question is withdrawn: nothing stays pending, a late answer to its id is refused,
  // and the loop holds the reason.
  EXPECT_FALSE(f.ctl->PendingPrompt());
  EXPECT_FALSE(f.ctl->AnswerQuestion("1", {}));
  EXPECT_EQ(f.ctl->Loop().Bypass(), "user question remained unresolved");

  ControllerOptions patient;
  // A fresh controller numbers its questions from "1" again and starts without the reason left by
  // the timeout.
  Fixture g(std::move(patient));
  // Ask blocks its caller until an answer or the timeout, so the answer is given from the sink's
  // callback. It must be set before Ask is called.
  g.sink->on_emit = [&](const event::Event& e) {
    if (e.kind != event::Kind::kAskRequest) return;
    EXPECT_EQ(e.ask.id, "1");
    EXPECT_TRUE(g.ctl->AnswerQuestion(e.ask.id, {{"q1", {"b"}}}));
  };
  auto answered = g.ctl->Ask(Context::Background(), questions);
  ASSERT_TRUE(answered.has_value());
  // Stops the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0].selected, std::vector<std::string>{"b"});
  EXPECT_EQ(g.ctl->Loop().Bypass(), "");
}

}  // namespace
}  // namespace kestrune::control
