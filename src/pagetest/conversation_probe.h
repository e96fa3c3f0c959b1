// What the conversation's tests in Chromium and in the window's WebKit read from the
// page, as script text put at the start of their own scripts, after they define
// `stage` (the conversation's scrolled box): the answers a person sees, found by hit
// testing down the middle of the view, top first; the number each answer's text
// carries ("Answer 12 with ..."); a selection of an answer's first paragraph; the
// sections and the one a node is in; and which
// sections had their chunks taken out and put back (putBack), and which of them from
// the time the script sets `holding` (putBackSince).
#pragma once

#include <string>
#include <string_view>

namespace kestrune::frontend::testing {

inline constexpr std::string_view kConversationProbe = R"js(
  const shown = () => {
    const v = stage.getBoundingClientRect();
    const x = (v.left + v.right) / 2;
    const out = [];
    for (let y = v.top + 4; y < v.bottom; y += 24) {
      const a = document.elementFromPoint(x, y)?.closest(".msg-assistant");
      if (a && out[out.length - 1] !== a) out.push(a);
    }
    return out;
  };
  const number = (a) => Number(/Answer (\d+)/.exec(a?.textContent ?? "")?.[1] ?? -1);
  // Selects the first paragraph of an answer, as a person's drag over it does.
  const selectParagraph = (answer) => {
    const range = document.createRange();
    range.selectNodeContents(answer.querySelector("p"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return range;
  };
  const sections = () => [...stage.querySelectorAll(".section")];
  const sectionOf = (node) => sections().indexOf(node.closest(".section"));
  const putBack = new Set();
  const putBackSince = new Set();
  let holding = false;
  new MutationObserver((records) => {
    for (const r of records) {
      if (!r.target.classList?.contains("section") || !r.removedNodes.length) continue;
      const i = sections().indexOf(r.target);
      putBack.add(i);
      if (holding) putBackSince.add(i);
    }
  }).observe(stage, { childList: true, subtree: true });
)js";

// A script whose text is head, the probe, then tail.
inline std::string WithConversationProbe(std::string_view head, std::string_view tail) {
  std::string script(head);
  script += kConversationProbe;
  script += tail;
  return script;
}

}  // namespace kestrune::frontend::testing
