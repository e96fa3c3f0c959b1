#include "desktop/bots/plain_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace kestrune::desktop {

namespace {

std::mutex& PlainLogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& PlainLogWriter() {
  static std::function<void(const std::string&)> writer;
  return writer;
}

}  // namespace

void SetPlainLogWriter(std::function<void(const std::string& line)> writer) {
  std::lock_guard lock(PlainLogMutex());
  PlainLogWriter() = std::move(writer);
}

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(prefix, n);
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(PlainLogMutex());
  if (PlainLogWriter()) {
    PlainLogWriter()(out);
    return;
  }
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) return;  // nowhere to write a log line to
    off += static_cast<size_t>(w);
  }
}

}  // namespace kestrune::desktop
