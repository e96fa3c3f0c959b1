// The island as the program reaches it through the App: the settings the App's bound
// methods serve over the runtime AppServices::Program() makes, with defaults and a
// refused save without a runtime, and the island's notice bringing the main window
// forward and telling its page.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/test_wait.h"
#include "desktop/app/app.h"
#include "desktop/core/app_events.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/runtime_event_queue.h"
#include "desktop/island/island_files.h"
#include "desktop/island/island_runtime.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
constexpr auto kBound = kTestEventWait;

// What the program reaches: the App of AppServices::Program() serves the island's
// settings through its bound methods; without a runtime the page gets the defaults
// and a save fails.
TEST(IslandAppMethods, TheProgramsAppServesTheSettings) {
  TempDir dir;
  ScopedEnv env({{"HOME", dir.Join("home")},
                 {"KESTRUNE_HOME", dir.Join("config")},
                 {"KESTRUNE_STATE_HOME", dir.Join("state")},
                 {"KESTRUNE_CACHE_HOME", dir.Join("cache")}});
  App app(AppServices::Program());
  shell::Methods m = app.Methods();
  Context ctx;
  Result<Json> got = m["DynamicIslandSettings"](ctx, Json::array());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["revision"], 1);
  EXPECT_EQ((*got)["enabled"].get<bool>(), DynamicIslandEnabledInBuild());
  Json saved = *got;
  saved["skin"] = "vorl";
  ASSERT_TRUE(m["SetDynamicIslandSettings"](ctx, Json::array({saved})).has_value());
  Json file = Json::parse(ReadFileOrDie(dir.Join("state/dynamic-island/settings.json")));
  EXPECT_EQ(file["revision"], 2);
  EXPECT_EQ(file["skin"], "vorl");
  Result<Json> stale = m["SetDynamicIslandSettings"](ctx, Json::array({saved}));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "dynamic island settings changed; reload before saving");
  // What the page sends is checked before anything is saved.
  const std::string on_disk = ReadFileOrDie(dir.Join("state/dynamic-island/settings.json"));
  for (const Json& hostile :
       {Json::array({"x"}), Json::array(), Json::object(), Json::array({Json{{"revision", -1}}}),
        Json::array({Json{{"revision", "2"}}}), Json::array({Json{{"enabled", "yes"}}}),
        Json::array({Json{{"skin", Json::array({"vorl"})}}})}) {
    SCOPED_TRACE(hostile.dump());
    Result<Json> r = m["SetDynamicIslandSettings"](ctx, hostile);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Text().empty());
  }
  EXPECT_EQ(ReadFileOrDie(dir.Join("state/dynamic-island/settings.json")), on_disk);

  // A save against settings changed since the page read them reaches the page in the
  // interface's language with the other forms beside it, and of the kind the page knows
  // it by (it reads the settings again); the file stays as it was.
  const Json outdated = {{"name", "SetDynamicIslandSettings"}, {"args", Json::array({saved})}};
  const Json forms = {{"en", "dynamic island settings changed; reload before saving"},
                      {"zh", "悬浮状态窗口的设置已被更改；请重新读取后再保存"},
                      {"zh-TW", "懸浮狀態視窗的設定已被變更；請重新讀取後再儲存"}};
  for (const i18n::Messages* in : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*in);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const std::string reply = shell::Dispatch(m, ctx, outdated.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ(parsed->value("error", Json()), forms[active]) << reply;
    EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
    EXPECT_EQ(parsed->value("kind", ""), "island-settings-changed") << reply;
    EXPECT_EQ(ReadFileOrDie(dir.Join("state/dynamic-island/settings.json")), on_disk);
  }
  EXPECT_TRUE(m["SetDynamicIslandSettings"](ctx, Json::array({saved})).error().Is(kErrDynamicIslandSettingsChanged));

  AppServices without = AppServices::StandIns();
  without.island = nullptr;
  App bare(std::move(without));
  shell::Methods bm = bare.Methods();
  Result<Json> defaults = bm["DynamicIslandSettings"](ctx, Json::array());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, Json(DefaultDynamicIslandSettings()));
  Result<Json> failed = bm["SetDynamicIslandSettings"](ctx, Json::array({saved}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "dynamic island runtime is unavailable");
}

// The island's notice brings the main window forward and tells its page the code;
// before the window exists it does nothing.
TEST(IslandAppMethods, TheNoticeShowsTheWindowAndTellsThePage) {
  TempDir dir;
  ScopedEnv env({{"HOME", dir.Join("home")},
                 {"KESTRUNE_HOME", dir.Join("config")},
                 {"KESTRUNE_STATE_HOME", dir.Join("state")},
                 {"KESTRUNE_CACHE_HOME", dir.Join("cache")}});
  AppServices services = AppServices::Program();
  auto island = std::dynamic_pointer_cast<DynamicIslandRuntime>(services.island);
  ASSERT_NE(island, nullptr) << "the program's island is the runtime";
  shell::RecordingWindow window;
  {
    App app(services);
    // The page's events go out on the queue's own task; they are caught on their way.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> notices;
    app.events().runtime_events().SetEmit([&](shell::Window*, const std::string& name, const Json& payload) {
      if (name != "dynamic-island:notice") return;
      std::lock_guard lock(mu);
      notices.emplace_back(name, payload);
      cv.notify_all();
    });
    island->Notice("target_unavailable");
    EXPECT_FALSE(app.events().runtime_events().Draining() || app.events().runtime_events().Pending() > 0);
    app.Startup(window);
    const size_t calls_before = window.Calls().size();
    island->Notice("target_unavailable");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return !notices.empty(); })) << "awaited the notice";
      EXPECT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].second, (Json{{"code", "target_unavailable"}}));
    }
    std::vector<std::string> calls = window.Calls();
    EXPECT_NE(std::find(calls.begin() + static_cast<ptrdiff_t>(calls_before), calls.end(), "Show"),
              calls.end());
    app.Shutdown(window);
  }
}

}  // namespace
}  // namespace kestrune::desktop
