// The appearance transition over real files: the journal's rules, finalising and
// compensating, the page's operations with a clock the test moves, and faults put
// between the commit's steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "config/save.h"
#include "desktop/settings/appearance_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using testing::AppearanceRig;
using testing::kAppearanceTestStart;

// The text holds a comment and a key that has nothing to do with appearance, so a test can see
// both whether a commit changed the bytes and whether a restore brought back exactly these ones.
constexpr char kOriginal[] = "# the user's own notes\ndefault_model = \"a/b\"\n";

// The style "midnight" is what gets persisted; its runtime form is "nocturne", as the begin and
// view tests below check. A target whose two forms differ shows up code that mixes the persisted
// snapshot with the runtime one.
DesktopAppearanceSnapshot Midnight() {
  DesktopAppearanceSnapshot s = AppearanceRig::Dark();
  s.theme_style = "midnight";
  return s;
}

// Three well-formed journals are accepted first: committing, pending without a settings file, and
// terminal. The cases then start from the committing one and spoil it, so a refusal comes from the
// spoiling and not from a bad starting point.
TEST(AppearanceJournalRules, EachBrokenRuleReadsAsAnInvalidJournal) {
  AppearanceRig rig;
  const std::string path = rig.ConfigPath();
  const DesktopAppearanceJournal good = AppearanceRig::Craft("committing", kOriginal, Midnight(), path);
  ASSERT_FALSE(ValidateDesktopAppearanceJournal(good, path));
  ASSERT_FALSE(ValidateDesktopAppearanceJournal(AppearanceRig::Craft("pending", std::nullopt, Midnight(), path), path));
  ASSERT_FALSE(ValidateDesktopAppearanceJournal(AppearanceRig::Craft("terminal", kOriginal, Midnight(), path), path));

  struct Case {
    const char* name;
    std::function<void(DesktopAppearanceJournal&)> spoil;
  };
  // Where breaking one field would also upset another check, the case adjusts the second field as
  // well, so that the rule it names is the one left broken. The last case flips the lowest bit of
  // the first character, turning a '0' into a '1' for example, which changes the revision but
  // keeps its length.
  const Case cases[] = {
      {"version 2", [](auto& j) { j.version = 2; }},
      {"no token", [](auto& j) { j.token = ""; }},
      {"a project scope", [](auto& j) { j.scope_key = "project:/w"; }},
      {"no expected revision", [](auto& j) { j.expected_revision = ""; }},
      {"no creation time", [](auto& j) { j.created_at = 0; }},
      {"expiring before it began", [](auto& j) { j.expires_at = j.created_at - 1; }},
      {"an unknown state", [](auto& j) { j.state = "done"; }},
      {"pending with a terminal result",
       [](auto& j) {
         // Clearing the committed revision removes what the committing state had left behind, so
         // the terminal result is what does not belong in this pending journal.
         j.state = "pending";
         j.committed_revision = "";
         j.terminal_result = DesktopAppearanceResult{};
       }},
      {"terminal without one", [](auto& j) { j.state = "terminal"; }},
      {"committing without a committed revision", [](auto& j) { j.committed_revision = ""; }},
      {"recovery_required without one",
       [](auto& j) {
         // Like committing, this state must name the revision the commit was to produce. The good
         // journal has one, so it has to be emptied here.
         j.state = "recovery_required";
         j.committed_revision = "";
       }},
      {"bytes of a file that did not exist", [](auto& j) { j.original_exists = false; }},
      {"originalConfig edited by hand", [](auto& j) { j.original_config += "# edited\n"; }},
      {"an original that does not decode",
       [](auto& j) {
         // The expected revision is computed again over the broken text. Without that the journal
         // would already fail because its revision does not match its bytes, and the decoding
         // would not be what is tested.
         j.original_config = "[[[";
         j.expected_revision = AppearanceRevision(j.original_config, true);
       }},
      {"original persisted snapshot changed", [](auto& j) { j.original_persisted.density = "compact"; }},
      {"original runtime snapshot changed", [](auto& j) { j.original_runtime.theme = "dark"; }},
      {"a target that is not normalised", [](auto& j) { j.target_persisted.theme = "Dark"; }},
      {"a target that fails validation",
       [](auto& j) {
         // Both forms get the unknown font, so they still agree with each other and the refusal
         // does not come from the check that compares them.
         j.target_persisted.ui_font = "comic";
         j.target_runtime.ui_font = "comic";
       }},
      {"a runtime target that is not the target's", [](auto& j) { j.target_runtime.theme_style = "midnight"; }},
      {"a committed revision the target does not give", [](auto& j) { j.committed_revision[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    DesktopAppearanceJournal j = good;
    c.spoil(j);
    EXPECT_TRUE(ValidateDesktopAppearanceJournal(j, path).Is(kErrInvalidAppearanceJournal));
    // Read from disk it is the same verdict, and the file stays as it was.
    rig.Lay(j);
    // The bytes are taken after the journal is laid down and before it is read. Comparing them
    // afterwards shows that a failed read neither repairs, rewrites nor deletes the file.
    const std::string before = fileutil::testing::ReadFileOrDie(rig.JournalPath());
    Result<DesktopAppearanceJournal> read = rig.Journal();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), "invalid appearance journal");
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(rig.JournalPath()), before);
  }
}

// A caller has to tell three things apart: no journal, a journal that cannot be read, and one that
// reads but breaks a rule. These cases are the middle kind, so their errors must match neither of
// the other two.
TEST(AppearanceJournalRules, UnreadableJournalsKeepTheirOwnErrors) {
  AppearanceRig rig;
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    // Null means the message is not pinned, only the kind of error. The first two cases fail while
    // parsing, and their wording is left open.
    const char* want;
  };
  const Case cases[] = {
      {"not JSON", "{", 0600, nullptr},
      {"a field of the wrong type", R"({"version":"1"})", 0600, nullptr},
      {"readable by others", MustMarshal(Json(AppearanceRig::Craft("pending", std::nullopt, Midnight(),
                                                                    rig.ConfigPath()))),
       0644, "unsafe appearance file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old file goes first so that the next one is created anew with its own mode, not written
    // into a file that still has the previous case's permissions. In the first round there is
    // nothing to remove, which std::filesystem::remove does not treat as an error.
    std::filesystem::remove(rig.JournalPath());
    fileutil::testing::WriteFileOrDie(rig.JournalPath(), c.text, c.mode);
    Result<DesktopAppearanceJournal> read = rig.Journal();
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(fileutil::IsNotExist(read.error()));
    EXPECT_FALSE(read.error().Is(kErrInvalidAppearanceJournal));
    if (c.want) {
      EXPECT_EQ(read.error().Text(), c.want);
    }
  }
  // With the file gone, the same read now does report that it does not exist, which is the answer
  // the cases above had to avoid.
  std::filesystem::remove(rig.JournalPath());
  EXPECT_TRUE(fileutil::IsNotExist(rig.Journal().error()));
}

// ---- Finalising and compensating ----

Json ReceiptStore(const AppearanceRig& rig) {
  // The result is dereferenced unchecked, so call this only after a finalisation has written a
  // receipt store.
  return *ParseJson(fileutil::testing::ReadFileOrDie(rig.ReceiptPath()));
}

// A commit ends in three steps: the journal turns terminal, the receipt is stored, the journal is
// removed. Here the last step fails, so recovery meets a change whose outcome is already settled
// and has to finish it without undoing it or recording it twice.
TEST(AppearanceFinalising, AJournalThatCannotBeRemovedIsFinishedByTheNextRecoveryWithOneReceipt) {
  AppearanceRig rig;
  rig.WriteConfig(kOriginal);
  // The hook captures this flag by reference, so clearing it later lets the removal through
  // without setting the hooks again.
  bool refuse_removal = true;
  DesktopAppearanceHooks hooks = rig.BaseHooks();
  hooks.remove_journal = [&](const std::string& path) -> Error {
    if (refuse_removal) return Error::New("injected: cannot remove");
    return RemoveDesktopAppearanceFile(path);
  };
  rig.service->SetHooks(hooks);
  const std::string token = rig.Open();
  Result<DesktopAppearanceResult> r = rig.service->Commit(token);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The caller is told that recovery is required although the settings were saved. The real
  // outcome, "applied", is kept in the terminal result inside the journal, where recovery finds
  // it.
  EXPECT_EQ(r->status, "recovery_required");
  EXPECT_TRUE(r->recovery_required);
  EXPECT_EQ(r->error_code, "recovery");
  Result<DesktopAppearanceJournal> left = rig.Journal();
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  EXPECT_EQ(left->state, "terminal");
  EXPECT_EQ(left->terminal_result->status, "applied");
  const std::string applied = *rig.Config();
  EXPECT_NE(applied, kOriginal);

  refuse_removal = false;
  // Recovery of a terminal journal completes the clean-up and keeps the new settings. A journal
  // still in "committing" is treated the other way: its original is put back, as the last test in
  // this file shows.
  ASSERT_FALSE(rig.service->RecoverLocked(rig.ConfigPath()));
  EXPECT_FALSE(rig.JournalExists());
  EXPECT_EQ(*rig.Config(), applied) << "a terminal change stays";
  Json store = ReceiptStore(rig);
  ASSERT_EQ(store["receipts"].size(), 1u) << "finalised twice, one receipt";
  // Receipts are keyed by the token's digest, so finalising the same token a second time does not
  // add a second entry.
  EXPECT_EQ(store["receipts"][0]["tokenDigest"], AppearanceTokenDigest(token));
  EXPECT_EQ(store["receipts"][0]["result"]["status"], "applied");
  EXPECT_EQ(fileutil::testing::ModeOf(rig.ReceiptPath()), 0600);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(rig.ReceiptPath()).find(token), std::string::npos)
      << "only the digest is stored";
}

TEST(AppearanceFinalising, ReceiptsLiveSixHundredSecondsAndAreDroppedAtTheNextFinalisation) {
  AppearanceRig rig;
  const std::string first = rig.Open();
  ASSERT_EQ(rig.service->Commit(first)->status, "applied");
  // The limit is inclusive: at exactly 600 s the receipt still answers, and one millisecond later
  // it does not. The lookup at the limit does not renew it, or the next one would still say
  // "applied".
  rig.now += kDesktopAppearanceReceiptMillis;
  EXPECT_EQ(rig.service->Commit(first)->status, "applied") << "still within 600 s";
  rig.now += 1;
  Result<DesktopAppearanceResult> late = rig.service->Commit(first);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, "conflict");
  EXPECT_TRUE(late->webview_should_revert);

  Result<DesktopAppearanceTransition> second = rig.Begin(Midnight());
  ASSERT_TRUE(second.has_value());
  // The token was never acknowledged; an abort does not need that. It also leaves a receipt of its
  // own, and writing that one is what clears out the expired entry.
  ASSERT_EQ(rig.service->Abort(second->token)->status, "aborted");
  Json store = ReceiptStore(rig);
  ASSERT_EQ(store["receipts"].size(), 1u);
  EXPECT_EQ(store["receipts"][0]["tokenDigest"], AppearanceTokenDigest(second->token));
}

TEST(AppearanceFinalising, AReceiptStoreOfAnotherVersionFailsEveryLookupAndFinalisation) {
  AppearanceRig rig;
  fileutil::testing::WriteFileOrDie(rig.ReceiptPath(), R"({"version":2,"receipts":[]})", 0600);
  // An unknown token would normally get a plain status. With a store that cannot be understood
  // nobody can tell whether the token was finalised before, so the lookup returns an error and
  // does not guess.
  Result<DesktopAppearanceResult> lookup = rig.service->Commit("tok-unknown");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().Text(), "desktop appearance recovery is required");
  EXPECT_FALSE(rig.service->Abort("tok-unknown").has_value());

  // Beginning and acknowledging do not depend on the receipt store, so the transition opens as
  // usual. The commit meets the bad store only when it finalises, and by then it can answer with a
  // result, not an error.
  const std::string token = rig.Open();
  Result<DesktopAppearanceResult> r = rig.service->Commit(token);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "recovery_required");
  EXPECT_EQ(r->error_code, "recovery");
  EXPECT_TRUE(r->recovery_required);
  EXPECT_EQ(rig.Journal()->state, "terminal") << "left for a recovery";
}

// The four cases go from a complete undo to one where even the note about the failed undo cannot
// be written. The worse the failure, the more has to stay on disk for a later recovery.
TEST(AppearanceFinalising, CompensationPutsTheOriginalBackOrSaysWhyNot) {
  struct Case {
    const char* name;
    // nullopt means there was no settings file before the begin, so undoing the commit means
    // deleting the file, not writing an empty one.
    std::optional<std::string> original;
    bool restore_fails;
    bool journal_write_fails;
    std::string want_status, want_code, want_journal_state;  // "" state: no journal left
  };
  const Case cases[] = {
      {"no file before: the one the commit made is removed", std::nullopt, false, false, "failed", "persistence", ""},
      {"a file before: its bytes come back", kOriginal, false, false, "failed", "persistence", ""},
      {"the restore fails", kOriginal, true, false, "recovery_required", "compensation", "recovery_required"},
      {"the restore and the journal write fail", kOriginal, true, true, "recovery_required", "recovery",
       "committing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppearanceRig rig;
    if (c.original) rig.WriteConfig(*c.original);
    DesktopAppearanceHooks hooks = rig.BaseHooks();
    // The save lands, then reports a failure: what is on disk is the new file.
    hooks.save_config = [](const config::Config& cfg, const std::string& path) -> Error {
      TRY(config::SaveToLocked(cfg, path));
      return Error::New("injected: save failed");
    };
    if (c.restore_fails)
      hooks.restore_config = [](const std::string&, std::string, bool) { return Error::New("injected: restore"); };
    if (c.journal_write_fails)
      hooks.write_journal = [](const std::string& path, std::string_view data) -> Error {
        // The fault looks for the state in the text being written, so the pending and committing
        // journals still go through. Failing every journal write would stop the transition before
        // it reached the compensation.
        if (data.find("\"recovery_required\"") != std::string_view::npos) return Error::New("injected: journal");
        return WriteDesktopAppearancePrivateFile(path, data);
      };
    rig.service->SetHooks(hooks);
    const std::string token = rig.Open();
    Result<DesktopAppearanceResult> r = rig.service->Commit(token);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->error_code, c.want_code);
    EXPECT_TRUE(r->webview_should_revert);
    // The page is sent back to the runtime form of what was there before. The expected value is
    // worked out from the case's own original text, including the case without a file.
    EXPECT_EQ(r->runtime, AppearanceRig::Craft("pending", c.original, Midnight(), rig.ConfigPath()).original_runtime);
    if (c.want_journal_state.empty()) {
      EXPECT_FALSE(rig.JournalExists());
      // Both sides are optionals, so this one comparison covers a file with its old bytes and a
      // file that must be absent again.
      EXPECT_EQ(rig.Config(), c.original);
    } else {
      ASSERT_TRUE(rig.Journal().has_value());
      EXPECT_EQ(rig.Journal()->state, c.want_journal_state);
      // Once "recovery_required" is on disk the service lets go of the transition. If that write
      // failed, the journal still says "committing" and the transition stays active.
      EXPECT_EQ(rig.service->HasActiveTransition(), c.journal_write_fails);
    }
  }
}

// ---- The operations ----

TEST(AppearanceOperations, TheTransitionAnswersEveryStepWithItsStatus) {
  struct Case {
    const char* name;
    // A failed ASSERT inside one of these functions leaves only that function, so the loop still
    // goes on to the remaining cases.
    std::function<void(AppearanceRig&)> run;
  };
  const Case cases[] = {
      {"a begin whose revision has a trailing newline opens the transition",
       [](AppearanceRig& rig) {
         rig.WriteConfig(kOriginal);
         // The revision is trimmed before it is compared, and the one handed back has no newline.
         auto t = rig.service->Begin({AppearanceRig::Global(), rig.Revision() + "\n", Midnight()});
         ASSERT_TRUE(t.has_value());
         EXPECT_EQ(t->status, "pending");
         EXPECT_EQ(t->token, "tok1");
         EXPECT_EQ(t->revision, rig.Revision());
         EXPECT_EQ(t->runtime.theme_style, "nocturne") << "the runtime form of the target";
         EXPECT_EQ(t->expires_at, kAppearanceTestStart + 120000);
         EXPECT_EQ(fileutil::testing::ModeOf(rig.JournalPath()), 0600);
         EXPECT_EQ(fileutil::testing::ModeOf(rig.Home()), 0700);
       }},
      {"a project scope is refused before any file is touched",
       [](AppearanceRig& rig) {
         ::chmod(rig.Home().c_str(), 0755);
         // The wide mode set just above serves as a witness. An accepted begin tightens the
         // directory to 0700, as the case before shows, so finding 0755 afterwards means the
         // refusal came before that step.
         auto t = rig.service->Begin({SettingsScope{"project", rig.Home(), ""}, rig.Revision(), Midnight()});
         ASSERT_FALSE(t.has_value());
         EXPECT_EQ(t.error().Text(), "desktop appearance supports only global settings");
         EXPECT_TRUE(std::filesystem::is_empty(rig.Home()));
         EXPECT_EQ(fileutil::testing::ModeOf(rig.Home()), 0755);
         EXPECT_EQ(rig.service->View(SettingsScope{"project", rig.Home(), ""}).error().Text(),
                   "desktop appearance supports only global settings");
       }},
      {"a stale revision is a conflict, a bad font a validation",
       [](AppearanceRig& rig) {
         auto stale = rig.service->Begin({AppearanceRig::Global(), "0000", Midnight()});
         EXPECT_EQ(stale->status, "conflict");
         EXPECT_EQ(stale->error_code, "conflict");
         DesktopAppearanceSnapshot font = Midnight();
         font.ui_font = "comic";
         EXPECT_EQ(rig.Begin(font)->error_code, "invalid_font");
         DesktopAppearanceSnapshot density = Midnight();
         density.density = "huge";
         EXPECT_EQ(rig.Begin(density)->error_code, "validation");
         // A refused begin leaves neither a journal nor an active transition, which is why three
         // of them can follow one another here without any being answered "busy".
         EXPECT_FALSE(rig.JournalExists());
         EXPECT_FALSE(rig.service->HasActiveTransition());
       }},
      {"commit needs the acknowledgement first",
       [](AppearanceRig& rig) {
         auto t = rig.Begin(Midnight());
         // Committing too early is refused without using up the transition. The journal stays
         // pending, and the same token succeeds once it has been acknowledged.
         auto early = rig.service->Commit(t->token);
         EXPECT_EQ(early->status, "validation");
         EXPECT_EQ(early->error_code, "client_ack_required");
         EXPECT_EQ(rig.Journal()->state, "pending");
         ASSERT_FALSE(rig.service->Acknowledge(t->token));
         ASSERT_FALSE(rig.service->Acknowledge(t->token)) << "twice is harmless";
         auto done = rig.service->Commit(t->token);
         EXPECT_EQ(done->status, "applied");
         EXPECT_FALSE(done->webview_should_revert);
         EXPECT_EQ(done->persisted.theme_style, "midnight");
         EXPECT_EQ(done->revision, rig.Revision());
         EXPECT_FALSE(rig.JournalExists());
         EXPECT_FALSE(rig.service->HasActiveTransition());
       }},
      {"acknowledge at 120 s passes, at 121 s it has expired and so has the commit",
       [](AppearanceRig& rig) {
         auto t = rig.Begin(Midnight());
         // The transition expires 120000 ms after its begin, and that last millisecond still
         // counts. Acknowledging does not extend it: a second later the commit is refused although
         // the acknowledgement was in time. The expired commit also removes the journal, and no
         // settings file is created.
         rig.now += 120000;
         EXPECT_FALSE(rig.service->Acknowledge(t->token));
         rig.now += 1000;
         EXPECT_EQ(rig.service->Acknowledge(t->token).Text(), "desktop appearance transition expired");
         auto r = rig.service->Commit(t->token);
         EXPECT_EQ(r->status, "expired");
         EXPECT_EQ(r->error_code, "expired");
         EXPECT_TRUE(r->webview_should_revert);
         EXPECT_FALSE(rig.JournalExists());
         EXPECT_FALSE(rig.Config().has_value());
       }},
      {"a wrong token is unavailable to acknowledge and a conflict to commit and abort",
       [](AppearanceRig& rig) {
         // Commit and abort answer a wrong token with a status, while acknowledge has only an
         // error to return. None of them may disturb the pending transition the token does not
         // belong to.
         auto t = rig.Begin(Midnight());
         EXPECT_EQ(rig.service->Acknowledge("other").Text(), "desktop appearance transition is unavailable");
         EXPECT_EQ(rig.service->Acknowledge("  ").Text(), "desktop appearance transition is unavailable");
         EXPECT_EQ(rig.service->Commit("other")->status, "conflict");
         EXPECT_EQ(rig.service->Abort("other")->status, "conflict");
         EXPECT_EQ(rig.Journal()->state, "pending") << "left alone";
       }},
      {"a second begin while the first is pending is busy with the first's target",
       [](AppearanceRig& rig) {
         auto first = rig.Begin(Midnight());
         auto second = rig.Begin(AppearanceRig::Dark());
         ASSERT_TRUE(second.has_value());
         // Being busy is an ordinary result, not an error. It carries the first target's runtime
         // form, but its token is empty, so the second caller cannot commit or abort a transition
         // that is not its own.
         EXPECT_EQ(second->status, "busy");
         EXPECT_EQ(second->error_code, "busy");
         EXPECT_EQ(second->runtime, first->runtime);
         EXPECT_EQ(second->token, "");
         EXPECT_EQ(rig.Journal()->token, first->token);
       }},
      {"a file another writer changed between begin and commit is a conflict and keeps its content",
       [](AppearanceRig& rig) {
         rig.WriteConfig(kOriginal);
         const std::string token = rig.Open(Midnight());
         // This write changes the revision the begin was based on. The commit must neither save
         // over it nor put the older original back, since either would lose the other writer's
         // text.
         rig.WriteConfig("default_model = \"other/writer\"\n");
         auto r = rig.service->Commit(token);
         EXPECT_EQ(r->status, "conflict");
         EXPECT_TRUE(r->webview_should_revert);
         EXPECT_EQ(*rig.Config(), "default_model = \"other/writer\"\n");
         EXPECT_FALSE(rig.JournalExists());
       }},
      {"a second commit answers from the receipt, and after 600 s with a conflict",
       [](AppearanceRig& rig) {
         const std::string token = rig.Open(Midnight());
         auto first = rig.service->Commit(token);
         rig.now += 1000;
         auto again = rig.service->Commit(token);
         // The whole result is compared, so the receipt has to keep every field of the first
         // answer and not just its status. The clock then stands at 601 s after the commit, past
         // the receipt's life.
         EXPECT_EQ(*again, *first);
         rig.now += kDesktopAppearanceReceiptMillis;
         EXPECT_EQ(rig.service->Commit(token)->status, "conflict");
       }},
      {"abort after an applied commit answers applied and changes nothing",
       [](AppearanceRig& rig) {
         const std::string token = rig.Open(Midnight());
         ASSERT_EQ(rig.service->Commit(token)->status, "applied");
         const std::string saved = *rig.Config();
         // The receipt decides here: a change that has been applied can no longer be aborted, and
         // the caller learns that from the status.
         auto r = rig.service->Abort(token);
         EXPECT_EQ(r->status, "applied");
         EXPECT_EQ(*rig.Config(), saved);
       }},
      {"abort of a pending transition leaves the file and frees the lease",
       [](AppearanceRig& rig) {
         rig.WriteConfig(kOriginal);
         const std::string token = rig.Open(Midnight());
         auto r = rig.service->Abort(token);
         EXPECT_EQ(r->status, "aborted");
         EXPECT_TRUE(r->webview_should_revert);
         EXPECT_EQ(*rig.Config(), kOriginal);
         // Taking the lease from outside the service shows that the abort really released it.
         auto lease = TryAcquireDesktopAppearanceLease(rig.LeasePath());
         ASSERT_TRUE(lease.has_value());
         EXPECT_FALSE(lease->busy);
         // With no transition open and no receipt, abort says "aborted", since there is nothing to
         // undo. Commit answers "conflict" for a token it does not know.
         EXPECT_EQ(rig.service->Abort("never-begun")->status, "aborted");
       }},
      {"a begin without a settings file, then a commit, creates the file",
       [](AppearanceRig& rig) {
         auto t = rig.Begin(Midnight());
         Result<DesktopAppearanceJournal> j = rig.Journal();
         ASSERT_TRUE(j.has_value());
         EXPECT_FALSE(j->original_exists);
         // The key is left out of the JSON, not written as an empty string, so a missing file
         // stays distinct from an empty one.
         EXPECT_EQ(MustMarshal(Json(*j)).find("originalConfig"), std::string::npos);
         ASSERT_FALSE(rig.service->Acknowledge(t->token));
         ASSERT_EQ(rig.service->Commit(t->token)->status, "applied");
         ASSERT_TRUE(rig.Config().has_value());
         EXPECT_EQ(LoadDesktopAppearanceConfigState(rig.ConfigPath())->config.desktop.theme_style, "midnight");
       }},
      {"a commit into a file laid out by hand keeps its notes",
       [](AppearanceRig& rig) {
         rig.WriteConfig(kOriginal);
         const std::string token = rig.Open(Midnight());
         auto r = rig.service->Commit(token);
         EXPECT_EQ(r->status, "applied") << r->error_code;
         EXPECT_NE(rig.Config()->find("# the user's own notes"), std::string::npos);
         // Finding the note shows it survived; comparing the full text also catches any other
         // change to the layout.
         EXPECT_EQ(*rig.Config(), AppearanceRig::CommittedText(kOriginal, Midnight(), rig.ConfigPath()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppearanceRig rig;
    c.run(rig);
  }
}

TEST(AppearanceOperations, TheViewShowsTheFileWithItsRevisionAndTheFonts) {
  AppearanceRig rig;
  rig.WriteConfig("[desktop]\ntheme = \"dark\"\ntheme_style = \"midnight\"\n");
  // The scope name is accepted despite its spaces and capital letter.
  Result<DesktopAppearanceView> v = rig.service->View(SettingsScope{" Global ", "", ""});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->revision, rig.Revision());
  EXPECT_EQ(v->persisted.theme_style, "midnight");
  EXPECT_EQ(v->runtime.theme_style, "nocturne");
  EXPECT_TRUE(v->legacy_theme);
  EXPECT_EQ(v->available_fonts.size(), 10u);
  // A file that does not decode gives an error. Showing default settings instead would hide that
  // the user's file is broken.
  rig.WriteConfig("[[[");
  EXPECT_EQ(rig.service->View(AppearanceRig::Global()).error().Text(), "desktop appearance config is invalid");
}

// What the commit does depends on when the trouble appears. A foreign change seen before the save
// is a conflict and is kept; trouble during the save or the read back is a failure, and the
// original is restored.
TEST(AppearanceOperations, ObservationPointsBetweenTheCommitsSteps) {
  struct Case {
    const char* name;
    std::function<void(AppearanceRig&, DesktopAppearanceHooks&)> fault;
    std::string want_status, want_code;
    std::string want_config;  // "original" or "other"
  };
  const Case cases[] = {
      {"a change between the two compares",
       [](AppearanceRig& rig, DesktopAppearanceHooks& h) {
         // The hook returns an empty Error, meaning success, so the commit carries on and has to
         // notice the changed file by itself.
         h.before_config_cas = [&rig] {
           rig.WriteConfig("default_model = \"other/writer\"\n");
           return Error();
         };
       },
       "conflict", "conflict", "other"},
      {"a change after the committing journal, before the save",
       [](AppearanceRig& rig, DesktopAppearanceHooks& h) {
         // The journal already says "committing" here, but nothing has been saved yet. Restoring
         // the original at this point would wipe out the other writer's text, so this too must end
         // as a conflict.
         h.before_config_save = [&rig] {
           rig.WriteConfig("default_model = \"other/writer\"\n");
           return Error();
         };
       },
       "conflict", "conflict", "other"},
      {"a failing save",
       [](AppearanceRig&, DesktopAppearanceHooks& h) {
         h.save_config = [](const config::Config&, const std::string&) { return Error::New("injected: disk full"); };
       },
       "failed", "persistence", "original"},
      {"a save that reads back with another revision",
       [](AppearanceRig& rig, DesktopAppearanceHooks& h) {
         // The save claims success but leaves different text. The commit notices because it
         // compares the revision read back from disk with the one it expected, and then puts the
         // original over the wrong content.
         h.save_config = [&rig](const config::Config&, const std::string&) {
           rig.WriteConfig("default_model = \"what/else\"\n");
           return Error();
         };
       },
       "failed", "persistence", "original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppearanceRig rig;
    rig.WriteConfig(kOriginal);
    DesktopAppearanceHooks hooks = rig.BaseHooks();
    c.fault(rig, hooks);
    rig.service->SetHooks(hooks);
    const std::string token = rig.Open(Midnight());
    Result<DesktopAppearanceResult> r = rig.service->Commit(token);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->error_code, c.want_code);
    EXPECT_TRUE(r->webview_should_revert);
    EXPECT_FALSE(rig.JournalExists());
    EXPECT_EQ(*rig.Config(), c.want_config == "original" ? kOriginal : "default_model = \"other/writer\"\n");
    EXPECT_EQ(rig.service->Commit(token)->status, c.want_status) << "the receipt answers again";
  }
}

TEST(AppearanceOperations, AFailingAfterSaveHookLeavesTheJournalCommittingForTheNextView) {
  AppearanceRig rig;
  rig.WriteConfig(kOriginal);
  DesktopAppearanceHooks hooks = rig.BaseHooks();
  // An error from this hook stops the commit where it stands, with no compensation and no
  // finalising. That leaves the disk as if the process had ended right after the save.
  hooks.after_config_save = [] { return Error::New("injected: stopped after the save"); };
  rig.service->SetHooks(hooks);
  const std::string token = rig.Open(Midnight());
  Result<DesktopAppearanceResult> r = rig.service->Commit(token);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "recovery_required");
  EXPECT_EQ(r->error_code, "recovery");
  EXPECT_TRUE(r->recovery_required);
  EXPECT_EQ(rig.Journal()->state, "committing");
  EXPECT_NE(*rig.Config(), kOriginal) << "the save took effect";
  // The service no longer counts the transition as active, so the journal on disk is all that
  // still tells of it.
  EXPECT_FALSE(rig.service->HasActiveTransition());

  // Viewing runs the recovery first, so it already shows the restored original with its revision.
  // A committing journal does not prove that the commit was completed, so the saved change is
  // rolled back.
  Result<DesktopAppearanceView> v = rig.service->View(AppearanceRig::Global());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*rig.Config(), kOriginal);
  EXPECT_EQ(v->revision, AppearanceRevision(kOriginal, true));
  EXPECT_FALSE(rig.JournalExists());
  EXPECT_EQ(rig.service->Commit(token)->status, "aborted") << "the receipt recovery left";
}

}  // namespace
}  // namespace kestrune::desktop
