// The stand-ins of the subsystems around the App, where they decide something.
#include "desktop/core/services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app/app.h"
#include "desktop/core/state_test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/projects_file.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

class StandIns : public testing::PrivateRootsTest {};

// The sessions service is the desktop's own, not a stand-in: what it stores lands in
// the projects file, and it tells the page through the hook it was given.
TEST_F(StandIns, SessionsAreTheDesktopsOwnService) {
  int changed = 0;
  auto sessions = AppServices::StandIns([&] { ++changed; }).sessions;
  ASSERT_NE(dynamic_cast<DesktopSessions*>(sessions.get()), nullptr);
  sessions->EmitProjectTreeChanged();
  EXPECT_EQ(changed, 1);
  std::string root = dir_.Join("p");
  std::filesystem::create_directories(root);
  sessions->AddProject(root);
  EXPECT_EQ(LoadProjectsFile().projects.size(), 1u);
  EXPECT_EQ(sessions->ProjectRoots(), std::vector<std::string>{root});
}

// The App makes its own knowledge bridge, whose gate keeps the stand-in's rule until
// the sensitive-content preflight joins it.
TEST_F(StandIns, WithoutProtectedContentOnlyABlankAuthorizationPasses) {
  EXPECT_EQ(AppServices::StandIns().knowledge, nullptr);
  App app;
  const auto& knowledge = app.services().knowledge;
  ASSERT_NE(knowledge, nullptr);
  EXPECT_EQ(knowledge.get(), static_cast<KnowledgeBridge*>(app.knowledge()));
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", ""));
  EXPECT_FALSE(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "  "));
  EXPECT_EQ(knowledge->RequireSensitiveSubmissionAuthorization("tab_1", "hello", "grant_1").Text(),
            "sensitive submission requires explicit authorization");
  EXPECT_FALSE(AppServices::StandIns().appearance->EnsureStartupRecovery());
}

// The page starts the confirmation of a message holding a secret on this refusal's kind
// alone. Through the bridge, the App's own gate refuses every authorisation it did not
// issue with that kind and its English words, whatever the authorisation holds; words
// that only read like it, a kind's name as text, or its words under another kind,
// carry no such kind, and nothing of what they hold reaches the page as markup.
TEST_F(StandIns, TheSensitiveRefusalReachesThePageByItsKindAlone) {
  App app;
  KnowledgeBridge* knowledge = app.services().knowledge.get();
  ASSERT_NE(knowledge, nullptr);
  const std::string words = "sensitive submission requires explicit authorization";
  shell::Methods m;
  m["Gate"] = [knowledge](const Context&, const Json& args) -> Result<Json> {
    if (Error err = knowledge->RequireSensitiveSubmissionAuthorization("tab_1", args.at(0).get<std::string>(),
                                                                        args.at(1).get<std::string>()))
      return Fail(err);
    return nullptr;
  };
  const std::vector<Error> lookalikes = {
      Error::New(words),
      Error::New(std::string(kSensitiveAuthorizationReply)),
      shell::WithReplyKind(Error::New(words), shell::kBusyReply),
      Errorf("refused: %s", words.c_str()),
  };
  m["Other"] = [&lookalikes](const Context&, const Json& args) -> Result<Json> {
    return Fail(lookalikes.at(args.at(0).get<size_t>()));
  };
  const std::string hostile[] = {
      "</script><script>window.__shown = 1</script>",
      "<img src=x onerror=\"window.__shown = 1\"><b>bold</b>",
      "\"double\" and 'single' quotes",
      "one line\u2028and another",
      words,
      "protected knowledge: the device owner's password was not accepted",
      std::string(kSensitiveAuthorizationReply),
      "protected-password-refused",
  };
  for (const std::string& h : hostile) {
    for (const Json& args : {Json::array({"hello", h}), Json::array({h, h})}) {
      const std::string reply = shell::Dispatch(m, Context::Background(), Json{{"name", "Gate"}, {"args", args}}.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << h << ": " << reply;
      EXPECT_EQ((*parsed)["error"], words) << h;
      EXPECT_EQ(parsed->value("kind", ""), kSensitiveAuthorizationReply) << h;
      EXPECT_FALSE(parsed->contains("reason")) << h;
      EXPECT_EQ(reply.find("</script>"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("\u2028"), std::string::npos) << reply;
    }
  }
  const std::string kinds[] = {"", "", "busy", ""};
  for (size_t i = 0; i < lookalikes.size(); ++i) {
    const std::string reply = shell::Dispatch(m, Context::Background(), Json{{"name", "Other"}, {"args", Json::array({i})}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ(parsed->value("kind", ""), kinds[i]) << reply;
  }
  // Wrapped by a caller, the refusal keeps its kind.
  m["Wrapped"] = [](const Context&, const Json&) -> Result<Json> {
    return Fail(Errorf("submit: %w", kErrSensitiveAuthorization));
  };
  Result<Json> wrapped = ParseJson(shell::Dispatch(m, Context::Background(), R"({"name":"Wrapped","args":[]})"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->value("kind", ""), kSensitiveAuthorizationReply);
  EXPECT_EQ((*wrapped)["error"], "submit: " + words);
}

}  // namespace
}  // namespace kestrune::desktop
