// The rows of the page's scenario tests: each row scripts the model, runs the built
// page in Chromium one or more times against the started App and checks the page,
// the App, the model's requests and the disk. The actions a row's runs take are
// built with the small functions here.
//
//   const Scenario kRows[] = {{"Name", arrange, {Steps({Click("..."), ...})}, check}};
//   class MyPages : public Scenarios {};
//   TEST_P(MyPages, Run) { RunRow(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Workbench, MyPages, ::testing::ValuesIn(kRows), RowName);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/island/island_runtime.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "proc/command.h"

namespace kestrune::frontend::testing {

class Scenarios;

struct Scenario {
  const char* name;
  // Scripts the model and prepares files; runs once the App started, before the
  // page loads.
  std::function<void(Scenarios&)> arrange;
  // The actions of each page load, in order.
  std::vector<Json> runs;
  std::function<void(Scenarios&, const std::vector<BrowserRun>&)> check;
  // The notice the page is expected to show; none by default, so a call the App
  // refused fails the row.
  const char* notice = nullptr;
  // Runs before the App starts.
  std::function<void(Scenarios&)> prepare = nullptr;
  // Runs after each page load but the last, given its index: what the person does
  // outside the page between two loads (an edit in their own editor, say).
  std::function<void(Scenarios&, size_t)> between = nullptr;
  // How often each load shows the notice (each of several sends may show it).
  size_t notice_count = 1;
};

// Failures name the row rather than dump its bytes.
inline void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}


inline Json Type(const std::string& text) {
  return Json::array(
      {Json{{"fill", {"#composer textarea", text}}}, Json{{"press", {"#composer textarea", "Enter"}}}});
}
inline Json Click(const std::string& selector) {
  return Json{{"click", selector}};
}
inline Json WaitFor(const std::string& selector) {
  return Json{{"waitFor", selector}};
}
// Until the element is in sight, as a person sees it: the window is shown only once its
// look and its language's words are on it, and a view it drew before then (in the
// default look, in English) is read only after that.
inline Json WaitShown(const std::string& selector) {
  return Json{{"waitShown", selector}};
}
inline Json WaitGone(const std::string& selector) {
  return Json{{"waitGone", selector}};
}
inline Json Press(const std::string& selector, const std::string& key) {
  return Json{{"press", {selector, key}}};
}
// A key where the focus is.
inline Json Key(const std::string& key) {
  return Json{{"key", key}};
}
inline Json Eval(const char* script) {
  return Json{{"eval", {script, nullptr}}};
}
inline Json Eval(const char* script, Json arg) {
  return Json{{"eval", {script, std::move(arg)}}};
}
inline Json WaitCount(const std::string& selector, int n) {
  return Json{{"waitCount", {selector, n}}};
}
inline Json WaitText(const std::string& selector, const std::string& text) {
  return Json{{"waitText", {selector, text}}};
}
// Waits until the back end answered n calls of the bound method: for a step whose
// effect the page does not show.
inline Json WaitAnswered(const std::string& method, int n) {
  return Json{{"waitAnswered", {method, n}}};
}
// Waits until n calls of a method the run holds (SetHeldCalls) were made and held:
// for a step that must come while the page waits for that answer, when the page
// makes the call only once something else came first (the code of a panel it fetches).
inline Json WaitHeld(const std::string& method, int n) {
  return Json{{"waitHeld", {method, n}}};
}
// A late answer let go ("releaseFirst") reaches the page after the runner hears of it:
// NoteHandled counts the method's answers the page has handled so far, and
// WaitHandledSinceNoted waits until it has handled one more, so a step that follows
// reads the page as that answer left it.
inline Json NoteHandled(const std::string& method) {
  return Json{{"eval",
               {"(m) => { window.__handledNoted = window.__handledAnswers.get(m) ?? 0; return true; }", method}}};
}
inline Json WaitHandledSinceNoted(const std::string& method) {
  return Json{{"eval",
               {R"js((m) => new Promise((done) => {
  const look = () => ((window.__handledAnswers.get(m) ?? 0) > window.__handledNoted ? done(true) : setTimeout(look, 10));
  look();
}))js",
                method}}};
}
// Opens the project at the typed path, as the nth tab.
inline Json OpenProject(const std::string& path, int nth) {
  return Json::array({Json{{"fill", {".open-path", path}}}, Press(".open-path", "Enter"),
                      WaitCount(".tab", nth), WaitText(".status-ready", "Ready")});
}
inline Json Select(const std::string& label, const std::string& word) {
  return Json{{"select", {"select[aria-label=" + label + "]", word}}};
}
// The session toolbar's control of that name. Those a person uses every turn are in
// sight; the others are in the toolbar's menu, which opens first (pressing one of
// its items closes it again).
inline Json Control(const std::string& name) {
  Json press = Click("#session-controls button:text-is('" + name + "')");
  if (name == "Model" || name == "Effort" || name == "New") return press;
  return Json::array({Click("#session-controls .session-more > summary"), std::move(press)});
}
// Answers the one approval card not answered yet, and waits until n are answered.
inline Json AnswerCard(const std::string& word, int n) {
  return Json::array({Click(".card.approval:not(.answered) button:text-is('" + word + "')"),
                      WaitCount(".card.approval.answered", n)});
}

// The actions with "$ROOT" in their texts standing for the test's private folder;
// "$RELEASE" stands for the model service's address that lets its held replies go on.
inline Json Rooted(Json j, const std::string& root, const std::string& release = "") {
  if (j.is_string()) {
    std::string t = j;
    if (t.starts_with("$ROOT")) return root + t.substr(5);
    if (t == "$RELEASE" && !release.empty()) return release;
    return j;
  }
  // A number or null would iterate as itself.
  if (j.is_structured())
    for (auto& v : j) v = Rooted(v, root, release);
  return j;
}

// A list of actions, with the arrays among them spread out in place.
inline Json Steps(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const Json& p : parts) {
    if (p.is_array())
      for (const Json& a : p) out.push_back(a);
    else
      out.push_back(p);
  }
  return out;
}

inline Json Bash(const std::string& command) {
  return Json{{"command", command}};
}

// Reads a file of the active tab's workspace through the page's own bound method.
inline Json ReadInPage(const std::string& path) {
  return Json{
      {"eval",
       {"(p) => kestrune.call('ReadFileForTab', '', p).then((f) => f.err ? 'error: ' + f.err : f.body)",
        path}}};
}

class Scenarios : public LiveApp, public ::testing::WithParamInterface<Scenario> {
 public:
  using LiveApp::LiveApp;
  // The global tab the runtime opened, kept by the row even once the page closed it.
  void Started() { global_ = GlobalTab(); }
  std::string Root() const { return global_->place.workspace_root; }
  std::string GlobalID() const { return global_->id; }
  std::string Dir(const std::string& name) const {
    std::filesystem::create_directories(dir_.Join(name));
    return dir_.Join(name);
  }
  std::string FileText(const std::string& rel) const { return Read(Root() + "/" + rel); }
  // git as the user runs it in dir, with an identity and no configuration of the
  // machine's; its output without the last newline.
  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com", "-c",
                               "init.defaultBranch=main"});
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("config"), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    EXPECT_FALSE(r.err) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
  }
  // The body of the model's nth chat request.
  std::string Request(size_t n) const { return model_.Request(n); }
  // Loads the page once per run of the row, each a fresh page load, and checks what
  // every row checks: only bound calls, no script error, the expected notice or none.
  void RunRow(const Scenario& sc) {
    if (sc.prepare) sc.prepare(*this);
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    Started();
    sc.arrange(*this);
    std::vector<BrowserRun> runs;
    for (size_t i = 0; i < sc.runs.size(); ++i) {
      Json actions = Rooted(sc.runs[i], dir_.path(), model_.release_url());
      // A notice often follows the answer of a call a step waited for, and the runner
      // hears of that answer before the page has read it: the load ends once the
      // notices it must show were said (some leave by themselves with what they are
      // about), or fails saying what it waited for.
      if (sc.notice != nullptr) actions.push_back(Json{{"waitNotices", sc.notice_count}});
      auto run = page_.Run(actions, 0,
                           OutputPath(std::string("scenario-") + sc.name + "-" + std::to_string(i) + ".png"));
      ASSERT_TRUE(run) << run.error().Text();
      ExpectOnlyBoundCalls(*run);
      // Nothing the page asked of the App failed, unless the row expects it.
      const Json& notices = run->observed["notices"];
      if (sc.notice == nullptr)
        EXPECT_EQ(notices, Json::array()) << i;
      else
        EXPECT_TRUE(notices.size() == sc.notice_count &&
                    std::ranges::all_of(notices, [&](const Json& n) { return n.get<std::string>().starts_with(sc.notice); }))
            << notices;
      runs.push_back(*run);
      if (sc.between && i + 1 < sc.runs.size()) sc.between(*this, i);
    }
    sc.check(*this, runs);
  }
  using LiveApp::app_;
  using LiveApp::GlobalTab;
  using LiveApp::Listed;
  using LiveApp::model_;
  using LiveApp::page_;
  using LiveApp::window_;
  using PrivateRootsTest::Read;
  using PrivateRootsTest::Write;

 private:
  std::shared_ptr<desktop::WorkspaceTab> global_;
};

// The floating window shows no task of a session the tab has left: its task, if any,
// is of the tab's binding now.
inline void ExpectIslandOfSessionInView(Scenarios& s) {
  auto island = std::dynamic_pointer_cast<desktop::DynamicIslandRuntime>(s.app_.services().island);
  ASSERT_TRUE(island);
  const desktop::DynamicIslandSnapshotView shown = island->Snapshot();
  if (shown.task_id.empty()) return;
  const desktop::TabMeta tab = s.Listed(shown.tab_id);
  EXPECT_EQ(shown.binding_id, tab.binding_id) << shown.task_title;
}

// The name gtest gives a row.
inline std::string RowName(const ::testing::TestParamInfo<Scenario>& info) {
  return info.param.name;
}

}  // namespace kestrune::frontend::testing
