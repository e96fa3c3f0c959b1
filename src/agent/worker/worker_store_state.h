// What a WorkerStore holds, shared by the files that implement its operations.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/worker/worker_store.h"
#include "fileutil/dir_lock.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {

// The refusal of every operation on an owner whose session is going away.
Error WorkerOwnerDestroyed();

struct WorkerStore::State {
  std::string dir;
  const Clock* clock = nullptr;
  WorkerFileWriter write_file;
  // Held for the whole of every operation, file work included. Shared by every
  // store over the same directory in this process, so the runtimes of two tabs
  // cannot interleave a repair with a run's writes.
  std::shared_ptr<std::mutex> mu;
  std::mutex destroyed_mu;  // guards destroyed only
  std::function<bool(std::string_view)> destroyed;
};

// Held for the whole of an operation on one owner's files: the store's lock, then the
// file lock of the owner folder, which keeps store objects of other processes out.
struct WorkerStore::OwnerLock {
  std::unique_lock<std::mutex> in_process;
  fileutil::DirLock folder;
};

// A file's bytes as they were before a change, so a failed pair of writes can put
// the first file back exactly; exists false means there was no file.
struct WorkerStore::FileCopy {
  bool exists = false;
  std::string bytes;
};

struct WorkerStore::LoadedQueue {
  PersistentWorker worker;
  workerQueueFile queue;
  size_t index = 0;  // of the item asked for
};

namespace detail {
Error workerStoreUnavailable();
// The worker id a directory entry's name stands for, or "" when it is no record file.
std::string workerRecordStem(const pathaudit::DirEntry& entry);
}  // namespace detail

}  // namespace kestrune::agent
