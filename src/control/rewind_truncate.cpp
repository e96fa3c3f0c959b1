// The conversation side of an applied rewind, a handshake with the checkpoint
// journal: a durable intent names the transcript before and after the cut, the
// transcript is rewritten, the intent is marked committed, and the journal drops the
// turns from the rewound one on. Every failure either compensates, so transcript,
// journal and conversation agree again, or leaves the intent from which the store
// decides at its next open which side won. The failures' frames are said in the
// interface's language; the causes they wrap keep their own words.
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/transcript/session.h"
#include "checkpoint/errors.h"
#include "control/checkpoint_manager.h"
#include "control/session_rewinds.h"
#include "i18n/shown.h"

namespace kestrune::control {

namespace {

Result<checkpoint::TranscriptIdentity> IdentityOf(const agent::Messages& messages) {
  auto id = TRY(agent::SessionTranscriptIdentity(messages));
  return checkpoint::TranscriptIdentity{id.size, id.digest};
}

const agent::SessionPersistenceError* PersistenceOf(const Error& err) {
  return err.As<agent::SessionPersistenceError>();
}

bool Committed(const Error& err) {
  const auto* p = PersistenceOf(err);
  return p != nullptr && p->transcript_committed;
}

}  // namespace

RewindResult SessionRewinds::truncateConversation(const std::string& plan_id, const RewindPlanBinding& plan,
                                                  checkpoint::RestoreResult result) {
  agent::Session& session = *plan.session;
  const agent::Messages full = session.Snapshot();
  const auto b = static_cast<size_t>(plan.boundary);
  const agent::Messages cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(b));
  auto before = IdentityOf(full);
  if (!before)
    return {std::move(result), i18n::SayError(i18n::text::kErrRewindIdentifyBeforeFmt, before.error())};
  auto after = IdentityOf(cut);
  if (!after)
    return {std::move(result), i18n::SayError(i18n::text::kErrRewindIdentifyAfterFmt, after.error())};
  auto prep = checkpoints_->prepareTruncate(plan.from_turn, *before, *after);
  if (!prep) return {std::move(result), i18n::SayError(i18n::text::kErrRewindPrepareFmt, prep.error())};

  auto fail = [&](std::string_view format, Error cause) {
    retire(plan_id);
    return RewindResult{std::move(result), Errorf(format, cause)};
  };
  session.ReplaceRewrite(cut);
  result.conversation_mutated = true;
  Error saved = conversation_->SaveRewritten();
  if (saved && !Committed(saved)) {
    // The file still holds the old transcript: so does the conversation again.
    session.ReplaceRewrite(full);
    result.conversation_mutated = false;
    Error e = saved;
    if (Error aborted = checkpoints_->abortPreparedTruncate(*prep)) {
      e = Join({e, i18n::SayError(i18n::text::kErrRewindRemoveAbortedIntentFmt, aborted)});
    }
    return fail(i18n::Say(i18n::text::kErrRewindPersistFmt), e);
  }
  // Rewound on disk but maybe not durably: the intent stays prepared for the store.
  if (saved && !PersistenceOf(saved)->transcript_durable)
    return fail(i18n::Say(i18n::text::kErrRewindPersistFmt), saved);
  Error persisted = saved;
  if (Error marked = checkpoints_->markTruncateTranscriptCommitted(*prep)) {
    persisted = Join({persisted, i18n::SayError(i18n::text::kErrRewindMarkCommittedFmt, marked)});
  }
  Error truncated = checkpoints_->truncatePrepared(*prep);
  if (truncated && checkpoint::TruncateAuthorityOf(truncated) == checkpoint::kTruncateUnchanged) {
    // The journal kept the turns: the transcript must keep them too.
    session.ReplaceRewrite(full);
    result.conversation_mutated = false;
    Error again = conversation_->SaveRewritten();
    bool restored = !again || (Committed(again) && PersistenceOf(again)->transcript_durable);
    if (again && !Committed(again)) {
      session.ReplaceRewrite(cut);
      result.conversation_mutated = true;
    }
    Error e = truncated;
    if (again) e = Join({e, i18n::SayError(i18n::text::kErrRewindRestoreTranscriptFmt, again)});
    if (restored) {
      if (Error aborted = checkpoints_->abortPreparedTruncate(*prep)) {
        e = Join({e, i18n::SayError(i18n::text::kErrRewindAbortCompensatedFmt, aborted)});
      }
    }
    return fail(i18n::Say(i18n::text::kErrRewindTruncateFmt), e);
  }
  if (truncated) return fail(i18n::Say(i18n::text::kErrRewindTruncateFmt), Join({persisted, truncated}));
  if (persisted) return fail(i18n::Say(i18n::text::kErrRewindPersistFmt), persisted);
  finish(plan_id, plan, result);
  return {std::move(result), {}};
}

}  // namespace kestrune::control
