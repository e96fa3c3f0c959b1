#include "desktop/sessions/bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

// The audited read, except that a FIFO, socket or device, the kinds of file whose
// read can wait for ever, is read without blocking and given up once ctx ends, so
// that the reader's tasks can always be joined.
Result<std::string> readUntilDone(const Context& ctx, const std::string& path) {
  auto f = fileutil::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
    ::fcntl(f->fd(), F_SETFL, ::fcntl(f->fd(), F_GETFL) & ~O_NONBLOCK);
    return f->ReadAll();
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(fileutil::PathError("read", path, errno));
  fileutil::File wake_file(wake, "eventfd");
  DoneRegistration on_done = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  std::string out;
  char buf[4096];
  for (;;) {
    // Polled before each read: a FIFO without a writer reads as its end at once,
    // where the plain read waits for one.
    pollfd fds[2] = {{f->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", path, errno));
    }
    if ((fds[1].revents & POLLIN) != 0 || ctx.Done()) return Fail(ctx.Err());
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return Fail(fileutil::PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// The reads run on workers that stay for the next read, started as reads need them
// and at most one per slot: a listing reads a side file per session, and a thread
// started and joined per read would cost more than most of the reads themselves.
struct BoundedFileReads::Impl {
  explicit Impl(size_t n) : slots(n), life(WithCancel(Context::Background())) {}
  const size_t slots;
  // Ends with the reader, which gives up the reads that still wait.
  const CancelableContext life;
  mutable std::mutex mu;
  std::condition_variable wake;
  // Reads queued or running, counting those whose callers gave up.
  size_t pending = 0;
  // Workers waiting for a read.
  size_t idle = 0;
  bool stopping = false;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      while (!stopping && queue.empty()) {
        ++idle;
        wake.wait(lock);
        --idle;
      }
      if (stopping) return;
      auto read = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      read();
      lock.lock();
    }
  }
};

BoundedFileReads::BoundedFileReads(size_t slots) : impl_(std::make_unique<Impl>(slots)) {}

BoundedFileReads::~BoundedFileReads() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->life.cancel();
  impl_->wake.notify_all();
  for (auto& worker : impl_->workers) worker.join();
}

size_t BoundedFileReads::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending;
}

Result<std::string> BoundedFileReads::Read(const std::string& path, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return pathaudit::ReadFile(path);
  // Room for the one result, so the read never waits for a caller that gave up.
  auto result = std::make_shared<::kestrune::Channel<Result<std::string>>>(1);
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->pending >= impl->slots) return Fail(Error::New("too many pending file reads"));
    ++impl->pending;
    impl->queue.push_back([impl, result, path] {
      Result<std::string> data = readUntilDone(impl->life.ctx, path);
      {
        std::lock_guard lock(impl->mu);
        --impl->pending;
      }
      (void)result->TrySend(std::move(data));
    });
    // Every queued read has a waiting worker of its own, so none waits behind a
    // read that hangs.
    if (impl->queue.size() > impl->idle && impl->workers.size() < impl->slots)
      impl->workers.emplace_back([impl] { impl->Work(); });
    else
      impl->wake.notify_one();
  }
  CancelableContext waiting =
      WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Duration>(limit));
  auto got = result->RecvResult(waiting.ctx);
  waiting.cancel();
  if (!got) return Fail(Errorf("timed out after %s reading %s", FormatDuration(limit), filepath::Base(path)));
  return std::move(*got);
}

}  // namespace kestrune::desktop
