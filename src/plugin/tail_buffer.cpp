/*
 * Appends under a lock and drops the oldest bytes beyond the limit.
 */
#include "plugin/tail_buffer.h"

#include "base/strings.h"

namespace kestrune::plugin {

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Skips the append when the new data alone fills the buffer: with limit 4, "abcdef" leaves
  // "cdef".
  if (limit_ > 0 && data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  buf_.append(data);
  if (limit_ > 0 && buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return std::string(strings::TrimSpace(buf_));
}

}  // namespace kestrune::plugin
