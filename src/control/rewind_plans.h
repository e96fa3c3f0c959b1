// The controller's records of a rewind: a previewed plan with everything it rests on
// (the checkpoint binding, the conversation object and its state version, the
// boundary), an undoable code rewind, and the fixed refusals of rewind admission.
// An apply or undo compares what it finds with what the record captured and refuses
// as stale when anything moved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "control/front_door.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::checkpoint {
class Store;
}

namespace kestrune::control {

inline constexpr size_t kMaxLiveRewindPlans = 128;
inline constexpr size_t kMaxUndoRewinds = 8;

// Compared by identity: the desktop matches the texts of the first two as well.
inline const Error kErrRewindRunning = Error::New("cannot rewind while a turn is running");
inline const Error kErrRewindBackgroundJobs =
    Error::New("cannot rewind while background tasks are still running or stopping");
inline const Error kErrRewindClosed = Error::New("cannot rewind a closed session");

// A plan refused because it no longer holds, said in the interface's language with
// its words kept, so a page that shows it says it again after a change of language;
// the kind its callers test for kept as the cause.
inline Error SaidPlanRefusal(const i18n::Text& said, const Error& kind) {
  return i18n::SaidWithCause(i18n::SayError(said), kind);
}
inline Error StalePlan(const i18n::Text& reason) {
  return i18n::SaidWithCause(i18n::SayError(i18n::text::kErrRestorePlanStaleFmt, reason), checkpoint::kErrRestorePlanStale);
}

inline bool validRewindScope(RewindScope scope) {
  int n = static_cast<int>(scope);
  return n >= 0 && n <= 2;
}

// The conversation as a plan saw it: any added, removed or rewritten message moves it.
struct RewindTranscriptState {
  int64_t messages = 0;
  uint64_t version = 0;
  int64_t rewrite_version = 0;
  bool operator==(const RewindTranscriptState&) const = default;
};

struct RewindPlanBinding {
  std::shared_ptr<checkpoint::Store> store;
  uint64_t manager_epoch = 0;
  std::shared_ptr<agent::Session> session;
  std::string session_path;
  int64_t from_turn = 0;
  RewindScope scope = RewindScope::kBoth;
  int64_t boundary = 0;  // 0 for code
  bool has_boundary = false;
  RewindTranscriptState transcript;
  uint64_t seq = 0;
};

struct UndoRewindBinding {
  std::shared_ptr<checkpoint::Store> store;
  uint64_t manager_epoch = 0;
  std::shared_ptr<agent::Session> session;
  std::string session_path;
  std::string restore_plan_id;
  RewindTranscriptState transcript;  // read right after the rewind
  uint64_t seq = 0;
};

// What an apply or undo did, and why it stopped; the result is filled as far as the
// store got, also beside an error.
struct RewindResult {
  checkpoint::RestoreResult result;
  Error err;
};

}  // namespace kestrune::control
