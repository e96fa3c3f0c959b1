// Child of the island's crash test: commits numbered snapshots to <dir>/state.json
// through the island's writer in a loop and reports each committed generation on
// standard output as a line, until it is killed.
//   desktop_island_writer state <dir> <first generation>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/island/island_files.h"

using namespace kestrune;
using namespace kestrune::desktop;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s state dir first\n", argv[0]);
    return 2;
  }
  const std::string target = std::string(argv[2]) + "/state.json";
  DynamicIslandSnapshotView s = DefaultDynamicIslandSnapshot(DefaultDynamicIslandSettings(true));
  for (uint64_t g = std::strtoull(argv[3], nullptr, 10);; ++g) {
    s.generation = g;
    // A size that changes with every write, so a torn file cannot pass for a whole one.
    s.task_title = "task " + std::to_string(g);
    s.meta = std::string(static_cast<size_t>(g * 7919 % 20000), 'm');
    if (Error err = WriteDynamicIslandJSON(target, Json(s))) {
      std::fprintf(stderr, "write %llu: %s\n", static_cast<unsigned long long>(g), err.Text().c_str());
      return 1;
    }
    std::string line = std::to_string(g) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
