// A second process for the session store's tests: it holds locks and leases, saves
// and dies half way, and raises sidecar revisions, while the test process watches.
//
//   hold-lock <path>        flock "<path>.lock", print "ready", wait for end of stdin
//   hold-lease <path>       take the writer lease, print its writer id, wait
//   save-and-die <path> <text>   load, append a user message, save; the revision
//                           recorder kills the process after the transcript rename
//   record <path> <n>       raise the sidecar revision n times, print each revision
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "agent/store/lease.h"
#include "agent/store/session_lock.h"
#include "agent/store/session_store.h"
#include "base/hash.h"

using namespace kestrune;
using namespace kestrune::agent;

namespace {

void waitForStdinEnd() {
  char buf[64];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
}

int fail(const Error& err) {
  std::cerr << err.Text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::string path = argv[2];
  if (mode == "hold-lock") {
    auto lock = tryLockSessionFile(path);
    if (!lock) return fail(lock.error());
    std::cout << "ready" << std::endl;
    waitForStdinEnd();
    return 0;
  }
  if (mode == "hold-lease") {
    auto lease = TryAcquireSessionLease(path);
    if (!lease) return fail(lease.error());
    std::cout << sessionWriterID() << std::endl;
    waitForStdinEnd();
    return 0;
  }
  if (mode == "save-and-die" && argc == 4) {
    auto session = LoadSession(path);
    if (!session) return fail(session.error());
    provider::Message m;
    m.role = "user";
    m.content = argv[3];
    (*session)->Add(m);
    (*session)->setRecordRevision([](const std::string&, std::string_view, int64_t) -> Result<int64_t> {
      raise(SIGKILL);
      return 0;
    });
    return fail(SaveSnapshot(**session, path));
  }
  if (mode == "record" && argc == 4) {
    int n = std::atoi(argv[3]);
    std::string digest = Sha256(path);
    for (int i = 0; i < n; ++i) {
      auto revision = recordSessionContentRevision(path, 0, digest);
      if (!revision) return fail(revision.error());
      std::cout << *revision << "\n";
    }
    return 0;
  }
  return 2;
}
