/*
 * Checks scopes on two levels: plain tests compare the exact messages, keys, ids and stripes of
 * the free functions, and fixture tests send requests through app_ with real folders, links and
 * tabs. A request is judged against the active tab, so the order in which a test adds, activates
 * and removes tabs decides the answer. Several tests keep a granted scope, change something and
 * confirm it again. Calls such as RevalidateSettingsScope and SetActiveTab return an Error that is
 * true on failure, so EXPECT_FALSE on them means success.
 */
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/tabs/runtime_removal_steps.h"

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/hash.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

TEST(SettingsScope, NormalisationAndItsMessages) {
  struct Case {
    std::string kind, root, profile;
    // An empty want_err marks a case that must succeed. When it is set, the other wanted fields
    // are not looked at.
    std::string want_kind, want_root, want_profile, want_err;
  };
  // Messages about an unsupported kind or profile quote the input with its blanks and capitals, as
  // in " Guest ", while the missing root message names the folded kind, so " PROFILE " reads
  // "profile". In the mixed success case, "Profile", " /work//repo/ " and " Student " are trimmed,
  // the names lower-cased and the doubled and final slashes dropped, which gives "profile",
  // "/work/repo" and "student".
  const Case cases[] = {
      {"", "", "", "global", "", "", ""},
      {" Global ", " ", "\t", "global", "", "", ""},
      {"global", "/work", "", "", "", "", "global settings scope cannot include a workspace or profile"},
      {"global", "", "student", "", "", "", "global settings scope cannot include a workspace or profile"},
      {"project", "  ", "", "", "", "", "project settings scope requires a workspace root"},
      {" PROFILE ", "", "student", "", "", "", "profile settings scope requires a workspace root"},
      {"profile", "/work", " Guest ", "", "", "", "unsupported settings profile \" Guest \""},
      {"Profile", " /work//repo/ ", " Student ", "profile", "/work/repo", "student", ""},
      {"project", "/work/./repo/../repo", "", "project", "/work/repo", "", ""},
      {"project", "/work", "standard", "", "", "", "project settings scope cannot include a profile"},
      {" Team ", "/work", "", "", "", "", "unsupported settings scope \" Team \""},
  };
  for (const Case& c : cases) {
    Result<SettingsScope> got = NormalizeSettingsScope(c.kind, c.root, c.profile);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.kind;
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.kind << ": " << got.error().Text();
    // The comparison covers all three fields. The parentheses around the braced value keep the
    // macro from splitting its arguments at the inner commas.
    EXPECT_EQ(*got, (SettingsScope{c.want_kind, c.want_root, c.want_profile})) << c.kind;
  }
  // A relative root is made absolute against the working directory.
  Result<SettingsScope> rel = NormalizeSettingsScope("project", "sub/dir", "");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->workspace_root, filepath::Join(filepath::AbsOrAsIs("."), "sub/dir"));
}

TEST(SettingsScope, CanonicalKeysTakeTheKindAsItIs) {
  // Only the exact lower-case kind selects a key with a root. The capital P falls through to
  // "global" and the root is dropped, so callers wanting a project key have to normalise first.
  EXPECT_EQ((SettingsScope{"Project", "/w", ""}).CanonicalKey(), "global");
  EXPECT_EQ((SettingsScope{"project", "/w", ""}).CanonicalKey(), "project:/w");
  EXPECT_EQ((SettingsScope{"profile", "/w", "student"}).CanonicalKey(), "profile:student:/w");
  EXPECT_EQ((SettingsScope{"", "", ""}).CanonicalKey(), "global");
  // The dumped text is compared, so these lines fix the order of the fields as well as the leaving
  // out of an empty root and profile.
  EXPECT_EQ(Json(SettingsScope{"global", "", ""}).dump(), R"({"kind":"global"})");
  EXPECT_EQ(Json(SettingsScope{"profile", "/w", "student"}).dump(),
            R"({"kind":"profile","workspaceRoot":"/w","skillProfile":"student"})");
}

// The ids reach files (snapshot folders, the audit): they must never change.
TEST(SettingsScope, OpaqueIDsAndStripesAreGolden) {
  struct Case {
    std::string kind, root, profile, id;
    size_t stripe;
  };
  // A stripe comes from hashing the text of the id again, not from the digits in it: the first id
  // starts with hex 80, yet the byte used is 116, and 116 - 64 is 52. Likewise 241 - 192 is 49 and
  // 172 - 128 is 44. The two "/work/repo" project rows share an id because the root is reduced to
  // its path identity before it is hashed.
  const Case cases[] = {
      {"global", "", "standard", "ss_80fa660c4c58538ac1c5c14752f81332", 52},  // digest byte 116
      {"global", "", "student", "ss_d59bd76ddd5e22a30acee1bba2be9991", 49},   // 241
      {"global", "", "", "ss_dc4d2409289e246252009a7f4034e015", 44},          // 172
      {"project", "/work/repo", "standard", "ss_67baf974baa811a5c95d14c37cb07709", 18},
      {"project", " /work//repo/ ", "standard", "ss_67baf974baa811a5c95d14c37cb07709", 18},
      {"profile", "/work/repo", "student", "ss_88ba823a4007cf1bdf8b74fb3d13ab93", 21},
  };
  for (const Case& c : cases) {
    const std::string id = OpaqueSettingsScopeID(c.kind, c.root, c.profile);
    EXPECT_EQ(id, c.id) << c.kind << " " << c.root << " " << c.profile;
    EXPECT_EQ(SettingsScopeWriteLockIndex(id), c.stripe) << id;
    // Comparing addresses shows that both calls reach the same mutex. The copied string shows that
    // the lookup goes by the content of the id and not by where it is stored.
    EXPECT_EQ(&SettingsScopeWriteLock(id), &SettingsScopeWriteLock(std::string(id))) << id;
  }
  // The bytes hashed: the version text, then kind, profile and root identity, each
  // after one NUL byte, and nothing after the root.
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes, where a plain C string would end at the first. The letters
  // and the slash after each \0 are no octal digits, so they do not become part of the escape. The
  // first 32 hex digits stand for the 16 bytes that the id keeps.
  EXPECT_EQ("ss_" + Sha256Hex("kestrune-settings-scope-v1\0project\0standard\0/work/repo"sv).substr(0, 32),
            OpaqueSettingsScopeID("project", "/work/repo", "standard"));
  EXPECT_EQ(SettingsSnapshotGlobalScopeID(), "ss_dc4d2409289e246252009a7f4034e015");
}

// Gives each test two real folders and two links. parent_link_ leads to the folder that holds
// them, so parent_link_ + "/real" reaches real_ by way of a link, whereas last_link_ is itself a
// link to real_. The first form may be authorised and the second may not.
class SettingsScopeAuthorizeTest : public testing::SettingsScopeTest {
 protected:
  SettingsScopeAuthorizeTest() {
    real_ = MakeDir("real");
    other_ = MakeDir("other");
    parent_link_ = MakeLink(dir_.path(), "parent-link");
    last_link_ = MakeLink(real_, "last-link");
    // The temporary folder may itself lie behind a link, so expected paths and ids are built from
    // the resolved form and not from real_.
    resolved_ = *filepath::EvalSymlinks(real_);
  }
  Result<AuthorizedSettingsScope> Authorize(std::string kind, std::string root = "", std::string profile = "") {
    return app_.settings().writes().AuthorizeSettingsScope(
        SettingsScope{std::move(kind), std::move(root), std::move(profile)});
  }
  // Checks both the sentinel and the exact words, so a refusal that told its cause would fail
  // here. ASSERT_FALSE leaves only this helper, which keeps error() from being read on a granted
  // scope, and the calling test goes on.
  static void ExpectUnavailable(const Result<AuthorizedSettingsScope>& got, const std::string& what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_TRUE(got.error().Is(kErrSettingsScopeUnavailable)) << what << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text(), "settings scope unavailable") << what;
  }
  std::string real_, other_, parent_link_, last_link_, resolved_;
};

TEST_F(SettingsScopeAuthorizeTest, GlobalScopesHaveOneIDPerProfile) {
  ExpectUnavailable(Authorize("global"), "no active tab");
  // Adding the second tab leaves the first one active, which the tab_id below confirms.
  auto standard = AddTab("tab_std", "global", "");
  auto student = AddTab("tab_stu", "global", "", true);
  Result<AuthorizedSettingsScope> s = Authorize(" Global ");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->kind, "global");
  EXPECT_EQ(s->tab_id, "tab_std");
  EXPECT_EQ(s->skill_profile, "standard");
  EXPECT_FALSE(s->student_mode);
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_stu"));
  // An empty kind is global as well. The student tab is active now, so the answer takes its
  // profile and with it another id.
  Result<AuthorizedSettingsScope> t = Authorize("");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->skill_profile, "student");
  EXPECT_TRUE(t->student_mode);
  EXPECT_NE(s->id, t->id);
  // The snapshot id is hashed with an empty profile, while a tab's global id has "standard" or
  // "student" in that place.
  EXPECT_NE(s->id, SettingsSnapshotGlobalScopeID());
  EXPECT_NE(t->id, SettingsSnapshotGlobalScopeID());
  ExpectUnavailable(Authorize("global", real_), "a global scope with a root");
  // The active tab is the student one, so even a profile that matches the tab is refused for a
  // global scope.
  ExpectUnavailable(Authorize("global", "", "student"), "a global scope with a profile");
  ExpectUnavailable(Authorize("team"), "an unknown kind");
  // The folder exists, so this refusal comes from the tab's scope and not from the path.
  ExpectUnavailable(Authorize("project", real_), "a project scope from a global tab");
  (void)standard;
  (void)student;
}

TEST_F(SettingsScopeAuthorizeTest, ProjectRootsMustResolveToTheTabsFolder) {
  // The capital and the trailing blank test the folding of the tab's scope: authorisation compares
  // it exactly with "project" and would refuse this text as written.
  AddTab("tab_p", "Project ", real_);
  // Through a linked parent folder: the same directory, and the resolved path.
  Result<AuthorizedSettingsScope> linked = Authorize("project", parent_link_ + "/real/");
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  EXPECT_EQ(linked->workspace_root, resolved_);
  // The id is made from the resolved path, so the spelling with the link and the direct one below
  // give the same id.
  EXPECT_EQ(linked->id, OpaqueSettingsScopeID("project", resolved_, "standard"));
  Result<AuthorizedSettingsScope> direct = Authorize("project", real_);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->id, linked->id);
  ExpectUnavailable(Authorize("project", last_link_), "a root that is itself a link");
  ExpectUnavailable(Authorize("project", parent_link_ + "/last-link"), "links on the way and at the end");
  // The 11 bytes are the NUL and the ten characters of "/elsewhere". A system call would stop at
  // the NUL, see only real_ and find the right folder, so the refusal has to come before any such
  // call.
  ExpectUnavailable(Authorize("project", real_ + std::string("\0/elsewhere", 11)), "a NUL byte in the root");
  Result<AuthorizedSettingsScope> dotted = Authorize("project", " " + real_ + "/../real/. ");
  ASSERT_TRUE(dotted.has_value()) << "a root spelled with dots is cleaned first";
  EXPECT_EQ(dotted->workspace_root, resolved_);
  // This folder exists and is no link, so only the comparison of the two directories can refuse
  // it.
  ExpectUnavailable(Authorize("project", other_), "another folder");
  ExpectUnavailable(Authorize("project", dir_.Join("missing")), "a missing folder");
  ExpectUnavailable(Authorize("project", ""), "no root");
  // "standard" is this tab's own profile, yet a project scope takes none at all.
  ExpectUnavailable(Authorize("project", real_, "standard"), "a project scope with a profile");
  // A global scope of a project tab carries the tab's root as written.
  Result<AuthorizedSettingsScope> global = Authorize("global");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->workspace_root, real_);
  // The root is left out of the hash, so this id equals that of a global tab with the standard
  // profile.
  EXPECT_EQ(global->id, OpaqueSettingsScopeID("global", "", "standard"));
}

// Tabs opened, switched and closed by the App's own operations, with their builds.
TEST_F(SettingsScopeAuthorizeTest, TabsTheAppOpensAuthoriseTheirScopes) {
  Result<TabMeta> global = app_.tab_runtimes().opening().OpenGlobalTab("topic_g");
  ASSERT_TRUE(global.has_value()) << global.error().Text();
  Result<TabMeta> project = app_.tab_runtimes().opening().OpenProjectTab(parent_link_ + "/real", "topic_p");
  ASSERT_TRUE(project.has_value()) << project.error().Text();
  // The tab was opened through the linked parent and is asked for by the direct path. Both sides
  // are resolved before they are compared, so the two spellings meet.
  Result<AuthorizedSettingsScope> s = Authorize("project", real_);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->tab_id, project->id);
  EXPECT_EQ(s->workspace_root, resolved_);
  EXPECT_FALSE(app_.settings().writes().RevalidateSettingsScope(*s));

  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab(global->id));
  // Neither the folder nor the scope changed. The refusal comes from the switch of tab alone.
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*s).Is(kErrSettingsScopeUnavailable));
  ExpectUnavailable(Authorize("project", real_), "a project scope from the global tab");
  Result<AuthorizedSettingsScope> g = Authorize("global");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->tab_id, global->id);

  ASSERT_FALSE(app_.closing().CloseTab(global->id));
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*g).Is(kErrSettingsScopeUnavailable));
  // Succeeds only because closing the global tab made the project tab active again; no call here
  // activates it.
  Result<AuthorizedSettingsScope> again = Authorize("project", real_);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->id, s->id) << "the same scope of the same folder has the same id";
  app_.tab_steps().WaitTabTasks();
}

TEST_F(SettingsScopeAuthorizeTest, ProfileScopesTakeTheTabsProfile) {
  AddTab("tab_p", "project", real_);
  Result<AuthorizedSettingsScope> blank = Authorize("profile", real_, "");
  ASSERT_TRUE(blank.has_value()) << blank.error().Text();
  // The blank request is filled in from the tab, and the filled-in profile is the one that goes
  // into the id. That is why " Standard " below, once folded, gives the same id.
  EXPECT_EQ(blank->skill_profile, "standard");
  EXPECT_EQ(blank->id, OpaqueSettingsScopeID("profile", resolved_, "standard"));
  Result<AuthorizedSettingsScope> same = Authorize("profile", real_, " Standard ");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->id, blank->id);
  ExpectUnavailable(Authorize("profile", real_, "student"), "student on a standard tab");
  // Authorisation has no list of allowed profiles: "guest" fails for the same reason as "student",
  // by differing from the tab's.
  ExpectUnavailable(Authorize("profile", real_, "guest"), "an unknown profile");
}

TEST_F(SettingsScopeAuthorizeTest, RemovedTabsGiveNoScope) {
  auto tab = AddTab("tab_a", "global", "");
  Result<AuthorizedSettingsScope> s = Authorize("global");
  ASSERT_TRUE(s.has_value());
  // Removal is tested in two stages. The tab is first only marked as being removed, which must
  // already stop new requests and the scope granted before, and then it is removed for good.
  SettingsScopeTestPeer::MarkRemoving(app_, *tab);
  ExpectUnavailable(Authorize("global"), "a tab being removed");
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*s).Is(kErrSettingsScopeUnavailable));
  app_.removal_steps().MarkTabRemoved(tab);
  ExpectUnavailable(Authorize("global"), "a removed tab");
}

TEST_F(SettingsScopeAuthorizeTest, RevalidationFailsOnceTheTabChanged) {
  auto a = AddTab("tab_a", "project", real_);
  auto b = AddTab("tab_b", "project", real_);
  // tab_a was added first and is still active, so both scopes below are tied to it, although tab_b
  // has the same folder.
  Result<AuthorizedSettingsScope> s = Authorize("project", real_);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(app_.settings().writes().RevalidateSettingsScope(*s));
  Result<AuthorizedSettingsScope> g = Authorize("global");
  ASSERT_TRUE(g.has_value());

  // Another active tab of the same folder: same id, another tab.
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_b"));
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*s).Is(kErrSettingsScopeUnavailable));
  // A global scope is tied to its tab too, even though its id would be the same for tab_b.
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*g).Is(kErrSettingsScopeUnavailable));
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("tab_a"));
  // Confirming compares with the present state and keeps no record of the refusals in between, so
  // the scope holds again once its tab is active.
  EXPECT_FALSE(app_.settings().writes().RevalidateSettingsScope(*s));

  // Student mode switched on and off again in between.
  SettingsScopeTestPeer::SetStudentMode(app_, *a, true);
  // Student mode changes the tab's profile, which is part of the id of project and global scopes
  // alike, so both are refused until the mode is switched back.
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*s).Is(kErrSettingsScopeUnavailable));
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*g).Is(kErrSettingsScopeUnavailable));
  SettingsScopeTestPeer::SetStudentMode(app_, *a, false);
  EXPECT_FALSE(app_.settings().writes().RevalidateSettingsScope(*s));

  // The folder replaced by a link to another one.
  ASSERT_EQ(::rename(real_.c_str(), dir_.Join("moved").c_str()), 0);
  MakeLink(other_, "real");
  // The tab still names the old path, but its last component is now a link, which is refused
  // before the target is even compared.
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(*s).Is(kErrSettingsScopeUnavailable));
  // The global scope does not depend on the folder.
  EXPECT_FALSE(app_.settings().writes().RevalidateSettingsScope(*g));

  // A scope that was never authorised.
  AuthorizedSettingsScope forged = *g;
  // The other fields still match the active tab, so only a comparison of the id can catch this
  // one. The id put in is well formed, but it is the one for an empty profile and not for
  // "standard".
  forged.id = SettingsSnapshotGlobalScopeID();
  EXPECT_TRUE(app_.settings().writes().RevalidateSettingsScope(forged).Is(kErrSettingsScopeUnavailable));
  (void)b;
}

}  // namespace
}  // namespace kestrune::desktop
