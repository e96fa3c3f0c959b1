/*
 * Keeps one plugin host and one mutation lease per key, shared by reference count under a single
 * mutex. Acquiring creates the entry or raises its count, and each acquisition needs one release
 * with the same key; the release that brings the count to zero closes both. Lookups leave the
 * count alone, and the shutdown path closes whatever is left regardless of it.
 */
#include "desktop/tabs/shared_host.h"

#include <utility>

#include "base/log.h"
#include "event/event.h"
#include "mutation/lease.h"
#include "plugin/host.h"

namespace kestrune::desktop {

std::string SharedHostKeyForRoot(std::string_view root) {
  return root.empty() ? std::string(kGlobalSharedHostKey) : std::string(root);
}

std::shared_ptr<plugin::Host> SharedHosts::AcquireSharedHost(const std::string& key) {
  std::lock_guard lock(shared_hosts_mu_);
  auto it = shared_hosts_.find(key);
  if (it != shared_hosts_.end()) {
    ++it->second.refs;
    log::Debug("shared host acquired (reused)", {{"root", key}, {"refs", it->second.refs}});
    return it->second.host;
  }
  SharedHost entry{plugin::Host::NewHost(), mutation::NewLease(), 1};
  // Copied out first, because the move into the map empties the entry's pointer.
  auto host = entry.host;
  shared_hosts_.emplace(key, std::move(entry));
  log::Debug("shared host acquired (new)", {{"root", key}});
  return host;
}

// The returned pointer keeps the object alive but does not stop the last release from closing it.
std::shared_ptr<plugin::Host> SharedHosts::LookupSharedHost(const std::string& key) {
  std::lock_guard lock(shared_hosts_mu_);
  auto it = shared_hosts_.find(key);
  return it == shared_hosts_.end() ? nullptr : it->second.host;
}

std::shared_ptr<mutation::Lease> SharedHosts::LookupSharedMutationLease(const std::string& key) {
  std::lock_guard lock(shared_hosts_mu_);
  auto it = shared_hosts_.find(key);
  return it == shared_hosts_.end() ? nullptr : it->second.lease;
}

int SharedHosts::SharedHostRefs(const std::string& key) {
  std::lock_guard lock(shared_hosts_mu_);
  auto it = shared_hosts_.find(key);
  return it == shared_hosts_.end() ? 0 : it->second.refs;
}

void SharedHosts::ReleaseSharedHost(const std::string& key) {
  std::lock_guard lock(shared_hosts_mu_);
  auto it = shared_hosts_.find(key);
  if (it == shared_hosts_.end()) return;
  // After two acquisitions the first release leaves 1 and keeps the host; the second reaches 0 and
  // closes it.
  int refs = --it->second.refs;
  if (refs > 0) {
    log::Debug("shared host released (still in use)", {{"root", key}, {"refs", refs}});
    return;
  }
  // Closed under the lock, so that an acquisition of the key that follows gets a
  // fresh entry and never a host that is stopping.
  SharedHost entry = std::move(it->second);
  shared_hosts_.erase(it);
  if (entry.lease) entry.lease->Close();
  if (entry.host) entry.host->Close();
  log::Debug("shared host closed", {{"root", key}});
}

void SharedHosts::CloseSharedHosts() {
  std::map<std::string, SharedHost> hosts;
  {
    std::lock_guard lock(shared_hosts_mu_);
    // Emptying the map first lets the closes run without the lock; a late release then finds no
    // entry and does nothing.
    hosts.swap(shared_hosts_);
  }
  for (auto& [root, shared] : hosts) {
    if (shared.lease) shared.lease->Close();
    if (shared.host) shared.host->Close();
    log::Debug("shared host closed (shutdown)", {{"root", root}});
  }
}

void SharedHosts::AddSharedHost(std::string key, SharedHost host) {
  std::lock_guard lock(shared_hosts_mu_);
  // The entry brings its own count: with refs at 2, it takes two releases to close.
  shared_hosts_[std::move(key)] = std::move(host);
}

}  // namespace kestrune::desktop
