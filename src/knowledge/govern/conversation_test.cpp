// A prepared dispatch handed to a real session controller, built as the program
// builds one, talking to a model service on loopback: the model gets exactly the
// prepared input as the user's message, and the receipt records what was sent.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "boot/build.h"
#include "boot/test_util.h"
#include "control/controller.h"
#include "control/session_lifecycle.h"
#include "event/event.h"
#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/govern_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using boot::testing::TextReply;
using testing::CountStage;
using testing::GovernWorld;

// Adds nothing to BootTest, which supplies the model server, the event sink and the boot options;
// the subclass gives these cases a suite name of their own.
class DispatchConversation : public boot::testing::BootTest {};

// The text of the last user message of the model request body.
std::string ConversationLastUserText(const std::string& body) {
  // A body that does not parse gives an empty string, which then fails the comparison with the
  // prepared input instead of throwing.
  auto request = ParseJson(body);
  if (!request) return "";
  std::string text;
  // There is no break on purpose of the result: each later user message replaces the earlier one,
  // so the last remains. Messages whose content is not a plain string are passed over.
  for (const Json& m : (*request)["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
  }
  return text;
}

TEST_F(DispatchConversation, ThePreparedInputReachesTheModelAsTheUsersMessage) {
  WriteUserConfig();
  // The reply is queued before anything is sent, so the model request finds an answer waiting.
  server_.Push(TextReply("Kestrels hover [K1]."));
  auto built = boot::Build(Context::Background(), BaseOptions());
  ASSERT_TRUE(built) << built.error().Text();
  std::shared_ptr<control::Controller> ctl = *built;
  ctl->Lifecycle().EnsureSessionPath();
  const std::string session = ctl->SessionPath();
  ASSERT_FALSE(session.empty());

  GovernWorld w;
  ContextReceipt receipt = w.Receipt();
  // The receipt is tied to the controller's session and saved before preparing; the submission
  // below carries the same path.
  receipt.session_path = session;
  ASSERT_TRUE(w.store().Save(Context::Background(), "", "bind", "context_receipt", receipt.id, receipt));

  AuthorizeContextRequest prepare = GovernWorld::PrepareRequest("receipt-1", "What do kestrels do?");
  prepare.provider = "loop";
  prepare.model = "m";
  auto prepared = PrepareContextDispatch(Context::Background(), w.service(), prepare);
  ASSERT_TRUE(prepared) << prepared.error().Text();

  SubmitPreparedContextRequest submit = GovernWorld::SubmitRequest(*prepared, "dispatch-1");
  submit.provider = "loop";
  submit.model = "m";
  submit.session_path = session;
  auto sent = SubmitPreparedContext(
      Context::Background(), w.service(),
      [&]() -> Error {
        // The controller does the actual sending inside this callback, and its result is reduced
        // to an Error, which is what SubmitPreparedContext expects back.
        return ErrorOf(ctl->SubmitTrackedDisplayImmediate(submit.request_id, submit.display, submit.input));
      },
      submit);
  ASSERT_TRUE(sent) << sent.error().Text();
  // The request body is read only after the turn has finished, so the test does not race the
  // controller's work.
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();

  auto got = server_.received();
  ASSERT_EQ(got.size(), 1u);
  const std::string user = ConversationLastUserText(got[0].body);
  EXPECT_EQ(user, prepared->input);
  // Markup characters in the source text must arrive escaped, so that quoted knowledge cannot
  // close the surrounding context element early.
  EXPECT_NE(user.find("[K1] Birds &lt;fly&gt; &amp; swim"), std::string::npos) << user;
  EXPECT_NE(user.find("<orvel-knowledge-context receipt-id=\"receipt-1\">"), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with("</orvel-knowledge-context>")) << user;
  const ContextReceipt stored = w.Receipt();
  EXPECT_EQ(stored.request_id, "dispatch-1");
  EXPECT_EQ(CountStage(stored, "sent"), 2u);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
