/*
 * Turns a package directory into a parsed manifest with its warnings. The native manifest is tried
 * first and the Codex one second; both go through the same field decoding, the Claude
 * compatibility step and a validation, and the first that succeeds is returned. The root and
 * manifest kind are filled in last, once nothing can fail any more.
 */
#include "base/filepath.h"
#include "i18n/said_forms.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/decode.h"
#include "pluginpkg/manifest_read.h"

namespace kestrune::pluginpkg {
namespace {

Result<Json> readManifest(const std::string& path) {
  Json doc = TRY(detail::readJSONFile(path));
  TRY(detail::expectObject(doc, "manifest"));
  return doc;
}

// The warnings as the model reads them, and the forms a person reads them in.
void setWarnings(Parsed& out, const std::vector<Error>& warnings) {
  for (const Error& w : warnings) {
    out.warnings.push_back(w.Text());
    const Error said = i18n::SaidForPerson(w);
    auto forms = i18n::KeptForms(said, said.Text());
    out.warning_forms.push_back(
        forms ? std::map<std::string, std::string>{{"en", forms->en}, {"zh", forms->zh}, {"zh-TW", forms->tw}}
              : std::map<std::string, std::string>{});
  }
}

Result<Parsed> parseNative(const std::string& root) {
  const Json doc = TRY(readManifest(filepath::Join(root, kNativeManifest)));
  Parsed out;
  Manifest& m = out.package.manifest;
  TRY(detail::decodeCommonFields(doc, &m));
  TRY(detail::decodeHooks(doc, &m));
  TRY(detail::decodeMCPServers(doc, &m));
  // Checked before the compatibility step, so that step works on a valid name and valid paths, and
  // again after it, because it may change the manifest.
  TRY(detail::validateManifest(root, m));
  setWarnings(out, detail::applyClaudeCompatibility(root, &m));
  TRY(detail::validateManifest(root, m));
  out.package.root = root;
  out.package.manifest_kind = kKindKestrune;
  return out;
}

// Needs the decoded name for the description, so it runs after the common fields. Without a
// regular file at that place nothing is added and no warning is given.
void appendCodexSessionStart(const std::string& root, Manifest* m) {
  const std::string script = filepath::Join(root, "hooks", "session-start-codex");
  Result<pathaudit::FileInfo> info = pathaudit::Stat(script);
  if (!info || !info->IsRegular()) return;
  Hook h;
  h.command = script;
  h.cwd = root;
  h.description = "Codex-compatible session start hook from " + m->name;
  m->hooks["SessionStart"].push_back(std::move(h));
}

// The alternative form declares only its texts and skills: its hooks and servers are
// not read, whatever they hold.
Result<Parsed> parseCodex(const std::string& root) {
  const Json doc = TRY(readManifest(filepath::Join(root, kCodexManifest)));
  Parsed out;
  Manifest& m = out.package.manifest;
  TRY(detail::decodeCommonFields(doc, &m));
  appendCodexSessionStart(root, &m);
  setWarnings(out, detail::applyClaudeCompatibility(root, &m));
  TRY(detail::validateManifest(root, m));
  out.package.root = root;
  out.package.manifest_kind = kKindCodex;
  return out;
}

}  // namespace

// A failure of any kind in the native manifest leads on to the Codex one. If both fail, their own
// errors are dropped and the caller gets the one "no manifest" error.
Result<Parsed> ParseDir(std::string_view dir) {
  const std::string root = filepath::Clean(dir);
  if (Result<Parsed> native = parseNative(root)) return native;
  if (Result<Parsed> codex = parseCodex(root)) return codex;
  return Fail(kErrNoManifest);
}

}  // namespace kestrune::pluginpkg
