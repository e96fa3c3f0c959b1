#include "boot/mcp_startup.h"

#include "boot/launches.h"
#include "plugin/startup_stats.h"

namespace kestrune::boot {

ServerTiers splitServerTiers(const std::vector<config::PluginEntry>& entries) {
  auto [eager, background] = partitionByTier(entries);
  ServerTiers out;
  out.background = std::move(background);
  for (auto& e : eager) {
    plugin::Recommendation r = plugin::Recommend(e.name, std::chrono::seconds(5));
    if (r.demote) {
      out.demoted.push_back(r.message);
      out.background.push_back(std::move(e));
    } else {
      out.eager.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<plugin::ServerLaunch> applyDefaultMCPCallTimeout(std::vector<plugin::ServerLaunch> launches,
                                                     std::chrono::nanoseconds timeout) {
  for (auto& s : launches) {
    if (s.default_call_timeout <= std::chrono::nanoseconds::zero()) s.default_call_timeout = timeout;
  }
  return launches;
}

}  // namespace kestrune::boot
