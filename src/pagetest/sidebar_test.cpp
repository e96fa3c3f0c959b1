// What a person does in the sidebar, one row per scenario, step by step: each step
// loads the built page in Chromium against the started App (its real controllers
// answered by the scripted model service on loopback), acts, and then reads back
// what the App wrote to disk before the next step begins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

class SidebarPages;

// One page load of a row: its actions, the native dialogs' answers for it and what it
// must have left on disk and in the App.
struct SidebarStep {
  std::function<Json(SidebarPages&)> actions;
  std::function<void(SidebarPages&, const BrowserRun&)> check;
  // The button every native confirmation of this step is answered with; none
  // declines it.
  std::string pressed = "";
  // The notice the step must show; none by default.
  const char* notice = nullptr;
};

struct SidebarRow {
  const char* name;
  std::function<void(SidebarPages&)> arrange;
  std::vector<SidebarStep> steps;
};

void PrintTo(const SidebarRow& row, std::ostream* os) {
  *os << row.name;
}

std::string SidebarRowName(const ::testing::TestParamInfo<SidebarRow>& info) {
  return info.param.name;
}

class SidebarPages : public LiveApp, public ::testing::WithParamInterface<SidebarRow> {
 public:
  std::string Dir(const std::string& name) const {
    std::filesystem::create_directories(dir_.Join(name));
    return dir_.Join(name);
  }
  // The projects file as the App wrote it last.
  Json Projects() const {
    std::ifstream in(desktop::ProjectsFilePath());
    return Json::parse(in, nullptr, false);
  }
  // The project of that root in the projects file, or null.
  Json Project(const std::string& root) const {
    const Json all = Projects();
    for (const auto& p : all["projects"])
      if (p["root"] == root) return p;
    return nullptr;
  }
  // One of a folder's topic side files ("titles", "title-sources").
  Json TopicFile(const std::string& root, const std::string& which) const {
    std::ifstream in(std::filesystem::path(desktop::TopicTitlesPath(root)).parent_path() /
                     ("desktop-topic-" + which + ".json"));
    return Json::parse(in, nullptr, false);
  }
  std::string GlobalID() const { return global_; }
  std::string ActiveTopic() {
    for (const auto& m : app_.tab_runtimes().opening().ListTabs())
      if (m.active) return m.topic_id;
    return "";
  }
  std::string GlobalSessionDir() {
    auto tab = GlobalTab();
    return tab && tab->ctrl ? desktop::ControllerSessionDir(tab->ctrl.get()) : "";
  }
  // Sessions of user and assistant messages, written as the agent writes them, with
  // their topic and folder recorded where given.
  void StoreSession(const std::string& path, const std::vector<std::pair<std::string, std::string>>& turns) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto session = agent::NewSession("sys");
    int64_t at = 1767225600000;
    for (const auto& [role, text] : turns) {
      provider::Message m;
      m.role = role;
      m.content = text;
      m.created_at = ++at;
      session->Add(m);
    }
    ASSERT_FALSE(agent::Save(*session, path));
  }
  void Answer(std::string button) {
    shell::RecordingWindow::Answers answers;
    answers.pressed_button = std::move(button);
    answers.folder_path = folder_;
    window_.SetAnswers(std::move(answers));
  }
  void ChooseFolder(std::string path) { folder_ = std::move(path); }

  void RunRow(const SidebarRow& row) {
    Start();
    if (auto tab = GlobalTab()) global_ = tab->id;
    row.arrange(*this);
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const SidebarStep& step = row.steps[i];
      Answer(step.pressed);
      auto run = page_.Run(Rooted(step.actions(*this), dir_.path(), model_.release_url()), 0,
                           OutputPath(std::string("sidebar-") + row.name + "-" + std::to_string(i) + ".png"));
      ASSERT_TRUE(run) << i << ": " << run.error().Text();
      ExpectOnlyBoundCalls(*run);
      const Json& notices = run->observed["notices"];
      if (step.notice == nullptr)
        EXPECT_EQ(notices, Json::array()) << i;
      else
        EXPECT_TRUE(notices.size() == 1 && notices[0].get<std::string>().starts_with(step.notice))
            << i << notices;
      EXPECT_EQ(run->observed["pwned"], Json::array()) << i;
      step.check(*this, *run);
      if (HasFatalFailure()) return;
    }
  }

  using LiveApp::app_;
  using LiveApp::Listed;
  using LiveApp::model_;
  using LiveApp::page_;
  using PrivateRootsTest::Read;
  using PrivateRootsTest::Write;

 private:
  std::optional<std::string> folder_;
  std::string global_;
};

// The tree as a person reads it: each folder's kind, root, label, colour and marks,
// with its topics' ids, labels and marks; and any element a title could have become.
constexpr const char* kTree = R"js(() => {
  const tree = document.querySelector("#project-tree");
  return {
    folders: [...tree.querySelectorAll(".tree-project")].map((p) => ({
      kind: p.dataset.kind, root: p.dataset.root, label: p.querySelector(":scope > .tree-row .tree-label").textContent,
      color: p.querySelector(":scope > .tree-row .project-color").dataset.color,
      marks: p.querySelector(":scope > .tree-row .tree-marks")?.textContent.trim() ?? "",
      topics: [...p.querySelectorAll(".tree-topic")].map((t) => ({
        id: t.dataset.topic, label: t.querySelector(".tree-label").textContent,
        marks: t.querySelector(".tree-marks")?.textContent.trim() ?? "",
      })),
    })),
    elements: [...tree.querySelectorAll("img, b, script, iframe")].map((e) => e.tagName),
  };
})js";

// Waits until the tree shows its folders in this order of labels.
constexpr const char* kFolderOrder = R"js(async (want) => {
  const order = () => [...document.querySelectorAll("#project-tree .tree-project")].map((p) =>
    p.querySelector(":scope > .tree-row .tree-label").textContent);
  for (const end = Date.now() + 60000; Date.now() < end && JSON.stringify(order()) !== JSON.stringify(want);)
    await new Promise((r) => setTimeout(r, 25));
  return order();
})js";

// Focuses the row once it takes the focus: the workbench is inert until the account
// check answers, and a press aimed by selector could focus a row the tree has just
// drawn anew; the key would then go nowhere. A focus refused meanwhile, without a
// word, is asked for again, of the row as it is then.
constexpr const char* kFocus = R"js(async (s) => {
  for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 25))) {
    const e = document.querySelector(s);
    if (!e || document.querySelector("#workbench.loading")) continue;
    e.focus();
    if (document.activeElement === e) return true;
  }
  return false;
})js";
// Alt and an arrow on a folder's row, given to the row itself once the workbench is
// open, wherever the focus went meanwhile (the test of the keyboard's place is the
// row of its own).
constexpr const char* kAltArrow = R"js(async ([s, key]) => {
  for (const end = Date.now() + 60000; Date.now() < end && !document.querySelector("#workbench:not(.loading)");)
    await new Promise((r) => setTimeout(r, 25));
  document.querySelector(s).dispatchEvent(new KeyboardEvent("keydown", { key, altKey: true, bubbles: true, cancelable: true }));
  return true;
})js";
Json KeyOn(const std::string& selector, const std::string& key) {
  return Eval(kAltArrow, Json::array({selector, key}));
}

// Drags the folder of the first label onto the upper half of the folder of the second,
// as the mouse does: dragstart, dragover, drop, dragend.
constexpr const char* kDrag = R"js(([from, onto]) => {
  const folder = (label) => [...document.querySelectorAll("#project-tree .tree-project")].find((p) =>
    p.querySelector(":scope > .tree-row .tree-label").textContent === label);
  const a = folder(from), b = folder(onto);
  const data = new DataTransfer();
  const box = b.getBoundingClientRect();
  a.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: data }));
  b.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data, clientY: box.top + 2 }));
  b.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data, clientY: box.top + 2 }));
  a.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: data }));
  return true;
})js";

// The App's tabs as the page's bridge lists them, once none is of that folder (or as
// they stand after a long wait).
constexpr const char* kTabsWithout = R"js(async (root) => {
  const tabs = () => kestrune.call("ListTabs");
  let now = await tabs();
  for (const end = Date.now() + 60000; Date.now() < end && now.some((t) => t.workspaceRoot === root);) {
    await new Promise((r) => setTimeout(r, 25));
    now = await tabs();
  }
  return now.map((t) => ({ scope: t.scope, root: t.workspaceRoot, topic: t.topicId, active: t.active }));
})js";

// What the workbench offers below the conversation: the composer, or the read-only bar.
constexpr const char* kInput = R"js(async () => {
  const shown = (s) => { const e = document.querySelector(s); return !!e && !e.hidden && getComputedStyle(e).display !== "none"; };
  const tabs = await kestrune.call("ListTabs");
  return { composer: shown("#composer"), readOnlyBar: shown("#read-only-bar"),
           readOnly: !!tabs.find((t) => t.active)?.readOnly,
           users: [...document.querySelectorAll(".conversation:not([hidden]) .msg-user")].map((e) => e.textContent) };
})js";

// The preview as a person reads it, what in it could run script, and the tabs.
constexpr const char* kPreview = R"js(async () => {
  const p = document.querySelector(".session-preview");
  const tabs = await kestrune.call("ListTabs");
  return {
    shown: !p.hidden, title: p.querySelector(".preview-title")?.textContent ?? "",
    users: [...p.querySelectorAll(".msg-user")].map((e) => e.textContent),
    answers: [...p.querySelectorAll(".msg-assistant")].map((e) => e.textContent.trim()),
    strong: [...p.querySelectorAll(".msg-assistant strong")].map((e) => e.textContent),
    active: [...p.querySelectorAll("img, script, iframe, object, embed, svg")].map((e) => e.tagName),
    handlers: [...p.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
    tabs: tabs.map((t) => ({ id: t.id, session: t.sessionPath ?? "", active: t.active })),
  };
})js";

// The confirmations the page asked the window for, by their message.
std::vector<std::string> Confirmations(const BrowserRun& run) {
  std::vector<std::string> out;
  for (const auto& c : run.sent)
    if (c["name"] == "ConfirmAction")
      out.push_back(c["args"][0]["message"].get<std::string>() + " / " +
                    c["args"][0]["detail"].get<std::string>());
  return out;
}

bool Called(const BrowserRun& run, const std::string& name) {
  for (const auto& c : run.calls)
    if (c == name) return true;
  return false;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The folder row of that label, and an action on it.
std::string Folder(const std::string& label) {
  return "#project-tree .tree-project[data-label='" + label + "']";
}
std::string FolderAction(const std::string& label, const std::string& action) {
  return Folder(label) + " > .tree-row " + action;
}
// A row's action in its menu ("⋯"), which opens first; pressing the action closes it.
Json RowAction(const std::string& row, const std::string& action) {
  return Json::array({Click(row + " .tree-menu > summary"), Click(row + " " + action)});
}
std::string Topic(const std::string& id) {
  return "#project-tree .tree-topic[data-topic='" + id + "']";
}
std::string TopicNamed(const std::string& label) {
  return "#project-tree .tree-topic[data-label='" + label + "']";
}

constexpr const char* kHostileTopic = "<img src=x onerror=\"window.__pwned.push('topic')\">plan";
// A new topic's stored placeholder title, as an English interface shows it.
constexpr const char* kNewTopic = "New session";

// What the two controls that open a folder say of where it opens.
constexpr const char* kSidebarOpenWords =
    "() => [document.querySelector('.open-folder').title, document.querySelector('.open-path-go').title]";

const SidebarRow kSidebarRows[] = {
    {"FoldersAndTopicsChangeInTheSidebarAndOnDisk",
     [](SidebarPages& s) {
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("alpha"), "alpha talk"));
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("beta"), "beta talk"));
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("global", "", "global talk"));
       s.model_.Push(testing::Answer("", {"Noted."}));
     },
     {
         // A new topic comes first in its folder, titled as new, and its tab opens;
         // its first message gives it its automatic title.
         {[](SidebarPages&) {
            return Steps({WaitText(Folder("alpha") + " .tree-topic .tree-label", "alpha talk"),
                          Click(FolderAction("alpha", ".tree-new-topic")),
                          WaitText("#tabs .tab.active .tab-title", kNewTopic),
                          WaitText(Folder("alpha") + " .tree-topic:first-child .tree-label", kNewTopic),
                          Eval(kTree), WaitText(".status-ready", "Ready"), Type("Refactor the parser module"),
                          WaitCount(".turn-end", 1),
                          WaitText(Folder("alpha") + " .tree-topic:first-child .tree-label", "Refactor")});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const std::string alpha = s.Dir("alpha"), id = s.ActiveTopic();
            ASSERT_FALSE(id.empty());
            const Json& tree = run.results[0];
            EXPECT_EQ(tree["folders"][1]["topics"][0]["id"], id) << tree;
            EXPECT_EQ(tree["folders"][1]["topics"][0]["label"], kNewTopic) << tree;
            EXPECT_EQ(s.Project(alpha)["topics"][0], id) << s.Projects();
            EXPECT_EQ(s.TopicFile(alpha, "title-sources")[id], "auto");
            EXPECT_TRUE(Has(s.TopicFile(alpha, "titles")[id].get<std::string>(), "Refactor"))
                << s.TopicFile(alpha, "titles");
          }},
         // Renamed in place, a topic keeps a hostile title as text; the folders take
         // a title and a colour.
         {[](SidebarPages& s) {
            const std::string id = s.ActiveTopic();
            return Steps(
                {WaitFor(Topic(id)), RowAction(Topic(id), ".tree-rename"),
                 Json{{"fill", {".tree-rename-field", kHostileTopic}}}, Press(".tree-rename-field", "Enter"),
                 WaitText(Topic(id) + " .tree-label", "onerror"), RowAction(Folder("beta") + " > .tree-row", ".tree-rename"),
                 Json{{"fill", {".tree-rename-field", "Beta work"}}}, Press(".tree-rename-field", "Enter"),
                 WaitFor(Folder("Beta work")),
                 Click(Folder("Global") + " > .tree-row .tree-menu > summary"),
                 Select("Colour", "teal"),  // the first folder's: the global one
                 Click(Folder("alpha") + " > .tree-row .tree-menu > summary"),
                 Json{{"select", {FolderAction("alpha", "select.tree-color"), "amber"}}},
                 WaitFor(Folder("alpha") + " > .tree-row .project-color[data-color=amber]"),
                 WaitFor(Folder("Global") + " > .tree-row .project-color[data-color=teal]"), Eval(kTree)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const std::string alpha = s.Dir("alpha"), id = s.ActiveTopic();
            EXPECT_EQ(s.TopicFile(alpha, "titles")[id], kHostileTopic);
            EXPECT_EQ(s.TopicFile(alpha, "title-sources")[id], "manual");
            EXPECT_EQ(s.Project(s.Dir("beta"))["title"], "Beta work");
            EXPECT_EQ(s.Project(alpha)["color"], "amber");
            EXPECT_EQ(s.Projects()["globalColor"], "teal");
            const Json& tree = run.results[0];
            EXPECT_EQ(tree["elements"], Json::array()) << tree;
            EXPECT_EQ(tree["folders"][1]["topics"][0]["label"], kHostileTopic) << tree;
          }},
         // Pins put a project before the global folder and a topic first in its folder.
         {[](SidebarPages&) {
            return Steps({WaitFor(Folder("Beta work")), RowAction(Folder("Beta work") + " > .tree-row", ".tree-pin"),
                          Eval(kFolderOrder, Json::array({"Beta work", "Global", "alpha"})),
                          RowAction(Folder("alpha") + " .tree-topic[data-label='alpha talk']", ".tree-pin"),
                          WaitText(Folder("alpha") + " .tree-topic:first-child .tree-marks", "pinned"),
                          Eval(kTree)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const std::string alpha = s.Dir("alpha");
            EXPECT_EQ(s.Projects()["pinnedProjects"], Json::array({s.Dir("beta")}));
            ASSERT_EQ(s.Project(alpha)["pinnedTopics"].size(), 1u) << s.Projects();
            const Json& alpha_tree = run.results[1]["folders"][2];
            EXPECT_EQ(alpha_tree["topics"][0]["label"], "alpha talk") << alpha_tree;
            EXPECT_EQ(alpha_tree["topics"][0]["id"], s.Project(alpha)["pinnedTopics"][0]) << alpha_tree;
          }},
         // The keyboard moves alpha above the global folder; a drag puts the global
         // folder first, which the pinned project still stands before.
         {[](SidebarPages&) {
            return Steps({Eval(kFolderOrder, Json::array({"Beta work", "Global", "alpha"})),
                          KeyOn(Folder("alpha") + " > .tree-folder", "ArrowUp"),
                          WaitAnswered("ReorderProjects", 1),
                          Eval(kFolderOrder, Json::array({"Beta work", "alpha", "Global"})),
                          Eval(kDrag, Json::array({"Global", "Beta work"})),
                          WaitAnswered("ReorderProjects", 2),
                          Eval(kFolderOrder, Json::array({"Beta work", "Global", "alpha"}))});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const std::string alpha = s.Dir("alpha"), beta = s.Dir("beta");
            std::vector<Json> sent;
            for (const auto& c : run.sent)
              if (c["name"] == "ReorderProjects") sent.push_back(c["args"][0]);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0], Json::array({beta, alpha, "__global__"}));
            EXPECT_EQ(sent[1], Json::array({"__global__", beta, alpha}));
            EXPECT_EQ(s.Projects()["sidebarOrder"], Json::array({"__global__", beta, alpha})) << s.Projects();
            EXPECT_EQ(run.results.back(), Json::array({"Beta work", "Global", "alpha"}));
          }},
         // A topic taken out of the sidebar keeps its sessions.
         {[](SidebarPages& s) {
            const std::string id = s.ActiveTopic();
            return Steps({WaitFor(Topic(id)), RowAction(Topic(id), ".tree-delete"), WaitGone(Topic(id))});
          },
          [](SidebarPages& s, const BrowserRun&) {
            const Json alpha = s.Project(s.Dir("alpha"));
            EXPECT_EQ(alpha["topics"].size(), 1u) << alpha;
            bool kept = false;
            for (const auto& r : s.app_.session_pages().history().ListSessions())
              kept |= Has(r.preview, "parser module");
            EXPECT_TRUE(kept);
          }},
     }},
    {"ARefusedReorderShowsItsNoticeAndTheTreeAsItIs",
     [](SidebarPages& s) {
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("one"), "one talk"));
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("two"), "two talk"));
       s.page_.SetHeldCalls({"ReorderProjects"});
     },
     {{[](SidebarPages& s) {
         // The order leaves the page; before it arrives, the folder it names goes.
         const std::string two = s.Dir("two");
         return Steps({WaitFor(Folder("two")), KeyOn(Folder("two") + " > .tree-folder", "ArrowUp"),
                       Eval(kFolderOrder, Json::array({"two", "one"})),
                       Eval("(root) => kestrune.call('RemoveWorkspace', root)", two),
                       Json{{"release", "ReorderProjects"}}, WaitFor(".notice"),
                       Eval(kFolderOrder, Json::array({"one"}))});
       },
       [](SidebarPages& s, const BrowserRun& run) {
         EXPECT_EQ(run.results.back(), Json::array({"one"}));
         EXPECT_FALSE(s.Projects().contains("sidebarOrder")) << s.Projects();
       },
       "", "Reordering the folders failed: project"}}},
    {"AFolderKeepsTheKeyboardWhenTheTreeIsDrawnAgain",
     [](SidebarPages& s) {
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("one"), "one talk"));
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("two"), "two talk"));
     },
     {{[](SidebarPages& s) {
         // The folder's row has the keyboard; a change from elsewhere draws the tree
         // anew; the next key still moves that folder.
         const std::string row = Folder("two") + " > .tree-folder";
         return Steps({WaitFor(row),
                       Eval(kFocus, row),
                       Eval("(root) => kestrune.call('SetProjectColor', root, 'teal')", s.Dir("two")),
                       WaitFor(Folder("two") + " > .tree-row .project-color[data-color=teal]"),
                       Json{{"key", "Alt+ArrowUp"}}, WaitAnswered("ReorderProjects", 1),
                       Eval(kFolderOrder, Json::array({"two", "one"}))});
       },
       [](SidebarPages& s, const BrowserRun& run) {
         EXPECT_EQ(run.results[0], true) << "the row did not take the focus";
         EXPECT_EQ(run.results.back(), Json::array({"two", "one"}));
         EXPECT_EQ(s.Projects()["projects"][0]["root"], s.Dir("two")) << s.Projects();
       }}}},
    {"TrashingATopicMovesItsSessionsAndRestoreBringsOneBack",
     [](SidebarPages& s) {
       ASSERT_TRUE(s.app_.topics_and_projects().CreateTopic("project", s.Dir("work"), "two sessions"));
       s.model_.Push(testing::Answer("", {"First answer."}));
       s.model_.Push(testing::Answer("", {"Second answer."}));
     },
     {
         // The topic's tab, its only one, has a session of a real turn; a second
         // session of the topic lies beside it, as a tab of an earlier run left it.
         {[](SidebarPages&) {
            return Steps(
                {WaitFor(TopicNamed("two sessions")), Click(TopicNamed("two sessions") + " .tree-choose"),
                 WaitCount(".tab", 2), WaitText("#tabs .tab.active .tab-title", "two sessions"),
                 WaitText(".status-ready", "Ready"), Type("first words of the topic"),
                 WaitCount(".turn-end", 1), Click(".tab:not(.active) .tab-close"), WaitCount(".tab", 1),
                 // The page hides a tab as soon as its close is asked for and sends the
                 // close after; a run that ended here could end before it was sent.
                 WaitAnswered("CloseTab", 1)});
          },
          [](SidebarPages& s, const BrowserRun&) {
            // The back end's close may still be under way after its answer.
            ASSERT_TRUE(desktop::testing::WaitUntil(
                [&] { return s.app_.tab_runtimes().opening().ListTabs().size() == 1; }));
            auto tabs = s.app_.tab_runtimes().opening().ListTabs();
            ASSERT_EQ(tabs.size(), 1u);
            ASSERT_FALSE(tabs[0].session_path.empty());
            const std::string second =
                std::filesystem::path(tabs[0].session_path).replace_filename("second.jsonl");
            s.StoreSession(second, {{"user", "second words of the topic"}, {"assistant", "Second answer."}});
            agent::BranchMeta meta;
            meta.scope = "project";
            meta.workspace_root = s.Dir("work");
            meta.topic_id = tabs[0].topic_id;
            meta.topic_title = "two sessions";
            ASSERT_FALSE(agent::SaveBranchMeta(second, meta));
            EXPECT_EQ(s.app_.session_pages().history().ListSessions().size(), 2u);
          }},
         // Declined, the trash sends nothing.
         {[](SidebarPages&) {
            return Steps({WaitFor(TopicNamed("two sessions")),
                          RowAction(TopicNamed("two sessions"), ".tree-trash"),
                          WaitAnswered("ConfirmAction", 1)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            EXPECT_FALSE(Called(run, "TrashTopic"));
            EXPECT_EQ(s.app_.session_pages().history().ListSessions().size(), 2u);
            EXPECT_EQ(s.app_.tab_runtimes().opening().ListTabs().size(), 1u);
          }},
         // Trashed after the confirmation naming both: its tab closes, a blank one of
         // the same folder takes its place, and both sessions are in the trash.
         {[](SidebarPages&) {
            return Steps({WaitFor(TopicNamed("two sessions")),
                          RowAction(TopicNamed("two sessions"), ".tree-trash"),
                          WaitGone(TopicNamed("two sessions")), Click("#session-sidebar > summary"),
                          WaitCount(".trash-list .session-row", 2)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const auto asked = Confirmations(run);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_TRUE(Has(asked[0], "\"two sessions\" and its 2 sessions")) << asked[0];
            EXPECT_EQ(s.app_.session_pages().history().ListTrashedSessions().size(), 2u);
            auto tabs = s.app_.tab_runtimes().opening().ListTabs();
            ASSERT_EQ(tabs.size(), 1u);
            EXPECT_EQ(tabs[0].workspace_root, s.Dir("work"));
            EXPECT_EQ(tabs[0].topic_id, "");
            EXPECT_EQ(s.Project(s.Dir("work"))["topics"], Json::array()) << s.Projects();
          },
          "Trash"},
         // One comes back under its topic; the other is purged for good.
         {[](SidebarPages&) {
            return Steps({Click("#session-sidebar > summary"), WaitCount(".trash-list .session-row", 2),
                          Click(".trash-list .session-row:has(.session-title:text-is('first words of the "
                                "topic')) .session-restore"),
                          WaitCount(".trash-list .session-row", 1), WaitFor(Folder("work") + " .tree-topic"),
                          Click(".trash-list .session-row .session-purge"),
                          WaitText(".trash-list .session-none", "The trash is empty.")});
          },
          [](SidebarPages& s, const BrowserRun&) {
            EXPECT_EQ(s.app_.session_pages().history().ListTrashedSessions().size(), 0u);
            bool restored = false, purged = false;
            for (const auto& r : s.app_.session_pages().history().ListSessions()) {
              restored |= r.preview == "first words of the topic" && !r.topic_id.empty();
              purged |= r.preview == "second words of the topic";
            }
            EXPECT_TRUE(restored);
            EXPECT_FALSE(purged);
            EXPECT_EQ(s.Project(s.Dir("work"))["topics"].size(), 1u) << s.Projects();
          },
          "Purge"},
     }},
    {"AFolderOpensFromTheDialogAndLeavesTheSidebarWithItsFilesKept",
     [](SidebarPages& s) {
       s.Write(s.Dir("picked") + "/keep.txt", "kept\n");
       s.ChooseFolder(s.Dir("picked"));
       s.model_.Push(testing::HeldAnswer({"Still working. "}, {"Done."}));
     },
     {
         {[](SidebarPages&) {
            return Steps({Click(".open-folder"), WaitCount(".tab", 2),
                          WaitText("#tabs .tab.active .tab-folder", "picked"),
                          WaitText(Folder("picked") + " .tree-topic .tree-label", kNewTopic),
                          Click(".workspaces > summary"),
                          WaitFor(".workspace-row.current .workspace-remove")});
          },
          [](SidebarPages& s, const BrowserRun&) {
            const Json picked = s.Project(s.Dir("picked"));
            ASSERT_EQ(picked["topics"].size(), 1u) << s.Projects();
            EXPECT_EQ(s.ActiveTopic(), picked["topics"][0].get<std::string>());
          }},
         // From another tab the folder is listed as not current; "Open" gives it a new
         // topic and its own tab again.
         {[](SidebarPages& s) {
            const std::string row = ".workspace-row[data-path='" + s.Dir("picked") + "']";
            return Steps({Click("#tabs .tab:not(.active)"), WaitText(".status-ready", "Ready"),
                          Click(".workspaces > summary"), WaitFor(row + ":not(.current) .workspace-open"),
                          Click(row + " .workspace-open"), WaitCount(".tab", 3),
                          WaitText("#tabs .tab.active .tab-folder", "picked")});
          },
          [](SidebarPages& s, const BrowserRun&) {
            const Json picked = s.Project(s.Dir("picked"));
            ASSERT_EQ(picked["topics"].size(), 2u) << s.Projects();
            EXPECT_EQ(s.ActiveTopic(), picked["topics"][0].get<std::string>());
          }},
         // Declined, the removal sends nothing.
         {[](SidebarPages&) {
            return Steps({Click(".workspaces > summary"), Click(".workspace-row.current .workspace-remove"),
                          WaitAnswered("ConfirmAction", 1)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            EXPECT_FALSE(Called(run, "RemoveWorkspace"));
            EXPECT_FALSE(s.Project(s.Dir("picked")).is_null());
          }},
         // Refused while a turn runs there, as the App says it.
         {[](SidebarPages&) {
            return Steps({WaitText(".status-ready", "Ready"), Type("a long job"),
                          WaitText(".msg-assistant", "Still working."), Click(".workspaces > summary"),
                          Click(".workspace-row.current .workspace-remove"), WaitFor(".notice"),
                          Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1)});
          },
          [](SidebarPages& s, const BrowserRun&) { EXPECT_FALSE(s.Project(s.Dir("picked")).is_null()); },
          "Remove",
          "Removing the workspace failed: workspace has running sessions; stop them before removing"},
         // Removed: its tabs close, its files stay.
         {[](SidebarPages& s) {
            return Steps({Click(".workspaces > summary"), Click(".workspace-row.current .workspace-remove"),
                          WaitGone(Folder("picked")), Eval(kTabsWithout, s.Dir("picked"))});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            const auto asked = Confirmations(run);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_TRUE(Has(asked[0], "stay on disk")) << asked[0];
            for (const auto& t : run.results[0]) EXPECT_NE(t["root"], s.Dir("picked")) << run.results[0];
            EXPECT_TRUE(s.Project(s.Dir("picked")).is_null()) << s.Projects();
            EXPECT_EQ(s.Read(s.Dir("picked") + "/keep.txt"), "kept\n");
            EXPECT_TRUE(std::filesystem::exists(desktop::TopicTitlesPath(s.Dir("picked"))));
          },
          "Remove"},
     }},
    {"ATrashThatFailsHalfWayLeavesTheUserABlankTab",
     [](SidebarPages& s) {
       // The only tab holds a topic with a session; the folder's title file cannot be
       // read for the update that deletes the topic, so the trash fails after its
       // tab closed and no fallback opens.
       const std::string root = s.Dir("orphan");
       constexpr const char* kTopic = "topic_20260101-000000_00000000deadbeef";
       auto opened = s.app_.tab_runtimes().opening().OpenProjectTab(root, kTopic);
       ASSERT_TRUE(opened) << opened.error().Text();
       const std::string id = opened->id;
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(id).ready; }));
       s.model_.Push(testing::Answer("", {"Orphan answer."}));
       ASSERT_FALSE(s.app_.turns().SubmitToTab(id, "orphan words"));
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         const std::string path = s.Listed(id).session_path;
         return !path.empty() && Has(s.Read(path), "Orphan answer.") && !s.Listed(id).running;
       }));
       ASSERT_FALSE(s.app_.tab_ends().closing().CloseTab(s.GlobalID()));
       const std::string titles = desktop::TopicTitlesPath(root);
       std::filesystem::remove(titles);
       std::filesystem::create_directories(titles);
     },
     {{[](SidebarPages&) {
         return Steps({WaitFor(Folder("orphan") + " .tree-topic"),
                       RowAction(Folder("orphan") + " .tree-topic", ".tree-trash"), WaitFor(".notice"),
                       WaitAnswered("EnsureBlankTab", 1), Eval(kTabsWithout, "$ROOT/orphan")});
       },
       [](SidebarPages& s, const BrowserRun& run) {
         auto tabs = s.app_.tab_runtimes().opening().ListTabs();
         ASSERT_EQ(tabs.size(), 1u) << run.results[0];
         EXPECT_EQ(tabs[0].scope, "global");
         EXPECT_EQ(s.app_.session_pages().history().ListTrashedSessions().size(), 1u);
       },
       "Trash", "Trashing the topic failed"}}},
    {"AChatBotSessionOpensReadOnlyUntilResumedToWrite",
     [](SidebarPages& s) {
       const std::string path = s.GlobalSessionDir() + "/bot.jsonl";
       s.StoreSession(path, {{"user", "words from the chat"}, {"assistant", "An answer in the chat."}});
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "[[bot.connections]]\nprovider = \"weixin\"\nlabel = \"Team chat\"\n"
              "[[bot.connections.session_mappings]]\nremote_id = \"r1\"\nsession_id = \"path:"
           << path << "\"\nsession_source = \"auto\"\n";
     },
     {{[](SidebarPages&) {
         const std::string row = ".session-list .session-row[data-path$='/bot.jsonl']";
         return Steps({Click("#session-sidebar > summary"), WaitText(row + " .session-channel", "Team chat"),
                       Click(row + " .session-resume"), WaitFor("#read-only-bar:not([hidden])"),
                       WaitText(".conversation:not([hidden]) .msg-user", "words from the chat"), Eval(kInput),
                       Click(".resume-to-write"), WaitFor("#composer:not([hidden])"), Eval(kInput)});
       },
       [](SidebarPages& s, const BrowserRun& run) {
         EXPECT_EQ(run.results[0], (Json{{"composer", false},
                                         {"readOnlyBar", true},
                                         {"readOnly", true},
                                         {"users", Json::array({"words from the chat"})}}));
         EXPECT_EQ(run.results[1], (Json{{"composer", true},
                                         {"readOnlyBar", false},
                                         {"readOnly", false},
                                         {"users", Json::array({"words from the chat"})}}));
         auto tabs = s.app_.tab_runtimes().opening().ListTabs();
         ASSERT_EQ(tabs.size(), 1u);
         EXPECT_FALSE(tabs[0].read_only);
         EXPECT_TRUE(tabs[0].session_path.ends_with("/bot.jsonl")) << tabs[0].session_path;
       }}}},
    {"APreviewShowsTheHistorySafelyAndOpensNothing",
     [](SidebarPages& s) {
       s.StoreSession(
           s.GlobalSessionDir() + "/seen.jsonl",
           {{"user", "<img src=x onerror=\"window.__pwned.push('user')\">question"},
            {"assistant",
             "The **answer** <img src=x "
             "onerror=\"window.__pwned.push('answer')\"><script>window.__pwned.push('s')</script>"},
            {"user", "second question"},
            {"assistant", "Second answer."}});
     },
     {{[](SidebarPages&) {
         const std::string row = ".session-list .session-row[data-path$='/seen.jsonl']";
         return Steps({Eval("() => kestrune.call('ListTabs').then((t) => t.map((x) => x.sessionPath ?? ''))"),
                       Click("#session-sidebar > summary"), WaitFor(row),
                       Click(row + " .session-preview-open"),
                       WaitText(".session-preview .msg-assistant", "Second answer."), Eval(kPreview)});
       },
       [](SidebarPages& s, const BrowserRun& run) {
         const Json& p = run.results[1];
         EXPECT_TRUE(p["shown"]);
         EXPECT_EQ(p["users"], Json::array({"<img src=x onerror=\"window.__pwned.push('user')\">question",
                                            "second question"}));
         EXPECT_EQ(p["strong"], Json::array({"answer"}));
         EXPECT_EQ(p["active"], Json::array()) << p;
         EXPECT_EQ(p["handlers"], Json::array()) << p;
         // Nothing was opened or rebound.
         Json before = run.results[0], after = Json::array();
         for (const auto& t : p["tabs"]) after.push_back(t["session"]);
         EXPECT_EQ(after, before);
         for (const char* m :
              {"ResumeSessionPageForTab", "OpenChannelSessionPageForTab", "OpenProjectTab", "OpenGlobalTab"})
           EXPECT_FALSE(Called(run, m)) << m;
         for (const auto& m : s.app_.tab_runtimes().opening().ListTabs())
           EXPECT_FALSE(m.session_path.ends_with("/seen.jsonl"));
       }}}},
    // A typed folder and a chosen one open alike, and both controls say where: in the
    // classic layout beside the tabs there are, in a layout of one tab at a time in
    // place of the tab in view.
    {"ATypedAndAChosenFolderOpenAlikeAndTheControlsSayWhere",
     [](SidebarPages& s) { s.ChooseFolder(s.Dir("picked")); },
     {
         {[](SidebarPages& s) {
            return Steps({WaitFor(".open-folder[data-opens=new-tab]"), WaitFor(".open-path-go[data-opens=new-tab]"),
                          Eval(kSidebarOpenWords), Json{{"fill", {".open-path", s.Dir("typed")}}}, Press(".open-path", "Enter"),
                          WaitCount(".tab", 2), WaitText("#tabs .tab.active .tab-folder", "typed"), Click(".open-folder"),
                          WaitCount(".tab", 3), WaitText("#tabs .tab.active .tab-folder", "picked"),
                          Eval("() => kestrune.call('SetDesktopLayoutStyle', 'workbench').then(() => true)")});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            ASSERT_EQ(run.results.size(), 2u) << run.results;
            EXPECT_EQ(run.results[0], Json::array({"Opens the folder in a new tab.", "Opens the folder in a new tab."}));
            // The layout of one tab at a time keeps the tab in view only.
            EXPECT_EQ(s.app_.tab_runtimes().opening().ListTabs().size(), 1u);
            s.ChooseFolder(s.Dir("picked2"));
          }},
         {[](SidebarPages& s) {
            return Steps({WaitFor(".open-folder[data-opens=in-place]"), WaitFor(".open-path-go[data-opens=in-place]"),
                          Eval(kSidebarOpenWords), Json{{"fill", {".open-path", s.Dir("typed2")}}}, Press(".open-path", "Enter"),
                          WaitText("#tabs .tab.active .tab-folder", "typed2"), WaitCount(".tab", 1), Click(".open-folder"),
                          WaitText("#tabs .tab.active .tab-folder", "picked2"), WaitCount(".tab", 1)});
          },
          [](SidebarPages& s, const BrowserRun& run) {
            ASSERT_EQ(run.results.size(), 1u) << run.results;
            const std::string one =
                "Opens the folder in place of the tab in view: this layout shows one tab at a time (the classic layout in "
                "Settings puts tabs side by side).";
            EXPECT_EQ(run.results[0], Json::array({one, one}));
            auto tabs = s.app_.tab_runtimes().opening().ListTabs();
            ASSERT_EQ(tabs.size(), 1u);
            EXPECT_EQ(tabs[0].workspace_root, s.Dir("picked2"));
          }},
     }},
    // A known folder whose name reads like a refusal because a turn runs, gone from
    // the disk: opening it is refused while a turn runs in the tab in view, and the
    // refusal, of no busy kind, stays after the turn ends rather than going with it.
    {"AFolderNamedLikeABusyRefusalIsRefusedAsWhatItIs",
     [](SidebarPages& s) {
       s.ChooseFolder(s.Dir("turn already running"));
       s.model_.Push(testing::HeldAnswer({"Still working. "}, {"Done."}));
     },
     {
         // Until its tab is built: the build writes the folder's topic files, which
         // the folder's removal next must not run into.
         {[](SidebarPages&) {
            return Steps({Click(".open-folder"), WaitCount(".tab", 2),
                          WaitText("#tabs .tab.active .tab-folder", "turn already running"),
                          WaitText(".status-ready", "Ready")});
          },
          [](SidebarPages&, const BrowserRun&) {}},
         {[](SidebarPages& s) {
            const std::string path = s.Dir("turn already running");
            std::filesystem::remove_all(path);
            const std::string row = ".workspace-row[data-path='" + path + "']";
            return Steps({Click("#tabs .tab:not(.active)"), WaitText(".status-ready", "Ready"), Type("a long job"),
                          WaitText(".msg-assistant", "Still working."), Click(".workspaces > summary"),
                          Click(row + " .workspace-open"), WaitFor("#notices .notice-warn"),
                          Json{{"fetch", "$RELEASE"}}, WaitCount(".turn-end", 1),
                          Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"),
                          Eval(R"js(() => [...document.querySelectorAll("#notices .notice-warn")].length)js")});
          },
          [](SidebarPages&, const BrowserRun& run) {
            ASSERT_FALSE(run.results.empty());
            EXPECT_EQ(run.results.back(), 1) << "the refusal went with the turn";
          },
          "",
          "Opening the folder failed: stat "},
     }},
};

TEST_P(SidebarPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sidebar, SidebarPages, ::testing::ValuesIn(kSidebarRows), SidebarRowName);

}  // namespace
}  // namespace kestrune::frontend
