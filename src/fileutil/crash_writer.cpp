// Child of the crash test: writes numbered versions of one file in a loop through
// one of the durable writes and reports each version whose write succeeded
// (committed) on standard output as a line, until it is killed.
//   fileutil_crash_writer <atomic|strict|rooted|reauth> <dir> <first version>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fileutil/atomic_write.h"
#include "fileutil/crash_content.h"
#include "fileutil/root_strict.h"
#include "fileutil/strict_write.h"

using namespace kestrune;
using namespace kestrune::fileutil;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s mode dir first\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const std::string target = dir + "/target";
  std::optional<Root> root;
  if (mode == "rooted" || mode == "reauth") {
    auto r = Root::Open(dir);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    root.emplace(std::move(*r));
  }
  for (uint64_t v = std::strtoull(argv[3], nullptr, 10);; ++v) {
    const std::string data = testing::CrashVersion(v);
    Error err;
    bool committed = false;
    if (mode == "atomic") {
      err = AtomicWriteFile(target, data, 0600);
      committed = !err;
    } else if (mode == "strict") {
      StrictResult r = AtomicWriteFileStrictState(target, data, 0600);
      err = r.err;
      committed = r.committed;
    } else if (mode == "rooted") {
      StrictResult r = AtomicWriteFileRootStrict(&*root, "target", data, 0600);
      err = r.err;
      committed = r.committed;
    } else if (mode == "reauth") {
      ReauthorizedWriteResult r =
          AtomicWriteFileRootStrictReauthorizedObserved(&*root, "target", std::nullopt, data);
      err = r.err;
      committed = r.committed;
    } else {
      return 2;
    }
    if (err) {
      std::fprintf(stderr, "write %llu: %s\n", static_cast<unsigned long long>(v), err.Text().c_str());
      return 1;
    }
    if (committed) {
      std::string line = std::to_string(v) + "\n";
      if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  }
}
