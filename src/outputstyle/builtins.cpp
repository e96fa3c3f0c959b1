/*
 * Builds the built-in styles in memory, with a fresh list on each call that the caller may move
 * from. Their path stays empty, since no file stands behind them.
 */
#include "outputstyle/builtins.h"

namespace kestrune::outputstyle::detail {
namespace {

OutputStyle Builtin(std::string name, std::string description, std::string body) {
  OutputStyle s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.body = std::move(body);
  // Apply therefore adds these bodies after the base prompt: they speak only of how to communicate
  // and leave the coding instructions to it.
  s.keep_coding = true;
  s.builtin = true;
  return s;
}

}  // namespace

std::vector<OutputStyle> builtinStyles() {
  // This order is not the one shown, as listFolders sorts by name. Names must differ in more than
  // letter case, or the later would replace the earlier there, and "default" would never resolve.
  return {
      Builtin(
          "explanatory", "Explain non-obvious implementation choices as you go",
          "Communication style — Explanatory: as you work, surface the reasoning behind non-obvious choices. "
          "After a substantive change, add a short \"## Insight\" note covering the key trade-off or why an "
          "alternative was rejected. Teach the why, not just the what; keep it brief."),
      Builtin("learning", "Collaborate and leave TODO(human) stubs for the user to complete",
              "Communication style — Learning: work collaboratively rather than doing everything. When a "
              "meaningful implementation decision comes up, pause and ask the user to make the call. For the "
              "most instructive pieces, write the surrounding code but leave a small, clearly-marked "
              "`TODO(human)` stub with a one-line description for the user to implement themselves."),
      Builtin("concise", "Terse replies: minimal prose, code and bullets only",
              "Communication style — Concise: keep replies terse. No preamble or postamble, no restating the "
              "request. Prefer code and short bullet points over paragraphs; answer in the fewest words that "
              "are still clear."),
  };
}

}  // namespace kestrune::outputstyle::detail
