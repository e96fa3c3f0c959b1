// Remembered approvals: the readable subjects of the memory and file-move prompts, the
// notices and file labels of a saved rule or trust, and the undo of a saved rule,
// with the remember and forget callbacks bound to the real settings edits over a
// workspace's "kestrune.toml".
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/load.h"
#include "config/load_test_util.h"
#include "config/plugin_source.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/approval_manager.h"
#include "control/approvals_test_util.h"
#include "control/questions.h"
#include "control/session_approvals.h"
#include "fileutil/test_util.h"
#include "permission/gate.h"

namespace kestrune::control {
namespace {

using fileutil::testing::ReadFileOrDie;
using testing::ApprovalFixture;
using testing::Args;
using testing::Latch;

// Every case passes "raw" as the fallback subject. Getting "raw" back means the arguments were
// unusable: not JSON, not an object, a field of the wrong type, a required field missing or blank,
// or a tool without a readable form.
TEST(RememberedPermissions, DisplaySubjects) {
  const std::string long_description(200, 'd'), long_body(300, 'b');
  std::string accents;
  // One character over the limit of 180. Each "é" takes two bytes in UTF-8, so a cut counted in
  // bytes would stop after 90 of them or split one; the expected text keeps 180 whole characters.
  for (int i = 0; i < 181; ++i) accents += "é";
  std::string cut_accents;
  for (int i = 0; i < 180; ++i) cut_accents += "é";
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"remember", "not json", "raw"},
      {"remember", "", "raw"},
      {"remember", Args(Json{{"name", 5}}), "raw"},
      {"remember", Args(Json::object()), "Save/update memory [project]"},
      {"remember", Args(Json{{"name", "  "}, {"title", ""}, {"type", " USER "}, {"description", "d"}}),
       "Save/update memory [user]: d"},
      {"remember", Args(Json{{"name", " my \n  note "}, {"body", " b  c "}}),
       "Save/update memory \"my note\" [project]: body: b c"},
      {"remember", Args(Json{{"title", "say \"hi\"\\"}, {"type", "odd"}}),
       "Save/update memory \"say \\\"hi\\\"\\\\\" [project]"},
      {"remember", Args(Json{{"name", "n"}, {"description", long_description}, {"body", long_body}}),
       "Save/update memory \"n\" [project]: " + std::string(180, 'd') +
           "... | body: " + std::string(240, 'b') + "..."},
      {"remember", Args(Json{{"name", "n"}, {"description", accents}}),
       "Save/update memory \"n\" [project]: " + cut_accents + "..."},
      {"forget", Args(Json{{"name", "   "}}), "raw"},
      {"forget", "[1]", "raw"},
      {"forget", Args(Json{{"name", " old   fact "}}), "Archive memory \"old fact\""},
      {"move_file", Args(Json{{"source_path", "a"}}), "raw"},
      {"move_file", Args(Json{{"source_path", "a"}, {"destination_path", 3}}), "raw"},
      {"move_file", Args(Json{{"source_path", "a"}, {"destination_path", "b/c"}}), "a -> b/c"},
      {"write_file", Args(Json{{"path", "a"}}), "raw"},
  };
  for (const auto& c : cases) {
    // The tool and arguments are printed on a mismatch, since the table rows carry no names of
    // their own.
    EXPECT_EQ(ApprovalDisplaySubject(c.tool, "raw", c.args), c.want) << c.tool << " " << c.args;
  }
}

// Labels are matched on the trimmed and normalized path: " /ws/sub/../kestrune.toml " is still the
// project config. A blank path means the global settings, and a file that fits neither label is
// shown by its path.
TEST(RememberedPermissions, FileLabels) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "global settings"},
      {"  ", "global settings"},
      {"/ws/kestrune.toml", "project config"},
      {" /ws/sub/../kestrune.toml ", "project config"},
      {"/home/u/.config/kestrune/config.toml", "global settings"},
      {"/home/u/.config/other/config.toml", "/home/u/.config/other/config.toml"},
      {"/ws/settings.toml", "/ws/settings.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(RememberConfigDisplayPath(c.path), c.want) << c.path;
}

// The settings edits a host binds the callbacks to, over one settings file.
struct Settings {
  std::string path;
  // Atomic because Forget may read it on the thread that runs the undo while the test holds it
  // elsewhere.
  std::atomic<bool> fail_forget{false};
  // Both latches are borrowed and must outlive every Forget call; null means no signal and no
  // waiting.
  Latch* hold_forget = nullptr;
  Latch* forget_started = nullptr;

  // Loads the file afresh on each call, so it sees what earlier calls wrote. Saved is true only
  // when the rule was both added and written.
  RememberResult Remember(std::string_view rule) const {
    std::string trimmed(strings::TrimSpace(rule));
    config::Config cfg = config::LoadForEditWithoutCredentials(path);
    for (const auto& existing : cfg.permissions.allow) {
      // A rule that is already covered returns before any write, with Saved false and the covering
      // rule in CoveredBy. That is the result the "already covered" notice is made from.
      if (permission::RuleCoversString(existing, trimmed)) return {trimmed, path, false, existing, {}};
    }
    // Saved rules that the new one covers are dropped first, so the list does not keep narrower
    // entries that no longer decide anything.
    std::erase_if(cfg.permissions.allow,
                  [&](const std::string& r) { return permission::RuleCoversString(trimmed, r); });
    Error err = config::AddPermissionRule(cfg, "allow", trimmed);
    // Written only when adding succeeded; otherwise the first error is the one reported and the
    // file stays as it was.
    if (!err) err = config::WritePermissionsSection(path, cfg.permissions.allow);
    return {trimmed, path, !err, "", err};
  }
  // Signals the start before waiting, so a test can tell that an undo has reached the callback
  // while it is still held there. With the two steps swapped, a test waiting for the signal before
  // releasing the hold would get stuck.
  Error Forget(std::string_view rule) {
    if (forget_started) forget_started->Open();
    if (hold_forget) hold_forget->Wait();
    // The injected failure comes before the file is loaded, so the rule is still saved and a later
    // retry has something to remove.
    if (fail_forget.load()) return Error::New("forget permission rule: disk full");
    config::Config cfg = config::LoadForEditWithoutCredentials(path);
    auto removed = std::erase_if(cfg.permissions.allow, [&](const std::string& r) {
      // Compares for equality after trimming, not by cover: undoing one rule must not delete other
      // saved rules that it happens to cover.
      return strings::TrimSpace(r) == strings::TrimSpace(rule);
    });
    // Removing nothing is an error, so an undo of a rule that was deleted from the file in the
    // meantime reports failure instead of success.
    if (removed == 0) return Error::New("forget permission rule: rule is no longer saved");
    return config::WritePermissionsSection(path, cfg.permissions.allow);
  }
  std::vector<std::string> Allow() const {
    return config::LoadForEditWithoutCredentials(path).permissions.allow;
  }
};

// Member order matters: settings takes its path from home, and the callbacks given to f reach
// settings through this. Members are destroyed in reverse, so f goes first. Since the callbacks
// capture this, the object must stay where it was built.
struct SavedRuleFixture {
  config::testing::LoadHome home;
  Settings settings{home.InRoot("kestrune.toml")};
  std::unique_ptr<ApprovalFixture> f;

  SavedRuleFixture() {
    // The file starts with a comment and one unrelated rule, so the tests can show that saving and
    // undoing leave both alone.
    home.WriteProject("# project\n[permissions]\nallow = [\"read_file\"]\n");
    ControllerOptions opts;
    opts.WorkspaceRoot = home.Root();
    opts.OnRemember = [this](std::string_view rule) { return settings.Remember(rule); };
    opts.OnForgetPermission = [this](std::string_view rule) { return settings.Forget(rule); };
    f = std::make_unique<ApprovalFixture>(permission::New("ask", {}, {}, {}), std::move(opts));
    f->ctl->EnableInteractiveApproval();
  }
  // Answers one call's prompt with allow and the given flags.
  void AllowOnce(const std::string& command, bool session, bool persist) {
    const size_t before = f->Prompts();
    // The check waits for the prompt's answer, so it runs asynchronously while this thread
    // approves it; the count taken above tells the new prompt from earlier ones.
    auto d = f->CheckAsync("bash", Args(Json{{"command", command}}));
    ASSERT_TRUE(f->WaitPrompt(before));
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with its
    // own checks.
    ASSERT_TRUE(f->ctl->Approve(f->LastPrompt().id, true, session, persist));
    EXPECT_TRUE(d.get().allowed);
  }
  std::vector<event::Event> Notices() const { return f->sink->of(event::Kind::kNotice); }
};

TEST(RememberedPermissions, SavedRuleNoticeAndSingleUseUndo) {
  SavedRuleFixture s;
  ApprovalFixture& f = *s.f;
  // Both flags are set: the approval is granted for the session and also saved to the file, so the
  // undo below has two things to take back.
  s.AllowOnce("touch a.txt", true, true);
  const std::string rule = f.LastPrompt().persistent_rule;
  ASSERT_FALSE(rule.empty());
  EXPECT_EQ(f.LastPrompt().persistence_scope, "workspace");
  // The new rule is appended after the one already in the file.
  EXPECT_EQ(s.settings.Allow(), (std::vector<std::string>{"read_file", rule}));
  ASSERT_EQ(s.Notices().size(), 1u);
  event::Event saved = s.Notices()[0];
  EXPECT_EQ(saved.level, event::Level::kInfo);
  EXPECT_EQ(saved.text, "permission saved to project config: " + rule);
  ASSERT_TRUE(saved.permission_rule_change.has_value());
  const std::string undo = saved.permission_rule_change->undo_id;
  // Sixteen random bytes written as hex give 32 digits.
  EXPECT_EQ(undo.size(), 32u);
  EXPECT_EQ(undo.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(saved.permission_rule_change->rule, rule);
  EXPECT_EQ(saved.permission_rule_change->scope, "workspace");
  EXPECT_EQ(f.Judge("bash", Args(Json{{"command", "touch a.txt"}})).outcome, "runs")
      << "granted for the session";

  // The rule is covered now: nothing is written and there is nothing to undo.
  EXPECT_EQ(s.settings.Remember(rule).CoveredBy, rule);
  // The result is fed to the notice code directly. Saved is false because the rule covers itself,
  // so no second id is registered.
  f.ctl->Approvals().emitRememberResult(s.settings.Remember(rule));
  EXPECT_EQ(s.Notices().back().text, "permission already covered in project config: " + rule);
  EXPECT_FALSE(s.Notices().back().permission_rule_change.has_value());

  // The blanks around the id show that Undo trims it. A false Error means success.
  EXPECT_FALSE(f.ctl->UndoRememberedPermission(" " + undo + " "));
  EXPECT_EQ(s.settings.Allow(), (std::vector<std::string>{"read_file"}));
  EXPECT_NE(ReadFileOrDie(s.settings.path).find("# project"), std::string::npos)
      << "the rest of the file stays";
  // Being asked again proves that the session grant was revoked as well as the saved rule; had the
  // grant stayed, the command would still run.
  EXPECT_EQ(f.Judge("bash", Args(Json{{"command", "touch a.txt"}})).outcome, "asked") << "the grant went too";
  // The successful undo erased the entry, so a used id and one that never existed give the same
  // answer.
  EXPECT_EQ(f.ctl->UndoRememberedPermission(undo).Text(), "permission undo is unavailable or already used");
  EXPECT_EQ(f.ctl->UndoRememberedPermission("0123").Text(), "permission undo is unavailable or already used");
}

// Holds the first undo inside the forget callback while a second one is tried with the same id,
// then makes the first fail and repeats it.
TEST(RememberedPermissions, UndoInProgressAndRetryAfterAFailedForget) {
  SavedRuleFixture s;
  ApprovalFixture& f = *s.f;
  s.AllowOnce("touch a.txt", false, true);
  const std::string undo = s.Notices().back().permission_rule_change->undo_id;
  Latch started, hold;
  // The hooks are set before the async call starts, so its thread sees them without further
  // locking.
  s.settings.forget_started = &started;
  s.settings.hold_forget = &hold;
  s.settings.fail_forget = true;
  auto first = std::async(std::launch::async, [&] { return f.ctl->UndoRememberedPermission(undo); });
  // Once this returns, the first undo is inside Forget, and its entry was marked in flight before
  // that. Without the wait, the second call could win the race and be the one that is held.
  ASSERT_TRUE(started.Wait());
  // Refused on the in-flight mark before the callback is reached, so this call does not block on
  // the hold latch.
  EXPECT_EQ(f.ctl->UndoRememberedPermission(undo).Text(), "permission undo is already in progress");
  hold.Open();
  EXPECT_EQ(first.get().Text(), "forget permission rule: disk full") << "the callback's error, unchanged";
  s.settings.fail_forget = false;
  // The failure cleared the in-flight mark and kept the entry, so the same id works again and now
  // removes the rule.
  EXPECT_FALSE(f.ctl->UndoRememberedPermission(undo)) << "a failed undo may be tried again";
  EXPECT_EQ(s.settings.Allow(), (std::vector<std::string>{"read_file"}));
}

// The undo takes back the grant equal to the rule and every grant the rule covers.
TEST(RememberedPermissions, SessionGrantsRevokedByCover) {
  Questions questions;
  ApprovalManager m("ask", {}, "/ws", permission::New("ask", {}, {}, {}), questions);
  m.grantSession("bash", "touch a.txt");
  m.grantSession("bash", "touch b.txt c");
  m.grantSession("bash", "tail x");
  m.grantSession("write_file", "/ws/a");
  // The blanks are trimmed and the prefix rule takes back both touch grants, although neither
  // equals the rule's text; "tail x" does not match the prefix and stays.
  m.revokeSessionRule(" Bash(touch:*) ");
  EXPECT_FALSE(m.preApproved("bash", "touch a.txt"));
  EXPECT_FALSE(m.preApproved("bash", "touch b.txt c"));
  EXPECT_TRUE(m.preApproved("bash", "tail x"));
  // The grant was made for write_file on "/ws/a", yet it approves edit_file on "/ws/b": a
  // file-edit grant holds across these tools and paths. Revoking "Edit" below therefore takes it
  // back.
  EXPECT_TRUE(m.preApproved("edit_file", "/ws/b"));
  m.revokeSessionRule("Edit");
  EXPECT_FALSE(m.preApproved("write_file", "/ws/a"));
  // A blank rule must revoke nothing; treating it as covering everything would wipe the remaining
  // grant.
  m.revokeSessionRule("  ");
  EXPECT_TRUE(m.preApproved("bash", "tail x"));
}

// A failing random source costs only the undo. Register logs the error and returns an empty id,
// and the notice then leaves out permission_rule_change.
TEST(RememberedPermissions, NoUndoWithoutSecureRandomness) {
  SavedRuleFixture s;
  ApprovalFixture& f = *s.f;
  // Installed before the approval, since the id is made at the moment the rule is saved.
  f.ctl->Approvals().setUndoRandom([](void*, size_t) { return Error::New("getrandom: no entropy"); });
  EXPECT_EQ(f.ctl->Approvals().registerUndo("Bash(ls:*)"), "");
  s.AllowOnce("touch a.txt", false, true);
  ASSERT_EQ(s.Notices().size(), 1u);
  EXPECT_NE(s.Notices()[0].text.find("permission saved to project config: "), std::string::npos);
  EXPECT_FALSE(s.Notices()[0].permission_rule_change.has_value()) << "an undo nobody can guess, or none";
  // Two entries: "read_file" from the fixture and the newly saved rule.
  EXPECT_EQ(s.settings.Allow().size(), 2u) << "the rule is saved all the same";
}

// Hands made-up results straight to the notice code, so no settings file is touched. Ten results
// go in and eight notices come out, in call order.
TEST(RememberedPermissions, Notices) {
  ApprovalFixture f(permission::New("ask", {}, {}, {}));
  const Error disk = Error::New("disk full");
  f.ctl->Approvals().emitRememberResult({"Bash(ls:*)", "/ws/kestrune.toml", false, "", disk});
  // Neither failed, saved nor covered, so nothing is emitted. The same holds below for the MCP
  // result whose CoveredBy is a single blank.
  f.ctl->Approvals().emitRememberResult({"Bash(ls:*)", "/ws/kestrune.toml", false, "", {}});
  f.ctl->Approvals().emitRememberResult({"Bash(ls:*)", "/h/.kestrune/config.toml", false, "Bash", {}});
  f.ctl->Approvals().emitMCPReadOnlyTrustResult({" docs ", " search ", "/ws/kestrune.toml", false, "", disk});
  f.ctl->Approvals().emitMCPReadOnlyTrustResult({"docs", "search", "/ws/kestrune.toml", true, "", {}});
  f.ctl->Approvals().emitMCPReadOnlyTrustResult({"docs", "search", "/ws/.mcp.json", false, "search", {}});
  f.ctl->Approvals().emitMCPReadOnlyTrustResult({"docs", "search", "/ws/.mcp.json", false, " ", {}});
  f.ctl->Approvals().emitPlanModeReadOnlyCommandTrustResult(
      {" gh run ", "/ws/kestrune.toml", false, "", disk});
  // This notice shows the full path, while the MCP one for the same file says "project config".
  f.ctl->Approvals().emitPlanModeReadOnlyCommandTrustResult({"gh run", "/ws/kestrune.toml", true, "", {}});
  f.ctl->Approvals().emitPlanModeReadOnlyCommandTrustResult({"gh run", "/ws/kestrune.toml", false, "gh", {}});
  std::vector<std::pair<event::Level, std::string>> got;
  for (const auto& e : f.sink->of(event::Kind::kNotice)) got.emplace_back(e.level, e.text);
  using L = event::Level;
  EXPECT_EQ(got, (std::vector<std::pair<event::Level, std::string>>{
                     {L::kWarn, "permission save failed for Bash(ls:*): disk full"},
                     {L::kInfo, "permission already covered in global settings: Bash"},
                     {L::kWarn, "MCP read-only trust save failed for docs/search: disk full"},
                     {L::kInfo, "MCP read-only trust saved to project config: docs/search"},
                     {L::kInfo, "MCP read-only trust already saved in /ws/.mcp.json: docs/search"},
                     {L::kWarn, "plan-mode read-only command trust save failed for gh run: disk full"},
                     {L::kInfo, "plan-mode read-only command trust saved to /ws/kestrune.toml: gh run"},
                     {L::kInfo, "plan-mode read-only command trust already saved in /ws/kestrune.toml: gh"},
                 }));
}

// An MCP tool's read-only hint trusted with "always allow" lands in the file that
// defines its server.
TEST(RememberedPermissions, MCPTrustIsSavedWhereTheServerIsDefined) {
  config::testing::LoadHome home;
  // The server is defined in the project's own file, which is where the trust must be written. The
  // text does not contain "search", so finding that word at the end proves the write.
  home.WriteProject("[[plugins]]\nname = \"docs\"\ncommand = \"docs-mcp\"\n");
  ControllerOptions opts;
  opts.WorkspaceRoot = home.Root();
  opts.OnRememberMCPReadOnlyTrust = [&](std::string_view server, std::string_view tool) {
    // Returns either the edit or an error. An edit with changed false means the tool was trusted
    // already; naming the tool in CoveredBy turns that into the "already saved" notice.
    auto edit = config::TrustPluginReadOnlyToolInSourceForRoot(home.Root(), server, tool);
    if (!edit)
      return MCPReadOnlyTrustResult{std::string(server), std::string(tool), "", false, "", edit.error()};
    return MCPReadOnlyTrustResult{std::string(server),
                                  std::string(tool),
                                  edit->path,
                                  edit->changed,
                                  edit->changed ? "" : std::string(tool),
                                  {}};
  };
  ApprovalFixture f(permission::New("ask", {}, {}, {}), std::move(opts));
  f.ctl->EnableInteractiveApproval();
  auto trust = f.agent->planModeReadOnlyTrust();
  agent::PlanModeReadOnlyTrustRequest req{"mcp__docs__search", "docs", "search", "", "", "{}"};
  // The same request runs twice: the first pass writes the trust, and the second finds it there
  // and reports it as already saved.
  for (int i = 0; i < 2; ++i) {
    // Counted before the check starts: its prompt can arrive before the count is read.
    const size_t before = f.Prompts();
    auto d = std::async(std::launch::async,
                        [&] { return trust->CheckPlanModeReadOnlyTrust(Context::Background(), req); });
    ASSERT_TRUE(f.WaitPrompt(before));
    // Persisted but not granted for the session. The second pass is therefore asked again, which
    // its wait for a new prompt depends on.
    ASSERT_TRUE(f.ctl->Approve(f.LastPrompt().id, true, false, true));
    EXPECT_TRUE(d.get().allowed);
  }
  EXPECT_EQ(testing::NoticeTexts(*f.sink),
            (std::vector<std::string>{"MCP read-only trust saved to project config: docs/search",
                                      "MCP read-only trust already saved in project config: docs/search"}));
  EXPECT_NE(ReadFileOrDie(home.InRoot("kestrune.toml")).find("search"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::control
