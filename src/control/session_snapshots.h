// How a session reaches disk: the host's snapshotter when it gives one, the pause
// between mid-turn saves, the writer a rewrite goes through, the step a summary runs
// before it waits for the writer lifecycle, and the transaction lock every save and
// every rewrite of the transcript is written under. The owner holds none of the
// session: what is saved and when is handed to it with each call.
//
//   SessionSnapshots snaps(host_snapshotter, std::chrono::seconds(30));
//   snaps.Transaction([&] { return snaps.Save(*session, path, /*rewrite=*/true); });
//   snaps.AutosaveUntilDone(turn_ctx, [&] { return snapshotNow(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::control {

class Snapshotter;

class SessionSnapshots {
 public:
  using SaveFunc = std::function<Error(agent::Session&, std::string_view)>;
  using Step = std::function<Error()>;

  // host may be null: the session's own saves are then the steps each call is handed.
  SessionSnapshots(std::shared_ptr<Snapshotter> host, std::chrono::nanoseconds autosave_interval);

  // Runs step under the transaction lock, so no two saves or rewrites interleave.
  Error Transaction(const Step& step);

  // Saves session at path: a rewrite through the rewrite writer when one is set, else
  // the store's own.
  Error Save(agent::Session& session, std::string_view path, bool rewrite);
  // Replaces the rewrite writer (null: the store's).
  void SetSaveRewrite(SaveFunc save);

  // Until turn_ctx ends, saves once each interval: through the host when there is
  // one, else by own_snapshot, whose failure is only logged since the turn goes on.
  void AutosaveUntilDone(const Context& turn_ctx, const Step& own_snapshot);
  // The save after a turn that added messages: the host's, else own_snapshot.
  Error SnapshotActivity(const Step& own_snapshot);

  // The step a summary runs just before it waits for the writer lifecycle; may be null.
  void SetBeforeSummaryWait(std::function<void()> fn);
  void RunBeforeSummaryWait();

 private:
  const std::shared_ptr<Snapshotter> host_;
  const std::chrono::nanoseconds autosave_interval_;
  // Held around whole saves; taken under the rewind lifecycle, never inside mu_.
  std::mutex transaction_mu_;
  // A leaf: guards the two settable steps below only while they are read or replaced.
  std::mutex mu_;
  SaveFunc save_rewrite_;
  std::function<void()> before_summary_wait_;
};

}  // namespace kestrune::control
