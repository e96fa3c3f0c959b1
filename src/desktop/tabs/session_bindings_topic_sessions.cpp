// The newest session of a topic for a scope and root, across every session
// directory the desktop knows, through the per-directory topic session index.
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/tabs/session_bindings.h"

#include "base/strings.h"
#include "event/event.h"

namespace kestrune::desktop {

SessionBindings::TopicSessionFound SessionBindings::FindTopicSessionForTargetByContent(
    std::string_view scope, std::string_view root, std::string_view topic_id, bool content_only) const {
  std::string topic(strings::TrimSpace(topic_id));
  TopicSessionFound best;
  if (topic.empty()) return best;
  Time best_at;
  for (const std::string& dir : KnownSessionDirs()) {
    for (const TopicSessionMatch& m : TopicSessionMatches(dir, topic)) {
      if (content_only && !SessionFileHasConversationContent(m.path)) continue;
      if (!TopicSessionMatchMatchesTarget(m, scope, root)) continue;
      bool better = best.path.empty() || m.updated_at.After(best_at) ||
                    (m.updated_at.Equal(best_at) && m.path < best.path);
      if (!better) continue;
      best = {m.path, dir};
      best_at = m.updated_at;
    }
  }
  return best;
}

}  // namespace kestrune::desktop
