/*
 * Fills a head with the first bytes up to its limit and hands the rest to a tail buffer, while a
 * running total tells Contents whether anything was lost in between. One mutex guards all three,
 * so the text can be read while more arrives.
 */
#include "tool/builtin/bash_capture.h"

#include "base/format.h"

namespace kestrune::tool::builtin {
namespace {

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of head without a trailing character that the cut split.
size_t wholeHead(std::string_view head) {
  // The euro sign is E2 82 AC: a head ending in E2 82 meets the lead byte at back = 2, wants 3 and
  // drops both bytes; with AC present nothing is cut.
  for (size_t back = 1; back <= 4 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if (continuation(c)) continue;
    const size_t want = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? head.size() - back : head.size();
  }
  return head.size();
}

}  // namespace

void BashCapture::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    total_ += static_cast<int64_t>(data.size());
    std::string_view rest = data;
    if (head_.size() < head_limit_) {
      const size_t take = std::min(head_limit_ - head_.size(), rest.size());
      head_.append(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    if (!rest.empty()) tail_.Append(rest);
  }
  // Called after the lock is released, so a progress function that reads Contents does not
  // deadlock.
  if (progress_) progress_(data);
}

std::string BashCapture::Contents() const {
  std::lock_guard lock(mu_);
  std::string_view tail = tail_.Bytes();
  const int64_t kept = static_cast<int64_t>(head_.size() + tail.size());
  if (kept == total_) return head_ + std::string(tail);
  std::string_view head = std::string_view(head_).substr(0, wholeHead(head_));
  for (int i = 0; i < 3 && !tail.empty() && continuation(static_cast<unsigned char>(tail.front())); ++i)
    tail.remove_prefix(1);
  // Bytes trimmed at the two cuts count as dropped too, so head, tail and this number add up to
  // total_.
  const int64_t dropped = total_ - static_cast<int64_t>(head.size() + tail.size());
  return Sprintf("%s\n[... %d bytes of output omitted ...]\n%s", head, dropped, tail);
}

}  // namespace kestrune::tool::builtin
