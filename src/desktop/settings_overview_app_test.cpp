// The usage overview through the App: its bound method over the App's own manager,
// the events the window hears, the hooks of real tabs and the fence of the operations
// that change session files.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/roots.h"
#include "desktop/app.h"
#include "desktop/state_test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

// The key is built from the range, so the default request carries "ov1:30d:day:all", which agrees
// with its other fields. A test that changes only one field afterwards makes the two disagree.
Json OverviewRequest(const std::string& range = "30d", bool force = false) {
  return Json{{"requestKey", "ov1:" + range + ":day:all"},
              {"range", range},
              {"granularity", "day"},
              {"profile", "all"},
              {"force", force}};
}

class OverviewApp : public testing::PrivateRootsTest {
 protected:
  Result<Json> Call(App& app, const Json& args) {
    shell::Methods m = app.Methods();
    // at() throws when the App binds no method of this name, so a lost binding fails the test at
    // once.
    return m.at("SettingsOverview")(Context::Background(), args);
  }
};

TEST_F(OverviewApp, TheBoundMethodAnswersFromTheAppsOwnManager) {
  std::filesystem::create_directories(config::SessionDir());
  App app;
  Result<Json> first = Call(app, Json::array({OverviewRequest()}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["requestKey"], "ov1:30d:day:all");
  EXPECT_EQ((*first)["cacheHit"], false) << "the first answer comes from a scan";
  EXPECT_EQ((*first)["refreshing"], false);
  EXPECT_TRUE((*first)["buckets"].is_array());
  // The same request without force, since force is what would ask past a stored answer.
  Result<Json> second = Call(app, Json::array({OverviewRequest()}));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)["cacheHit"], true) << "the second comes from memory";
}

TEST_F(OverviewApp, AMalformedRequestIsRefusedWithoutAManagerToo) {
  // Overrides nothing but Shutdown, so Get is the base class's own.
  struct Bare final : UsageOverview {
    void Shutdown() override {}
  };
  AppServices services = AppServices::StandIns();
  services.overview = std::make_shared<Bare>();
  App bare(std::move(services));
  App real;
  Json wrong_key = OverviewRequest();
  wrong_key["requestKey"] = "OV1:30d:day:all";
  Json week = OverviewRequest();
  week["range"] = "7d";
  // Both apps must refuse alike, because the request is judged before the overview is asked.
  for (App* app : {&bare, &real}) {
    // In order: a key in the wrong case, a key that says 30d beside a range of 7d, no argument, a
    // string instead of an object, and a key of the wrong type.
    for (const Json& args : {Json::array({wrong_key}), Json::array({week}), Json::array(), Json::array({"30d"}),
                             Json::array({Json{{"requestKey", 3}}})}) {
      Result<Json> out = Call(*app, args);
      ASSERT_FALSE(out) << args.dump();
      EXPECT_EQ(out.error().Text(), "invalid_settings_overview_request") << args.dump();
    }
  }
  // A well-formed request passes the check, and only then does the lack of an answering overview
  // show.
  Result<Json> unavailable = Call(bare, Json::array({OverviewRequest()}));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Text(), "settings_overview_unavailable");
}

}  // namespace
}  // namespace kestrune::desktop
