// The live usage record of one tab: the session's totals, a ring of the last 512
// completed runs, a ring of the last 2048 capability uses, the calls waiting for their
// results, and the retention counters. The agent events that pass the tab change it
// through the Record* operations; a snapshot is the record in its sidecar form.
//
// Every operation takes the record's own lock (the tab's innermost lock) for its whole
// work and takes no other lock inside it, so callers read what they need of the tab
// (its model, its profile) before calling:
//
//   record.RecordTurnStarted(now_ms, tab.Model(), TelemetryProfile(...));
//   record.RecordUsage(usage_event);
//   record.RecordTurnDoneEvent(now_ms, turn_done_event);
//   TabTelemetrySnapshot s = record.Snapshot(now_ms);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/telemetry/snapshot.h"
#include "event/event.h"

namespace kestrune::desktop::telemetry {

// The run of the turn in progress.
struct ActiveSessionRunUsage {
  int64_t started_at = 0;
  SessionRunUsage usage;
  bool mixed_currency = false;
  bool pricing_incomplete = false;
};

// A dispatched call whose result has not been seen. sequence is 0 when no capability
// event was recorded for it; a dropped call is tracked only so that its result pairs
// with it and is not counted as lost.
struct PendingCapabilityCall {
  std::string key;
  uint64_t sequence = 0;
  bool dropped = false;
};

// Everything the record holds, as one value so that a runtime handed to another tab
// takes it whole (rings, heads, sequences and counters included).
struct RecordData {
  SessionUsageStats usage;
  std::vector<SessionRunUsage> runs;
  size_t runs_head = 0;
  std::vector<SessionCapabilityUsageEvent> capabilities;
  size_t capabilities_head = 0;
  uint64_t next_capability_sequence = 0;
  TelemetryRetention retention;
  bool history_unknown = false;
  std::optional<ActiveSessionRunUsage> active_run;
  std::vector<PendingCapabilityCall> pending_calls;  // oldest first
  bool capability_correlation_disabled = false;
  std::vector<ReadFileRecord> read_files;  // the live read-file list
  size_t read_files_head = 0;
};

class Record {
 public:
  // Opens the turn and its run; a second start while a turn is open changes nothing.
  void RecordTurnStarted(int64_t now_ms, std::string_view model, std::string_view profile);
  // Closes the turn and appends its run, when one was opened.
  void RecordTurnDoneEvent(int64_t now_ms, const event::Event& ev);
  // True when a capability event was recorded for this dispatch.
  bool RecordCapabilityDispatch(int64_t now_ms, const event::Event& ev, std::string_view profile);
  // True when a recorded capability event was completed by this result.
  bool RecordCapabilityResult(const event::Event& ev);
  // Adds one reply's usage; an event without usage changes nothing.
  void RecordUsage(const event::Event& ev);

  // Adds the file a successful read_file result read to the live read-file list (the
  // context panel's "files read"); true when one was added.
  bool RecordReadFile(int64_t now_ms, const event::Event& ev);
  std::vector<ReadFileRecord> LiveReadTelemetrySnapshot() const;
  // The record in its sidecar form (generation 0), the running turn's time up to now
  // included, normalised.
  TabTelemetrySnapshot Snapshot(int64_t now_ms) const;

  // Forgets everything.
  void Clear();
  // Replaces the record by a loaded one; the pending calls and the open run are
  // dropped and pairing starts again.
  void Restore(const TabTelemetrySnapshot& snapshot);

  RecordData Copy() const;
  void Replace(RecordData data);

 private:
  mutable std::mutex mu_;
  RecordData data_;
};

}  // namespace kestrune::desktop::telemetry
