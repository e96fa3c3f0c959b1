// The readers of a task's logs. They take no lock: the logs only grow by whole lines.
#include <algorithm>

#include "autoresearch/store.h"
#include "autoresearch/task_files.h"

namespace kestrune::autoresearch {

Result<std::vector<Finding>> Store::Findings(std::string_view id, int limit) const {
  detail::StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  std::vector<Finding> findings = TRY(detail::readFindings(dir, id));
  // Reversing before the cut makes the limit drop the oldest: f1, f2, f3 with limit 2 gives f3,
  // f2.
  std::reverse(findings.begin(), findings.end());
  if (limit > 0 && static_cast<size_t>(limit) < findings.size()) findings.resize(limit);
  return findings;
}

Result<std::vector<Heartbeat>> Store::Heartbeats(std::string_view id, int limit) const {
  detail::StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  std::vector<Heartbeat> heartbeats = TRY(detail::readHeartbeats(dir, id));
  // Cuts from the front and keeps the order: h1, h2, h3 with limit 2 gives h2, h3. The size check
  // keeps end() - limit inside the vector.
  if (limit > 0 && static_cast<size_t>(limit) < heartbeats.size()) {
    heartbeats.erase(heartbeats.begin(), heartbeats.end() - limit);
  }
  return heartbeats;
}

Result<std::optional<Heartbeat>> Store::LastHeartbeat(std::string_view id) const {
  std::vector<Heartbeat> last = TRY(Heartbeats(id, 1));
  // An empty log is a success holding nullopt, distinct from a failed read.
  if (last.empty()) return std::optional<Heartbeat>();
  return std::optional<Heartbeat>(std::move(last.back()));
}

}  // namespace kestrune::autoresearch
