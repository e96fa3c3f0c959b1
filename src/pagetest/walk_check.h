// One text walked as a person meets it: the window at its smallest, the text at its
// largest, the interface in one of its languages. The text is read in full where it
// shows, and the step it leads to (a button, a link) is in view and reached with the
// keyboard, from the control before it in the page's order.
//
//   Json steps = Steps({WalkWindow(), ..., WalkText({"reloaded-zh", "#notices .notice > span", "窗口的视图…",
//                                                     "#notices", ".notice-close"})});
//   ExpectWalked(*run, 1);  // every check of the one walk found nothing
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "pagetest/browser_harness.h"
#include "pagetest/layout_check.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/test_output.h"

namespace kestrune::frontend::testing {

// The desktop settings of a walk in that language, before the App reads them: the
// language and the largest text, put at the top of the [desktop] table the file has.
inline void WalkLanguageInConfig(const std::string& config_path, const std::string& language) {
  std::string text;
  {
    std::ifstream in(config_path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string table = "[desktop]\n";
  auto at = text.find(table);
  if (at == std::string::npos) {
    text += "\n" + table;
    at = text.size() - table.size();
  }
  text.insert(at + table.size(), "language = \"" + language + "\"\nscale = \"xxlarge\"\n");
  std::ofstream(config_path, std::ios::binary | std::ios::trunc) << text;
}

// What is wrong with one text as it shows: of its element (the first shown one whose
// words hold the text), as the page left it and without any scrolling by the reader,
// who may not know there is more to see (unless the text is one of a list the reader
// scrolls through: then brought into view first), every line must lie inside the window,
// inside each box around it that clips, and inside the box it belongs to (within);
// nothing around it may hide what it holds without a sign, and the text itself may
// not be cut short with an ellipsis. Around it, in that box, no short word (a state,
// a label: eight characters at most, no space) is broken over two lines.
inline constexpr const char* kTextInSight = R"js(({ view, shows, text, within, size, scroll }) => {
  const faults = [];
  const say = (what) => faults.push(`${view}: ${what}`);
  const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
  const font = getComputedStyle(document.documentElement).fontSize;
  if (vw !== size[0] || vh !== size[1] || font !== size[2]) say(`read at ${vw}x${vh} with text of ${font}`);
  const seen = (e) => e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const el = [...document.querySelectorAll(shows)].find((e) => seen(e) && e.textContent.includes(text));
  if (!el) {
    const there = [...document.querySelectorAll(shows)].map((e) => e.textContent.trim().slice(0, 80));
    say(`no ${shows} shows "${text}" (there: ${JSON.stringify(there)})`);
    return faults;
  }
  if (scroll) el.scrollIntoView({ block: "nearest", inline: "nearest" });
  const box = document.querySelector(within);
  if (!box || !box.contains(el)) say(`${shows} is not inside ${within}`);
  const clips = [];
  for (let p = el.parentElement; p; p = p.parentElement) {
    const cs = getComputedStyle(p);
    if (cs.overflowX !== "visible" || cs.overflowY !== "visible") clips.push(p);
    if (p.scrollWidth > p.clientWidth + 1 && /hidden|clip/.test(cs.overflowX) && cs.textOverflow !== "ellipsis")
      say(`${p.tagName.toLowerCase()}.${[...p.classList].join(".")} hides ${p.scrollWidth - p.clientWidth} px of what it holds`);
  }
  for (let e = el; e; e = e.parentElement === el.parentElement ? null : e.parentElement) {
    const cs = getComputedStyle(e);
    if (cs.textOverflow === "ellipsis" && e.scrollWidth > e.clientWidth + 1) say(`the text is cut short with an ellipsis`);
  }
  const outside = (q, r) => q.left < r.left - 1 || q.right > r.right + 1 || q.top < r.top - 1 || q.bottom > r.bottom + 1;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    for (const q of [...range.getClientRects()].filter((q) => q.width > 0)) {
      const where = `"${t.textContent.trim().slice(0, 40)}" at ${Math.round(q.left)},${Math.round(q.top)} to ${Math.round(q.right)},${Math.round(q.bottom)}`;
      if (outside(q, { left: 0, top: 0, right: vw, bottom: vh })) { say(`${where} runs out of the window`); break; }
      if (box && outside(q, box.getBoundingClientRect())) { say(`${where} runs out of ${within}`); break; }
      const cut = clips.find((p) => outside(q, p.getBoundingClientRect()));
      if (cut) { say(`${where} is cut off by ${cut.tagName.toLowerCase()}.${[...cut.classList].join(".")}`); break; }
    }
  }
  for (const e of box ? box.querySelectorAll("*") : []) {
    if (!seen(e)) continue;
    for (const n of e.childNodes) {
      const own = n.nodeType === Node.TEXT_NODE ? n.textContent.trim() : "";
      if (!own || /\s/.test(own) || [...own].length > 8) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      // A line's pieces in other fonts (a full-width stop, say) sit a little higher or
      // lower: a new line starts only half a line below the one before.
      const half = parseFloat(getComputedStyle(e).fontSize) / 2;
      const tops = [...range.getClientRects()].filter((q) => q.width > 0).map((q) => q.top).sort((x, y) => x - y);
      const lines = tops.filter((top, i) => i === 0 || top - tops[i - 1] > half).length;
      if (lines > 1) say(`"${own}" is broken over ${lines} lines`);
    }
  }
  return faults;
})js";

// Puts the focus on the control the keyboard reaches just before the text's step (the
// first one that shows in the nearest box around the text holding one), so that the
// next Tab, pressed as a person presses it, should land on the step; the step is
// marked for the check after it. What is wrong: no such step shows, or it cannot take
// the focus at all.
inline constexpr const char* kFocusBeforeStep = R"js(({ view, shows, text, step }) => {
  const seen = (e) => e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const el = [...document.querySelectorAll(shows)].find((e) => seen(e) && e.textContent.includes(text));
  let target = null;
  for (let p = el; p && !target; p = p.parentElement) target = [...p.querySelectorAll(step)].find(seen) ?? null;
  if (!target) return [`${view}: no ${step} shows near the text`];
  for (const e of document.querySelectorAll("[data-walk-step]")) e.removeAttribute("data-walk-step");
  target.setAttribute("data-walk-step", "");
  if (target.disabled || target.tabIndex < 0 || target.closest("[inert]")) return [`${view}: ${step} cannot take the focus`];
  const focusable = "a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]";
  const order = [...document.querySelectorAll(focusable)].filter((e) =>
    e === target || (seen(e) && !e.disabled && e.tabIndex >= 0 && !e.closest("[inert]")));
  const before = order[order.indexOf(target) - 1];
  if (before) before.focus();
  else if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  return [];
})js";

// What is wrong once Tab was pressed: the focus is elsewhere than the marked step, or
// the step, focused, lies outside the window, cut off or under something else.
inline constexpr const char* kStepFocusedInView = R"js(({ view, step }) => {
  const a = document.activeElement;
  const name = (e) => e ? e.tagName.toLowerCase() + [...e.classList].slice(0, 2).map((c) => "." + c).join("") + ` "${e.textContent.trim().slice(0, 30)}"` : "nothing";
  if (!a || !a.hasAttribute("data-walk-step")) return [`${view}: Tab went to ${name(a)}, not ${step}`];
  const r = a.getBoundingClientRect();
  const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
  if (r.width < 1 || r.height < 1 || r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1)
    return [`${view}: ${name(a)} lies at ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)} in ${vw}x${vh}`];
  for (let p = a.parentElement; p; p = p.parentElement) {
    const cs = getComputedStyle(p);
    if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
    const q = p.getBoundingClientRect();
    if (r.left < q.left - 1 || r.right > q.right + 1 || r.top < q.top - 1 || r.bottom > q.bottom + 1)
      return [`${view}: ${name(a)} is cut off by ${name(p)}`];
  }
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  if (!hit || !(a === hit || a.contains(hit))) return [`${view}: ${name(hit)} lies over ${name(a)}`];
  return [];
})js";

// One walk: what it is called (for its messages and picture), the elements the text
// shows in, the text in the interface's language, the box it belongs to and the step
// it leads to.
struct Walk {
  std::string view;
  std::string shows;
  std::string text;
  std::string within;
  std::string step;
  // A text of a list, which the reader scrolls to; any other is read where the page
  // left it.
  bool in_a_list = false;
};

// A check whose list of what is wrong comes back as {walk: [...]}, told apart from
// what other steps of a run read.
inline std::string WalkCheck(const char* check) {
  return std::string("async (a) => ({ walk: await (") + check + ")(a) })";
}

// The window of a walk, its smallest: set before the person does anything, as the
// page lays out and scrolls what it says for the window it is in.
inline Json WalkWindow() {
  return Json{{"viewport", {760, 480}}};
}

// The steps of a walk, in the window WalkWindow gave at the largest text (18 px): the
// layout of the whole page, the text in sight and the step reached with Tab; each of
// them gives a list of what is wrong, and the window's picture is kept.
inline Json WalkText(const Walk& w) {
  static const std::string in_sight = WalkCheck(kTextInSight), layout = WalkCheck(kLayoutFaults),
                           sides = WalkCheck(kRunsPastItsSides), before = WalkCheck(kFocusBeforeStep),
                           focused = WalkCheck(kStepFocusedInView);
  const Json args = {{"view", w.view}, {"shows", w.shows}, {"text", w.text}, {"within", w.within},
                     {"step", w.step}, {"size", {760, 480, "18px"}}, {"scroll", w.in_a_list}};
  return Json::array({Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                      Eval(in_sight.c_str(), args), Eval(layout.c_str(), w.view),
                      Eval(sides.c_str(), Json{{"view", w.view}, {"within", w.within}}), Eval(before.c_str(), args),
                      Key("Tab"), Eval(focused.c_str(), args),
                      Json{{"screenshot", OutputPath("walk-" + w.view + ".png")}}});
}

// What the walks of a run found wrong, all of it; and how many checks ran, so that a
// walk that never ran does not pass.
inline Json WalkFaults(const BrowserRun& run, size_t* checks = nullptr) {
  Json faults = Json::array();
  size_t n = 0;
  for (const Json& r : run.results)
    if (r.is_object() && r.contains("walk") && r["walk"].is_array()) {
      ++n;
      for (const Json& f : r["walk"]) faults.push_back(f);
    }
  if (checks) *checks = n;
  return faults;
}

// Every check of the run's walks (five each) ran and found nothing.
inline void ExpectWalked(const BrowserRun& run, size_t walks) {
  size_t checks = 0;
  const Json faults = WalkFaults(run, &checks);
  EXPECT_EQ(checks, 5 * walks) << "checks that ran";
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
}

}  // namespace kestrune::frontend::testing
