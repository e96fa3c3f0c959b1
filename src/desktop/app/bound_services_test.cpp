// The updater, voice and account methods as the page reaches them, through the bound table
// of a real App that has no window yet.
#include "desktop/bound_services.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "desktop/app/app.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

Result<Json> call(const shell::Methods& m, const std::string& name, Json args = Json::array()) {
  auto it = m.find(name);
  if (it == m.end()) return Fail(Errorf("%s is not bound", name));
  return it->second(Context::Background(), args);
}

TEST(BoundServices, UpdateVoiceAndAccountWithoutAWindow) {
  fileutil::testing::TempDir home;
  ScopedEnv env({{"KESTRUNE_HOME", home.path()}, {"KESTRUNE_CACHE_HOME", home.path() + "/cache"}});
  bool quit = false;
  AppServices services = WithBoundServices(AppServices::StandIns());
  services.updater = NewUpdaterService([&] { quit = true; });
  App app(std::move(services));
  shell::Methods m = app.Methods();

  auto version = call(m, "Version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "v" KESTRUNE_PROJECT_VERSION);

  // A local build never asks the network and can only send the user to the page.
  auto info = call(m, "CheckUpdate");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)["current"], *version);
  EXPECT_EQ((*info)["manualOnly"], true);
  auto download = call(m, "DownloadUpdate");
  ASSERT_TRUE(download) << download.error().Text();
  EXPECT_TRUE(download->is_null());
  EXPECT_FALSE(quit);

  // No configuration: no transcription, and a request that is not one is refused.
  auto caps = call(m, "VoiceInputCapabilities");
  ASSERT_TRUE(caps) << caps.error().Text();
  EXPECT_EQ((*caps)["transcriptionConfigured"], false);
  auto bad = call(m, "TranscribeVoiceInput", Json::array({42}));
  EXPECT_FALSE(bad);
  auto none = call(m, "TranscribeVoiceInput");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "argument 1 must be a voice input request");

  // The account methods check their arguments before any exchange.
  auto login = call(m, "AccountLogin", Json::array({"13800000000"}));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "argument 2 must be a text");
}

}  // namespace
}  // namespace kestrune::desktop
