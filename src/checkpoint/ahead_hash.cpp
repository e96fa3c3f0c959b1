/*
 * Runs SHA-256 jobs in the order given on one worker thread, which Sha256Hex feeds through a queue
 * guarded by mu_ and the destructor stops.
 */
#include "checkpoint/ahead_hash.h"

#include <system_error>
#include <utility>

#include "base/hash.h"

namespace kestrune::checkpoint {

AheadHasher::~AheadHasher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Without a job there was no thread, and joining one that never started would throw.
  if (thread_.joinable()) thread_.join();
}

std::shared_future<std::string> AheadHasher::Sha256Hex(std::shared_ptr<const std::string> bytes) {
  std::packaged_task<std::string()> job([bytes = std::move(bytes)] { return kestrune::Sha256Hex(*bytes); });
  std::shared_future<std::string> digest = job.get_future().share();
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // The job is not queued yet, so running it here still fulfils the returned future.
      lock.unlock();
      job();
      return digest;
    }
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return digest;
}

void AheadHasher::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and every job done
    std::packaged_task<std::string()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Hashing happens unlocked, so callers can queue more jobs meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kestrune::checkpoint
