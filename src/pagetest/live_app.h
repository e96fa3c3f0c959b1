// The fixture of the page's tests against a started App: private roots, a user
// configuration whose one provider is a scripted model service on loopback, the App
// started on a window whose events reach the page, and its global tab's real
// controller built before the page loads.
//
//   TEST_F(LiveApp, ...) {
//     model_.Push(testing::Answer("", {"hello"}));
//     auto run = page_.Run({...}, 1);
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "config/credentials.h"
#include "desktop/app/app.h"
#include "desktop/bound_services.h"
#include "desktop/core/app_events.h"
#include "desktop/core/page_api.h"
#include "desktop/core/state_test_util.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "pagetest/browser_harness.h"
#include "pagetest/scripted_turn.h"

namespace kestrune::frontend::testing {

#define REQUIRE_BROWSER()                                                                      \
  do {                                                                                         \
    if (auto why = ::kestrune::frontend::testing::BrowserHarness::Unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                                                     \
  } while (0)

inline std::set<std::string> MethodNames(const shell::Methods& methods) {
  std::set<std::string> names;
  for (const auto& [name, method] : methods) names.insert(name);
  return names;
}

// What the window binds: the App's methods, those of the services it was given among them.
inline shell::Methods WindowMethods(desktop::App& app) {
  Result<shell::Methods> declared = desktop::page::Declared(app.Methods());
  if (!declared) {
    ADD_FAILURE() << declared.error().Text();
    return {};
  }
  return std::move(*declared);
}

// A window's methods with a method of no row added, a bound one taken away, or both,
// and the words Declared refuses them in against table.
struct Refusal {
  const char* add;
  const char* remove;
  const char* error;
};

// Each refusal's change to what bind gives, refused in its words; what bind gives as
// it is, taken.
inline void ExpectRefusals(const desktop::page::Table& table, const std::function<shell::Methods()>& bind,
                           std::initializer_list<Refusal> refusals) {
  ASSERT_TRUE(desktop::page::Declared(table, bind()));
  for (const Refusal& r : refusals) {
    shell::Methods m = bind();
    if (r.add) m[r.add] = [](const Context&, const Json&) -> Result<Json> { return nullptr; };
    if (r.remove) {
      ASSERT_EQ(m.erase(r.remove), 1u) << r.remove;
    }
    auto declared = desktop::page::Declared(table, std::move(m));
    ASSERT_FALSE(declared) << r.error;
    EXPECT_EQ(declared.error().Text(), r.error);
  }
}

// Every call the page made is one the App binds, every answer was what its method's
// row declares, and the page raised no error.
inline void ExpectOnlyBoundCalls(const shell::Methods& methods, const BrowserRun& run) {
  std::set<std::string> bound = MethodNames(methods);
  for (const auto& name : run.calls) EXPECT_TRUE(bound.count(name.get<std::string>())) << name;
  EXPECT_EQ(run.errors, Json::array()) << run.errors.dump();
  EXPECT_EQ(desktop::page::TakeMisfits(), std::vector<std::string>());
}

// The user configuration naming the model service at url as the one provider
// "loop", in the classic layout, whose tabs stay side by side as the page's strip
// shows them, and its key in the credentials file, where the program keeps it: a
// usable provider, so the page shows the workbench rather than the onboarding.
inline void WriteUsableConfig(const fileutil::testing::TempDir& dir, const std::string& url) {
  std::filesystem::create_directories(dir.Join("config"));
  std::ofstream(dir.Join("config") + "/config.toml", std::ios::binary)
      << "default_model = \"loop/m\"\n[desktop]\nlayout_style = \"classic\"\n[[providers]]\nname = "
         "\"loop\"\nkind = \"openai\"\nbase_url = \""
      << url << "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
  EXPECT_TRUE(config::SetCredential("LOOP_KEY", "sk-loop"));
}

class LiveApp : public desktop::testing::PrivateRootsTest {
 protected:
  // before_ready runs before each tab's "agent:ready" goes to the page (where a test
  // holds the readies); it may outlive the test's own members, for builds that end
  // as the App stops.
  // adjust changes the program's services before the App is made with them.
  explicit LiveApp(std::function<void()> before_ready = nullptr,
                   const std::function<void(desktop::AppServices&)>& adjust = nullptr)
      : app_(Services(std::move(before_ready), adjust)) {
    WriteUsableConfig(dir_, model_.url());
  }
  ~LiveApp() override {
    app_.ShutdownForExit();
    app_.tab_steps().WaitTabTasks();
  }

  // Starts the runtime and waits for the global tab's controller.
  void Start() {
    app_.Startup(window_);
    app_.StartAuthenticatedRuntime();
    // Ready once its controller is built, or its start-up failed.
    ASSERT_TRUE(desktop::testing::WaitUntil([&] {
      for (const auto& m : app_.tab_runtimes().opening().ListTabs())
        if (m.scope == "global") return m.ready;
      return false;
    })) << "the global tab did not start";
    // Shown for the row that fails next, unless a failed start is what it expects.
    if (auto tab = GlobalTab(); tab && !tab->build.startup_err.empty())
      std::cerr << "the global tab's start-up failed: " << tab->build.startup_err << "\n";
  }
  // The tab the runtime opened on the global workspace.
  std::shared_ptr<desktop::WorkspaceTab> GlobalTab() const {
    auto tabs = app_.tab_registry().OrderedTabs();
    for (const auto& tab : tabs)
      if (tab->place.scope == "global") return tab;
    return tabs.empty() ? nullptr : tabs.front();
  }
  // The App's listing of the tab.
  desktop::TabMeta Listed(const std::string& id) {
    for (auto& m : app_.tab_runtimes().opening().ListTabs())
      if (m.id == id) return m;
    return {};
  }
  void ExpectOnlyBoundCalls(const BrowserRun& run) const { testing::ExpectOnlyBoundCalls(methods_, run); }
  // The program's services, with before_ready before each ready.
  desktop::AppServices Services(std::function<void()> before_ready,
                                const std::function<void(desktop::AppServices&)>& adjust = nullptr) {
    desktop::AppServices services = desktop::WithBoundServices(desktop::AppServices::Program());
    if (adjust) adjust(services);
    if (before_ready)
      services.tab_seams.ready = [this, before_ready = std::move(before_ready)](const std::string& id) {
        before_ready();
        app_.events().EmitReady(&window_, std::string_view(id));
      };
    return services;
  }

  ScriptedModel model_;
  PageWindow window_;
  desktop::App app_;
  shell::Methods methods_ = WindowMethods(app_);
  BrowserHarness page_{methods_, &window_};
};

}  // namespace kestrune::frontend::testing
