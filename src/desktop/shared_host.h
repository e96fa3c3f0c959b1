// The shared workspace host: all tabs of one workspace use one MCP server host and
// one workspace-mutation lease, so the workspace's servers start once and no two
// controllers change its files at once. The App counts the tabs that hold each
// entry (App::AcquireSharedHost and its neighbours in app.h); this header names the
// keys and the clean-up of code-graph servers that an earlier run left behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kestrune::desktop
