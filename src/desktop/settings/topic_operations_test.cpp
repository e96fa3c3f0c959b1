// The topic and project operations over the real projects file and topic side
// files, the re-filing of a restored session, the tab activity status and the
// destroy and open gates, through the ends of tabs composed as the App composes
// them.
#include "desktop/settings/topic_operations.h"

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "control/session_destroy.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/core/app_events.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/sessions/topic_restore.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/session_gates.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

// Adds builders for projects and stored sessions to RemovalTest, whose app_, work_ and tree_ the
// tests use. EXPECT_FALSE or ASSERT_FALSE on a returned Error means the call succeeded, and Text()
// gives the words of a refusal.
class TopicOperationsTest : public testing::RemovalTest {
 protected:
  std::string Project(const std::string& name) {
    const std::string root = work_.Join(name);
    // The folder is made before the project is added, so the tests start from a project whose root
    // exists on disk.
    fs::create_directories(root);
    EXPECT_FALSE(AddProject(root, ""));
    return root;
  }
  // A stored session with that metadata in dir.
  static std::string StoredSession(const std::string& dir, const std::string& name,
                                   const std::function<void(agent::BranchMeta&)>& meta,
                                   const std::string& user_text = "") {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name + ".jsonl";
    // Without user_text the session holds no user message, which the restore test uses to reach
    // the default title.
    auto s = agent::NewSession("sys");
    if (!user_text.empty()) {
      provider::Message m;
      m.role = "user";
      m.content = user_text;
      s->Add(m);
    }
    EXPECT_FALSE(agent::Save(*s, path));
    // The metadata belongs to the session's path, so it is written after the session itself is
    // saved there.
    EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(path, meta));
    return path;
  }
};

// A blank title yields the default one with source "auto", while a given one is trimmed and marked
// "manual". A topic is filed in the global folder unless it has both the project scope and a root.
TEST_F(TopicOperationsTest, CreateTopicTitlesAndFilesTheTopic) {
  const std::string root = Project("proj");
  struct Case {
    const char* name;
    std::string scope, root, title;
    std::string want_title, want_source, filed_under;  // filed_under "" is the global folder
  };
  const std::vector<Case> cases = {
      {"blank title", "project", root, "  ", "新的会话", "auto", root},
      {"given title", "project", root, " Plan the trip ", "Plan the trip", "manual", root},
      {"project scope without a root", "project", "", "Loose", "Loose", "manual", ""},
      {"global scope drops the root", "global", root, "Inbox", "Inbox", "manual", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the counter tree_, so each one measures the difference: a single create must
    // raise it by exactly 1.
    const int tree_before = tree_.load();
    auto meta = app_->topics_and_projects().CreateTopic(c.scope, c.root, c.title);
    ASSERT_TRUE(meta) << meta.error().Text();
    EXPECT_EQ(meta->title, c.want_title);
    EXPECT_GT(meta->created_at, 0);
    EXPECT_EQ(LoadTopicTitles(c.filed_under)[meta->id], c.want_title);
    EXPECT_EQ(LoadTopicTitleSources(c.filed_under)[meta->id], c.want_source);
    EXPECT_EQ(LoadTopicCreatedAts(c.filed_under)[meta->id], meta->created_at);
    DesktopProjectFile f = LoadProjectsFile();
    // Refers into f, so f has to stay alive for the checks below. front() is enough because the
    // test adds a single project.
    const std::vector<std::string>& list =
        c.filed_under.empty() ? f.global_topics : f.projects.front().topics;
    ASSERT_FALSE(list.empty());
    // The cases share lists, so order is put to the test from the second topic on: "Plan the trip"
    // must land ahead of the untitled topic created before it.
    EXPECT_EQ(list.front(), meta->id) << "a new topic goes first";
    EXPECT_EQ(tree_.load() - tree_before, 1);
  }
}

// Checks that a refused order writes nothing and that an accepted one sets both the project list
// and, when the global section is named, its place in the sidebar.
TEST_F(TopicOperationsTest, ReorderProjectsRefusesBadListsAndKeepsTheSidebarRules) {
  const std::string a = Project("a"), b = Project("b"), c = Project("c");
  struct Refusal {
    std::vector<std::string> roots;
    std::string text;
  };
  // Three projects are known, and the lists show which check speaks first: the second has four
  // entries yet is refused for the duplicate, and the third has the right length yet is refused
  // for the unknown root. In the last, the relative name is resolved against the current directory
  // and its newline appears escaped in the message.
  const std::vector<Refusal> refusals = {
      {{"__global__", a, "__global__", b, c}, "duplicate global section"},
      {{a, a, b, c}, "duplicate project \"" + a + "\""},
      {{a, b, work_.Join("nope")}, "project \"" + work_.Join("nope") + "\" not found"},
      {{a, b}, "project order length mismatch"},
      {{a, "b\nc", c}, "project \"" + fs::current_path().string() + "/b\\nc\" not found"},
  };
  const DesktopProjectFile before = LoadProjectsFile();
  for (const Refusal& r : refusals) {
    EXPECT_EQ(app_->topics_and_projects().ReorderProjects(r.roots).Text(), r.text);
    EXPECT_EQ(LoadProjectsFile(), before) << "nothing written";
  }
  // The global marker holds a place in sidebar_order only; the project list leaves it out and
  // becomes c, a, b.
  ASSERT_FALSE(app_->topics_and_projects().ReorderProjects({c, "__global__", a, b}));
  DesktopProjectFile f = LoadProjectsFile();
  EXPECT_EQ(ProjectRootsFromFile(f), (std::vector<std::string>{c, a, b}));
  EXPECT_EQ(f.sidebar_order, (std::vector<std::string>{c, "__global__", a, b}));
  ASSERT_FALSE(app_->topics_and_projects().ReorderProjects({b, a, c}));
  f = LoadProjectsFile();
  EXPECT_EQ(ProjectRootsFromFile(f), (std::vector<std::string>{b, a, c}));
  EXPECT_TRUE(f.sidebar_order.empty()) << "roots alone clear the sidebar order";
}

// The same refusals, and a topic's, in both Chinese scripts: the roots and ids
// inside them as given, the sentence in the interface's language.
TEST_F(TopicOperationsTest, TheRefusalsAreSaidInTheInterfacesLanguage) {
  // There are two projects here, so {a, a} and {a, nope} have the right length and {a} is the one
  // that is too short.
  const std::string a = Project("a"), b = Project("b");
  const std::string nope = work_.Join("nope");
  struct Case {
    const i18n::Messages* language;
    std::string global_twice, project_twice, unknown, short_list, no_topic, topic_gone, not_a_folder;
  };
  const Case cases[] = {
      {&i18n::SimplifiedChinese(), "全局部分重复", "项目 \"" + a + "\" 重复", "找不到项目 \"" + nope + "\"",
       "项目顺序的数量与已知的项目不符", "需要指定话题", "找不到话题 \"topic_none\"",
       work_.Join("file.txt") + " 不是文件夹"},
      {&i18n::TraditionalChinese(), "全域部分重複", "專案 \"" + a + "\" 重複", "找不到專案 \"" + nope + "\"",
       "專案順序的數量與已知的專案不符", "需要指定話題", "找不到話題 \"topic_none\"",
       work_.Join("file.txt") + " 不是資料夾"},
  };
  // Has to exist as a plain file before the loop, so that SwitchWorkspace is refused for not being
  // given a folder and not for a missing path.
  boot::testing::WriteFile(work_.Join("file.txt"), "x");
  const DesktopProjectFile before = LoadProjectsFile();
  auto& topics = app_->topics_and_projects();
  for (const Case& c : cases) {
    // Sets the language for this pass of the loop and must be declared before the calls whose
    // texts are compared; its scope ends with the pass.
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.global_twice);
    EXPECT_EQ(topics.ReorderProjects({"__global__", a, "__global__", b}).Text(), c.global_twice);
    EXPECT_EQ(topics.ReorderProjects({a, a}).Text(), c.project_twice);
    EXPECT_EQ(topics.ReorderProjects({a, nope}).Text(), c.unknown);
    EXPECT_EQ(topics.ReorderProjects({a}).Text(), c.short_list);
    EXPECT_EQ(topics.SetTopicPinned("  ", true).Text(), c.no_topic);
    EXPECT_EQ(topics.SetTopicPinned("topic_none", true).Text(), c.topic_gone);
    EXPECT_EQ(topics.SwitchWorkspace(work_.Join("file.txt")).error().Text(), c.not_a_folder);
  }
  EXPECT_EQ(LoadProjectsFile(), before) << "nothing written";
}

// A project's creation-time side file damaged by hand: the page's new topic is refused
// in the interface's language by what the entry should hold and what it held, at the
// entry's key (English keeps the decoder's words), and the file keeps every byte.
TEST_F(TopicOperationsTest, ADamagedCreationTimeFileRefusesANewTopicInEachLanguage) {
  const std::string root = Project("proj");
  const std::string path = TopicCreatedAtsPath(root);
  const shell::Methods methods = app_->Methods();
  // The call goes through Dispatch as a JSON message, so the test compares the whole reply the
  // page would get and not just an Error.
  Json call = {{"name", "CreateTopic"}, {"args", {"project", root, "Plan"}}};
  // got names the JSON type the English message reports. 1.5 and 9223372036854775808, which is one
  // more than the largest int64_t, are both numbers, so their Chinese texts ask for an integer in
  // range; a string or an array gets the text that names what was found.
  struct Case {
    std::string name, bytes, got, zh, tw;
  } cases[] = {
      {"a text for a time", R"({"topic_old": "yesterday"})", "string",
       R"(JSON 中 "topic_old" 的值应为整数，实际是文本)", R"(JSON 中 "topic_old" 的值應為整數，實際是文字)"},
      {"a fraction for a time", R"({"topic_old": 1.5})", "number",
       R"(JSON 中 "topic_old" 的数字应为范围内的整数)", R"(JSON 中 "topic_old" 的數字應為範圍內的整數)"},
      {"a time past the largest", R"({"topic_old": 9223372036854775808})", "number",
       R"(JSON 中 "topic_old" 的数字应为范围内的整数)", R"(JSON 中 "topic_old" 的數字應為範圍內的整數)"},
      {"a list for a time", R"({"topic_old": [1]})", "array",
       R"(JSON 中 "topic_old" 的值应为整数，实际是列表)", R"(JSON 中 "topic_old" 的值應為整數，實際是清單)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot::testing::WriteFile(path, c.bytes);
    const struct {
      const i18n::Messages& language;
      std::string want;
    } said[] = {
        {i18n::English(), "json: cannot unmarshal " + c.got + " into Go value of type int64"},
        {i18n::SimplifiedChinese(), c.zh},
        {i18n::TraditionalChinese(), c.tw},
    };
    for (const auto& l : said) {
      i18n::testing::ScopedInterface in(l.language);
      EXPECT_EQ(shell::Dispatch(methods, Context::Background(), call.dump()), shell::ErrorReply(l.want));
    }
    // Read after all three languages have been tried, so the damaged bytes must outlast three
    // refused calls.
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(path), c.bytes);
    EXPECT_TRUE(LoadTopicTitles(root).empty()) << "a refused topic leaves no title behind";
  }
}

TEST_F(TopicOperationsTest, ProjectPinsTitlesAndColours) {
  const std::string a = Project("a");
  // A blank root and an unknown one are refused with different texts, so the blank check has to
  // come before the lookup.
  EXPECT_EQ(app_->topics_and_projects().SetProjectPinned("  ", true).Text(), "workspaceRoot is required");
  EXPECT_EQ(app_->topics_and_projects().SetProjectPinned(work_.Join("x"), true).Text(),
            "project \"" + work_.Join("x") + "\" not found");
  ASSERT_FALSE(app_->topics_and_projects().SetProjectPinned(a, true));
  EXPECT_EQ(LoadProjectsFile().pinned_projects, std::vector<std::string>{a});
  ASSERT_FALSE(app_->topics_and_projects().SetProjectPinned(a, false));
  EXPECT_TRUE(LoadProjectsFile().pinned_projects.empty());
  ASSERT_FALSE(app_->topics_and_projects().RenameProject(a, "Alpha"));
  ASSERT_FALSE(app_->topics_and_projects().SetProjectColor(a, "Blue"));
  // An empty root stands for the global section here: the new name lands in global_title, and the
  // project keeps its title "Alpha".
  ASSERT_FALSE(app_->topics_and_projects().RenameProject("", "Home"));
  DesktopProjectFile f = LoadProjectsFile();
  EXPECT_EQ(f.projects.front().title, "Alpha");
  EXPECT_EQ(f.projects.front().color, NormalizeProjectColor("Blue"));
  EXPECT_EQ(f.global_title, "Home");
}

TEST_F(TopicOperationsTest, RenameTopicFindsTheTopicWhereverItLives) {
  const std::string root = Project("proj");
  // Seeded as "auto" so that "manual" in the checks below can only come from the rename.
  ASSERT_FALSE(SetTopicTitleWithSource(root, "topic_p", "old", "auto"));
  ASSERT_FALSE(SetTopicTitleWithSource("", "topic_g", "old", "auto"));
  auto tab = OpenTab("topic_tab");  // titled nowhere but open in a tab of the workspace
  ASSERT_FALSE(SetTopicTitleWithSource(work_.path(), "topic_tab", "", ""));  // no title left
  // A folder no project list names, known only from a stored session: it exists, as a
  // rename never makes a project folder that is gone.
  const std::string elsewhere = work_.Join("elsewhere");
  fs::create_directories(elsewhere);
  // The file sits in config::SessionDir() while its metadata names another folder; the title is
  // expected under that folder, so the metadata decides and not the file's place.
  StoredSession(
      config::SessionDir(), "g1",
      [&](agent::BranchMeta& m) {
        m.topic_id = "topic_meta";
        m.scope = "project";
        m.workspace_root = elsewhere;
      },
      "listed sessions have a user message");
  struct Case {
    std::string id, title, root, want;
  };
  // root is where the title must be found afterwards. The last case renames to blanks and gets the
  // default title, still marked "manual", unlike a blank title in CreateTopic.
  const std::vector<Case> cases = {
      {"topic_p", "Project topic", root, "Project topic"},
      {"topic_g", "Global topic", "", "Global topic"},
      {"topic_tab", "Tab topic", NormalizeProjectRoot(work_.path()), "Tab topic"},
      {"topic_meta", "  ", elsewhere, "新的会话"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Error err = app_->topics_and_projects().RenameTopic(c.id, c.title);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(LoadTopicTitles(c.root)[c.id], c.want);
    EXPECT_EQ(LoadTopicTitleSources(c.root)[c.id], "manual")
        << "a manual title is never replaced automatically";
  }
  EXPECT_EQ(tab->place.topic_title, "Tab topic") << "the open tab follows";
  EXPECT_EQ(app_->topics_and_projects().RenameTopic("topic_unknown", "x").Text(), "topic \"topic_unknown\" not found");
}

// Pins and then deletes a topic, so that the delete has a pin to clear as well as the title,
// source, creation time and list entry.
TEST_F(TopicOperationsTest, DeleteAndPinTopicsKeepTheSessions) {
  const std::string root = Project("proj");
  auto topic = app_->topics_and_projects().CreateTopic("project", root, "Keep my sessions");
  ASSERT_TRUE(topic);
  const std::string session = StoredSession(
      DesktopSessionDir(root), "s1",
      [&](agent::BranchMeta& m) {
        m.topic_id = topic->id;
        m.scope = "project";
        m.workspace_root = root;
      },
      "hello");

  EXPECT_EQ(app_->topics_and_projects().SetTopicPinned("  ", true).Text(), "topicID is required");
  EXPECT_EQ(app_->topics_and_projects().SetTopicPinned("topic_none", true).Text(), "topic \"topic_none\" not found");
  ASSERT_FALSE(app_->topics_and_projects().SetTopicPinned(topic->id, true));
  EXPECT_EQ(LoadProjectsFile().projects.front().pinned_topics, std::vector<std::string>{topic->id});
  // A topic only the list names is found by the list.
  ASSERT_FALSE(PrependTopicInProjectsFile("", "topic_listed", false));
  ASSERT_FALSE(app_->topics_and_projects().SetTopicPinned("topic_listed", true));
  EXPECT_EQ(LoadProjectsFile().global_pinned_topics, std::vector<std::string>{"topic_listed"});

  ASSERT_FALSE(app_->topics_and_projects().DeleteTopic(topic->id));
  EXPECT_FALSE(LoadTopicTitles(root).contains(topic->id));
  EXPECT_FALSE(LoadTopicTitleSources(root).contains(topic->id));
  EXPECT_FALSE(LoadTopicCreatedAts(root).contains(topic->id));
  DesktopProjectFile f = LoadProjectsFile();
  EXPECT_TRUE(f.projects.front().topics.empty());
  EXPECT_TRUE(f.projects.front().pinned_topics.empty());
  EXPECT_TRUE(fs::exists(session)) << "the sessions stay";
  // The stored session still carries the topic's id, yet a second delete reports the topic as not
  // found, so a leftover session does not bring it back.
  EXPECT_EQ(app_->topics_and_projects().DeleteTopic(topic->id).Text(), "topic \"" + topic->id + "\" not found");
}

TEST_F(TopicOperationsTest, RestoreSessionTopicIndexInfersScopeAndRoot) {
  const std::string root = Project("proj");
  const std::string dir = config::SessionDir();
  struct Case {
    const char* name;
    std::string scope, workspace_root, stored_title, user_text;
    std::string want_scope, want_root, want_title;
  };
  // A root with an empty scope means project, an unknown scope without a root means global, and an
  // explicit global scope discards the root. The title is the stored one, else the user's message,
  // here without its question mark, else the default.
  const std::vector<Case> cases = {
      {"recorded project", "project", root, "Stored", "", "project", root, "Stored"},
      {"root without a scope", "", root, "", "What is a heron?", "project", root, "What is a heron"},
      {"odd scope and no root", "team", "", "", "", "global", "", "新的会话"},
      {"global keeps no root", "global", root, "G", "", "global", "", "G"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own topic id and session name, as several cases write to the same title
    // files.
    const std::string topic = "topic_r" + std::to_string(++n);
    const std::string path = StoredSession(
        dir, "r" + std::to_string(n),
        [&](agent::BranchMeta& m) {
          m.topic_id = topic;
          m.scope = c.scope;
          m.workspace_root = c.workspace_root;
          m.topic_title = c.stored_title;
        },
        c.user_text);
    auto before = agent::LoadBranchMeta(path);
    ASSERT_TRUE(before);
    ASSERT_FALSE(RestoreSessionTopicIndex(dir, path));
    auto after = agent::LoadBranchMeta(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->meta.scope, c.want_scope);
    EXPECT_EQ(after->meta.workspace_root, c.want_root);
    EXPECT_EQ(after->meta.topic_title, c.want_title);
    EXPECT_EQ(after->meta.updated_at, before->meta.updated_at) << "the update time is kept";
    EXPECT_EQ(LoadTopicTitles(c.want_root)[topic], c.want_title);
    EXPECT_EQ(LoadTopicTitleSources(c.want_root)[topic], "manual");
  }
  // Nothing to do without a topic, and no error.
  const std::string plain = StoredSession(dir, "plain", [](agent::BranchMeta&) {});
  EXPECT_FALSE(RestoreSessionTopicIndex(dir, plain));
  EXPECT_FALSE(RestoreSessionTopicIndex(dir, "  "));
}

TEST_F(TopicOperationsTest, ActivityStatusAndTheGatesOfASession) {
  auto tab = OpenTab("topic_status");
  struct Step {
    std::string status, stored;
    bool changed;
  };
  // The steps run in order on one tab, and changed follows what is stored, not what was passed.
  // "dancing" is stored as an empty status: a change after "thinking", but none the second time,
  // when empty meets empty.
  for (const Step& s : std::vector<Step>{{"thinking", "thinking", true},
                                         {"thinking", "thinking", false},
                                         {"dancing", "", true},
                                         {"dancing", "", false},
                                         {"waiting_confirmation", "waiting_confirmation", true}}) {
    EXPECT_EQ(app_->events().SetTabActivityStatus(tab->id, s.status), s.changed) << s.status;
    EXPECT_EQ(tab->activity_status, s.stored);
  }
  EXPECT_FALSE(app_->events().SetTabActivityStatus("tab_missing", "thinking"));

  // SessionOpen and SessionDestroying match directory and path together, so the tab's own path
  // counts only with SessionDir().
  const std::string path = tab->ctrl->SessionPath();
  EXPECT_TRUE(app_->tab_runtimes().bindings().SessionOpen(SessionDir(), path));
  EXPECT_FALSE(app_->tab_runtimes().bindings().SessionOpen(SessionDir(), SessionDir() + "/other.jsonl"));
  EXPECT_FALSE(app_->tab_runtimes().bindings().SessionOpen(config::SessionDir(), path))
      << "another directory never matches";
  EXPECT_FALSE(app_->tab_runtimes().bindings().SessionDestroying(SessionDir(), path));
  // The background job gives the destroy something to wait for, so the destroying state can be
  // seen between BeginDestroySession and Finish.
  StartBackgroundJob(tab);
  auto handle = tab->ctrl->BeginDestroySession(path);
  EXPECT_TRUE(app_->tab_runtimes().bindings().SessionDestroying(SessionDir(), path));
  EXPECT_FALSE(app_->tab_runtimes().bindings().SessionDestroying(config::SessionDir(), path));
  // The order matters: the held job is released, then waited for, then Finish is called, and the
  // last check comes after all three to see the destroying state gone.
  ReleaseBackgroundJob();
  handle.WaitAll();
  handle.Finish();
  EXPECT_FALSE(app_->tab_runtimes().bindings().SessionDestroying(SessionDir(), path));
}

}  // namespace
}  // namespace kestrune::desktop
