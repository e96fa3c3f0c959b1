// What the page's language tests read of the window, and the English system they run
// on: the workbench's and the settings window's own words, and a native chooser the
// back end titles, asked for from the page and cancelled.
#pragma once

#include <optional>

#include "base/env.h"

namespace kestrune::frontend::testing {

// The workbench's status and settings button, the settings window's heading, its
// language and the general page's language field.
inline constexpr const char* kWindowWordsShown = R"js(() => {
  const q = (s) => document.querySelector(s);
  return {
    ready: q(".status-ready")?.textContent ?? "",
    button: q(".open-settings")?.title ?? "",
    heading: q("#settings .settings-header h1")?.textContent ?? "",
    lang: q("#settings")?.lang ?? "",
    field: q("[data-field=general-language]")?.value ?? "",
  };
})js";

// A native chooser the back end titles, cancelled: "" once it is.
inline constexpr const char* kCancelledChooser =
    R"js(() => kestrune.call("PickWorkspace").then(() => "", (e) => String(e)))js";

// The system the person's desktop speaks, English: no language of the program's own
// and an English locale, which the window's browser takes as en-US.
class EnglishSystem {
 private:
  ScopedEnv env_{{"KESTRUNE_LANG", std::nullopt},
                 {"LC_ALL", std::nullopt},
                 {"LC_MESSAGES", std::nullopt},
                 {"LANG", "en_US.UTF-8"}};
};

}  // namespace kestrune::frontend::testing
