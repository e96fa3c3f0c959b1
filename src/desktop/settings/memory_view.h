// The memory panel's record of one tab: the instruction documents the session
// loaded, its saved and archived memories as they are on disk now, and the document
// a note for each scope is written to. Built from the controller's memory set; a
// missing controller or set gives the empty record, which the page shows as
// "nothing to show" rather than as a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune::control {
class SessionAPI;
}
namespace kestrune::memory {
struct Set;
}

namespace kestrune::desktop {

struct MemoryDoc {
  std::string path, scope, body;
};
struct MemoryFact {
  std::string name, title, description, type, body;
};
struct MemoryArchive : MemoryFact {
  std::string path;
  std::string archived_at;  // RFC 3339, "" when the archive has no time
};
struct MemoryScope {
  std::string scope, path;
};

struct MemoryView {
  std::vector<MemoryDoc> docs;
  std::vector<MemoryFact> facts;
  std::vector<MemoryArchive> archives;
  std::vector<MemoryScope> scopes;
  std::string store_dir;
  std::string store_global_dir;
  bool available = false;
};
// The page's keys; the lists are always arrays, empty optional keys left out.
void to_json(Json& j, const MemoryView& v);

MemoryView MemoryViewOf(const memory::Set* set);
MemoryView MemoryViewFor(const control::SessionAPI* ctrl);

// The scope a note given for scope text goes to: "user" and "local" exactly as
// written, anything else the project.
std::string_view RememberScope(std::string_view scope);

}  // namespace kestrune::desktop
