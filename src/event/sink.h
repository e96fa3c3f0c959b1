// Where producers write events. Sinks are chained as decorators; producers call Emit
// inline, so a sink must not block for long. Constructors that are given no sink use
// Discard(), so producers never test for a missing one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrune::event {

// Sinks pass events by reference: whoever makes or reads one includes event/event.h.
struct Event;

class Sink {
 public:
  virtual ~Sink() = default;
  // Never fails. The event's contents belong to the producer: copy what is kept.
  virtual void Emit(const Event& e) = 0;
  // Told by a holder that lets the sink go for good (a tab's bot sink at the turn's
  // end): a sink that holds something back sends it now. Most hold nothing.
  virtual void Close() {}
};

using SinkPtr = std::shared_ptr<Sink>;

// A function used as a sink; an empty function ignores every event.
class FuncSink : public Sink {
 public:
  explicit FuncSink(std::function<void(const Event&)> fn) : fn_(std::move(fn)) {}
  void Emit(const Event& e) override {
    if (fn_) fn_(e);
  }

 private:
  std::function<void(const Event&)> fn_;
};

// The outcome of one final-answer readiness check.
using ReadinessAuditResult = std::string;
inline constexpr std::string_view kReadinessAllowed = "allowed";
inline constexpr std::string_view kReadinessBlocked = "blocked";
inline constexpr std::string_view kReadinessErrored = "errored";

struct ReadinessAudit {
  ReadinessAuditResult result;
  bool recovered = false;  // passed after having failed earlier in the same run
  int64_t missing_project_checks = 0;
  int64_t incomplete_todos = 0;
  int64_t command_mismatch_missing = 0;
};

// Optional interface of a sink that takes readiness audits (found with dynamic_cast).
class ReadinessAuditSink {
 public:
  virtual ~ReadinessAuditSink() = default;
  virtual void RecordReadinessAudit(const ReadinessAudit& audit) = 0;
};

// The shared sink that ignores every event.
SinkPtr Discard();

// A wrapper whose Emit forwards to inner under a lock, so events from parallel tasks
// reach inner one at a time; Discard() for a null inner. inner must never emit back
// into the same wrapper. The wrapper forwards readiness audits under the same lock
// when inner takes them and drops them otherwise.
SinkPtr Sync(SinkPtr inner);

// Hands audit to sink when it takes audits; nothing for a null sink or one without.
void RecordReadinessAudit(const SinkPtr& sink, const ReadinessAudit& audit);
void RecordReadinessAudit(Sink* sink, const ReadinessAudit& audit);

// ctx unchanged for an empty id, else a child carrying it.
Context WithSubmissionID(const Context& ctx, std::string id);
// The id ctx carries, or "".
std::string SubmissionIDFromContext(const Context& ctx);

}  // namespace kestrune::event
