// The session-file side of blank conversations: whether messages or one session file
// hold anything.
#include <sys/stat.h>

#include "agent/store/session_store.h"
#include "desktop/tabs/blank_tab.h"

namespace kestrune::desktop {

bool MessagesHaveConversationContent(const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages)
    if (m.role != provider::kRoleSystem) return true;
  return false;
}

bool SessionFileHasContent(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (st.st_size == 0) return false;
  auto session = agent::LoadSession(p);
  return !session || !*session || (*session)->HasContent();
}

}  // namespace kestrune::desktop
