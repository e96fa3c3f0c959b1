// A writer that keeps only the end of what was written: the last words of a
// server's standard error, however much it writes, to explain why it failed.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "proc/command.h"

namespace kestrune::plugin {

class TailBuffer : public proc::Writer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data) override;
  // The content, trimmed of white space at both ends.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;  // 0 keeps everything
  std::string buf_;
};

// Writes to each writer in turn.
class TeeWriter : public proc::Writer {
 public:
  TeeWriter(std::shared_ptr<proc::Writer> first, std::shared_ptr<proc::Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void Write(std::string_view data) override {
    first_->Write(data);
    second_->Write(data);
  }

 private:
  std::shared_ptr<proc::Writer> first_, second_;
};

}  // namespace kestrune::plugin
