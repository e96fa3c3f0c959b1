// The bound methods of deleting a session, trashing a topic and removing a workspace
// (removals.h).
#include "desktop/app/removals.h"
#include "desktop/core/page_bind.h"
#include "event/event.h"

namespace kestrune::desktop {

void Removals::AddMethods(shell::Methods& m) {
  page::Bind<"DeleteSession">(m, [this](std::string session_path) { return DeleteSession(session_path); });
  page::Bind<"TrashTopic">(m, [this](std::string topic_id) { return TrashTopic(topic_id); });
  page::Bind<"RemoveWorkspace">(m, [this](std::string path) { return RemoveWorkspace(path); });
}

}  // namespace kestrune::desktop
