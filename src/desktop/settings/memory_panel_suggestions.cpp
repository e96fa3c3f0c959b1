// Memory and skill suggestions: proposed by the memory panel from the recent sessions
// of a tab's session directory, accepted through the tab's controller (memories, the
// panel's) or by the App into a new skill file of the workspace or the global skill
// root.
#include "base/filepath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/accessors.h"
#include "config/load.h"
#include "control/session_api.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/memory_suggestions.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "memory/docs.h"
#include "memory/store.h"
#include "skill/skill.h"

namespace kestrune::desktop {
namespace {

// Builds the skill store for a workspace from that workspace's own configuration. When the
// configuration cannot be loaded, the store still works from the root alone, with a depth of 3 and
// no custom or excluded paths.
skill::Store SkillStoreForSuggestionWorkspace(std::string_view workspace_root) {
  const std::string root = strings::Trimmed(workspace_root);
  skill::Options o;
  o.project_root = root;
  o.max_depth = 3;
  if (auto cfg = config::LoadForRoot(root)) {
    o.custom_paths = config::SkillCustomPaths(*cfg);
    o.excluded_paths = config::SkillExcludedPaths(*cfg);
    o.max_depth = static_cast<int>(config::SkillMaxDepth(&*cfg));
  }
  return skill::New(std::move(o));
}

}  // namespace

MemorySuggestionsView MemoryPanel::MemorySuggestions() {
  return MemorySuggestionsForTab("");
}

// Every early return still carries the generation time, while available stays false until both a
// controller and its memory have been found. The page can thus tell "nothing to suggest" from "no
// memory here".
MemorySuggestionsView MemoryPanel::MemorySuggestionsForTab(std::string_view tab_id) {
  MemorySuggestionsView view;
  view.generated_at = FormatRFC3339(SystemClock().Now().UTC());
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return view;
  std::string root;
  {
    // The root is copied while the registry is locked, since the tab's place is shared state. The
    // inner scope releases the lock before the reconcile callback runs.
    auto lock = registry_.LockForReading();
    root = tab->place.workspace_root;
  }
  std::string dir;
  // A pinned session decides the directory: its file's parent is searched, so "/s/a.jsonl" gives
  // "/s". Without a pinned path, or with a blank one, the directory of the tab's runtime is used,
  // and that callback needs the lock held.
  if (auto pinned = options_.reconcile_pinned_session(tab.get()); pinned && !strings::IsBlank(*pinned)) {
    dir = filepath::Dir(*pinned);
  } else {
    auto lock = registry_.LockForReading();
    dir = options_.runtime_session_dir(tab.get());
  }
  std::shared_ptr<const memory::Set> set = ctrl->Memory();
  if (!set) return view;
  view.available = true;
  view.source = "local-history";
  // At most 12 sessions are loaded, and the same list feeds both kinds of suggestion.
  const std::vector<SuggestionSession> sessions = LoadSuggestionSessions(dir, 12);
  view.memories = SuggestMemories(set.get(), sessions);
  view.skills = SuggestSkills(root, ctrl->ExtensionsGroup().AllSkills(), sessions);
  return view;
}

Result<std::string> MemoryPanel::AcceptMemorySuggestion(const MemorySuggestion& s) {
  return AcceptMemorySuggestionForTab("", s);
}

// The suggestion comes back from the page, so its text is normalised again here and not taken as
// it was proposed. The controller is looked up first: without one the answer is an empty path,
// even for an incomplete suggestion.
Result<std::string> MemoryPanel::AcceptMemorySuggestionForTab(std::string_view tab_id,
                                                              const MemorySuggestion& s) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return std::string();
  const std::string description = SuggestionOneLine(s.description);
  const std::string body = strings::Trimmed(s.body);
  if (description.empty() || body.empty())
    return Fail(Error::New("memory suggestion requires description and body"));
  memory::Memory entry;
  // A name without ASCII letters or digits falls back to the description, then to the fixed word.
  // "Use Tabs" becomes "use-tabs".
  entry.name = SuggestionName(s.name, description, "memory-candidate");
  entry.title = SuggestionOneLine(s.title);
  entry.description = description;
  entry.type = memory::NormalizeType(s.type);
  entry.body = body;
  return ctrl->SaveMemory(entry);
}

Result<std::string> MemoryPanel::AcceptSkillSuggestion(const SkillSuggestion& s) {
  return AcceptSkillSuggestionForTab("", s);
}

Result<std::string> MemoryPanel::AcceptSkillSuggestionForTab(std::string_view tab_id, const SkillSuggestion& s) {
  std::string root;
  {
    auto lock = registry_.LockForReading();
    // An unknown tab leaves the root empty, and the store is then built without a workspace.
    if (auto tab = registry_.TabByIDLocked(tab_id)) root = tab->place.workspace_root;
  }
  const std::string name = strings::Trimmed(s.name);
  const std::string description = SuggestionOneLine(s.description);
  const std::string body = strings::Trimmed(s.body);
  if (name.empty() || description.empty() || body.empty())
    return Fail(Error::New("skill suggestion requires name, description, and body"));
  const skill::Store store = SkillStoreForSuggestionWorkspace(root);
  const std::string scope =
      strings::TrimSpace(s.scope) == "global" || !store.HasProjectScope() ? "global" : "project";
  return store.CreateWithContent(name, scope, RenderSkillSuggestionFile(name, description, body));
}

}  // namespace kestrune::desktop
