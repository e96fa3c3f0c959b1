// Recovery of appearance changes left on disk, run through a new App's start-up with
// the program's services; the settings-write gate; a child killed in the middle of
// its commit; and a second process holding the lease.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/test_wait.h"
#include "config/save.h"
#include "desktop/app/app.h"
#include "desktop/settings/appearance_test_util.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::AppearanceLeaseChild;
using testing::AppearanceRig;
using testing::kAppearanceTestStart;

// The comment line in this text matters: the tests compare config.toml byte for byte, so an undo
// that wrote back just the parsed settings would fail them.
constexpr char kByHand[] = "# kept by hand\ndefault_model = \"a/b\"\n";

// The same target goes into the crafted journals and into the committed file text, so the file
// laid on disk matches the revision the journal recorded for its save.
DesktopAppearanceSnapshot Target() {
  DesktopAppearanceSnapshot s = AppearanceRig::Dark();
  s.density = "compact";
  return s;
}

// An App made as the program makes it, its appearance service on the rig's clock.
struct RecoveryApp {
  // Takes the program's own service set, gives its appearance service the rig's clock and tokens,
  // and replaces the tab restore with a flag. The hooks and the callback hold plain pointers to
  // the rig and to this object, so the rig must be declared first and outlive it.
  explicit RecoveryApp(AppearanceRig& rig) {
    AppServices services = AppServices::Program();
    // Kept as a second owner, so receipts can still be looked up after StartAndRestore has
    // destroyed the App. The cast must come before services is moved from below.
    service = std::dynamic_pointer_cast<DesktopAppearanceService>(services.appearance);
    EXPECT_NE(service, nullptr) << "the program's appearance service";
    if (service) service->SetHooks(rig.BaseHooks());
    services.restore_tabs = [this] {
      std::lock_guard lock(mu);
      restored = true;
      cv.notify_all();
    };
    app = std::make_unique<App>(std::move(services));
  }
  // Starts the window and the working runtime; whether the tabs were restored, once
  // the restore task has ended.
  bool StartAndRestore() {
    // The restore moves the process into its workspace; the next case starts where
    // this one did.
    const std::filesystem::path cwd = std::filesystem::current_path();
    app->Startup(window);
    // Start-up has already decided the gate here. An empty error means it is open and a restore
    // can be expected; with a closed gate the wait below would just run out its 60 seconds.
    const bool gate_open = app->settings().appearance().startup_err().empty();
    app->StartAuthenticatedRuntime();
    if (gate_open) {
      std::unique_lock lock(mu);
      // The predicate covers a restore that finished before this wait began. If the time runs out,
      // restored is still false and the caller's comparison fails.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return restored; });
      // Released before the shutdown, because a late restore callback needs mu to finish and the
      // App's destruction waits for that task.
      lock.unlock();
      app->ShutdownForExit();
    }
    app.reset();  // waits for the restore task
    std::filesystem::current_path(cwd);
    // Read without the lock, which is fine because the task that sets it has ended by now.
    return restored;
  }
  // Declared ahead of app, so it is destroyed after the App that was started on it.
  shell::RecordingWindow window;
  std::shared_ptr<DesktopAppearanceService> service;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::condition_variable cv;
  bool restored = false;
};

// Each row lays out the files of an interrupted run, starts a new App five seconds later, and
// checks three things: the text of config.toml, that the journal is gone, and the status kept
// under the crafted token.
TEST(AppearanceRecovery, StartUpClosesWhatALaterRunLeftOnDisk) {
  struct Case {
    const char* name;
    std::function<void(AppearanceRig&)> lay;  // the files the earlier run left
    bool gate_open;
    std::optional<std::string> want_config;   // config.toml afterwards (nullopt: none)
    std::string want_receipt;                 // status of the crafted token's receipt, "" none
  };
  // Gives the bytes a finished save of Target over original leaves behind. The path is needed
  // because the save text is computed for a particular file.
  const auto committed = [](const std::optional<std::string>& original, const std::string& path) {
    return AppearanceRig::CommittedText(original, Target(), path);
  };
  const Case cases[] = {
      {"no journal", [](AppearanceRig& rig) { rig.WriteConfig(kByHand); }, true, kByHand, ""},
      {"pending",
       [](AppearanceRig& rig) {
         // A pending journal has no committed revision, since Craft fills that in for the other
         // states. The file still holds the original, so closing it changes nothing in
         // config.toml.
         rig.WriteConfig(kByHand);
         rig.Lay(AppearanceRig::Craft("pending", kByHand, Target(), rig.ConfigPath()));
       },
       true, kByHand, "aborted"},
      {"committing, before its save",
       [](AppearanceRig& rig) {
         // The journal says committing, but the file is still at the original revision. There is
         // nothing to undo, and the change is still reported as aborted.
         rig.WriteConfig(kByHand);
         rig.Lay(AppearanceRig::Craft("committing", kByHand, Target(), rig.ConfigPath()));
       },
       true, kByHand, "aborted"},
      {"committing, after its save",
       [&](AppearanceRig& rig) {
         // Here the save did land. The file matches the committed revision, so the journal's
         // original_config is written back, hand-written comment included.
         rig.WriteConfig(committed(kByHand, rig.ConfigPath()));
         rig.Lay(AppearanceRig::Craft("committing", kByHand, Target(), rig.ConfigPath()));
       },
       true, kByHand, "aborted"},
      {"committing after its save, with no file before",
       [&](AppearanceRig& rig) {
         // With original_exists false, undoing the change means removing config.toml; an empty
         // file left in its place would not equal nullopt.
         rig.WriteConfig(committed(std::nullopt, rig.ConfigPath()));
         rig.Lay(AppearanceRig::Craft("committing", std::nullopt, Target(), rig.ConfigPath()));
       },
       true, std::nullopt, "aborted"},
      {"committing, another writer changed the file",
       [](AppearanceRig& rig) {
         // This text matches neither the original nor the committed revision. Writing the original
         // back would destroy someone else's change, so the file stays and the receipt says
         // conflict.
         rig.WriteConfig("default_model = \"other/writer\"\n");
         rig.Lay(AppearanceRig::Craft("committing", kByHand, Target(), rig.ConfigPath()));
       },
       true, "default_model = \"other/writer\"\n", "conflict"},
      {"terminal",
       [&](AppearanceRig& rig) {
         // A terminal journal already carries its result. Recovery passes that on as the receipt
         // and leaves config.toml alone, even though the file still holds the target's text.
         rig.WriteConfig(committed(kByHand, rig.ConfigPath()));
         rig.Lay(AppearanceRig::Craft("terminal", kByHand, Target(), rig.ConfigPath()));
       },
       true, std::nullopt /* set below: the change stays */, "aborted"},
      {"recovery_required, the file at the committed revision",
       [&](AppearanceRig& rig) {
         // This state is undone the same way as committing when the file stands at the committed
         // revision.
         rig.WriteConfig(committed(kByHand, rig.ConfigPath()));
         rig.Lay(AppearanceRig::Craft("recovery_required", kByHand, Target(), rig.ConfigPath()));
       },
       true, kByHand, "aborted"},
      {"a journal others may read",
       [](AppearanceRig& rig) {
         // The contents are those of the pending row; the mode 0644 alone makes the journal
         // unacceptable and keeps the gate closed.
         rig.WriteConfig(kByHand);
         rig.Lay(AppearanceRig::Craft("pending", kByHand, Target(), rig.ConfigPath()), 0644);
       },
       false, kByHand, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppearanceRig rig;
    c.lay(rig);
    const bool terminal = std::string(c.name) == "terminal";
    // The terminal row expects the file as it was laid. That text depends on the rig's path, so it
    // is read here, before the App starts, and the row's nullopt is ignored.
    const std::optional<std::string> want = terminal ? rig.Config() : c.want_config;
    const std::optional<std::string> journal_before = testing::AppearanceTestFile(rig.JournalPath());
    // Five seconds after the journal's creation, well inside its 120-second life. Start-up
    // therefore closes what an earlier run left without waiting for it to expire.
    rig.now = kAppearanceTestStart + 5000;

    RecoveryApp run(rig);
    std::shared_ptr<DesktopAppearanceService> service = run.service;
    EXPECT_EQ(run.StartAndRestore(), c.gate_open) << "tabs are restored only through an open gate";
    EXPECT_EQ(rig.Config(), want);
    if (!c.gate_open) {
      EXPECT_EQ(service->EnsureStartupRecovery().Text(), "desktop appearance recovery is required");
      EXPECT_EQ(testing::AppearanceTestFile(rig.JournalPath()), journal_before) << "left untouched";
      // Repaired, the journal still does not open this App's gate; a new App's, it does.
      ::chmod(rig.JournalPath().c_str(), 0600);
      EXPECT_EQ(service->EnsureStartupRecovery().Text(), "desktop appearance recovery is required");
      // This App comes with a service of its own, so recovery runs afresh and now accepts the
      // journal with mode 0600.
      RecoveryApp next(rig);
      EXPECT_TRUE(next.StartAndRestore());
      EXPECT_FALSE(rig.JournalExists());
      continue;
    }
    EXPECT_FALSE(rig.JournalExists());
    // "crafted" is the token Craft uses by default. The result has two layers: the outer one fails
    // when the receipts can't be read, the inner one is empty when no receipt has that token.
    auto receipt = service->Receipt(rig.ConfigPath(), "crafted");
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
    if (c.want_receipt.empty()) {
      EXPECT_FALSE(receipt->has_value());
      continue;
    }
    ASSERT_TRUE(receipt->has_value());
    EXPECT_EQ((*receipt)->status, c.want_receipt);
    // The last millisecond still counts. A receipt written at 1,700,000,005,000 is found at
    // 1,700,000,605,000 and gone at 1,700,000,605,001.
    rig.now += kDesktopAppearanceReceiptMillis;
    EXPECT_TRUE(service->Receipt(rig.ConfigPath(), "crafted")->has_value()) << "for 600 seconds";
    rig.now += 1;
    EXPECT_FALSE(service->Receipt(rig.ConfigPath(), "crafted")->has_value());
    // The lease is free again.
    auto lease = TryAcquireDesktopAppearanceLease(rig.LeasePath());
    // The service is still alive here, so recovery itself must have let go of the lease;
    // destroying the service can't be what freed it.
    ASSERT_TRUE(lease.has_value());
    EXPECT_FALSE(lease->busy);
  }
}

// What may stand where the journal or the receipts belong: each closes the gate or
// fails the lookup, blocks nothing, and is left exactly as it was, with config.toml.
TEST(AppearanceRecovery, HostileThingsAtTheAppearancePathsAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(AppearanceRig&)> lay;
    bool at_receipts;  // false: at the journal's path
  };
  // The file is a well-formed journal with mode 0600, so when it is reached through a link, the
  // link is the one reason left to refuse it.
  const auto valid_elsewhere = [](AppearanceRig& rig) {
    const std::string elsewhere = rig.dir_.Join("elsewhere.json");
    fileutil::testing::WriteFileOrDie(
        elsewhere, MustMarshal(Json(AppearanceRig::Craft("pending", kByHand, Target(), rig.ConfigPath()))), 0600);
    return elsewhere;
  };
  const Case cases[] = {
      {"a link to a valid journal",
       [&](AppearanceRig& rig) { ASSERT_EQ(::symlink(valid_elsewhere(rig).c_str(), rig.JournalPath().c_str()), 0); },
       false},
      {"a dangling link", [](AppearanceRig& rig) { ASSERT_EQ(::symlink("/nonexistent", rig.JournalPath().c_str()), 0); },
       false},
      {"a pipe", [](AppearanceRig& rig) { ASSERT_EQ(::mkfifo(rig.JournalPath().c_str(), 0600), 0); }, false},
      {"a directory", [](AppearanceRig& rig) { ASSERT_EQ(::mkdir(rig.JournalPath().c_str(), 0700), 0); }, false},
      {"a journal for another user's eyes",
       [](AppearanceRig& rig) { rig.Lay(AppearanceRig::Craft("pending", kByHand, Target(), rig.ConfigPath()), 0640); },
       false},
      {"a journal whose original is not the file it claims",
       [](AppearanceRig& rig) {
         DesktopAppearanceJournal j = AppearanceRig::Craft("committing", kByHand, Target(), rig.ConfigPath());
         // Craft derived expected_revision from kByHand, so replacing the text afterwards makes
         // the two disagree. Recovery must notice, because original_config is what it would write
         // into config.toml.
         j.original_config = "default_model = \"attacker/model\"\n";
         rig.Lay(j);
       },
       false},
      {"receipts through a link",
       [&](AppearanceRig& rig) { ASSERT_EQ(::symlink(valid_elsewhere(rig).c_str(), rig.ReceiptPath().c_str()), 0); },
       true},
      {"receipts that are not JSON",
       [](AppearanceRig& rig) { fileutil::testing::WriteFileOrDie(rig.ReceiptPath(), "{\"version\":1,", 0600); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppearanceRig rig;
    rig.WriteConfig(kByHand);
    c.lay(rig);
    const std::string at = c.at_receipts ? rig.ReceiptPath() : rig.JournalPath();
    struct stat before;
    // lstat looks at the entry itself. Following the link would fail on the dangling one and would
    // describe the wrong file for the others.
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    RecoveryApp run(rig);
    App& app = *run.app;
    // Returning from this call is part of the check: opening a pipe for reading normally blocks
    // until a writer appears, and none ever does.
    app.Startup(run.window);
    if (c.at_receipts) {
      // No journal exists in these rows, so the gate opens. Damaged receipts show up later, when a
      // token has to be looked up.
      EXPECT_EQ(app.settings().appearance().startup_err(), "");
      // This token was never begun here, so the answer has to come from the receipts. Since those
      // can't be read, the call reports that instead of calling the token unknown.
      Result<DesktopAppearanceResult> r = app.settings().appearance().CommitDesktopAppearance("some-token");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "desktop appearance recovery is required");
    } else {
      EXPECT_EQ(app.settings().appearance().startup_err(), "desktop appearance recovery is required");
      // The callback changes nothing and returns an empty Error, which means success, so a refusal
      // can come from the gate alone.
      Error write = app.settings().writes().ApplyConfigOnly([](config::Config&) { return Error(); });
      EXPECT_TRUE(write.Is(kErrDesktopAppearanceRecoveryRequired)) << write.Text();
      EXPECT_FALSE(app.settings()
                       .appearance()
                       .BeginDesktopAppearance({AppearanceRig::Global(), rig.Revision(), Target()})
                       .has_value());
      // The page hears the gate in the interface's language with the other forms, and
      // knows it by its kind to say what the person does.
      const shell::Methods methods = app.Methods();
      // The keys must equal what ActiveLanguage returns, because forms[active] below reads a const
      // object and can't add a missing key.
      const Json forms = {{"en", "desktop appearance recovery is required"},
                          {"zh", "需要先恢复桌面外观的更改"},
                          {"zh-TW", "需要先復原桌面外觀的變更"}};
      for (const i18n::Messages* in : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
        // Lasts for one pass of the loop and must be in place before the active language is read.
        i18n::testing::ScopedInterface said(*in);
        const std::string active(i18n::ActiveLanguage());
        SCOPED_TRACE(active);
        // Sent as the text the page would send, so the reply shows how the error is turned into
        // fields: error follows the interface language, while forms and kind are the same in all
        // three passes.
        const std::string reply = shell::Dispatch(
            methods, Context::Background(), R"({"name":"DesktopAppearance","args":[{"kind":"global"}]})");
        Result<Json> parsed = ParseJson(reply);
        ASSERT_TRUE(parsed) << reply;
        EXPECT_EQ(parsed->value("error", Json()), forms[active]) << reply;
        EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
        EXPECT_EQ(parsed->value("kind", ""), "recovery-required") << reply;
      }
    }
    struct stat after;
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    // A new inode would mean the entry was replaced, and a changed mode that it was repaired in
    // place. Both count as touching it, even if the path still looks the same.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(*rig.Config(), kByHand);
  }
}

// The page reaches the operations through the bound methods with JSON: a change goes
// through from begin to commit, and arguments of the wrong shape are refused before
// anything is touched.
TEST(AppearanceRecovery, TheBoundMethodsCarryTheTransitionAndRefuseMisshapenArguments) {
  AppearanceRig rig;
  rig.WriteConfig(kByHand);
  RecoveryApp run(rig);
  App& app = *run.app;
  app.Startup(run.window);
  shell::Methods m = app.Methods();
  const Context& ctx = Context::Background();

  struct Bad {
    const char* method;
    Json args;
  };
  // The arguments are a positional array. The rows leave out the first element, give it the wrong
  // JSON type, or send a begin request whose scope or appearance is malformed or which lacks its
  // remaining fields.
  const Bad bad[] = {
      {"DesktopAppearance", Json::array()},
      {"DesktopAppearance", Json::array({"global"})},
      {"BeginDesktopAppearance", Json::array({Json{{"scope", 5}}})},
      {"BeginDesktopAppearance", Json::array({Json{{"scope", {{"kind", "global"}}}, {"appearance", "dark"}}})},
      {"BeginDesktopAppearance", Json::array({Json{{"scope", {{"kind", "project"}, {"workspaceRoot", "/"}}}}})},
      {"AcknowledgeDesktopAppearance", Json::array({42})},
      {"CommitDesktopAppearance", Json::array()},
      {"AbortDesktopAppearance", Json::array({Json::object()})},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.method) + " " + b.args.dump());
    EXPECT_FALSE(m.at(b.method)(ctx, b.args).has_value());
  }
  // Checked after all the rows together: a begin that got as far as writing its journal would show
  // here.
  EXPECT_FALSE(rig.JournalExists());
  EXPECT_EQ(*rig.Config(), kByHand);

  // The view has to come first, since the begin request needs its revision and builds on its
  // persisted appearance.
  Result<Json> view = m.at("DesktopAppearance")(ctx, Json::array({Json{{"kind", "global"}}}));
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  // Must be updated along with the list of fonts the view offers.
  EXPECT_EQ((*view)["availableFonts"].size(), 10u);
  Json appearance = (*view)["persisted"];
  // One field changes and the rest goes back as received, which also shows that the view's own
  // JSON is accepted as a request.
  appearance["theme"] = "dark";
  Result<Json> begun = m.at("BeginDesktopAppearance")(
      ctx, Json::array({Json{{"scope", {{"kind", "global"}}}, {"expectedRevision", (*view)["revision"]},
                             {"appearance", appearance}}}));
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  ASSERT_EQ((*begun)["status"], "pending");
  const Json token = Json::array({(*begun)["token"]});
  ASSERT_TRUE(m.at("AcknowledgeDesktopAppearance")(ctx, token).has_value());
  Result<Json> done = m.at("CommitDesktopAppearance")(ctx, token);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ((*done)["status"], "applied");
  EXPECT_FALSE(done->contains("errorCode"));
  // Read back from disk, so the check doesn't rely on what the service says it saved.
  EXPECT_EQ(LoadDesktopAppearanceConfigState(rig.ConfigPath())->config.desktop.theme, "dark");
  // An abort after the commit doesn't undo it; it is answered with the result already reached.
  Result<Json> again = m.at("AbortDesktopAppearance")(ctx, token);
  EXPECT_EQ((*again)["status"], "applied");
}

// ---- The settings-write gate ----

TEST(AppearanceRecovery, SettingsWritesWaitForThisAppsOwnTransition) {
  // Runs two writes against two ways of ending a transition, four runs in all, each with its own
  // rig. The write is refused while the transition is open and goes through once it has ended.
  struct Write {
    const char* name;
    std::function<Error(App&)> run;
  };
  // Two separate routes into config.toml. Both have to respect the gate, or a setting changed
  // through one of them would slip in between begin and commit.
  const Write writes[] = {
      {"a per-setting write",
       [](App& app) {
         return app.settings().writes().ApplyConfigOnly([](config::Config& cfg) {
           cfg.default_model = "c/d";
           return Error();
         });
       }},
      {"the effort written with no tab",
       [](App& app) { return app.tab_agent_settings().SetEffortForTab("", "high"); }},
  };
  struct End {
    const char* name;
    std::function<void(AppearanceRig&, App&, const std::string& token)> close;
  };
  const End ends[] = {
      {"committed",
       [](AppearanceRig&, App& app, const std::string& token) {
         // Acknowledge returns an Error that is false on success, and it has to come before the
         // commit. A failed ASSERT in here leaves the lambda, not the whole test.
         ASSERT_FALSE(app.settings().appearance().AcknowledgeDesktopAppearance(token));
         ASSERT_EQ(app.settings().appearance().CommitDesktopAppearance(token)->status, "applied");
       }},
      {"abandoned for more than 120 s",
       [](AppearanceRig& rig, App&, const std::string&) { rig.now += kDesktopAppearanceTransitionMillis + 1; }},
  };
  for (const Write& w : writes) {
    for (const End& e : ends) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      AppearanceRig rig;
      rig.WriteConfig("# the user's own file\n");
      RecoveryApp run(rig);
      App& app = *run.app;
      app.Startup(run.window);
      Result<DesktopAppearanceView> view =
          app.settings().appearance().DesktopAppearance(AppearanceRig::Global());
      ASSERT_TRUE(view.has_value()) << view.error().Text();
      Result<DesktopAppearanceTransition> t = app.settings().appearance().BeginDesktopAppearance(
          {AppearanceRig::Global(), view->revision, Target()});
      ASSERT_TRUE(t.has_value());
      ASSERT_EQ(t->status, "pending");
      // Read after the begin, so the comparison below concerns the refused write alone.
      const std::string before = *rig.Config();
      Error refused = w.run(app);
      EXPECT_TRUE(refused.Is(kErrDesktopAppearanceTransitionActive)) << refused.Text();
      EXPECT_EQ(*rig.Config(), before) << "nothing written";
      e.close(rig, app, t->token);
      Error passed = w.run(app);
      EXPECT_FALSE(passed) << passed.Text();
      EXPECT_NE(*rig.Config(), before);
      // In the abandoned case nothing else has run since the clock moved, so the write itself must
      // have cleared the expired journal.
      EXPECT_FALSE(rig.JournalExists());
    }
  }
}

// The same pending journal is aborted at start-up when nobody holds the lease. With a live holder
// it belongs to a change in progress, so it must be neither undone nor taken as a reason to close
// the gate.
TEST(AppearanceRecovery, AnotherProcessHoldingTheLeaseKeepsItsJournalAndLeavesTheGateOpen) {
  AppearanceRig rig;
  rig.WriteConfig(kByHand);
  const DesktopAppearanceJournal theirs = AppearanceRig::Craft("pending", kByHand, Target(), rig.ConfigPath());
  rig.Lay(theirs);
  const std::string journal = *testing::AppearanceTestFile(rig.JournalPath());
  AppearanceLeaseChild child(rig.LeasePath());
  // The child reports over a pipe before its constructor returns, so the lease is known to be held
  // before the App starts.
  ASSERT_TRUE(child.holding());

  RecoveryApp run(rig);
  App& app = *run.app;
  app.Startup(run.window);
  EXPECT_EQ(app.settings().appearance().startup_err(), "");
  Result<DesktopAppearanceView> view = app.settings().appearance().DesktopAppearance(AppearanceRig::Global());
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  // Reading the appearance doesn't need the lease, and the revision is that of the untouched file.
  EXPECT_EQ(view->revision, AppearanceRevision(kByHand, true));
  Result<DesktopAppearanceTransition> t =
      app.settings().appearance().BeginDesktopAppearance({AppearanceRig::Global(), view->revision, Target()});
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // Busy arrives as the status of a successful result, not as an Error, so callers have to look at
  // the status before using the token.
  EXPECT_EQ(t->status, "busy");
  EXPECT_EQ(t->error_code, "busy");
  Error write = app.settings().writes().ApplyConfigOnly([](config::Config&) { return Error(); });
  // The refusal is that of an active transition, not of required recovery: the caller can try
  // again later.
  EXPECT_TRUE(write.Is(kErrDesktopAppearanceTransitionActive)) << write.Text();
  EXPECT_EQ(*testing::AppearanceTestFile(rig.JournalPath()), journal) << "the other process's journal stays";
  EXPECT_EQ(*rig.Config(), kByHand);
}

// A child begins, acknowledges and commits; its save lands and the child is killed
// right there. A new App in the parent puts the original file back.
TEST(AppearanceRecovery, AChildKilledAfterItsSaveLeavesNothingThatANewAppDoesNotUndo) {
  AppearanceRig rig;
  rig.WriteConfig(kByHand);
  // Carries the child's token followed by one letter: s when the save succeeded, e when it failed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    auto service = std::make_shared<DesktopAppearanceService>();
    DesktopAppearanceHooks hooks = rig.BaseHooks();
    // Performs the real save, reports it, and never returns. Commit therefore stops right after
    // the file changed and before the journal can move on from committing.
    hooks.save_config = [&](const config::Config& cfg, const std::string& path) -> Error {
      Error err = config::SaveToLocked(cfg, path);
      (void)!::write(report[1], err ? "e" : "s", 1);
      // pause returns after a handled signal, hence the loop; SIGKILL is what ends it.
      for (;;) ::pause();
    };
    service->SetHooks(hooks);
    auto t = service->Begin({AppearanceRig::Global(), rig.Revision(), Target()});
    // Leaves through _exit, so the child doesn't go on running the parent's tests or destroy the
    // rig a second time. Code 3 means the setup failed, and 4 below that Commit came back.
    if (!t || t->status != "pending" || service->Acknowledge(t->token)) ::_exit(3);
    (void)!::write(report[1], t->token.data(), t->token.size());
    (void)service->Commit(t->token);
    ::_exit(4);
  }
  ::close(report[1]);
  // The parent has closed its own write end, so a child that exits early gives end of file here
  // instead of a wait for the full timeout.
  std::string got;
  // Searching for single letters works because the rig's first token is "tok1", which contains
  // neither s nor e. The token and the letter may arrive in separate reads, so the text is
  // gathered until one appears.
  while (got.find('s') == std::string::npos && got.find('e') == std::string::npos) {
    struct pollfd p = {report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kTestEventWaitMs), 1);
    char buf[64];
    ssize_t n = ::read(report[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the child ended early";
    got.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, and its hold on the lease with it, before the new App
  // looks for the lease.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(report[0]);
  // Rules out that the child ended by itself with one of its exit codes.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(got.back(), 's');
  // Drops the trailing letter: "tok1s" becomes "tok1".
  const std::string token = got.substr(0, got.size() - 1);
  ASSERT_NE(*rig.Config(), kByHand) << "the child's save landed";
  // Together with the check above, this confirms the state under test: the file is changed but the
  // journal still says committing, this time left by a real transition instead of a crafted one.
  ASSERT_EQ(rig.Journal()->state, "committing");

  RecoveryApp run(rig);
  App& app = *run.app;
  app.Startup(run.window);
  EXPECT_EQ(app.settings().appearance().startup_err(), "");
  EXPECT_EQ(*rig.Config(), kByHand);
  EXPECT_FALSE(rig.JournalExists());
  // A page that repeats its commit after the restart gets the outcome from the receipt, although
  // this App never issued the token.
  Result<DesktopAppearanceResult> r = app.settings().appearance().CommitDesktopAppearance(token);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, "aborted");
  // Tells the page to take back the look it had already applied, since the file no longer holds
  // it.
  EXPECT_TRUE(r->webview_should_revert);
}

}  // namespace
}  // namespace kestrune::desktop
