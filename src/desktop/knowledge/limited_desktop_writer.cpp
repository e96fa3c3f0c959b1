/*
 * Collects text up to a remaining byte budget under a mutex; whatever exceeds it is dropped
 * silently, and Contents returns a copy.
 */
#include "desktop/knowledge/knowledge_pdf_pages.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace kestrune::desktop {

void LimitedDesktopWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  size_t take = std::min(remaining_, data.size());
  buffer_.append(data.substr(0, take));
  remaining_ -= take;
}

std::string LimitedDesktopWriter::Contents() const {
  std::lock_guard lock(mu_);
  return buffer_;
}

}  // namespace kestrune::desktop
