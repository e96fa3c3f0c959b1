// The first frame of the workbench and its Markdown renderer, which comes in a chunk
// of its own: beside a restored conversation's newest page where that holds answers,
// else once the first frame is drawn. The page's file server holds the chunk here
// until the page itself asks for it to be let go (its first fetch failing where the
// restored conversation is to be drawn without it), so each step sees the page as it
// is before the renderer is in, however fast the machine.
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include "base/context.h"
#include "base/json.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "platform/shell/assets.h"

namespace kestrune::frontend {
namespace {

using testing::LiveApp;

// The renderer's chunk, held by the file server until the page fetches the release
// address; its first fetch fails where asked to.
struct HeldRenderer {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool fail_first = false;
  int fetches = 0;

  shell::Middleware Middleware() {
    return [this](const shell::Request& r, const shell::Handler& next) {
      if (r.path == "/__release-renderer") {
        {
          std::lock_guard lock(mu);
          released = true;
        }
        cv.notify_all();
        return shell::TextResponse(200, "released");
      }
      const std::string name = r.path.substr(r.path.rfind('/') + 1);
      if (r.path.starts_with("/assets/") && name.starts_with("markdown-") && name.ends_with(".js")) {
        std::unique_lock lock(mu);
        if (fetches++ == 0 && fail_first) return shell::TextResponse(404, "not found");
        // Far above any machine's slowness: the page asks for the release as its step.
        cv.wait_for(lock, std::chrono::minutes(3), [this] { return released; });
      }
      return next(r);
    };
  }
};

// Samples the shown conversation every frame from now on, until __sampling is false:
// how many answers, how many of them empty or shown as their text, whether the view
// is at its end and the last answer in it, and the last answer's colours.
constexpr const char* kSampleFrames = R"js(async () => {
  // From the moment the page says it is drawn, which is the frame the window shows.
  if (!performance.getEntriesByName("kestrune:drawn").length)
    await new Promise((r) => window.addEventListener("kestrune:drawn", r, { once: true }));
  window.__frames = [];
  window.__sampling = true;
  const sample = () => {
    const stage = document.querySelector("#stage");
    const conv = [...stage.querySelectorAll(".conversation")].find((c) => !c.hidden);
    const answers = conv ? [...conv.querySelectorAll(".msg-assistant")] : [];
    const last = answers[answers.length - 1];
    const view = stage.getBoundingClientRect();
    const box = last?.getBoundingClientRect();
    const style = last ? getComputedStyle(last) : null;
    window.__frames.push({
      answers: answers.length,
      empty: answers.filter((a) => !a.textContent.trim()).length,
      plain: answers.filter((a) => a.classList.contains("plain")).length,
      strong: conv ? conv.querySelectorAll(".msg-assistant strong").length : 0,
      atEnd: stage.scrollHeight - stage.scrollTop - stage.clientHeight < 2,
      lastInView: !!box && box.bottom > view.top && box.top < view.bottom,
      colours: style ? style.backgroundColor + " " + style.color : "",
      lastText: (last?.textContent ?? "").trim().slice(-40),
      geometry: [stage.scrollTop, stage.scrollHeight, stage.clientHeight],
    });
    if (window.__sampling) requestAnimationFrame(sample);
  };
  sample();
  const drawn = performance.getEntriesByName("kestrune:drawn")[0];
  return { drawn: drawn?.detail ?? null, frame: window.__frames[0] };
})js";

// Lets the renderer go and waits until no answer is shown as its text, and two frames
// more; then stops sampling and gives the frames.
constexpr const char* kReleaseAndSettle = R"js(async () => {
  await fetch("/__release-renderer");
  for (const end = Date.now() + 60000; Date.now() < end;) {
    if (!document.querySelector("#stage .msg-assistant.plain") && document.querySelector("#stage .msg-assistant strong")) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  window.__sampling = false;
  return { frames: window.__frames };
})js";

// Kept from the document's first node on: each answer that ever held its Markdown as
// written (a "**", a fence or a list's dash) while it was in the document, whether
// still in it or replaced since; and, as the page says it is drawn (the frame the
// window shows), the answers in the view then, and every frame after that, until
// __watching is false, how many answers in the view show their text.
constexpr const char* kWatchRawMarkdown = R"js((() => {
  const raw = (text) => /\*\*|```|^\s*- /m.test(text ?? "");
  const answerOf = (node) => (node?.nodeType === 1 ? node : node?.parentElement)?.closest?.(".msg-assistant") ?? null;
  window.__rawAnswers = new Set();
  window.__rawWhere = [];
  const note = (answer, text) => {
    if (!answer || !raw(text) || window.__rawAnswers.has(answer)) return;
    window.__rawAnswers.add(answer);
    window.__rawWhere.push(text.slice(0, 60));
  };
  new MutationObserver((records) => {
    for (const r of records) {
      // What a record removed was in the document until then.
      for (const n of r.removedNodes) {
        const inside = answerOf(r.target);
        if (inside) note(inside, n.textContent);
        else if (n.nodeType === 1)
          for (const a of [n, ...n.querySelectorAll(".msg-assistant")]) if (a.matches(".msg-assistant")) note(a, a.textContent);
      }
      if (r.type === "characterData") note(answerOf(r.target), r.oldValue);
      for (const n of r.addedNodes) {
        note(answerOf(n), n.textContent);
        if (n.nodeType === 1) for (const a of n.querySelectorAll(".msg-assistant")) note(a, a.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true, characterData: true, characterDataOldValue: true });
  const inView = () => {
    const stage = document.querySelector("#stage");
    const conv = [...(stage?.querySelectorAll(".conversation") ?? [])].find((c) => !c.hidden);
    const view = stage?.getBoundingClientRect();
    return [...(conv?.querySelectorAll(".msg-assistant") ?? [])].filter((a) => {
      const box = a.getBoundingClientRect();
      return box.height > 0 && box.bottom > view.top && box.top < view.bottom;
    });
  };
  window.__frames = [];
  window.__watching = true;
  window.addEventListener("kestrune:drawn", () => {
    const shown = inView();
    const renderer = performance.getEntriesByName("kestrune:renderer")[0];
    window.__drawn = {
      inView: shown.length,
      plainInView: shown.filter((a) => a.classList.contains("plain")).length,
      rawInView: shown.filter((a) => window.__rawAnswers.has(a) || raw(a.textContent)).length,
      formattedInView: shown.filter((a) => a.querySelector("strong") && a.querySelector("li") && a.querySelector("pre code")).length,
      rendererFirst: !!renderer,
    };
    const sample = () => {
      const now = inView();
      window.__frames.push({ inView: now.length, plainInView: now.filter((a) => a.classList.contains("plain") || raw(a.textContent)).length });
      if (window.__watching) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  }, { once: true });
})();)js";

// Waits until the page is drawn and no answer shows its text any more, and two frames
// more; gives what the watch kept.
constexpr const char* kRawMarkdownSeen = R"js(async () => {
  for (const end = Date.now() + 60000; Date.now() < end && !(window.__drawn && !document.querySelector("#stage .msg-assistant.plain"));)
    await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  window.__watching = false;
  const conv = [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
  const answers = [...conv.querySelectorAll(".msg-assistant")];
  return {
    drawn: window.__drawn ?? null,
    frames: window.__frames,
    answers: answers.length,
    rawEver: window.__rawAnswers.size,
    rawWhere: window.__rawWhere.slice(0, 5),
    formatted: answers.filter((a) => a.querySelector("strong") && a.querySelector("li") && a.querySelector("pre code")).length,
    lastText: (answers[answers.length - 1]?.textContent ?? "").trim().slice(-40),
  };
})js";

std::string HarbourAnswer(int turn) {
  const std::string n = std::to_string(turn);
  return "Part " + n + " keeps the **tide gauges** in step with the *harbour log*.\n\n- the gauge reads the level\n"
         "- the log keeps it\n\n```cpp\nint level(int reading) {\n  return reading * " + n +
         ";\n}\n```\n\nEnd of answer " + n + ".";
}

// A restored conversation with Markdown is drawn with its answers formatted in the
// first frame that holds them: the renderer comes beside the conversation's newest
// page, and no answer in view ever held its Markdown as written while it was in the
// document, nor showed it in any frame. A conversation that fits the view has none
// of its answers ever in the document as written; in a longer one those far above the
// view may wait as their text, and are all formatted once the page is idle. The
// renderer is fetched once.
struct RestoredRow {
  const char* name;
  int turns;
  bool fits;
  friend void PrintTo(const RestoredRow& row, std::ostream* out) { *out << row.name; }
};

class RestoredMarkdown : public LiveApp, public ::testing::WithParamInterface<RestoredRow> {};

TEST_P(RestoredMarkdown, IsFormattedTheFirstTimeItIsInTheDocument) {
  REQUIRE_BROWSER();
  const RestoredRow& row = GetParam();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  for (int i = 0; i < row.turns; ++i) {
    model_.Push(testing::Answer("", {HarbourAnswer(i)}));
    ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "how does part " + std::to_string(i) + " work?")) << "turn " << i;
  }
  // The renderer is let go only once the page has read the newest page's answer, so
  // that answer is in first, whenever the renderer was asked for.
  auto held = std::make_shared<HeldRenderer>();
  page_.SetPage(held->Middleware(), "#workbench");
  page_.SetHeldCalls({"HistoryPage"});
  page_.SetInitScript(kWatchRawMarkdown);
  auto run = page_.Run(Json::array({Json{{"waitHeld", {"HistoryPage", 1}}}, Json{{"release", "HistoryPage"}},
                                    Json{{"waitAnswered", {"HistoryPage", 1}}},
                                    Json{{"eval", {"() => fetch('/__release-renderer').then(() => true)", nullptr}}},
                                    Json{{"eval", {kRawMarkdownSeen, nullptr}}}}),
                       0, testing::OutputPath(std::string("first-frame-formatted-") + row.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << run->results.dump();
  const Json& r = run->results[1];
  const Json& drawn = r["drawn"];
  ASSERT_TRUE(drawn.is_object()) << r.dump();
  EXPECT_EQ(drawn["rendererFirst"], true) << "the renderer came after the first frame: " << drawn;
  ASSERT_GE(drawn["inView"].get<int>(), 1) << drawn;
  if (row.fits) {
    EXPECT_EQ(drawn["inView"], row.turns) << drawn;
  }
  EXPECT_EQ(drawn["plainInView"], 0) << drawn;
  EXPECT_EQ(drawn["rawInView"], 0) << "an answer in the first frame held its Markdown as written: " << r.dump();
  EXPECT_EQ(drawn["formattedInView"], drawn["inView"]) << drawn;
  if (row.fits) {
    EXPECT_EQ(r["rawEver"], 0) << "an answer was in the document as written: " << r["rawWhere"];
  }
  ASSERT_FALSE(r["frames"].empty()) << r.dump();
  int showed_written = 0;
  for (const Json& f : r["frames"]) showed_written += f["plainInView"].get<int>() > 0;
  EXPECT_EQ(showed_written, 0) << "frames showed Markdown as written: " << r["frames"];
  EXPECT_EQ(r["answers"], row.turns) << r.dump();
  EXPECT_EQ(r["formatted"], row.turns) << r.dump();
  EXPECT_TRUE(r["lastText"].get<std::string>().ends_with("End of answer " + std::to_string(row.turns - 1) + "."))
      << r.dump();
  std::lock_guard lock(held->mu);
  EXPECT_EQ(held->fetches, 1) << "the renderer was fetched more than once";
}

INSTANTIATE_TEST_SUITE_P(Rows, RestoredMarkdown,
                         ::testing::Values(RestoredRow{"ThatFitsTheView", 2, true},
                                           RestoredRow{"LongerThanTheView", 40, false}),
                         [](const ::testing::TestParamInfo<RestoredRow>& info) { return std::string(info.param.name); });

// A restored tab is built, and says it is ready, while the page still loads: the
// bridge holds that word for the page's first listener of it, the early reads' own.
// The word came before the tabs were listed, so the listing holds it: the newest page
// is read on the early listing's answer, beside the renderer, not once the workbench
// has listed the tabs again. The first frame holds the answer formatted.
TEST_F(LiveApp, AReadyWordFromBeforeThePageLoadedKeepsTheEarlyReads) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  model_.Push(testing::Answer("", {"The tide is **high**."}));
  ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "how is the tide?"));
  // The topic's titler may say the tree changed at a moment of its own: a word that
  // comes after the listing was asked for is one the page reads the tabs again for.
  window_.HoldEvents("project-tree:changed");
  // As the window hands the page what the back end said before the page's scripts ran.
  page_.SetInitScript("window.__kestruneDispatch([[\"agent:ready\", " + Json(tab->id).dump() + "]]);");
  auto run = page_.Run(Json::array({Json{{"eval", {R"js(async () => {
    if (!performance.getEntriesByName("kestrune:drawn").length)
      await new Promise((r) => window.addEventListener("kestrune:drawn", r, { once: true }));
    const conv = [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
    return conv?.querySelector(".msg-assistant strong")?.textContent ?? "";
  })js", nullptr}}}}));
  window_.ReleaseHeldEvents();
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump();
  EXPECT_EQ(run->results[0], "high") << run->results.dump();
  int listings = 0;
  bool paged = false;
  for (const Json& call : run->calls) {
    const std::string name = call.get<std::string>();
    if ((paged = name == "HistoryPage" || name == "HistoryPageForTab")) break;
    listings += name == "ListTabs";
  }
  EXPECT_TRUE(paged) << run->calls;
  EXPECT_EQ(listings, 1) << "the tabs were listed again before the newest page was read: " << run->calls;
}

std::string TideAnswer(int turn) {
  std::string text = "Tide **" + std::to_string(turn) + "** is high.\n\n";
  for (int line = 1; line <= 4; ++line) text += "- line " + std::to_string(line) + "\n";
  return text + "\nEnd of answer " + std::to_string(turn) + ".";
}

// A restored conversation longer than the view whose renderer's first fetch failed is
// drawn without it: the first frame holds its newest rows, the last answer in view at
// the end, each answer as its text in the answer's own colours. Once the renderer is
// in (asked for again), every answer is rendered in place, and in every frame between,
// the view stayed at its end with the last answer in it, no answer was empty and the
// colours never changed.
TEST_F(LiveApp, WithoutTheRendererTheFirstFrameHoldsTheRestoredRowsAsTextFormattedInPlaceOnceItIsIn) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  constexpr int kTurns = 24;
  for (int i = 0; i < kTurns; ++i) {
    model_.Push(testing::Answer("", {TideAnswer(i)}));
    ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "tides " + std::to_string(i))) << "turn " << i;
  }
  auto held = std::make_shared<HeldRenderer>();
  held->fail_first = true;
  page_.SetPage(held->Middleware(), "#workbench");
  auto run = page_.Run(Json::array({Json{{"eval", {kSampleFrames, nullptr}}}, Json{{"eval", {kReleaseAndSettle, nullptr}}}}),
                       0, testing::OutputPath("first-frame-restored.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << run->results.dump();

  const Json& first = run->results[0];
  const Json& drawn = first["drawn"];
  ASSERT_TRUE(drawn.is_object()) << first.dump();
  EXPECT_EQ(drawn.value("messages", 0), 2 * kTurns) << drawn.dump();
  EXPECT_EQ(drawn.value("lastInView", false), true) << drawn.dump();
  const std::string last_end = "End of answer " + std::to_string(kTurns - 1) + ".";
  EXPECT_NE(drawn.value("last", std::string()).find(last_end), std::string::npos) << drawn.dump();
  const Json& at_first = first["frame"];
  EXPECT_EQ(at_first["answers"], kTurns) << at_first;
  EXPECT_EQ(at_first["plain"], kTurns) << "the first frame's answers are their text: " << at_first;
  EXPECT_EQ(at_first["strong"], 0) << at_first;
  EXPECT_EQ(at_first["atEnd"], true) << first.dump();
  EXPECT_EQ(at_first["lastInView"], true) << at_first;

  const Json& settled = run->results[1];
  const Json& frames = settled["frames"];
  ASSERT_GE(frames.size(), 2u) << frames.dump();
  const Json& end = frames.back();
  EXPECT_EQ(end["plain"], 0) << end;
  EXPECT_GE(end["strong"].get<int>(), 1) << "no answer in view was rendered: " << end;
  EXPECT_TRUE(end["lastText"].get<std::string>().ends_with(last_end)) << end;
  int formatted_at = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Json& f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + f.dump());
    EXPECT_EQ(f["answers"], kTurns);
    EXPECT_EQ(f["empty"], 0);
    EXPECT_EQ(f["atEnd"], true) << "the view left its end";
    EXPECT_EQ(f["lastInView"], true);
    EXPECT_EQ(f["colours"], at_first["colours"]) << "the answer changed its colours";
    if (formatted_at < 0 && f["plain"].get<int>() < kTurns) formatted_at = int(i);
  }
  // The answers in view became their Markdown together, in one frame.
  ASSERT_GE(formatted_at, 1) << frames.dump();
  EXPECT_TRUE(frames[formatted_at]["lastText"].get<std::string>().ends_with(last_end)) << frames[formatted_at];
  EXPECT_GE(frames[formatted_at]["strong"].get<int>(), 1) << frames[formatted_at];
}

// The person scrolled up before the renderer came (its first fetch failed, the next one
// is on its way): the restored answers are rendered
// where they are, those in view first, and the user message at the top of the view
// stays where it was in every frame until all are rendered, although the answers above
// and in view change their heights.
TEST_F(LiveApp, AnswersRenderedAfterThePersonScrolledKeepTheEntryAtTheTopInPlace) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  constexpr int kTurns = 24;
  for (int i = 0; i < kTurns; ++i) {
    model_.Push(testing::Answer("", {TideAnswer(i)}));
    ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "tides " + std::to_string(i))) << "turn " << i;
  }
  auto held = std::make_shared<HeldRenderer>();
  held->fail_first = true;
  page_.SetPage(held->Middleware(), "#workbench");
  constexpr const char* kScrollReleaseAndWatch = R"js(async () => {
    if (!performance.getEntriesByName("kestrune:drawn").length)
      await new Promise((r) => window.addEventListener("kestrune:drawn", r, { once: true }));
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const stage = document.querySelector("#stage");
    stage.scrollTop = Math.round(stage.scrollHeight / 2);
    await frame();
    await frame();
    const view = stage.getBoundingClientRect();
    const top = [...stage.querySelectorAll(".conversation:not([hidden]) .msg-user[data-turn]")]
      .find((e) => e.getBoundingClientRect().top >= view.top);
    const at = top.getBoundingClientRect().top;
    // The person selected words of the answer below it, shown as its text.
    const answer = [...stage.querySelectorAll(".conversation:not([hidden]) .msg-assistant")]
      .find((a) => top.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING);
    const walk = document.createTreeWalker(answer, NodeFilter.SHOW_TEXT);
    let words = walk.nextNode();
    while (!words.data.includes("is high")) words = walk.nextNode();
    const from = words.data.indexOf("is high");
    getSelection().setBaseAndExtent(words, from, words, from + "is high".length);
    const plainBefore = stage.querySelectorAll(".msg-assistant.plain").length;
    const moves = [];
    let on = true;
    const watch = () => {
      moves.push(Math.round((top.getBoundingClientRect().top - at) * 10) / 10);
      if (on) requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    await fetch("/__release-renderer");
    for (const end = Date.now() + 60000; Date.now() < end && stage.querySelector(".msg-assistant.plain");)
      await new Promise((r) => setTimeout(r, 10));
    await frame();
    on = false;
    return { turn: top.dataset.turn, plainBefore, moves, plainAfter: stage.querySelectorAll(".msg-assistant.plain").length,
             strong: stage.querySelectorAll(".msg-assistant strong").length,
             selected: getSelection().toString(), selectedIn: answer.contains(getSelection().anchorNode) &&
               answer.contains(getSelection().focusNode) && !answer.classList.contains("plain") };
  })js";
  auto run = page_.Run(Json::array({Json{{"eval", {kScrollReleaseAndWatch, nullptr}}}}), 0,
                       testing::OutputPath("first-frame-scrolled.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump();
  const Json& r = run->results[0];
  EXPECT_EQ(r["plainBefore"], kTurns) << r;
  EXPECT_EQ(r["plainAfter"], 0) << r;
  EXPECT_EQ(r["strong"], kTurns) << r;
  ASSERT_FALSE(r["moves"].empty()) << r;
  for (const Json& m : r["moves"]) EXPECT_LT(std::abs(m.get<double>()), 1.0) << "the entry at the top moved: " << r;
  // The words the person selected in its text stay selected in the rendered answer.
  EXPECT_EQ(r["selected"], "is high") << r;
  EXPECT_EQ(r["selectedIn"], true) << r;
}

// The entries of the shown conversation in order, an answer shown as its text by
// its first line.
// Keeps the kinds of the agent events the page hears from now on, and waits until the
// composer takes text.
constexpr const char* kHearEventsWhenReady = R"js(async () => {
  window.__heard = [];
  window.kestrune.on("agent:event", (e) => window.__heard.push(e.kind));
  const box = document.querySelector("#composer textarea");
  for (const end = Date.now() + 60000; Date.now() < end && (box.disabled || document.querySelector("#workbench").inert);)
    await new Promise((r) => setTimeout(r, 10));
  return true;
})js";

constexpr const char* kEntries = R"js(() => {
  const conv = [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
  return [...conv.querySelectorAll(".chunk > *")].map((e) =>
    e.classList.contains("msg-user") ? "user:" + e.textContent
    : e.classList.contains("tool") ? "tool:" + e.dataset.tool
    : e.classList.contains("msg-assistant") && e.classList.contains("plain") ? "text:" + e.textContent.split("\n")[0]
    : e.classList.contains("msg-assistant") ? "answer:" + e.querySelector("p")?.textContent
    : e.classList.contains("notice") ? "notice:" + e.textContent
    : e.classList.contains("turn-end") ? "end" : e.className);
})js";

std::string WithEntries(std::string js) {
  for (size_t at; (at = js.find("__ENTRIES__")) != std::string::npos;) js.replace(at, 11, kEntries);
  return js;
}

// A turn sent while the renderer is not in yet. While its fetch is on its way, the
// turn's events wait: none of its entries is drawn before the renderer is in, and
// then all of them are, once each and in the order they came. Where its first fetch
// failed, the failure is said and the page asks again, and the events wait no longer
// (the next fetch may fail too, for as long as the person does nothing): they are
// drawn as they come, the answer as its text, and it is rendered in place once the
// renderer is in, nothing drawn twice.
struct HeldRendererRow {
  const char* name;
  bool fail_first;
  std::vector<std::string> meanwhile;  // the entries once the turn ended, before the renderer is in
  int fetches;
  friend void PrintTo(const HeldRendererRow& row, std::ostream* out) { *out << row.name; }
};

class EventsBeforeTheRenderer : public LiveApp, public ::testing::WithParamInterface<HeldRendererRow> {};

TEST_P(EventsBeforeTheRenderer, WaitForItOrAfterAFailedFetchAreDrawnAsTextAndRenderedInPlace) {
  REQUIRE_BROWSER();
  const HeldRendererRow& row = GetParam();
  Start();
  {
    auto held = std::make_shared<HeldRenderer>();
    held->fail_first = row.fail_first;
    page_.SetPage(held->Middleware(), "#workbench");
    model_.Push(testing::ToolCall("call-1", "read_file", Json{{"path", "no-such-file.txt"}}));
    model_.Push(testing::Answer("", {"The command ", "said **held", "-output**.\n\n", "```\ncode line\n```\n"}));
    // The events the page heard, in order, against what its conversation showed then.
    constexpr const char* kSendAndWait = R"js(async () => {
      window.__heard = [];
      window.kestrune.on("agent:event", (e) => window.__heard.push([e.kind, !!document.querySelector("#stage .turn-end, #stage .tool, #stage .msg-assistant")]));
      const box = document.querySelector("#composer textarea");
      for (const end = Date.now() + 60000; Date.now() < end && (box.disabled || document.querySelector("#workbench").inert);)
        await new Promise((r) => setTimeout(r, 10));
      return true;
    })js";
    const std::string while_held = WithEntries(R"js(async ({ failed }) => {
      const said = () => [...document.querySelectorAll(".notice")].some((e) => e.textContent.startsWith("Loading the conversation's formatting failed: "));
      for (const end = Date.now() + 120000; Date.now() < end && !(window.__heard.some(([k]) => k === "turn_done") && (!failed || said()));)
        await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const stage = document.querySelector("#stage");
      return {
        heard: window.__heard.map(([k]) => k),
        drawnMeanwhile: window.__heard.some(([, shown]) => shown) || !!stage.querySelector(".turn-end, .tool, .msg-assistant"),
        entries: (__ENTRIES__)(),
        notices: [...document.querySelectorAll(".notice")].map((e) => e.textContent),
      };
    })js");
    const std::string after_release = WithEntries(R"js(async () => {
      await fetch("/__release-renderer");
      for (const end = Date.now() + 60000; Date.now() < end && !document.querySelector("#stage .msg-assistant strong");)
        await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const conv = [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
      return {
        entries: (__ENTRIES__)(),
        strong: [...conv.querySelectorAll(".msg-assistant strong")].map((e) => e.textContent),
        code: [...conv.querySelectorAll(".msg-assistant pre code")].map((e) => e.textContent),
      };
    })js");
    auto run = page_.Run(Json::array({
                             Json{{"eval", {kSendAndWait, nullptr}}},
                             Json{{"fill", {"#composer textarea", "run the held command"}}},
                             Json{{"press", {"#composer textarea", "Enter"}}},
                             Json{{"eval", {while_held, Json{{"failed", row.fail_first}}}}},
                             Json{{"eval", {after_release, nullptr}}},
                         }),
                         0, testing::OutputPath(std::string("first-frame-held-events-") + (row.fail_first ? "failed" : "held") + ".png"));
    ASSERT_TRUE(run) << run.error().Text();
    ExpectOnlyBoundCalls(*run);
    ASSERT_EQ(run->results.size(), 3u) << run->results.dump();
    const Json& meanwhile = run->results[1];
    EXPECT_EQ(meanwhile["entries"], Json(row.meanwhile)) << meanwhile.dump();
    if (!row.fail_first) {
      EXPECT_EQ(meanwhile["drawnMeanwhile"], false) << meanwhile.dump();
    }
    const Json& heard = meanwhile["heard"];
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "turn_started") << heard;
    EXPECT_EQ(heard.back(), "turn_done") << heard;
    bool said = false;
    for (const Json& n : meanwhile["notices"]) said |= n.get<std::string>().starts_with("Loading the conversation's formatting failed: ");
    EXPECT_EQ(said, row.fail_first) << "the failed fetch said or not: " << meanwhile["notices"];

    const Json& after = run->results[2];
    EXPECT_EQ(after["entries"], Json::array({"user:run the held command", "tool:read_file",
                                              "answer:The command said held-output.", "end"}))
        << after.dump();
    EXPECT_EQ(after["strong"], Json::array({"held-output"})) << after.dump();
    EXPECT_EQ(after["code"], Json::array({"code line\n"})) << after.dump();
    std::lock_guard lock(held->mu);
    EXPECT_EQ(held->fetches, row.fetches) << "the renderer was asked for a wrong number of times";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EventsBeforeTheRenderer,
    ::testing::Values(HeldRendererRow{"TheFetchOnItsWay", false, {"user:run the held command"}, 1},
                      HeldRendererRow{"TheFirstFetchFailed",
                                      true,
                                      {"user:run the held command", "tool:read_file",
                                       "text:The command said **held-output**.", "end"},
                                      2}),
    [](const ::testing::TestParamInfo<HeldRendererRow>& info) { return std::string(info.param.name); });

// What a tab said while its events had no way to the page comes with the tab's
// listing; it follows the events the page heard before it, which wait for the
// renderer: those are drawn first, the answer as its text, and the notice after
// them, where it stays once the renderer is in.
TEST_F(LiveApp, ANoticeTheListingCarriesComesAfterTheEventsThatWaitForTheRenderer) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  auto held = std::make_shared<HeldRenderer>();
  std::shared_ptr<desktop::TabEventSink> sink;
  {
    auto lock = app_.tab_registry().LockForReading();
    sink = tab->sink;
  }
  ASSERT_NE(sink, nullptr);
  const std::string tab_id = tab->id;
  // Asked for by the page once the turn's events came: the tab's way to the page goes
  // (as while the page loads again), the tab holds a notice, and the page hears that the
  // tab is ready, so it lists the tabs, the notice with them.
  shell::Middleware renderer = held->Middleware();
  shell::Middleware middleware = [&, renderer](const shell::Request& r, const shell::Handler& next) {
    if (r.path != "/__notice") return renderer(r, next);
    sink->ClearContext();
    tab->held_notices.Hold(event::Level::kWarn, "The tide turned while the page was away.");
    app_.events().EmitReady(&window_, std::string_view(tab_id));
    return shell::TextResponse(200, "held");
  };
  page_.SetPage(middleware, "#workbench");
  model_.Push(testing::Answer("", {"The tide is **high**."}));
  const std::string noticed = WithEntries(R"js(async () => {
    for (const end = Date.now() + 120000; Date.now() < end && !window.__heard.includes("turn_done");)
      await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const before = (__ENTRIES__)();
    await fetch("/__notice");
    const conv = () => [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
    for (const end = Date.now() + 60000; Date.now() < end && !conv().querySelector(".notice");)
      await new Promise((r) => setTimeout(r, 10));
    return { before, after: (__ENTRIES__)() };
  })js");
  const std::string released = WithEntries(R"js(async () => {
    await fetch("/__release-renderer");
    for (const end = Date.now() + 60000; Date.now() < end && !document.querySelector("#stage .msg-assistant strong");)
      await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return (__ENTRIES__)();
  })js");
  auto run = page_.Run(Json::array({
                           Json{{"eval", {kHearEventsWhenReady, nullptr}}},
                           Json{{"fill", {"#composer textarea", "how is the tide?"}}},
                           Json{{"press", {"#composer textarea", "Enter"}}},
                           Json{{"eval", {noticed, nullptr}}},
                           Json{{"eval", {released, nullptr}}},
                       }),
                       0, testing::OutputPath("first-frame-listed-notice.png"));
  sink->SetContext(&window_);
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 3u) << run->results.dump();
  const std::string notice = "notice:The tide turned while the page was away.";
  // The turn's events wait for the renderer until the notice comes.
  EXPECT_EQ(run->results[1]["before"], Json::array({"user:how is the tide?"})) << run->results.dump();
  EXPECT_EQ(run->results[1]["after"], Json::array({"user:how is the tide?", "text:The tide is **high**.", "end", notice}))
      << run->results.dump();
  EXPECT_EQ(run->results[2], Json::array({"user:how is the tide?", "answer:The tide is high.", "end", notice}))
      << run->results.dump();
}

// What the person does while the turn's events wait for the renderer comes after
// those events, as it happened: a message sent while the turn streams is queued
// behind it, not drawn as a new one above its answer, and the stop comes after that
// answer. The events before each action are drawn then, their answer as its text;
// those after the last one wait for the renderer. Once it is in, the conversation
// holds everything once, in the order it happened, the answers rendered.
TEST_F(LiveApp, WhatThePersonDoesWhileEventsWaitForTheRendererComesAfterThem) {
  REQUIRE_BROWSER();
  Start();
  auto held = std::make_shared<HeldRenderer>();
  page_.SetPage(held->Middleware(), "#workbench");
  model_.Push(testing::HeldAnswer({"Working **now**. "}, {"Done."}));
  // The queued message's turn takes one; the topic's titler, which asks in the
  // background at a moment of its own, may take another.
  for (int i = 0; i < 3; ++i) model_.Push(testing::Answer("", {"Second **answer**."}));
  // What the shown conversation holds, entry by entry, the queue after them.
  constexpr const char* kShown = R"js(() => {
    const conv = [...document.querySelectorAll("#stage .conversation")].find((c) => !c.hidden);
    return [...conv.querySelectorAll(".chunk > *, .queued-messages .msg-user")].map((e) =>
      e.classList.contains("queued") ? "queued:" + e.textContent
      : e.classList.contains("msg-user") ? "user:" + e.textContent
      : e.classList.contains("msg-assistant") ? (e.classList.contains("plain") ? "text:" : "answer:") + e.textContent.trim()
      : e.classList.contains("phase") ? "phase:" + e.textContent
      : e.classList.contains("turn-end") ? "end" : e.className);
  })js";
  const std::string wait_heard = std::string(R"js(async ({ kind, n }) => {
    for (const end = Date.now() + 120000; Date.now() < end && window.__heard.filter((k) => k === kind).length < n;)
      await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return (__SHOWN__)();
  })js");
  const std::string shown_after = [&] {
    std::string js = wait_heard;
    js.replace(js.find("__SHOWN__"), 9, kShown);
    return js;
  }();
  constexpr const char* kSelect = R"js(() => {
    const walk = document.createTreeWalker(document.querySelector("#stage .msg-assistant.plain"), NodeFilter.SHOW_TEXT);
    let words = walk.nextNode();
    while (!words.data.includes("now")) words = walk.nextNode();
    const from = words.data.indexOf("now");
    getSelection().setBaseAndExtent(words, from, words, from + 3);
    return getSelection().toString();
  })js";
  const std::string release = std::string(R"js(async () => {
    await fetch("/__release-renderer");
    for (const end = Date.now() + 60000; Date.now() < end;) {
      const stage = document.querySelector("#stage");
      if (!stage.querySelector(".msg-assistant.plain") && stage.querySelectorAll(".msg-assistant strong").length >= 2) break;
      await new Promise((r) => setTimeout(r, 10));
    }
    const sel = getSelection();
    return { shown: (__SHOWN__)(), strong: [...document.querySelectorAll("#stage .msg-assistant strong")].map((e) => e.textContent),
             selected: sel.toString(), selectedIn: sel.anchorNode?.parentElement?.closest(".msg-assistant strong")?.textContent ?? "" };
  })js");
  std::string released = release;
  released.replace(released.find("__SHOWN__"), 9, kShown);
  auto run = page_.Run(Json::array({
                           Json{{"eval", {kHearEventsWhenReady, nullptr}}},
                           Json{{"fill", {"#composer textarea", "first message"}}},
                           Json{{"press", {"#composer textarea", "Enter"}}},
                           // The answer's first piece came, and waits.
                           Json{{"eval", {shown_after, Json{{"kind", "text"}, {"n", 1}}}}},
                           Json{{"fill", {"#composer textarea", "second message"}}},
                           Json{{"press", {"#composer textarea", "Enter"}}},
                           Json{{"eval", {kShown, nullptr}}},
                           Json{{"press", {"#composer textarea", "Escape"}}},
                           Json{{"eval", {kShown, nullptr}}},
                           // The stopped turn ended, and the queued message's turn after it.
                           Json{{"eval", {shown_after, Json{{"kind", "turn_done"}, {"n", 2}}}}},
                           // The person selects a word of the answer shown as its text.
                           Json{{"eval", {kSelect, nullptr}}},
                           Json{{"eval", {released, nullptr}}},
                       }),
                       0, testing::OutputPath("first-frame-acted-while-held.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 7u) << run->results.dump();
  const std::string stopping = "phase:Stopping. The queued message is kept and starts next; Remove takes it out.";
  // Only the person's own message is drawn while the turn's events wait.
  EXPECT_EQ(run->results[1], Json::array({"user:first message"})) << run->results.dump();
  // The second message found the turn running: it waits below its answer, drawn as its text.
  EXPECT_EQ(run->results[2], Json::array({"user:first message", "text:Working **now**.", "queued:second message"}))
      << run->results.dump();
  EXPECT_EQ(run->results[3], Json::array({"user:first message", "text:Working **now**.", stopping, "queued:second message"}))
      << run->results.dump();
  // What came after the stop waits for the renderer.
  EXPECT_EQ(run->results[4], run->results[3]) << run->results.dump();
  EXPECT_EQ(run->results[5], "now") << run->results.dump();
  const Json& after = run->results[6];
  EXPECT_EQ(after["shown"], Json::array({"user:first message", "answer:Working now.", stopping, "end", "user:second message",
                                         "answer:Second answer.", "end"}))
      << after.dump();
  EXPECT_EQ(after["strong"], Json::array({"now", "answer"})) << after.dump();
  // The word selected in its text is still selected once the answer is rendered.
  EXPECT_EQ(after["selected"], "now") << after.dump();
  EXPECT_EQ(after["selectedIn"], "now") << after.dump();
  model_.Release();
}

}  // namespace
}  // namespace kestrune::frontend
