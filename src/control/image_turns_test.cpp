/*
 * Builds controllers over a scripted provider and a fixed transcript, then reads the image model
 * and the latest image request back through Agent(). The provider is shared with the test, so
 * changing its model name afterwards shows that the controller reads the name on each call instead
 * of keeping it.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/test_util.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/session_agent.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

// One agent fills both roles because the controller asks the runner for the model name but
// searches the executor's session for the request.
std::shared_ptr<Controller> Over(std::shared_ptr<agent::testing::ScriptedProvider> prov,
                                 agent::Messages messages) {
  auto agent = agent::New(prov, std::make_shared<tool::Registry>(),
                          agent::NewSessionWithMessages(std::move(messages)), event::Discard(), {});
  ControllerOptions opts;
  opts.Runner = agent;
  opts.Executor = agent;
  return *New(std::move(opts));
}

provider::Message User(std::string content, std::optional<std::string> request_id = std::nullopt) {
  provider::Message m;
  m.role = "user";
  m.content = std::move(content);
  if (request_id) {
    m.image_generation.emplace();
    m.image_generation->request_id = *request_id;
  }
  return m;
}

TEST(ImageTurns, ModelAndLatestRequest) {
  auto prov = std::make_shared<agent::testing::ScriptedProvider>();
  EXPECT_EQ(Over(prov, {})->Agent().ImageGenerationModel(), (std::pair<std::string, bool>{"", false}));
  prov->image_model_ = "  img-1 ";
  // The search runs from the end: "c" carries no request and is passed over, and "b" stops it
  // before "a".
  auto ctl = Over(prov, {User("a", "r1"), User("b", "r2"), User("c")});
  EXPECT_EQ(ctl->Agent().ImageGenerationModel(), (std::pair<std::string, bool>{"img-1", true}));
  auto latest = ctl->Agent().LatestImageGenerationRequest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->request_id, "r2");  // the newest user message that carries one
  prov->image_model_ = "   ";           // a blank name is no image model
  EXPECT_FALSE(ctl->Agent().ImageGenerationModel().second);
  EXPECT_FALSE(Over(prov, {User("x")})->Agent().LatestImageGenerationRequest());
}

}  // namespace
}  // namespace kestrune::control
