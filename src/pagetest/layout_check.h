// The page's layout read from its boxes, as a function of the page's own that the
// browser tests and the real window's test run in it.
#pragma once

namespace kestrune::frontend::testing {

// What is wrong with the layout as it stands, in words, one entry per fault:
//  - the document (or any box but a code block, a table or the tab strip) scrolls
//    sideways;
//  - the tab strip, the composer or the status row leaves the window, or the status
//    row's words wrap;
//  - two controls lie over each other, or the "Save to knowledge" action over the
//    text of the message under the pointer;
//  - a message's text runs past the message's edge instead of wrapping;
//  - a title (of a tree row, a tab, a session) or a message is narrower than about
//    twelve characters, unless its whole text is shorter;
//  - the notices take more than a small part of the window.
// Only what is drawn counts: a box scrolled out of its container's view or hidden
// is not looked at.
inline constexpr const char* kLayoutFaults = R"js((view) => {
  const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
  const faults = [];
  const say = (what) => faults.push(`${view}: ${what}`);
  const name = (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + [...e.classList].slice(0, 3).map((c) => "." + c).join("") +
    (e.textContent.trim() ? ` "${e.textContent.trim().slice(0, 30)}"` : "");
  // An engine without checkVisibility: a box drawn has client rects, and neither it
  // nor what holds it is made invisible.
  const shown = (e) => e.checkVisibility ? e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
    : e.getClientRects().length > 0 && getComputedStyle(e).visibility === "visible" &&
      ![...function* () { for (let p = e; p; p = p.parentElement) yield p; }()].some((p) => getComputedStyle(p).opacity === "0");
  // The part of e's box left in sight by the boxes around it that clip.
  const drawn = (e) => {
    let r = e.getBoundingClientRect();
    let box = { l: r.left, t: r.top, r: r.right, b: r.bottom };
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
      const q = p.getBoundingClientRect();
      box = { l: Math.max(box.l, q.left), t: Math.max(box.t, q.top), r: Math.min(box.r, q.right), b: Math.min(box.b, q.bottom) };
    }
    box = { l: Math.max(box.l, 0), t: Math.max(box.t, 0), r: Math.min(box.r, vw), b: Math.min(box.b, vh) };
    return box.r - box.l > 1 && box.b - box.t > 1 ? box : null;
  };
  const doc = document.scrollingElement;
  if (doc.scrollWidth > vw + 1) say(`the document is ${doc.scrollWidth} px wide in a window of ${vw}`);
  const all = [...document.querySelectorAll("body *")].filter(shown);
  for (const e of all) {
    if (e.scrollWidth <= e.clientWidth + 1 || !drawn(e)) continue;
    const cs = getComputedStyle(e);
    if (/auto|scroll/.test(cs.overflowX) && !e.matches("pre, table, textarea, .diff, .tab-list, .overview-chart, .knowledge-conflict-items"))
      say(`${name(e)} scrolls sideways (${e.scrollWidth} px in ${e.clientWidth})`);
    // A box that hides what does not fit cuts it with an ellipsis, where a person
    // sees that there is more; anything else it hid would be lost without a sign.
    if (cs.overflowX === "hidden" && cs.textOverflow !== "ellipsis" && !e.matches("input, select, textarea"))
      say(`${name(e)} hides ${e.scrollWidth - e.clientWidth} px of what it holds`);
  }
  for (const s of ["#tabs", "#composer", "#status", "#session-controls", ".settings-header", ".menu[open] > .menu-list"]) {
    const e = document.querySelector(s);
    if (!e || !shown(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1)
      say(`${s} lies outside the window: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)} in ${vw}x${vh}`);
  }
  const status = document.querySelector("#status");
  if (status && shown(status)) {
    const line = parseFloat(getComputedStyle(status).fontSize) * 2.6;
    if (status.getBoundingClientRect().height > line + 10) say(`the status row is ${Math.round(status.getBoundingClientRect().height)} px tall: its words wrap`);
    for (const e of status.querySelectorAll("span")) if (shown(e) && e.getClientRects().length > 1) say(`${name(e)} wraps in the status row`);
  }
  const controls = all.filter((e) => e.matches("button, input:not([type=hidden]), select, textarea, summary, a[href], [role=button], [role=tab], [role=separator]"));
  const boxes = controls.map((e) => [e, drawn(e)]).filter(([, b]) => b);
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, p] = boxes[i], [b, q] = boxes[j];
      if (a.contains(b) || b.contains(a)) continue;
      // An open menu is drawn over the page: only its own items must keep apart.
      if (!!a.closest(".menu[open] > .menu-list") !== !!b.closest(".menu[open] > .menu-list")) continue;
      const w = Math.min(p.r, q.r) - Math.max(p.l, q.l), h = Math.min(p.b, q.b) - Math.max(p.t, q.t);
      if (w > 2 && h > 2) say(`${name(a)} and ${name(b)} overlap`);
    }
  const save = document.querySelector(".knowledge-save-message");
  if (save && shown(save)) {
    const s = save.getBoundingClientRect();
    const msgs = [...document.querySelectorAll(".msg")].filter(shown);
    for (const m of msgs) {
      const walker = document.createTreeWalker(m, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (!t.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(t);
        for (const r of range.getClientRects())
          if (Math.min(r.right, s.right) - Math.max(r.left, s.left) > 1 && Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top) > 1) {
            say(`"Save to knowledge" lies over the text "${t.textContent.trim().slice(0, 30)}"`);
            break;
          }
      }
    }
  }
  // A message's words wrap inside its box: a line drawn past the box's edge is cut
  // for the reader (a code block or a table scrolls in a box of its own).
  for (const m of all.filter((e) => e.matches(".msg") && drawn(e))) {
    const r = m.getBoundingClientRect();
    const walker = document.createTreeWalker(m, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (!t.textContent.trim() || t.parentElement.closest("pre, table")) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      if ([...range.getClientRects()].some((q) => q.width > 0 && (q.right > r.right + 1 || q.left < r.left - 1))) {
        say(`${name(m)}: its text runs past the message's edge instead of wrapping`);
        break;
      }
    }
  }
  for (const e of all.filter((e) => e.matches(".tree-label, .tab-title, .session-title, .msg, .settings-nav-item"))) {
    if (!drawn(e)) continue;
    // A text cut to its box still shows about twelve characters of itself.
    const em = parseFloat(getComputedStyle(e).fontSize);
    const cut = e.scrollWidth > e.clientWidth;
    if (cut && e.clientWidth < 12 * 0.55 * em) say(`${name(e)} is cut to ${e.clientWidth} px, less than twelve characters`);
  }
  const notices = document.querySelector("#notices");
  if (notices && shown(notices) && notices.getBoundingClientRect().height > vh * 0.3)
    say(`the notices take ${Math.round(notices.getBoundingClientRect().height)} px of ${vh}`);
  return faults;
})js";

// What of one view (the first box within selects) runs past its sides or is cut off
// without a sign, over its whole length and not only the part in the window: the
// view's own sides outside the window, a box wider than the view, a line of text drawn
// past its box's edge, a box that hides what it holds; and, where the composer shows,
// any part of the view drawn over it.
inline constexpr const char* kRunsPastItsSides = R"js(({ view, within }) => {
  const root = document.querySelector(within);
  if (!root) return [`${view}: nothing shows ${within}`];
  const edge = root.getBoundingClientRect();
  const vw = document.documentElement.clientWidth;
  const faults = [];
  const doc = document.scrollingElement;
  if (doc.scrollWidth > vw + 1) faults.push(`${view}: the document scrolls sideways`);
  const name = (e) => e.tagName.toLowerCase() + [...e.classList].slice(0, 2).map((c) => "." + c).join("") + ` "${e.textContent.trim().slice(0, 40)}"`;
  if (root.getClientRects().length && (edge.left < -1 || edge.right > vw + 1))
    faults.push(`${view}: ${name(root)} lies from ${Math.round(edge.left)} to ${Math.round(edge.right)} in a window of ${vw}`);
  for (const e of root.querySelectorAll("*")) {
    if (!e.getClientRects().length || e.closest("svg") && e.tagName.toLowerCase() !== "svg") continue;
    const r = e.getBoundingClientRect();
    if (r.width && (r.right > edge.right + 1 || r.left < edge.left - 1)) faults.push(`${view}: ${name(e)} runs past the view's side`);
    const cs = getComputedStyle(e);
    if (e.scrollWidth > e.clientWidth + 1 && cs.overflowX !== "visible" && !e.matches("input, textarea, select, pre, code, .knowledge-conflict-items") &&
        cs.textOverflow !== "ellipsis")
      faults.push(`${view}: ${name(e)} hides ${e.scrollWidth - e.clientWidth} px of what it holds`);
  }
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim() || !t.parentElement.getClientRects().length || t.parentElement.closest("svg, pre")) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    if ([...range.getClientRects()].some((q) => q.width > 0 && (q.right > edge.right + 1 || q.left < edge.left - 1)))
      faults.push(`${view}: the text "${t.textContent.trim().slice(0, 40)}" runs past the view's side`);
  }
  // What is drawn over the composer is what a point of it hits first: anything of the
  // view there, rather than the composer's own, covers what the person types.
  const composer = document.querySelector("#composer");
  if (composer && composer.getClientRects().length && composer.checkVisibility({ checkVisibilityCSS: true })) {
    const c = composer.getBoundingClientRect();
    const over = new Set();
    for (let x = c.left + 2; x < c.right - 1; x += 8)
      for (let y = c.top + 2; y < c.bottom - 1; y += 8) {
        const hit = document.elementFromPoint(x, y);
        if (hit && !composer.contains(hit) && root.contains(hit)) over.add(name(hit));
      }
    for (const e of over) faults.push(`${view}: ${e} lies over the composer`);
  }
  return faults;
})js";

}  // namespace kestrune::frontend::testing
