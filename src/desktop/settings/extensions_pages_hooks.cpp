// The hooks page's methods. A project's hooks are shell commands the project's own
// files name, so they are written only into a project the desktop knows (the active
// tab's, or one of the projects file) and trusted only after the device owner has
// read them in the window's own dialog and said yes.
#include <filesystem>
#include <mutex>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/confirm_action.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "hook/run.h"
#include "hook/trust.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

const Error kErrNoProjectWorkspace = Error::New("no active project workspace");

// The refusal as the page shows it, in the interface's language; callers still find
// it by its cause.
Error NoProjectWorkspace() {
  return Error::Wrap(std::string(i18n::Say(i18n::text::kNoActiveProjectWorkspace)), {kErrNoProjectWorkspace});
}

// The path with links resolved, so two spellings of one folder compare equal.
std::string hookRootKey(std::string_view root) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::string(root), ec);
  if (ec) return filepath::Clean(root);
  return p.string();
}

// The hooks page of one place: its file, whether its project is trusted, its rows and
// every event a row may name.
struct HooksSettingsView {
  std::string scope;
  std::string path;
  std::string project_root;
  bool trusted = false;
  std::vector<HookConfigView> hooks;
  std::vector<std::string> events;
  // The events whose hooks a match chooses by tool; the others run on every event.
  std::vector<std::string> tool_events;
};
constexpr auto kHooksSettingsViewFields = json::Fields(
    json::Field{"scope", &HooksSettingsView::scope}, json::Field{"path", &HooksSettingsView::path},
    json::Field{"projectRoot", &HooksSettingsView::project_root}, json::Field{"trusted", &HooksSettingsView::trusted},
    json::Field{"hooks", &HooksSettingsView::hooks}, json::Field{"events", &HooksSettingsView::events},
    json::Field{"toolEvents", &HooksSettingsView::tool_events});
void to_json(Json& j, const HooksSettingsView& v) { json::Encode(j, v, kHooksSettingsViewFields); }

Json hooksView(const HooksScope& s, bool trusted, std::vector<HookConfigView> rows) {
  std::vector<std::string> events = HookEventNames();
  std::vector<std::string> tool_events;
  for (const std::string& e : events)
    if (hook::EventNamesTool(e)) tool_events.push_back(e);
  return Json(HooksSettingsView{s.scope, s.path, s.root, trusted, std::move(rows), std::move(events),
                                std::move(tool_events)});
}

}  // namespace

KESTRUNE_WIRE_RECORD(HooksSettingsView, kHooksSettingsViewFields, "HooksSettingsView");

std::string ExtensionsPages::ActiveHookProjectRoot() const {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  auto tab = registry_.TabByIDLocked("");
  if (!tab || tab->place.scope != "project") return "";
  return std::string(strings::TrimSpace(tab->place.workspace_root));
}

std::string ExtensionsPages::KnownHookProjectRoot(std::string_view root_in) const {
  std::string root(strings::TrimSpace(root_in));
  if (root.empty() || root == "." || !filepath::IsAbs(root)) return "";
  const std::string key = hookRootKey(root);
  std::string active = ActiveHookProjectRoot();
  if (!active.empty() && hookRootKey(active) == key) return active;
  for (const DesktopProject& p : LoadProjectsFile().projects)
    if (!p.root.empty() && hookRootKey(p.root) == key) return p.root;
  return "";
}

Json ExtensionsPages::HooksSettings(std::string_view scope_text) {
  HooksScope s = NormalizeHooksScope(scope_text, ActiveHookProjectRoot());
  bool trusted = s.scope == hook::kScopeGlobal || (!s.root.empty() && hook::IsTrusted(s.root, ""));
  std::vector<HookConfigView> rows;
  if (CheckProjectHooksPlace(s).ok()) rows = HookRowsOfFile(s.path);
  return hooksView(s, trusted, std::move(rows));
}

Error ExtensionsPages::SaveHooksSettings(std::string_view scope, const std::vector<HookConfigView>& rows) {
  return SaveHooksSettingsForRoot(scope, ActiveHookProjectRoot(), rows);
}

Error ExtensionsPages::SaveHooksSettingsForRoot(std::string_view scope_text, std::string_view root,
                                                const std::vector<HookConfigView>& rows) {
  HooksScope s = NormalizeHooksScope(scope_text, root);
  auto hooks = HooksFromRows(rows);
  if (!hooks) return hooks.error();
  if (s.scope == hook::kScopeProject) {
    if (s.path.empty()) return NoProjectWorkspace();
    std::string known = KnownHookProjectRoot(s.root);
    if (known.empty()) return NoProjectWorkspace();
    s = NormalizeHooksScope("project", known);
    TRY(CheckProjectHooksPlace(s));
  }
  return WriteHooksSettingsFile(s.path, *hooks);
}

Error ExtensionsPages::TrustProjectHooks() {
  return TrustProjectHooksForRoot(ActiveHookProjectRoot());
}

Error ExtensionsPages::TrustProjectHooksForRoot(std::string_view root_in) {
  std::string root(strings::TrimSpace(root_in));
  if (root.empty() || root == ".") return NoProjectWorkspace();
  std::string known = KnownHookProjectRoot(root);
  if (known.empty()) return NoProjectWorkspace();
  HooksScope s = NormalizeHooksScope("project", known);
  TRY(CheckProjectHooksPlace(s));
  // The commands are read now, not taken from the page, so the owner judges what
  // the file holds; and read again after the answer, so a file changed while the
  // dialog was open is not trusted on the strength of the old text.
  std::vector<HookConfigView> shown = HookRowsOfFile(s.path);
  NativeConfirmRequest req;
  req.title = std::string(i18n::Say(i18n::text::kHooksTrustTitle));
  req.message = i18n::SayF(i18n::text::kHooksTrustMessageFmt, Quote(known));
  req.detail = QuotedHookCommands(shown) + "\n\n" + std::string(i18n::Say(i18n::text::kHooksTrustAlsoSettings));
  req.confirm_label = std::string(i18n::Say(i18n::text::kHooksTrustConfirm));
  req.cancel_label = std::string(i18n::Say(i18n::text::kConfirmCancel));
  req.destructive = true;
  Result<bool> yes = desktop::ConfirmAction(window(), req);
  if (!yes) return yes.error();
  // Without a window no one was asked; with one, the person said no.
  if (!*yes) return window() ? i18n::SayError(i18n::text::kHooksTrustDeclined) : NoProjectWorkspace();
  TRY(CheckProjectHooksPlace(s));
  if (HookRowsOfFile(s.path) != shown)
    return i18n::SayError(i18n::text::kProjectHooksChangedWhileShown);
  return hook::Trust(known, "");
}

}  // namespace kestrune::desktop
