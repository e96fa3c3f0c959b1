// The output of a foreground shell command as the model gets it: the first and the
// last bytes, a few MiB in all, with a note of how much in between was dropped, so
// a command that prints without end cannot exhaust memory. Every piece also goes to
// the call's progress function, as it arrives.
//
//   auto out = std::make_shared<BashCapture>(kBashOutputHead, kBashOutputTail, tool::ProgressFrom(ctx));
//   cmd->std_out = proc::Stdio::To(out);
//   std::string text = out->Contents();
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/job.h"
#include "proc/command.h"
#include "tool/progress.h"

namespace kestrune::tool::builtin {

inline constexpr size_t kBashOutputHead = 2 << 20;
inline constexpr size_t kBashOutputTail = 2 << 20;

class BashCapture : public proc::Writer {
 public:
  BashCapture(size_t head, size_t tail, ProgressFunc progress = {})
      : head_limit_(head), tail_(tail), progress_(std::move(progress)) {}

  void Write(std::string_view data) override;

  // Everything written when it fits; otherwise the head, the line
  // "\n[... %d bytes of output omitted ...]\n" and the tail, both cut at whole UTF-8
  // characters.
  std::string Contents() const;

 private:
  const size_t head_limit_;
  mutable std::mutex mu_;
  std::string head_;
  jobs::TailBuffer tail_;
  int64_t total_ = 0;
  ProgressFunc progress_;
};

}  // namespace kestrune::tool::builtin
