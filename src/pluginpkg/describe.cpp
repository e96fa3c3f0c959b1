/*
 * Builds the list and show texts for installed packages from two sources: the recorded state and a
 * fresh parse of each package folder. The public functions gather lines, with the wording looked
 * up in the active language at each call, and finish joins them. Descriptions written by packages
 * go through oneLine, so that each entry keeps to its own line. The list turns a failed parse into
 * a summary, while the show text returns it as an error.
 */
#include "pluginpkg/describe.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "pluginpkg/installed.h"

namespace kestrune::pluginpkg {
namespace {

std::string said(const i18n::Text& text) {
  return std::string(i18n::Say(text));
}

std::string stateWord(bool enabled) {
  return said(enabled ? i18n::text::kPluginStateEnabled : i18n::text::kPluginStateDisabled);
}

// Joins without a closing line feed and also strips any at the end of the last line, which keeps
// the promise that neither text ends with one.
std::string finish(std::vector<std::string> lines) {
  std::string text = strings::Join(lines, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string pluginCapabilityText(std::string_view home, const InstalledPlugin& record) {
  Result<Parsed> parsed = ParseDir(ResolveRoot(home, record.root));
  // The failure becomes the summary text, so one broken package does not stop the rest of the
  // list.
  if (!parsed) return i18n::SayF(i18n::text::kPluginsInvalidFmt, parsed.error());
  const CapabilityCount c = CapabilityCounts(parsed->package);
  // Kinds with a count of zero are left out: a package with one hook and nothing else gives a
  // single part and no slash.
  std::vector<std::string> parts;
  if (c.skills > 0) parts.push_back(i18n::SayF(i18n::text::kPluginsSkillsPartFmt, c.skills));
  if (c.hooks > 0) parts.push_back(i18n::SayF(i18n::text::kPluginsHooksPartFmt, c.hooks));
  if (c.mcp_servers > 0) parts.push_back(i18n::SayF(i18n::text::kPluginsMcpPartFmt, c.mcp_servers));
  return parts.empty() ? said(i18n::text::kPluginsNoCapabilities) : strings::Join(parts, " / ");
}

// A warning of the parse in the active language where the parser gave its forms; as
// it came otherwise.
std::string warningWords(const Parsed& parsed, size_t i) {
  // The forms are matched to the warnings by index. A missing entry or a language without a form
  // falls through to the plain warning, so i must be a valid index into warnings.
  if (i < parsed.warning_forms.size()) {
    auto form = parsed.warning_forms[i].find(std::string(i18n::ActiveLanguage()));
    if (form != parsed.warning_forms[i].end()) return form->second;
  }
  return parsed.warnings[i];
}

// A hook's description in the active language where it is one the program gave the
// hook (by its English words, as the package reader writes them); any other as written.
std::string hookDescriptionWords(const std::string& description) {
  // This description holds no package name, so it is compared whole.
  if (description == i18n::text::kPluginHookClaudeSettings.en)
    return said(i18n::text::kPluginHookClaudeSettings);
  for (const i18n::Text* made :
       {&i18n::text::kPluginHookClaudeContextFmt, &i18n::text::kPluginHookCodexStartFmt}) {
    // Both English formats must end in "%s": cutting those two characters leaves the fixed words,
    // and what follows them in a description is the package name. "Plugin CLAUDE.md startup
    // context from alpha" yields "alpha", which then goes into the active language's format. Words
    // added after the "%s" would break the split.
    const std::string_view lead = made->en.substr(0, made->en.size() - std::string_view("%s").size());
    // A description made of the fixed words alone has no name to carry over and is kept as
    // written.
    if (description.starts_with(lead) && description.size() > lead.size())
      return i18n::SayF(*made, description.substr(lead.size()));
  }
  return description;
}

// Each section gets its title only when it has entries, and the closing line appears only when all
// three are empty.
void appendInventoryText(std::vector<std::string>& lines, const Inventory& inv) {
  if (!inv.skills.empty()) lines.push_back(said(i18n::text::kPluginShowSkillsTitle));
  for (const SkillRef& s : inv.skills) {
    // Put on one line before the emptiness test, so a description of white space alone counts as
    // none.
    const std::string description = detail::oneLine(s.description);
    lines.push_back(Sprintf("  %s [%s] - %s", s.invocation, s.run_as,
                            description.empty() ? said(i18n::text::kPluginShowNoDescription) : description));
  }
  if (!inv.hooks.empty()) lines.push_back(said(i18n::text::kPluginShowHooksTitle));
  for (const HookRef& h : inv.hooks) {
    const std::string match = h.match.empty() ? "*" : h.match;
    // A hook without a command is shown by its context file.
    const std::string& what = h.command.empty() ? h.context_file : h.command;
    const std::string description = hookDescriptionWords(detail::oneLine(h.description));
    lines.push_back(description.empty() ? i18n::SayF(i18n::text::kPluginShowHookFmt, h.event, match, what)
                                        : i18n::SayF(i18n::text::kPluginShowHookDescribedFmt, h.event, match,
                                                     what, description));
  }
  if (!inv.mcp_servers.empty()) lines.push_back(said(i18n::text::kPluginShowServersTitle));
  for (const MCPServerRef& m : inv.mcp_servers)
    lines.push_back(Sprintf("  %s [%s] - %s", m.name, m.transport, m.command.empty() ? m.url : m.command));
  if (inv.skills.empty() && inv.hooks.empty() && inv.mcp_servers.empty())
    lines.push_back(said(i18n::text::kPluginShowNoInventory));
}

}  // namespace

Result<std::string> InstalledListText(std::string_view home) {
  // TRY hands a failed read of the state straight to the caller; it is the one error this function
  // returns.
  const State state = TRY(LoadState(home));
  if (state.plugins.empty())
    return finish({said(i18n::text::kPluginsNoneInstalled), said(i18n::text::kPluginsInstallHint)});
  // The header counts each record, disabled and unparsable ones included.
  std::vector<std::string> lines{i18n::SayF(i18n::text::kPluginsListHeaderFmt, state.plugins.size())};
  for (const InstalledPlugin& p : state.plugins) {
    std::string summary = pluginCapabilityText(home, p);
    if (!p.description.empty()) summary += " - " + detail::oneLine(p.description);
    lines.push_back(Sprintf("  %s [%s] - %s", p.name, stateWord(p.enabled), summary));
  }
  lines.push_back(said(i18n::text::kPluginsListShowHint));
  return finish(std::move(lines));
}

Result<std::string> InstalledShowText(std::string_view home, std::string_view name) {
  const FoundPlugin found = TRY(FindInstalled(home, name));
  if (!found.found) return i18n::SayF(i18n::text::kPluginNotInstalledFmt, name);
  // Version, kind and source are shown as recorded at installation; counts, inventory and warnings
  // come from the parse below, so the two can differ once the folder has changed.
  const InstalledPlugin& p = found.plugin;
  const std::string root = ResolveRoot(home, p.root);
  const Parsed parsed = TRY(ParseDir(root));
  const CapabilityCount c = CapabilityCounts(parsed.package);
  std::vector<std::string> lines{
      i18n::SayF(i18n::text::kPluginShowHeadFmt, p.name, stateWord(p.enabled)),
      i18n::SayF(i18n::text::kPluginShowVersionFmt, p.version.empty() ? "-" : p.version),
      i18n::SayF(i18n::text::kPluginShowKindFmt, p.manifest_kind),
      i18n::SayF(i18n::text::kPluginShowRootFmt, filepath::Clean(root)),
      i18n::SayF(i18n::text::kPluginShowSourceFmt, p.source),
      i18n::SayF(i18n::text::kPluginShowCapabilitiesFmt, c.skills, c.hooks, c.mcp_servers),
      said(p.enabled ? i18n::text::kPluginShowUsageEnabled : i18n::text::kPluginShowUsageDisabled)};
  appendInventoryText(lines, PackageInventory(parsed.package));
  // Goes by index because warningWords needs the position to find the matching forms.
  for (size_t i = 0; i < parsed.warnings.size(); ++i)
    lines.push_back(i18n::SayF(i18n::text::kPluginShowWarningFmt, warningWords(parsed, i)));
  return finish(std::move(lines));
}

namespace detail {

// Fields splits at runs of white space and yields no empty pieces, so joining with one blank also
// trims the ends; white space alone gives "".
std::string oneLine(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

}  // namespace detail
}  // namespace kestrune::pluginpkg
