// Compacting the bound conversation. A summary shortens it in place: the part from a
// turn's start to the end, or the part before it, becomes one model-written summary.
// The whole summary, the model call included, runs in one snapshot transaction, and
// the captured binding tells whether anything moved before the transaction began.
// Afterwards the turns' message indices no longer match the transcript, so their
// boundaries are forgotten. "/compact" compacts the whole conversation in a task.
#include <utility>

#include "agent/store/session_store.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task_group.h"
#include "control/admission.h"
#include "control/bound_session.h"
#include "control/controller.h"  // kErrTurnRunning (busy_refusals.h), the refusal "/compact" shares with admission
#include "control/front_door.h"
#include "control/session_checkpoints.h"
#include "control/session_compaction.h"
#include "control/session_rewinds.h"
#include "control/session_snapshots.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"

namespace kestrune::control {
namespace {

// The English entry is the text of the kind the turn guard refuses with.
static_assert(i18n::text::kErrTurnAlreadyRunning.en == "turn already running");

// Said in the interface's language when it is made, as the summary is asked for.
Error SummarizeRunning() {
  return Error::Wrap(std::string(i18n::Say(i18n::text::kErrSummarizeWhileTurnRuns)), {kErrSummarizeRunning});
}

// Whether a failed rewrite still left the shortened transcript on disk for good.
bool TranscriptKept(const Error& err) {
  const auto* persistence = err.As<agent::SessionPersistenceError>();
  return persistence != nullptr && persistence->transcript_committed && persistence->transcript_durable;
}

}  // namespace

SessionCompaction::SessionCompaction(Parts parts) : parts_(std::move(parts)) {}

Error SessionCompaction::fail(Error err) {
  if (err) notice(true, err.Text());
  return err;
}

void SessionCompaction::notice(bool warn, std::string text) {
  if (!parts_.sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = warn ? event::Level::kWarn : event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

SummarizeBinding SessionCompaction::CaptureBinding() const {
  return {parts_.conversation ? parts_.conversation->Session() : nullptr, parts_.bound->Path(),
          parts_.checkpoints->Manager()->restoreBinding()};
}

bool SessionCompaction::BindingCurrent(const SummarizeBinding& binding) const {
  return parts_.conversation && parts_.conversation->Session() == binding.session &&
         parts_.bound->Path() == binding.path &&
         parts_.checkpoints->Manager()->bindingCurrent(binding.checkpoints);
}

Error SessionCompaction::Summarize(const Context& ctx, int64_t turn, bool from) {
  if (!parts_.conversation) return fail(kErrCheckpointsUnavailable);
  if (parts_.admission->Busy()) return fail(SummarizeRunning());
  SummarizeBinding binding = CaptureBinding();
  parts_.snapshots->RunBeforeSummaryWait();
  auto release = parts_.bound->AcquireWriterLifecycle();
  Error err;
  {
    auto rewind = parts_.bound->HoldLifecycle();
    err = parts_.snapshots->Transaction([&] { return summarizeLocked(ctx, turn, from, binding); });
  }
  release();
  return fail(err);
}

Error SessionCompaction::summarizeLocked(const Context& ctx, int64_t turn, bool from,
                                         const SummarizeBinding& binding) {
  if (parts_.admission->Busy()) return SummarizeRunning();
  if (!BindingCurrent(binding)) return kErrSummarizeBindingChanged;
  CheckpointBoundary boundary = parts_.checkpoints->Manager()->boundaryForBinding(binding.checkpoints, turn);
  if (!boundary.current) return kErrSummarizeBindingChanged;
  if (!boundary.found) return i18n::SayError(i18n::text::kErrSummarizeResumedFmt, turn);
  CompactedConversation& conversation = *parts_.conversation;
  TRY(from ? conversation.SummarizeFrom(ctx, boundary.index)
           : conversation.SummarizeUpTo(ctx, boundary.index));
  if (!BindingCurrent(binding)) return kErrSummarizeBindingChanged;
  Error saved = conversation.SaveSummarized(binding);
  if (saved && (saved.Is(kErrSummarizeBindingChanged) || !TranscriptKept(saved))) return saved;
  if (clearBoundsLifecycleHeld(binding.checkpoints)) return saved;
  return Join({saved, kErrSummarizeBindingChanged});
}

bool SessionCompaction::clearBoundsLifecycleHeld(const CheckpointStoreBinding& binding) {
  if (!parts_.checkpoints->Manager()->clearBoundsForBinding(binding)) return false;
  parts_.rewinds->Invalidate();
  return true;
}

// Compaction rewrites the conversation from a summary of a copy of it, so it never
// starts beside a turn that appends to that conversation.
void SessionCompaction::Start(std::string instructions) {
  if (parts_.admission->Busy()) {
    notice(false, i18n::SayF(i18n::text::kNoticeCompactionFailedFmt, i18n::Say(i18n::text::kErrTurnAlreadyRunning)));
    return;
  }
  parts_.tasks->Go([this, instructions = std::move(instructions)](const Context&) {
    Error err = parts_.conversation ? parts_.conversation->CompactNow(Context::Background(), instructions)
                                    : i18n::SayError(i18n::text::kErrNoConversationToCompact);
    if (err) {
      notice(false, i18n::SayF(i18n::text::kNoticeCompactionFailedFmt, err));
      return;
    }
    notice(false, std::string(i18n::Say(i18n::text::kNoticeCompacted)));
    if (!parts_.session) return;
    if (Error snap = parts_.session->SnapshotSession()) {
      log::Warn("controller: snapshot after compact", {{"err", snap}});
    }
  });
}

Error SessionCompaction::Compact(const Context& ctx, std::string_view instructions) {
  if (!parts_.conversation) return {};
  return parts_.conversation->CompactNow(ctx, instructions);
}

double SessionCompaction::CompactRatio() const {
  return parts_.conversation ? parts_.conversation->CompactRatio() : 0;
}

}  // namespace kestrune::control
