/*
 * Puts a restored session back under its topic in three stores, in a fixed order: the topic's
 * title, the projects file, then the session's own metadata. Location and title are settled before
 * the first write, so the stores agree on them. The first error ends the work and is returned;
 * earlier writes are not rolled back.
 */
#include "desktop/sessions/topic_restore.h"

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/strings.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/sessions/topic_titles.h"

namespace kestrune::desktop {

namespace {

struct RestoredTopicLocation {
  std::string scope, root;  // root blank for "global"
};

// The recorded scope when it says one, else the recorded root decides; a project
// whose root normalises to nothing is filed globally.
RestoredTopicLocation RestoredLocation(const agent::BranchMeta& meta) {
  std::string scope(strings::TrimSpace(meta.scope));
  std::string root(strings::TrimSpace(meta.workspace_root));
  // Any other recorded scope is replaced: a blank one with root "/p" becomes "project", without a
  // root "global".
  if (scope != "global" && scope != "project") scope = root.empty() ? "global" : "project";
  if (scope == "project") {
    root = NormalizeProjectRoot(root);
    if (!root.empty()) return {"project", root};
  }
  // A recorded root is dropped here even when the scope said "global", because the blank root is
  // what selects the global side files.
  return {"global", ""};
}

}  // namespace

std::string RestoredSessionTopicTitle(std::string_view session_dir, std::string_view session_path,
                                      const agent::BranchMeta& meta) {
  if (std::string stored = StoredSessionTopicTitle(session_dir, session_path, meta);
      !strings::IsBlank(stored))
    return stored;
  auto session = agent::LoadSession(session_path);
  if (!session) return "";
  std::string title;
  (*session)->Read([&](const agent::Messages& messages) {
    for (const provider::Message& m : messages) {
      if (m.role != provider::kRoleUser) continue;
      title = TopicTitleFromUserContent(m.content);
      // Leaves only the lambda, with the title set; the first user message that yields one wins.
      if (!strings::IsBlank(title)) return;
    }
    // The last message tried may have left a title of mere spaces, and callers are promised ""
    // when none was found.
    title.clear();
  });
  return title;
}

Error RestoreSessionTopicIndex(std::string_view session_dir, std::string_view session_path) {
  std::string path(strings::TrimSpace(session_path));
  if (path.empty()) return {};
  auto loaded = TRY(agent::LoadBranchMeta(path));
  if (!loaded.found) return {};
  std::string topic_id(strings::TrimSpace(loaded.meta.topic_id));
  if (topic_id.empty()) return {};
  RestoredTopicLocation at = RestoredLocation(loaded.meta);
  std::string title = RestoredSessionTopicTitle(session_dir, path, loaded.meta);
  if (strings::IsBlank(title)) title = std::string(kNewTopicPlaceholderTitle);
  TRY(SetTopicTitleWithSource(at.root, topic_id, title, kTopicTitleSourceManual));
  TRY(PrependTopicsInProjectsFile(at.root, {topic_id}, at.scope == "project"));
  // Writes back the settled values, not the recorded ones, so a project root is stored in its
  // normalised form.
  TRY(agent::UpdateBranchMetaPreserveUpdated(path, [&](agent::BranchMeta& m) {
    m.scope = at.scope;
    m.workspace_root = at.root;
    m.topic_id = topic_id;
    m.topic_title = title;
  }));
  // The index notices changes by file size and time only, so the rewritten metadata is not left to
  // that check.
  InvalidateTopicSessionIndexForPath(path);
  return {};
}

}  // namespace kestrune::desktop
