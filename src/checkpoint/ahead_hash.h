// Digests worked out on a thread of their own while the caller waits on the disk: a
// writer call's expected bytes are hashed while its snapshot is made durable. The
// thread starts with the first job and ends with the hasher, after every job given.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::checkpoint {

class AheadHasher {
 public:
  AheadHasher() = default;
  ~AheadHasher();
  AheadHasher(const AheadHasher&) = delete;
  AheadHasher& operator=(const AheadHasher&) = delete;

  // The SHA-256 of bytes in hex, hashed on the caller's thread when no thread can be
  // had.
  std::shared_future<std::string> Sha256Hex(std::shared_ptr<const std::string> bytes);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::string()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune::checkpoint
