// The model title through the App as the program makes it, against a model service
// on loopback: the App hands its own knowledge bridge to the titler, so the
// program's own check judges the first exchange before it may go to the title model.
#include <gtest/gtest.h>

#include "boot/test_util.h"
#include "desktop/app/app.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/sessions/topic_titles.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::WriteFile;

// The program's own check rather than a stand-in: the first exchange goes to the
// title model only while the classifier finds nothing in it, whether the key is in
// the person's message (one they may have let go to the tab's model, once) or in the
// answer.
class ModelTitleProgramCheckTest : public boot::testing::BootTest {
 protected:
  std::unique_ptr<App> app_ = std::make_unique<App>(AppServices::Program());
  std::string session_ = home_.Join("sessions/title.jsonl");
};

TEST_F(ModelTitleProgramCheckTest, AKeyInTheFirstExchangeIsNeverSentForATitle) {
  static constexpr std::string_view kTopic = "topic_model";
  const std::string key = "OPENAI=sk-proj-" + std::string(24, 'a') + "Zx9";
  const std::string heuristic = "the first words";
  struct Case {
    std::string name, user, answer;
    size_t requests;
    std::string title, source;
  } cases[] = {
      {"a key in the message", "deploy with " + key, "Done.", 0, heuristic, "auto"},
      {"a key in the answer", "what is the deploy key", "It is " + key, 0, heuristic, "auto"},
      {"nothing sensitive", "how do I fix the login page", "Check the form handler first.", 1,
       "Fixing the login page", "auto-summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider::testing::SSEServer server;
    server.Push(TextReply("Fixing the login page"));
    WriteFile(home_.Join("config/config.toml"),
              "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\n"
              "base_url = \"" +
                  server.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n");
    ASSERT_FALSE(SetTopicTitleWithSource("", kTopic, heuristic, "auto"));
    testing::WriteTitleTestTranscript(session_, {{"user", c.user}, {"assistant", c.answer}});
    app_->topics_and_projects().titler().MaybeSummarizeTopicTitle("tab_1", "", kTopic, session_);
    app_->tab_steps().WaitTabTasks();
    EXPECT_EQ(LoadTopicTitle("", kTopic), c.title);
    EXPECT_EQ(LoadTopicTitleSources("")[std::string(kTopic)], c.source);
    ASSERT_EQ(server.count(), c.requests);
    for (const auto& r : server.received()) EXPECT_EQ(r.body.find("sk-proj-"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::desktop
