// The shared workspace host: all tabs of one workspace use one MCP server host and
// one workspace-mutation lease, so the workspace's servers start once and no two
// controllers change its files at once. SharedHosts (the App's, in its tab runtimes:
// tab_runtimes.h) counts the tabs that hold each entry; this header also names the
// keys and the clean-up of code-graph servers that an earlier run left behind.
//
//   std::string key = SharedHostKeyForRoot(root);
//   hosts.AcquireSharedHost(key);        // a build of the tab takes its reference
//   auto lease = hosts.LookupSharedMutationLease(key);
//   hosts.ReleaseSharedHost(key);        // the last release closes the host and lease
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::mutation {
class Lease;
}  // namespace kestrune::mutation
namespace kestrune::plugin {
class Host;
}  // namespace kestrune::plugin

namespace kestrune::desktop {

inline constexpr std::string_view kGlobalSharedHostKey = "__global__";

// The key of a tab's shared host: its root, or "__global__" when it has none.
std::string SharedHostKeyForRoot(std::string_view root);

// Kills the code-graph servers recorded in dir (plugin::CodeGraphRecordDir() by
// default) whose recording run is gone, whose pid still names the recorded process
// (start time and command line) and that are neither this process nor a child of
// it; records of gone runs are dropped. Returns the pids it signalled. Runs once
// before any tab is restored.
std::vector<int64_t> ReapOrphanCodeGraph(const std::string& dir);
std::vector<int64_t> ReapOrphanCodeGraph();

// The MCP host and mutation lease shared by the tabs of one workspace.
struct SharedHost {
  std::shared_ptr<plugin::Host> host;
  std::shared_ptr<mutation::Lease> lease;
  int refs = 0;
};

// The MCP host and mutation lease that the tabs of one workspace share, counted
// per key ("__global__" for a tab without a root). A tab's reference is released
// under the App lock, so this one's lock ranks inside it (kSharedHosts, lock_order.h).
class SharedHosts {
 public:
  SharedHosts() = default;
  SharedHosts(const SharedHosts&) = delete;
  SharedHosts& operator=(const SharedHosts&) = delete;

  std::shared_ptr<plugin::Host> AcquireSharedHost(const std::string& key);
  std::shared_ptr<plugin::Host> LookupSharedHost(const std::string& key);
  std::shared_ptr<mutation::Lease> LookupSharedMutationLease(const std::string& key);
  void ReleaseSharedHost(const std::string& key);
  // The references held on key; 0 without an entry.
  int SharedHostRefs(const std::string& key);
  // The shutdown's last step for them: every entry is taken out and its lease and
  // host closed outside the lock, whatever references are still held; a later
  // release finds nothing.
  void CloseSharedHosts();
  // Registers an entry as it is, for tests.
  void AddSharedHost(std::string key, SharedHost host);

 private:
  std::mutex shared_hosts_mu_;
  std::map<std::string, SharedHost> shared_hosts_;
};

}  // namespace kestrune::desktop
