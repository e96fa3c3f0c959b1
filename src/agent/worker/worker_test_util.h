// Shared by the worker tests: a store over a private sessions directory with a fake
// clock, a writer that can put a directory where a file is about to be written (a
// real failure, also as root), and small probes of the files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/worker/worker_store.h"
#include "base/json.h"
#include "fileutil/atomic_write.h"
#include "fileutil/test_util.h"

namespace kestrune::agent::testing {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

inline constexpr std::string_view kOwner = "session-a";

// Blocks chosen writes: the next write of path after skip others of it finds a
// directory in its way.
class WriteBlocker {
 public:
  void Block(std::string path, int skip = 0) {
    std::lock_guard lock(mu_);
    blocks_.push_back({std::move(path), skip});
  }

  WorkerFileWriter Writer() {
    return [this](const std::string& path, std::string_view data, mode_t perm) {
      placeObstacle(path);
      // No pauses between the retries of a replacement that cannot succeed.
      return fileutil::detail::atomicWriteFileWith(path, data, perm, [](std::chrono::milliseconds) {});
    };
  }

 private:
  struct Entry {
    std::string path;
    int skip;
  };
  void placeObstacle(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->path != path) continue;
      if (it->skip-- > 0) return;
      std::filesystem::remove(path);
      std::filesystem::create_directories(path + "/obstacle");
      blocks_.erase(it);
      return;
    }
  }
  std::mutex mu_;
  std::vector<Entry> blocks_;
};

class WorkerStoreTest : public ::testing::Test {
 protected:
  WorkerStoreTest() { store_ = open(); }

  WorkerStore open() { return NewWorkerStore(workers_dir(), WorkerStoreOptions{&clock_, blocker_.Writer()}); }
  std::string sessions_dir() const { return tmp_.path(); }
  std::string workers_dir() const { return tmp_.Join("workers"); }
  std::string owner_dir(std::string_view owner = kOwner) const {
    return WorkerArtifactsDir(tmp_.path(), owner);
  }
  std::string record_path(const std::string& id, std::string_view owner = kOwner) const {
    return owner_dir(owner) + "/" + id + ".json";
  }
  std::string queue_path(const std::string& id, std::string_view owner = kOwner) const {
    return owner_dir(owner) + "/" + id + ".queue.json";
  }

  PersistentWorker create(std::string label, std::string_view owner = kOwner) {
    WorkerCreateRequest request;
    request.owner_session = owner;
    request.label = std::move(label);
    auto w = store_.Create(request);
    EXPECT_TRUE(w) << w.error().Text();
    return w.value_or(PersistentWorker{});
  }

  Json readJson(const std::string& path) { return ParseJson(ReadFileOrDie(path)).value(); }
  void writeJson(const std::string& path, const Json& j) {
    WriteFileOrDie(path, MarshalIndent(j, "", "  ").value() + "\n");
  }
  // Changes a stored record as another process or an older version would have left it.
  template <class F>
  void editRecord(const std::string& id, F change, std::string_view owner = kOwner) {
    Json j = readJson(record_path(id, owner));
    change(j);
    writeJson(record_path(id, owner), j);
  }

  fileutil::testing::TempDir tmp_;
  FakeClock clock_;
  WriteBlocker blocker_;
  WorkerStore store_;
};

// The error text of a failed result, or "<ok>".
template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Text();
}
inline std::string errText(const Error& e) {
  return e ? e.Text() : std::string("<ok>");
}

}  // namespace kestrune::agent::testing
