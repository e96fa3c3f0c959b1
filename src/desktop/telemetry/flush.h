// A tab's usage record kept in step with its sidecar file: a dirty flag and a
// generation, one delayed write about a second after the first unsaved change (the
// changes that come meanwhile ride along), an immediate write with retries at the
// end of a turn and whenever the tab gives up a session or a runtime, and the moves
// that start, retarget, restore or roll back the record with its session.
//
// The agent events of a tab reach it through the sink transaction, which the tab
// registry opens under its own locks and which then holds only this record's
// persistence lock:
//
//   RecordEventTelemetry(event, [&] {
//     std::shared_lock app(app_mu);  // find the sink's tab
//     return tab->telemetry->LockTelemetryTransaction(*tab, tab_keepalive);
//   });
//
// Lock order: the persistence lock, then the record's own. No lock is held while a
// file is written, a timer is stopped or a hook runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/telemetry/flush_timer.h"
#include "desktop/telemetry/record.h"
#include "desktop/telemetry/sidecar.h"
#include "event/event.h"

namespace kestrune::desktop::telemetry {

inline constexpr std::chrono::milliseconds kTelemetryFlushDelay{1000};
inline constexpr int kTelemetryFlushAttempts = 3;

// What the record takes of its tab when an event is recorded. Called with the tab's
// telemetry persistence lock held, so they must not take the tab registry's lock or a
// controller lock.
class TabView {
 public:
  virtual ~TabView() = default;
  // The tab's model setting.
  virtual std::string TelemetryModel() const = 0;
  // "student" or "standard" (TelemetryProfile of record_rules.h).
  virtual std::string TelemetryProfile() const = 0;
  // The SessionPath of the tab's controller; empty without one.
  virtual std::string ControllerSessionPath() const = 0;
};

using TelemetrySaveFunc =
    std::function<TelemetrySaveResult(const std::string& path, const TabTelemetrySnapshot&)>;
// Called with the path and generation of a write that left the record clean.
using TelemetryFlushHook = std::function<void(const std::string& path, uint64_t generation)>;

class TabTelemetry;

// One change of a record under its persistence lock; empty when the sink's tab is
// gone. Moving it carries the lock.
class TelemetryTransaction {
 public:
  TelemetryTransaction() = default;
  explicit operator bool() const { return telemetry_ != nullptr; }
  // The tab's session: its sidecar's, else its controller's.
  const std::string& session_path() const { return session_path_; }

 private:
  friend class TabTelemetry;
  std::shared_ptr<TabTelemetry> telemetry_;
  const TabView* tab_ = nullptr;
  std::shared_ptr<const void> keepalive_;
  std::unique_lock<std::mutex> lock_;
  std::string session_path_;
};

// A change to the record: true when it changed anything. now_ms is read as it runs.
using TelemetryChange = std::function<bool(Record& record, const TabView& tab, int64_t now_ms)>;

class TabTelemetry : public std::enable_shared_from_this<TabTelemetry> {
  // Only Create makes one: the transaction and the timers need it shared.
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  struct Options {
    TelemetryAfterFunc after_func;  // empty: DefaultTelemetryAfterFunc
    TelemetrySaveFunc save;         // empty: DefaultTelemetrySave
    const Clock* clock = nullptr;   // empty: the system's
  };

  // Shared, so that a timer that fires after the tab let it go finds nothing to do.
  static std::shared_ptr<TabTelemetry> Create();
  static std::shared_ptr<TabTelemetry> Create(Options options);

  // The live record, for reading (LiveReadTelemetrySnapshot) and for the copies a
  // runtime handover makes.
  Record& record() { return record_; }

  // The whole record in its sidecar form with its generation; what the context usage
  // query and the context panel read.
  TabTelemetrySnapshot TelemetrySnapshot();

  // The timer factory, save function and clock the record writes with, and its
  // persisted hook: what a copy that writes on the record's behalf takes along.
  Options options() const;
  TelemetryFlushHook persisted_hook() const;

  void SetSaveHook(TelemetrySaveFunc save);
  void SetAfterFunc(TelemetryAfterFunc after_func);
  void SetFlushCompleteHook(TelemetryFlushHook hook);
  void SetPersistedHook(TelemetryFlushHook hook);

  // The sink transaction: takes the persistence lock. keepalive holds the tab (and so
  // tab) until the transaction ends.
  TelemetryTransaction LockTelemetryTransaction(const TabView& tab,
                                                std::shared_ptr<const void> keepalive = {});
  // Applies change and asks for it to be persisted: at once when immediate (its error
  // is not reported: a failed write arms its own retry), else by the delayed write.
  static void MutateAndPersistTelemetry(TelemetryTransaction transaction, const TelemetryChange& change,
                                        bool immediate);

  // Writes any unsaved change now, to sidecar_path when that is given; with retries.
  // Fails with the save's error or "telemetry generation could not advance".
  Error FlushTelemetryNow(std::string_view sidecar_path);
  // Waits for writes in flight, then switches persistence off; unsaved changes are
  // given up (callers flush first).
  void RetireTelemetryPersistence();
  // Waits until no write is in flight.
  void WaitForTelemetryFlushes();

  // Forgets the record and where it is written.
  void ResetTelemetry();
  // Starts an empty record for the session and writes it at once.
  Error ResetTelemetryForPath(std::string_view session_path);
  // Writes the present record at once to the session's sidecar, which becomes its
  // home, under a higher generation. "telemetry session path is required" without one.
  Error RetargetTelemetryForPath(std::string_view session_path);
  // Replaces the record by a loaded one; nothing is written until the next change.
  void Restore(TabTelemetrySnapshot snapshot);

  // A new record with this one's contents and persistence state (dirty flag,
  // generation, home path, save and timer functions, persisted hook), for a runtime
  // that changes holder; a scheduled or running write and the completion hook stay
  // behind.
  std::shared_ptr<TabTelemetry> CopyForHandover();

  struct PersistState {
    bool dirty = false;
    uint64_t generation = 0;
    std::string path;
    bool flush_scheduled = false;
    int in_flight = 0;
  };
  PersistState PersistenceState() const;

  TabTelemetry(Passkey, Options options);
  // Stops an armed timer, so its task ends now rather than when it would have fired.
  ~TabTelemetry();
  TabTelemetry(const TabTelemetry&) = delete;
  TabTelemetry& operator=(const TabTelemetry&) = delete;

 private:
  struct FlushAttempt {
    std::string path;
    uint64_t generation = 0;
    TabTelemetrySnapshot snapshot;
    TelemetrySaveFunc save;
  };
  struct FlushSchedule {
    std::weak_ptr<TabTelemetry> tab;
    uint64_t token = 0;
    TelemetryAfterFunc after_func;
  };
  using Timer = std::shared_ptr<TelemetryTimer>;

  int64_t NowMs() const;
  std::optional<FlushSchedule> MarkTelemetryDirtyLocked(std::string_view sidecar_path, bool schedule);
  std::optional<FlushSchedule> EnsureTelemetryFlushScheduledLocked();
  Timer CancelTelemetryFlushLocked();
  std::pair<std::optional<FlushAttempt>, Timer> PrepareTelemetryFlushLocked(bool cancel);
  std::optional<FlushSchedule> ArmIfDirtyLocked();
  static void InstallTelemetryFlush(std::optional<FlushSchedule> schedule);
  void RunScheduledTelemetryFlush(uint64_t token);
  static TelemetrySaveResult RunSave(const FlushAttempt& attempt);
  void FinishTelemetryFlush(const FlushAttempt& attempt, const TelemetrySaveResult& result);
  Error ExecuteTelemetryFlush(std::optional<FlushAttempt> attempt, Timer timer);

  const Clock* clock_;
  Record record_;

  mutable std::mutex persist_mu_;
  std::condition_variable flush_cond_;
  bool dirty_ = false;
  uint64_t generation_ = 0;
  std::string persist_path_;
  bool flush_scheduled_ = false;
  uint64_t flush_token_ = 0;
  Timer flush_timer_;
  int in_flight_ = 0;
  TelemetryAfterFunc after_func_;
  TelemetrySaveFunc save_;
  TelemetryFlushHook flush_complete_;
  TelemetryFlushHook persisted_hook_;
};

// Replaces the tab's record by snapshot; false only without a tab.
bool RestoreTabTelemetry(TabTelemetry* tab, TabTelemetrySnapshot snapshot);
// Points the record back at the original session after a failed recovery: written
// there at once when it has a sidecar, else forgotten.
Error RollbackRecoveryTelemetry(TabTelemetry* tab, std::string_view original_session_path);
// The failure of a recovery step joined with that of its rollback, which reads
// "restore original telemetry ownership: ..."; success when neither failed.
Error RecoveryOwnershipError(const Error& err, const Error& rollback_err);

// How a tab's record begins when the tab binds a session: restored from the sidecar
// when that can be read; for a session that already existed, an empty record whose
// history is unknown, written with the next change; for a new session, an empty record
// written at once (a failure is logged, and the record retries as any other).
void BeginTabTelemetry(TabTelemetry& telemetry, std::string_view session_path, bool session_existed,
                       std::string_view tab_id);
// At shutdown: one last write of unsaved changes (a failure is logged), then
// persistence off.
void ShutdownTabTelemetry(TabTelemetry& telemetry, std::string_view tab_id);

// What a tab's event sink passes on of each event: turn starts, capability dispatches
// and results and usage are gathered for the delayed write; the end of a turn is
// written before this returns. lock_transaction is asked only for events that change
// the record.
void RecordEventTelemetry(const event::Event& ev,
                          const std::function<TelemetryTransaction()>& lock_transaction);

}  // namespace kestrune::desktop::telemetry
