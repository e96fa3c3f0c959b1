// One running instance per id: the first launch holds an advisory lock on a file
// named by the id and listens on a Unix socket beside it; a later launch with the
// same id finds the lock held, hands its arguments and working directory over that
// socket and ends. Launches with different ids run side by side. Only the lock says
// whether an instance lives (a killed one releases it with its descriptors): a launch
// that finds the lock held but nobody answering tries the lock again, so it takes
// over from a holder that died and waits for one that is starting.
//
//   auto lock = TRY(shell::InstanceLock::TakeOrHandOver(dir, id, args, cwd));
//   if (!lock) return {};  // the first instance has it now
//   lock->Listen([](shell::Handover h) { ... });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kestrune::shell {

struct Handover {
  std::vector<std::string> args;
  std::string working_directory;
};

// Whether id can name a lock: 1 to 128 letters, digits, '.', '-' or '_', not
// starting with '.'.
Error CheckInstanceID(std::string_view id);

// $XDG_RUNTIME_DIR, or fallback when it is unset or not absolute.
std::string InstanceDirectory(std::string_view fallback);

class InstanceLock {
 public:
  // Takes the lock, or hands over to its holder and gives nullptr. Fails for a bad
  // id, a directory that cannot hold the lock, a holder that refuses or does not
  // answer within a few seconds, or a lock held for ten seconds by a process that
  // never listens.
  static Result<std::unique_ptr<InstanceLock>> TakeOrHandOver(const std::string& directory,
                                                              const std::string& id,
                                                              const std::vector<std::string>& args,
                                                              const std::string& working_directory);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Stops listening, removes the socket and releases the lock.
  ~InstanceLock();

  // Calls on_handover, on a thread of the lock's own, for each later launch.
  void Listen(std::function<void(Handover)> on_handover);

 private:
  InstanceLock(int lock_fd, int listen_fd, std::string socket_path);
  void Serve();

  int lock_fd_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::string socket_path_;
  std::function<void(Handover)> on_handover_;
  std::thread thread_;
};

}  // namespace kestrune::shell
