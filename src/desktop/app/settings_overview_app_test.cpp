// The usage overview through the App: its bound method over the App's own manager,
// the events the window hears, a real tab whose usage record marks it stale, the
// fence of the operations that change session files, and shutdown.
#include "desktop/app/settings_overview_app.h"
#include "desktop/settings/settings_area.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "config/roots.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/app/app.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/core/app_events.h"
#include "desktop/overview/pipeline.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/telemetry/sidecar.h"
#include "event/event.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {
namespace {

using namespace std::chrono_literals;

Json OverviewRequest(const std::string& range = "30d", bool force = false) {
  return Json{{"requestKey", "ov1:" + range + ":day:all"},
              {"range", range},
              {"granularity", "day"},
              {"profile", "all"},
              {"force", force}};
}

overview::SettingsOverviewRequest TypedRequest(const std::string& range = "30d") {
  overview::SettingsOverviewRequest r;
  EXPECT_FALSE(FromJson(OverviewRequest(range), &r));
  return r;
}

Result<Json> CallOverview(App& app, const Json& args) {
  shell::Methods m = app.Methods();
  return m.at("SettingsOverview")(Context::Background(), args);
}

bool AwaitTrue(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::vector<std::string> EventNames(const shell::RecordingWindow& w, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : w.Events())
    if (e.name.starts_with(prefix)) out.push_back(e.name);
  return out;
}

class OverviewApp : public RuntimeTest {
 protected:
  // Asks until an answer is no longer refreshing, waiting for the refresh between.
  Json SettledAnswer() {
    for (int i = 0; i < 200; ++i) {
      Result<Json> out = CallOverview(*app_, Json::array({OverviewRequest()}));
      EXPECT_TRUE(out) << out.error().Text();
      if (!out) return {};
      if (!(*out)["refreshing"].get<bool>()) return *out;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the overview never settled";
    return {};
  }
};

TEST_F(OverviewApp, TheBoundMethodAnswersFromTheAppsOwnManager) {
  std::filesystem::create_directories(config::SessionDir());
  Result<Json> first = CallOverview(*app_, Json::array({OverviewRequest()}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["requestKey"], "ov1:30d:day:all");
  EXPECT_EQ((*first)["cacheHit"], false) << "the first answer comes from a scan";
  EXPECT_EQ((*first)["refreshing"], false);
  EXPECT_TRUE((*first)["buckets"].is_array());
  Result<Json> second = CallOverview(*app_, Json::array({OverviewRequest()}));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)["cacheHit"], true) << "the second comes from memory";
}

TEST_F(OverviewApp, AMalformedRequestIsRefusedWithoutAManagerToo) {
  struct Bare final : UsageOverview {
    void Shutdown() override {}
  };
  AppServices services = AppServices::StandIns();
  services.overview = std::make_shared<Bare>();
  App bare(std::move(services));
  Json wrong_key = OverviewRequest();
  wrong_key["requestKey"] = "OV1:30d:day:all";
  Json week = OverviewRequest();
  week["range"] = "7d";
  for (App* app : {&bare, app_.get()}) {
    for (const Json& args : {Json::array({wrong_key}), Json::array({week}), Json::array(),
                             Json::array({"30d"}), Json::array({Json{{"requestKey", 3}}})}) {
      Result<Json> out = CallOverview(*app, args);
      ASSERT_FALSE(out) << args.dump();
      EXPECT_EQ(out.error().Text(), "invalid_settings_overview_request") << args.dump();
    }
  }
  Result<Json> unavailable = CallOverview(bare, Json::array({OverviewRequest()}));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Text(), "settings_overview_unavailable");
}

TEST_F(OverviewApp, TheWindowHearsProgressBeforeTheNewOverview) {
  Result<Json> out = CallOverview(*app_, Json::array({OverviewRequest()}));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(AwaitTrue([&] { return !PageEvents("settings:overview-updated").empty(); }));
  EXPECT_EQ(EventNames(window_, "settings:"),
            (std::vector<std::string>{"settings:overview-progress", "settings:overview-updated"}));
  Json progress = PageEvents("settings:overview-progress")[0];
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["updated"], true);
  EXPECT_EQ(progress["requestKey"], "ov1:30d:day:all");
  EXPECT_EQ(PageEvents("settings:overview-updated")[0]["generation"], (*out)["generation"]);
}

TEST_F(OverviewApp, BeforeTheWindowExistsNoEventIsKeptForIt) {
  App early;
  Result<Json> out = CallOverview(early, Json::array({OverviewRequest()}));
  ASSERT_TRUE(out) << out.error().Text();
  early.services().overview->Shutdown();  // its job has sent all it would
  shell::RecordingWindow late;
  early.Startup(late);
  early.events().EmitRuntimeEvent("test:marker", nullptr);
  ASSERT_TRUE(AwaitTrue([&] { return !EventNames(late, "test:marker").empty(); }));
  EXPECT_TRUE(EventNames(late, "settings:").empty()) << "queued for a window that came later";
}

TEST_F(OverviewApp, TheEnvironmentIsTakenFromTheAppsKnownSessionDirectories) {
  std::filesystem::create_directories(config::SessionDir());
  std::filesystem::create_directories(SessionDir());
  BuiltTab(StoredSession("known.jsonl"));
  overview::SettingsOverviewManagerDeps deps = AppSettingsOverviewDeps(*app_);
  auto request = *overview::NormalizeSettingsOverviewRequest("ov1:30d:day:all", "30d", "day", "all", false);
  auto env = deps.capture_environment(Context::Background(), request);
  ASSERT_TRUE(env);
  auto [want, reasons] =
      overview::CanonicalSettingsOverviewRoots(app_->tab_runtimes().bindings().KnownSessionDirs());
  std::vector<std::string> got_ids, want_ids;
  for (const auto& r : env->roots) got_ids.push_back(r.identity);
  for (const auto& r : want) want_ids.push_back(r.identity);
  EXPECT_EQ(got_ids, want_ids);
  EXPECT_NE(std::find(got_ids.begin(), got_ids.end(), std::filesystem::canonical(SessionDir()).string()),
            got_ids.end());
  auto computed = deps.scan_and_aggregate(Context::Background(), request, *env, nullptr);
  ASSERT_TRUE(computed) << computed.error().Text();
  EXPECT_EQ(computed->value.generated_at, env->now.UnixMilli());
}

// The tab's usage record is written after its turn: the overview served next is
// the stale one, with its refresh on the way.
TEST_F(OverviewApp, ATabsTelemetryFlushMakesTheNextAnswerRefreshing) {
  WriteUserConfig();
  const std::string session = StoredSession("turn.jsonl");
  auto tab = BuiltTab(session);
  ASSERT_NE(tab->ctrl, nullptr);
  const std::string sidecar = telemetry::TelemetrySidecarPath(session);
  auto stamp = [&] {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(sidecar, ec);
    return ec ? std::string()
              : std::to_string(t.time_since_epoch().count()) + ":" +
                    std::to_string(std::filesystem::file_size(sidecar, ec));
  };
  Json settled = SettledAnswer();
  ASSERT_EQ(settled["refreshing"], false);
  const std::string before = stamp();
  server_.Push(boot::testing::TextReply("the tide is out"));
  tab->ctrl->Submit("when is low tide?");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ASSERT_TRUE(AwaitTrue([&] { return stamp() != before && !stamp().empty(); }))
      << "the usage record was not written";
  // The hook runs right after the write.
  ASSERT_TRUE(AwaitTrue([&] {
    Result<Json> out = CallOverview(*app_, Json::array({OverviewRequest()}));
    return out && (*out)["refreshing"] == true && (*out)["cacheHit"] == true;
  })) << "no answer was refreshing after the flush";
  Json after = SettledAnswer();
  EXPECT_GT(after["generation"].get<uint64_t>(), settled["generation"].get<uint64_t>());
}

// Watches the fence: at its first begin a request is sent, which may only be
// answered once every begin has had its end.
class FenceWatch {
 public:
  explicit FenceWatch(App& app) : app_(app) {
    app.settings().overview().SetOverviewFenceObserver([this](bool on) {
      std::lock_guard lock(mu_);
      seen_.push_back(on);
      if (!on || asked_) return;
      asked_ = true;
      answer_ = std::async(std::launch::async, [this] {
        auto out = app_.settings().overview().SettingsOverview(TypedRequest());
        std::lock_guard lock(mu_);
        balanced_when_answered_ =
            std::count(seen_.begin(), seen_.end(), true) * 2 == static_cast<std::ptrdiff_t>(seen_.size());
        return out;
      });
    });
  }
  ~FenceWatch() { app_.settings().overview().SetOverviewFenceObserver(nullptr); }
  // The fence was taken and let go, and the request sent during it waited.
  void ExpectHeldAndReleased(const std::string& what) {
    ASSERT_TRUE(answer_.valid()) << what << ": the fence was never taken";
    ASSERT_EQ(answer_.wait_for(60s), std::future_status::ready) << what;
    // The scan after the fence may meet the operation's last writes (a recovery's
    // controller saves on), which fail it as a changed source: answered all the same.
    auto out = answer_.get();
    EXPECT_TRUE(out || out.error().Is(overview::kErrSettingsOverviewUnavailable))
        << what << ": " << out.error().Text();
    std::lock_guard lock(mu_);
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_.front()) << what;
    EXPECT_FALSE(seen_.back()) << what;
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), true) * 2, static_cast<std::ptrdiff_t>(seen_.size()))
        << what;
    EXPECT_TRUE(balanced_when_answered_) << what << ": answered inside the fence";
  }

 private:
  App& app_;
  std::mutex mu_;
  std::vector<bool> seen_;
  bool asked_ = false;
  bool balanced_when_answered_ = false;
  std::future<Result<overview::SettingsOverviewView>> answer_;
};

TEST_F(OverviewApp, AFencesEndEndsItOnceWithOrWithoutAManager) {
  struct Bare final : UsageOverview {
    void Shutdown() override {}
  };
  AppServices services = AppServices::StandIns();
  services.overview = std::make_shared<Bare>();
  App bare(std::move(services));
  for (App* app : {app_.get(), &bare}) {
    std::vector<bool> heard;
    app->settings().overview().SetOverviewFenceObserver([&](bool on) { heard.push_back(on); });
    auto outer = app->settings().overview().BeginSettingsOverviewHardInvalidation();
    auto inner = app->settings().overview().BeginSettingsOverviewHardInvalidation();
    inner();
    inner();  // a second call of one end does not end the outer fence
    auto held = std::async(std::launch::async,
                           [&] { return app->settings().overview().SettingsOverview(TypedRequest()); });
    // The bare App answers at once, however long that takes here; the fenced one not
    // while the outer fence stands.
    EXPECT_EQ(held.wait_for(app == &bare ? 60s : 50ms),
              app == &bare ? std::future_status::ready : std::future_status::timeout);
    outer();
    outer();
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    auto out = held.get();
    EXPECT_TRUE(app == &bare ? out.error().Is(overview::kErrSettingsOverviewUnavailable) : out.has_value());
    EXPECT_EQ(heard, (std::vector<bool>{true, true, false, false}));
    app->settings().overview().SetOverviewFenceObserver(nullptr);
  }
}

TEST_F(OverviewApp, ClearingASessionHoldsTheFenceUntilItReturns) {
  auto tab = BuiltTab(StoredSession("clear.jsonl"));
  ASSERT_NE(tab->ctrl, nullptr);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  FenceWatch watch(*app_);
  Error err = app_->tab_ends().resets().ClearSession();
  EXPECT_FALSE(err) << err.Text();
  watch.ExpectHeldAndReleased("clear");
}

TEST_F(OverviewApp, ACleanupMarkerIsWrittenInsideTheFence) {
  const std::string session = StoredSession("marked.jsonl");
  FenceWatch watch(*app_);
  ASSERT_FALSE(app_->tab_ends().removal_steps().MarkCleanupPendingWithOverviewFence(session, "delete"));
  watch.ExpectHeldAndReleased("marker");
}

TEST_F(OverviewApp, ASessionRecoveryHoldsTheFenceFromItsBeginToItsCommit) {
  WriteUserConfig();
  const std::string path = StoredSession("recovered.jsonl");
  auto tab = BuiltTab(path);
  ASSERT_NE(tab->ctrl, nullptr);
  // Another writer replaced the file: the next save goes to a recovery branch.
  boot::testing::WriteFile(
      path + ".new",
      "{\"role\":\"system\",\"content\":\"sys\"}\n{\"role\":\"user\",\"content\":\"elsewhere\"}\n");
  std::filesystem::rename(path + ".new", path);
  FenceWatch watch(*app_);
  server_.Push(boot::testing::TextReply("still heron"));
  tab->ctrl->Submit("and now?");
  ASSERT_TRUE(AwaitTrue([&] { return !PageEvents("session:recovered").empty(); }));
  watch.ExpectHeldAndReleased("recovery");
}

// Shutdown stops the overview's running scan and returns only after it ended.
TEST_F(OverviewApp, ShutdownWaitsForARunningScan) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> shut{false};
  std::atomic<bool> shut_when_scan_ended{true};
  overview::SettingsOverviewManagerDeps deps;
  deps.capture_environment = [](const Context& ctx, const overview::NormalizedSettingsOverviewRequest&) {
    return overview::CaptureSettingsOverviewEnvironment(ctx, nullptr, SystemClock().Now());
  };
  deps.scan_and_aggregate =
      [&](const Context&, const overview::NormalizedSettingsOverviewRequest&,
          const overview::SettingsOverviewEnvironment&,
          const overview::SettingsOverviewProgress&) -> Result<overview::SettingsOverviewComputation> {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // slow to notice it was stopped
    shut_when_scan_ended = shut.load();
    return Fail(Error::New("stopped"));
  };
  AppServices services = AppServices::StandIns();
  services.overview = NewManagedUsageOverview(deps);
  App app(std::move(services));
  auto answer = std::async(std::launch::async,
                           [&] { return app.settings().overview().SettingsOverview(TypedRequest()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started; }));
  }
  std::thread stopper([&] {
    app.ShutdownForExit();
    shut = true;
  });
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get().error().Text(), "settings_overview_closed");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_FALSE(shut_when_scan_ended) << "shutdown returned before the scan ended";
}

}  // namespace
}  // namespace kestrune::desktop::testing
