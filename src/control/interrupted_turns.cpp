// Turns cut off by a cancel, a crash or a kill: the marker in the sidecar that says a
// turn is running, and the trimming of what such a turn left in the transcript, so
// the user keeps the request without the partial answer; and the stale tool results
// a resume after a day idle elides.
#include <array>
#include <chrono>
#include <string>

#include "agent/stale_results.h"
#include "agent/steering.h"
#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "agent/transcript/transient_blocks.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/bound_session.h"
#include "control/interrupted_turns.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {

namespace {

constexpr std::chrono::hours kColdResumeIdle{24};

// Prompts the host writes as a user message; a cut-off turn keeps none of them.
bool HostWrittenPrompt(std::string_view content) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "<kestrune-recovery>",
      "Local completion gate reports the visible task is incomplete.",
      "Continue pursuing the active goal.",
      "The agent signaled goal completion and all tasks are marked done.",
      "Goal signaled complete but issues remain:",
      "No tool calls in recent turns.",
  };
  std::string text(strings::TrimSpace(agent::StripTransientUserBlocks(content)));
  for (auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

InterruptedTurns::InterruptedTurns(Parts parts) : parts_(std::move(parts)), clock_(&SystemClock()) {}

void InterruptedTurns::SetClock(const Clock* clock) { clock_.store(clock != nullptr ? clock : &SystemClock()); }

void InterruptedTurns::PruneIfCold(std::string_view path_in) {
  std::string path(path_in);
  if (!parts_.prune_stale || path.empty()) return;
  auto loaded = agent::LoadBranchMeta(path);
  if (!loaded || !loaded->found || loaded->meta.updated_at.IsZero()) return;
  auto idle = clock_.load()->Since(loaded->meta.updated_at);
  // Within a day the provider's prompt cache may still hold the transcript as it is.
  if (idle < kColdResumeIdle) return;
  auto pruned = parts_.prune_stale();
  if (!pruned || pruned->results == 0) return;
  if (parts_.sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kInfo;
    e.text = Sprintf(
        "resumed after %s idle (provider cache expired) — elided %d stale tool results to cheapen "
        "the cold restart",
        FormatDuration(std::chrono::round<std::chrono::minutes>(idle)), pruned->results);
    parts_.sink->Emit(e);
  }
  if (Error err = parts_.saves->Save(false, true, false)) log::Warn("controller: post-prune snapshot", {{"err", err}});
}

size_t InterruptedTurns::messageCount() const {
  auto session = parts_.conversation ? parts_.conversation->Session() : nullptr;
  return session ? session->StateVersion().messages : 0;
}

void InterruptedTurns::Recover(std::string_view path_in) {
  std::string path(path_in);
  if (!parts_.conversation || path.empty()) return;
  auto loaded = agent::LoadBranchMeta(path);
  if (!loaded) {
    log::Warn("controller: load in-flight turn marker", {{"err", loaded.error()}});
    return;
  }
  if (!loaded->found || !loaded->meta.in_flight_turn) return;
  int64_t start = loaded->meta.in_flight_turn->start_message_index;
  if (start >= 0 && static_cast<size_t>(start) < messageCount()) {
    if (loaded->meta.in_flight_turn->preserve_user) {
      StripCancelledVisibleTurnMessagesAfter(static_cast<size_t>(start));
    } else {
      StripTurnMessagesAfter(static_cast<size_t>(start));
    }
    if (Error err = parts_.saves->Save(false, true, false))
      log::Warn("controller: post-interrupted-turn snapshot", {{"err", err}});
  }
  if (Error err = agent::ClearSessionInFlightTurn(path)) {
    log::Warn("controller: clear stale in-flight turn", {{"err", err}});
  }
}

void InterruptedTurns::StripTurnMessagesAfter(size_t index) {
  auto session = parts_.conversation ? parts_.conversation->Session() : nullptr;
  if (!session) return;
  auto messages = session->Snapshot();
  if (index >= messages.size()) return;
  messages.resize(index);
  replace(std::move(messages));
}

void InterruptedTurns::StripCancelledVisibleTurnMessagesAfter(size_t index) {
  auto session = parts_.conversation ? parts_.conversation->Session() : nullptr;
  if (!session) return;
  auto messages = session->Snapshot();
  std::vector<provider::Message> kept;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i < index) {
      kept.push_back(std::move(messages[i]));
      continue;
    }
    const auto& m = messages[i];
    if (m.role == "user" && !HostWrittenPrompt(m.content) && !agent::SteerText(m.content)) {
      kept.push_back(std::move(messages[i]));
      break;
    }
  }
  replace(std::move(kept));
}

void InterruptedTurns::replace(std::vector<provider::Message> messages) {
  auto session = parts_.conversation->Session();
  if (!session) return;
  session->ReplaceRewrite(std::move(messages));
  parts_.conversation->RebuildTodoState();
  std::string path = parts_.bound->Path();
  if (path.empty()) return;  // the shortened transcript stays in memory
  auto release = parts_.bound->AcquireWriterLifecycle();
  Error err = parts_.saves->TransactionWriterHeld([&]() -> Error {
    Error saved = parts_.snapshots->Save(*parts_.conversation->Session(), path, /*rewrite=*/true);
    if (saved.Is(agent::kErrSessionSnapshotConflict)) {
      return parts_.saves->RecoverConflictLifecycleHeld(path, saved, true).err;
    }
    return saved;
  });
  release();
  // The sidecar waits for the activity snapshot that follows the turn.
  if (err) log::Warn("controller: post-cancel transcript flush", {{"err", err}});
}

}  // namespace kestrune::control
