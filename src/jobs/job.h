// One background job of the job manager and the records readers get of it. A job is
// started by Manager::StartForSession with a job function, which runs on a task of
// its own with a context that ends when the job is killed, its session is torn down
// or the manager closes, and writes its output to the writer it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fileutil/file.h"
#include "jobs/done_signal.h"
#include "proc/command.h"

namespace kestrune::jobs {

// "running", then one of the final three; "killed" is never left once set.
using Status = std::string;
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusKilled = "killed";

// What a job function returns: its final answer (appended to the output; empty for
// a shell job) and its error.
struct JobOutcome {
  std::string result;
  Error err;
};

// The writer is a proc::Writer, so a shell job hands it to its command directly:
//   [](const Context& ctx, const std::shared_ptr<proc::Writer>& out) -> JobOutcome {
//     auto cmd = std::make_shared<proc::Command>(ctx, "bash", std::vector<std::string>{"-c", script});
//     cmd->std_out = proc::Stdio::To(out);
//     cmd->std_err = proc::Stdio::SameAsStdout();
//     proc::RunOptions options;
//     options.track = true;
//     return {"", proc::RunCommand(ctx, cmd, options).err};
//   }
// Writes never fail; what arrives after the function returned is dropped.
using JobFunc = std::function<JobOutcome(const Context& ctx, const std::shared_ptr<proc::Writer>& out)>;

// The error of a job function that threw: "internal error: panic: <what>" and the
// stack of the catching task.
Error PanicError(std::string_view what);

// The front end's view of a job.
struct View {
  std::string id;
  std::string kind;
  std::string label;
  Status status;
  int64_t started_at = 0;   // Unix ms
  int64_t finished_at = 0;  // Unix ms; 0 while running
  bool has_output = false;
  bool settled = false;
};
// Keys "id", "kind", "label", "status", "startedAt", "finishedAt" (left out when
// 0), "hasOutput", "settled".
void to_json(Json& j, const View& v);

// A job's outcome for readers (the manager's Result).
struct JobResult {
  std::string id;
  std::string kind;
  std::string label;
  Status status;
  std::string output;
};

// The bound of a job's in-memory output and of every read of its log.
inline constexpr size_t kTailBytes = 64 * 1024;

// The last output of a job, at most `bound` bytes. Appending is amortised constant
// time per byte: the buffer grows to twice the bound before its oldest bytes go.
class TailBuffer {
 public:
  explicit TailBuffer(size_t bound = kTailBytes) : bound_(bound) {}
  void Append(std::string_view data);
  // The last bytes, at most the bound.
  std::string_view Bytes() const;
  // Bytes ever appended: the stream offset at which Bytes() ends.
  int64_t End() const { return end_; }
  bool Empty() const { return Bytes().empty(); }
  void Clear() {
    buf_.clear();
    buf_.shrink_to_fit();
  }

 private:
  size_t bound_;
  std::string buf_;
  int64_t end_ = 0;
};

class Manager;

class Job {
 public:
  Job(std::string id, std::string kind, std::string label, std::string session_id)
      : id_(std::move(id)),
        kind_(std::move(kind)),
        label_(std::move(label)),
        session_id_(std::move(session_id)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Final and unique within the manager: the kind, "-" and a sequence number.
  const std::string& ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Label() const { return label_; }
  Status CurrentStatus() const;
  // Whether the final status, metadata and completion note are in place.
  bool Settled() const { return done_->Closed(); }
  DoneSignalPtr Done() const { return done_; }

 private:
  friend class Manager;
  friend class JobWriter;

  // "id (label)", or the id alone.
  std::string Name() const;

  const std::string id_;
  const std::string kind_;
  const std::string label_;
  std::string session_id_;  // guarded by the manager's lock: adoption changes it

  mutable std::mutex mu_;  // guards everything below but cancel_ and done_
  TailBuffer tail_;
  int64_t read_offset_ = 0;  // into the log, or into the tail's stream (TailBuffer::End)
  int64_t result_end_ = 0;   // where the result ends in the tail's stream; 0: none
  Status status_{kStatusRunning};
  std::string result_;
  bool result_read_ = false;
  int64_t started_at_ = 0;
  int64_t finished_at_ = 0;
  int64_t activity_at_ = 0;
  bool run_returned_ = false;
  bool stalled_ = false;
  std::string artifact_path_;
  std::string artifact_meta_path_;
  fileutil::File artifact_file_;
  // The log was opened (or restored from disk), so reads use it rather than tail_.
  bool log_backed_ = false;
  bool artifact_complete_ = false;
  std::string artifact_err_;
  bool tombstone_ = false;

  CancelFunc cancel_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace kestrune::jobs
