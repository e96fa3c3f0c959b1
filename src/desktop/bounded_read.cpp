#include "desktop/bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/channel.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "desktop/entry.h"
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

struct BoundedFileReads::Impl {
  explicit Impl(size_t n) : slots(n) {}
  const size_t slots;
  mutable std::mutex mu;
  size_t pending = 0;
  // Last, so that its tasks are ended and joined before the rest goes.
  TaskGroup tasks;
};

BoundedFileReads::BoundedFileReads(size_t slots) : impl_(std::make_unique<Impl>(slots)) {}

BoundedFileReads::~BoundedFileReads() {
  impl_->tasks.Cancel();
  (void)impl_->tasks.Wait();
}

size_t BoundedFileReads::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending;
}

Result<std::string> BoundedFileReads::Read(const std::string& path, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return pathaudit::ReadFile(path);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->pending >= impl_->slots) return Fail(Error::New("too many pending file reads"));
    ++impl_->pending;
  }
  // Room for the one result, so the task never waits for a caller that gave up.
  auto result = std::make_shared<Channel<Result<std::string>>>(1);
  Impl* impl = impl_.get();
  impl_->tasks.Go([impl, result, path](const Context& ctx) {
    Result<std::string> data = readUntilDone(ctx, path);
    {
      std::lock_guard lock(impl->mu);
      --impl->pending;
    }
    (void)result->TrySend(std::move(data));
  });
  CancelableContext waiting =
      WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Duration>(limit));
  auto got = result->RecvResult(waiting.ctx);
  waiting.cancel();
  if (!got) return Fail(Errorf("timed out after %s reading %s", FormatDuration(limit), filepath::Base(path)));
  return std::move(*got);
}

Result<std::string> ReadFileWithTimeout(const std::string& path, std::chrono::nanoseconds limit) {
  // Ended with the process; its pending reads are given up then.
  static BoundedFileReads reads;
  return reads.Read(path, limit);
}

std::string DesktopConfigPath(const std::vector<std::string>& parts) {
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths || paths->state_root.empty()) return "";
  std::string path = paths->state_root;
  for (const std::string& part : parts) path = filepath::Join(path, part);
  return path;
}

Result<std::string> ReadDesktopConfigFile(const std::vector<std::string>& parts) {
  return pathaudit::ReadFile(DesktopConfigPath(parts));
}

Result<std::string> ReadDesktopConfigFileWithTimeout(std::chrono::nanoseconds limit,
                                                     const std::vector<std::string>& parts) {
  return ReadFileWithTimeout(DesktopConfigPath(parts), limit);
}

}  // namespace kestrune::desktop
