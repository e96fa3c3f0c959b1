// The local management commands: slash words the session answers itself with one
// notice, listing or changing MCP servers, hooks, models, providers, skills, plugin
// packages, memory and custom commands.
#include "control/management_commands.h"

#include <map>
#include <utility>

#include "agent/memory_injection_adapter.h"
#include "base/context.h"
#include "base/strings.h"
#include "command/command.h"
#include "config/roots.h"
#include "control/collaborators.h"
#include "control/command_catalog.h"
#include "control/management.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/memory_manager.h"
#include "control/service_records.h"
#include "control/workspace_config.h"
#include "event/event.h"
#include "hook/trust.h"
#include "i18n/shown.h"
#include "pluginpkg/describe.h"

namespace kestrune::control {

namespace {

using CommandWords = std::vector<std::string>;

// The second word in lower case, so "/hooks TRUST" gives "trust". A bare "/hooks" gives "", which
// the callers take as a request for the list.
std::string Sub(const CommandWords& words) {
  return words.size() > 1 ? strings::ToLower(words[1]) : "";
}

// Folds success and failure into one text, because a word has a single notice to answer with; an
// error is filled into the failed format.
std::string Or(const i18n::Text& failed, const Result<std::string>& text) {
  return text ? *text : i18n::SayF(failed, text.error());
}

std::string Said(const i18n::Text& text) {
  return std::string(i18n::Say(text));
}

// The configuration home of installed plugin packages; "" when it cannot be found.
std::string PluginHome() {
  // A home that cannot be resolved is not reported here: the callers pass the "" on to pluginpkg.
  auto roots = config::ResolveUserRoots();
  return roots ? roots->config_home : "";
}

// Needs nothing from the session, so it is a free function and the "/plugin" and "/plugins" rows
// ignore their ManagementCommands argument.
std::string PluginsNotice(const CommandWords& words) {
  const std::string sub = Sub(words);
  if (sub.empty() || sub == "ls" || sub == "list") {
    return Or(i18n::text::kNoticePluginsFailedFmt, pluginpkg::InstalledListText(PluginHome()));
  }
  if (sub == "show" || sub == "cat") {
    // The package name is the third word; this check must stay ahead of the words[2] below.
    if (words.size() < 3) return Said(i18n::text::kNoticePluginsShowUsage);
    return Or(i18n::text::kNoticePluginsFailedFmt, pluginpkg::InstalledShowText(PluginHome(), words[2]));
  }
  // An empty subcommand has already returned the list, so words[1] exists here. It is quoted as
  // typed, not in the lower case used for matching.
  return i18n::SayF(i18n::text::kNoticePluginsUnknownSubFmt, words[1]);
}

}  // namespace

// Parts owns the MCP servers through a unique_ptr, so it can only be moved in.
ManagementCommands::ManagementCommands(Parts parts) : parts_(std::move(parts)) {}

// Defined here rather than in the header, where MCPServers is only declared: destroying the
// unique_ptr needs the complete type.
ManagementCommands::~ManagementCommands() = default;

std::string ManagementCommands::mcpNotice(const std::vector<std::string>& words) {
  // "connect" is compared exactly here, without Sub's lower-casing. Both "/mcp connect" without a
  // name and "/mcp Connect x" fall through to the server list and connect nothing.
  if (words.size() >= 3 && words[1] == "connect") {
    MCPConnectResult connected = parts_.servers->ConnectConfigured(words[2]);
    if (connected.err) return i18n::SayF(i18n::text::kNoticeMCPConnectFailedFmt, connected.err);
    return i18n::SayF(i18n::text::kNoticeMCPConnectedFmt, words[2], static_cast<int64_t>(connected.tools));
  }
  return mcpListText(parts_.mcp->serverNames(), parts_.mcp->failures());
}

std::string ManagementCommands::hooksNotice(const std::vector<std::string>& words) {
  const std::string sub = Sub(words);
  if (sub.empty() || sub == "ls" || sub == "list") {
    // Two things can be null: the hook runner itself and the listing it returns. Either way an
    // empty vector is listed, which gives the "no hooks" text.
    const HookListing* listing = parts_.hooks ? parts_.hooks->Listing() : nullptr;
    return hookListText(listing ? listing->ListHooks() : std::vector<ListedHook>{});
  }
  if (sub != "trust") return i18n::SayF(i18n::text::kNoticeHooksUnknownSubFmt, words[1]);
  // Trust is given to a particular workspace root, so a root that is empty or only blanks is
  // answered before hook::Trust is called.
  if (strings::TrimSpace(parts_.workspace_root).empty()) return Said(i18n::text::kNoticeHooksNoWorkspace);
  if (Error err = hook::Trust(parts_.workspace_root, ""))
    return i18n::SayF(i18n::text::kNoticeHooksTrustFailedFmt, err);
  return Said(i18n::text::kNoticeHooksTrusted);
}

std::string ManagementCommands::skillsNotice(const std::vector<std::string>& words) {
  const std::string sub = Sub(words);
  // Changes a skill only when both a verb and a name are there. "/skills disable" without a name,
  // or any other second word, gives the list of enabled skills; words after the name are ignored.
  if (words.size() < 3 || (sub != "enable" && sub != "disable")) {
    return skillListText(parts_.catalog->skills().Enabled());
  }
  const bool enable = sub == "enable";
  if (Error err = parts_.catalog->SetSkillEnabled(words[2], enable))
    return i18n::SayF(enable ? i18n::text::kNoticeSkillEnableFailedFmt : i18n::text::kNoticeSkillDisableFailedFmt,
                      err.Text());
  return i18n::SayF(enable ? i18n::text::kNoticeSkillEnabledFmt : i18n::text::kNoticeSkillDisabledFmt, words[2]);
}

std::string ManagementCommands::reloadCommandsNotice() {
  // Asked before the catalog is touched, so a refused reload leaves the current command list in
  // place.
  if (parts_.turn_running()) return Said(i18n::text::kNoticeReloadWaitForTurn);
  if (Error err = parts_.catalog->Reload(Context::Background()))
    return i18n::SayF(i18n::text::kNoticeReloadFailedFmt, err);
  // The count is read from the catalog after the reload, so it covers the newly loaded commands:
  // one file in an otherwise empty folder reports 1.
  return i18n::SayF(i18n::text::kNoticeCommandsReloadedFmt,
                    static_cast<int64_t>(parts_.catalog->Commands()->size()));
}

// The callback runs only when the configuration loads, and before this returns. The configuration
// is a local, so the callback must build its string and keep no reference into it.
std::string ManagementCommands::configNotice(
    const i18n::Text& failed, const std::function<std::string(const config::Config&)>& text) const {
  auto cfg = LoadWorkspaceConfig(parts_.workspace_root);
  return cfg ? text(*cfg) : i18n::SayF(failed, cfg.error());
}

void ManagementCommands::SetMemoryCompilerEnabled(bool on) {
  // Checked first so that no compiler runtime is built over the workspace when no conversation
  // would use it.
  if (!parts_.agent->Converses()) return;
  // A null runtime is how the agent is told to switch the compiler off.
  parts_.agent->SetMemoryCompiler(on ? agent::NewMemoryCompilerForRoot(parts_.workspace_root) : nullptr);
}

bool ManagementCommands::MemoryCompilerEnabled() const {
  return parts_.agent->MemoryCompilerOn();
}

void ManagementCommands::SetMemoryCompilerVerbosity(std::string_view text) {
  parts_.agent->SetMemoryCompilerVerbosity(text);
}

// Only the first word decides, by an exact and case-sensitive match: "/mcpx" and "hello /mcp" are
// both left to the caller.
bool ManagementCommands::Answer(std::string_view input) {
  const CommandWords words = strings::Fields(input);
  if (words.empty()) return false;
  using Row = std::function<std::string(ManagementCommands&, const CommandWords&)>;
  // Built once, on the first call, and shared by every instance, so rows take the object as an
  // argument and must not capture one. std::function calls a member pointer on its first argument,
  // which lets methods and lambdas share one signature.
  static const std::map<std::string_view, Row> kRows = {
      {"/mcp", &ManagementCommands::mcpNotice},
      {"/hooks", &ManagementCommands::hooksNotice},
      {"/model",
       [](ManagementCommands& m, const CommandWords&) {
         return m.configNotice(i18n::text::kNoticeModelConfigFailedFmt,
                               [&](const auto& cfg) { return modelListText(cfg, m.parts_.label); });
       }},
      {"/skill", &ManagementCommands::skillsNotice},
      {"/skills", &ManagementCommands::skillsNotice},
      {"/memory", [](ManagementCommands& m,
                     const CommandWords&) { return memoryListText(m.parts_.memory->current().get()); }},
      {"/plugin", [](ManagementCommands&, const CommandWords& w) { return PluginsNotice(w); }},
      {"/plugins", [](ManagementCommands&, const CommandWords& w) { return PluginsNotice(w); }},
      {"/provider",
       [](ManagementCommands& m, const CommandWords& w) {
         return m.configNotice(i18n::text::kNoticeProviderConfigFailedFmt, [&](const auto& cfg) {
           // The name is passed as typed, since provider names are compared exactly; a bare
           // "/provider" lists instead.
           return w.size() < 2 ? providerListText(cfg, m.parts_.model_ref) : providerSwitchText(cfg, w[1]);
         });
       }},
      {"/memory-v5", &ManagementCommands::memoryV5Notice},
      {"/reload-cmd", [](ManagementCommands& m, const CommandWords&) { return m.reloadCommandsNotice(); }},
  };
  auto row = kRows.find(words[0]);
  if (row == kRows.end()) return false;
  // The word takes effect here, before its notice goes out. Line feeds at the end are then
  // dropped, so a text builder may leave some.
  std::string text = row->second(*this, words);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
  return true;
}

}  // namespace kestrune::control
