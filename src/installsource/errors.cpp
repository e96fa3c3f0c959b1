#include "installsource/errors.h"

#include <utility>

#include "base/format.h"
#include "i18n/shown.h"

namespace kestrune::installsource {

Error newErr(const Error& kind, std::string_view detail) {
  return Error::Wrap(Sprintf("%s: %s", kind.Text(), detail), {kind});
}

namespace {

// The kind's words in each language; the sentinel's own text is the English.
const i18n::Text* kindWords(const Error& kind) {
  static const std::pair<const Error*, const i18n::Text*> kWords[] = {
      {&kErrAuthRequired, &i18n::text::kInstallErrAuthRequired},
      {&kErrRuntimeMissing, &i18n::text::kInstallErrRuntimeMissing},
      {&kErrTargetExists, &i18n::text::kInstallErrTargetExists},
      {&kErrLinkEscapes, &i18n::text::kInstallErrLinkEscapes},
      {&kErrNotReadable, &i18n::text::kInstallErrNotReadable},
      {&kErrNoManifest, &i18n::text::kInstallErrNoManifest},
      {&kErrInvalidManifest, &i18n::text::kInstallErrInvalidManifest},
      {&kErrKindMismatch, &i18n::text::kInstallErrKindMismatch},
      {&kErrHostDenied, &i18n::text::kInstallErrHostDenied},
  };
  for (const auto& [sentinel, words] : kWords)
    if (kind.SameAs(*sentinel)) return words;
  return nullptr;
}

}  // namespace

Error newErr(const Error& kind, const Error& detail) {
  const i18n::Text* words = kindWords(kind);
  if (words == nullptr) return Error::Wrap(Sprintf("%s: %s", kind.Text(), detail.Text()), {kind, detail});
  Error said = i18n::KeptEnglishError(i18n::text::kInstallErrFmt, *words, detail);
  return Error::WithDetail(said.Text(), *said.Own<i18n::KeptWords>(), {kind, detail});
}

Error invalidManifest(std::string_view detail) { return newErr(kErrInvalidManifest, detail); }
Error invalidManifest(const Error& detail) {
  return newErr(kErrInvalidManifest, detail);
}

std::string nextForError(const Error& err) {
  static const std::pair<const Error*, std::string_view> kHints[] = {
      {&kErrAuthRequired,
       "Authentication is required. Add the needed token as an environment variable or header placeholder, "
       "then "
       "retry."},
      {&kErrRuntimeMissing, "Install the missing local runtime or use an absolute command path, then retry."},
      {&kErrTargetExists,
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {&kErrLinkEscapes,
       "The link target escapes the project/home root. Pick a source path inside the workspace or home "
       "directory."},
      {&kErrHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to confirm."},
      {&kErrNoManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, executable, "
       "or "
       "package name."},
      {&kErrInvalidManifest,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {&kErrNotReadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const auto& [kind, hint] : kHints) {
    if (err.Is(*kind)) return std::string(hint);
  }
  return "Inspect the error, fix the source or environment, then retry.";
}

}  // namespace kestrune::installsource
