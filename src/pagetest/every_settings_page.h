// A page script for the browser tests that read every settings page: it clicks through
// each page the settings window offers and gives, per page, what check(mask) finds on
// it, each page read once its answer is in.
#pragma once

namespace kestrune::frontend::testing {

inline constexpr const char* kEverySettingsPage = R"js(async ({ mask, check }) => {
  const scan = new Function(`return (${check});`)();
  const until = async (test) => {
    for (let i = 0; i < 4000 && !test(); i++) await new Promise((r) => requestAnimationFrame(r));
    return test();
  };
  const out = {};
  const ids = [...document.querySelectorAll("#settings .settings-nav-item")].map((b) => b.dataset.page);
  for (const id of ids) {
    document.querySelector(`#settings .settings-nav-item[data-page="${id}"]`).click();
    const ready = await until(() => {
      const page = document.querySelector(`.settings-page[data-page="${id}"]`);
      return page && !page.querySelector("[data-pending], .settings-loading") && page.textContent.trim() !== "";
    });
    out[id] = ready ? scan(mask) : ["the page did not show"];
  }
  return out;
})js";

}  // namespace kestrune::frontend::testing
