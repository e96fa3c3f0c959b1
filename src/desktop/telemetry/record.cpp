/*
 * Keeps a tab's live usage record: agent events come in as totals, runs, capability uses and file
 * reads, and Snapshot turns them into the sidecar form. The public methods take the lock and pass
 * the data to the helpers above them, which expect it to be held. A tool call is paired with its
 * result in two steps, from call key to pending call and from its sequence to the capability
 * event, because the event may have left its ring in between. Runs and capability uses pushed out
 * of their rings live on in the retention counters.
 */
#include "desktop/telemetry/record.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "desktop/telemetry/record_rules.h"

namespace kestrune::desktop::telemetry {
namespace {

// As many reads as an older sidecar kept: the panel lists the newest.
constexpr size_t kMaxLiveReadFiles = 2048;

// The entries of a ring, oldest first: from the head to the end, then those before.
template <class T>
std::vector<T> Ordered(const std::vector<T>& ring, size_t head) {
  // Covers the empty ring too. A ring [e, b, c, d] with head 1 comes out as b, c, d, e.
  if (head >= ring.size()) head = 0;
  std::vector<T> out;
  out.reserve(ring.size());
  out.insert(out.end(), ring.begin() + static_cast<ptrdiff_t>(head), ring.end());
  out.insert(out.end(), ring.begin(), ring.begin() + static_cast<ptrdiff_t>(head));
  return out;
}

// Puts entry into a ring of the given bound; returns the entry it pushed out, if any.
template <class T>
std::optional<T> PushRing(std::vector<T>* ring, size_t* head, size_t bound, T entry) {
  // While the ring is filling, its entries must already lie oldest first, because appending sets
  // the head to 0.
  if (ring->size() < bound) {
    ring->push_back(std::move(entry));
    *head = 0;
    return std::nullopt;
  }
  if (*head >= ring->size()) *head = 0;
  // The head marks the oldest entry, which is the one replaced. With a bound of 4, pushing e into
  // [a, b, c, d] at head 0 drops a and moves the head to 1, where b is now the oldest.
  std::optional<T> dropped = std::exchange((*ring)[*head], std::move(entry));
  *head = (*head + 1) % ring->size();
  return dropped;
}

// Worked out anew from both rings, since an append to either may push out its oldest entry.
void RecomputeOldestRetained(RecordData* d) {
  d->retention.oldest_retained_at = OldestRetainedAt(d->runs, d->capabilities);
}

void AppendRun(RecordData* d, SessionRunUsage run) {
  run.model = NormalizeTelemetryName(run.model, &d->retention);
  if (auto dropped = PushRing(&d->runs, &d->runs_head, kMaxRuns, std::move(run))) {
    CountDroppedProfile(&d->retention.dropped_runs, dropped->profile);
    // Runs and capability uses share this time, so it may only move forward, whichever ring
    // dropped an entry last.
    d->retention.newest_dropped_at = std::max(d->retention.newest_dropped_at, dropped->completed_at);
  }
  RecomputeOldestRetained(d);
}

uint64_t AppendCapability(RecordData* d, SessionCapabilityUsageEvent ev) {
  ev.name = NormalizeTelemetryName(ev.name, &d->retention);
  // Sequence 0 stands for "no event" in the pending calls, so numbering starts at 1. An event that
  // brings its own number pushes the counter past it: 7 arriving when the next is 5 makes the next
  // 8, which keeps numbers unique.
  if (ev.sequence == 0) {
    if (d->next_capability_sequence == 0) d->next_capability_sequence = 1;
    ev.sequence = d->next_capability_sequence++;
  } else if (d->next_capability_sequence <= ev.sequence) {
    d->next_capability_sequence = ev.sequence + 1;
  }
  // Read now, because the event is moved into the ring on the next line.
  const uint64_t sequence = ev.sequence;
  if (auto dropped = PushRing(&d->capabilities, &d->capabilities_head, kMaxCapabilityEvents, std::move(ev))) {
    CountDroppedProfile(&d->retention.dropped_capability_events, dropped->profile);
    d->retention.newest_dropped_at = std::max(d->retention.newest_dropped_at, dropped->used_at);
  }
  RecomputeOldestRetained(d);
  return sequence;
}

// When the list is full, the calls in it and the one that did not fit are all counted as lost.
// From then on each keyed dispatch and each keyed result adds one more to the counter.
void AppendPending(RecordData* d, std::string key, uint64_t sequence, bool dropped) {
  if (d->capability_correlation_disabled) {
    ++d->retention.correlations_dropped;
    return;
  }
  if (d->pending_calls.size() < kMaxPendingCalls) {
    d->pending_calls.push_back({std::move(key), sequence, dropped});
    return;
  }
  // Results can no longer be told apart reliably once calls are lost from the list,
  // so pairing is given up until the record starts again.
  d->retention.correlations_dropped += static_cast<int64_t>(d->pending_calls.size()) + 1;
  d->pending_calls.clear();
  d->capability_correlation_disabled = true;
}

// The run's cost is kept only while all its replies are priced in one currency. A reply without
// pricing, or one in a second currency, sets a flag that is not cleared during the run. For
// example, a reply in $ followed by one in € leaves cost 0, no currency and mixed_currency set,
// and a third in $ does not bring the cost back. Tokens are added in any case.
void AddRunUsage(ActiveSessionRunUsage* run, const provider::Usage& u, const provider::Pricing* pricing) {
  SessionRunUsage& r = run->usage;
  ++r.request_count;
  r.usage_known = true;
  r.prompt_tokens += u.prompt_tokens;
  r.completion_tokens += u.completion_tokens;
  r.cache_hit_tokens += u.cache_hit_tokens;
  r.cache_miss_tokens += ReplyCacheMissTokens(u);
  if (pricing == nullptr) {
    run->pricing_incomplete = true;
    r.cost = 0;
    r.currency.clear();
  } else if (!run->mixed_currency && !run->pricing_incomplete) {
    const std::string symbol = pricing->Symbol();
    if (r.currency.empty()) {
      r.cost = pricing->Cost(u);
      r.currency = symbol;
    } else if (r.currency == symbol) {
      r.cost += pricing->Cost(u);
    } else {
      r.cost = 0;
      r.currency.clear();
      run->mixed_currency = true;
    }
  }
  r.pricing_known = !run->mixed_currency && !run->pricing_incomplete;
  r.mixed_currency = run->mixed_currency;
}

}  // namespace

void Record::RecordTurnStarted(int64_t now_ms, std::string_view model, std::string_view profile) {
  std::lock_guard lock(mu_);
  // The turn's start time and its run are guarded separately, so a start fills in whichever is
  // absent and leaves the other alone.
  if (data_.usage.active_turn_started_at == 0) data_.usage.active_turn_started_at = now_ms;
  if (data_.active_run) return;
  ActiveSessionRunUsage run;
  run.started_at = now_ms;
  run.usage.model = std::string(strings::TrimSpace(model));
  run.usage.profile = std::string(profile);
  run.usage.usage_known = false;
  run.usage.pricing_known = false;
  run.usage.mixed_currency = false;
  data_.active_run = std::move(run);
}

void Record::RecordTurnDoneEvent(int64_t now_ms, const event::Event& ev) {
  std::lock_guard lock(mu_);
  int64_t& started = data_.usage.active_turn_started_at;
  if (started > 0) {
    // A clock that went backwards adds nothing, but the turn is closed all the same. A turn from
    // 1000 to 1100 adds 100.
    if (now_ms >= started) data_.usage.elapsed_ms += now_ms - started;
    started = 0;
  }
  if (!data_.active_run) return;
  SessionRunUsage run = std::move(data_.active_run->usage);
  // Taken before the reset below, which destroys the run it is read from.
  const int64_t run_started = data_.active_run->started_at;
  data_.active_run.reset();
  run.completed_at = now_ms;
  if (now_ms >= run_started) run.duration_ms = now_ms - run_started;
  run.outcome = NormalizedSessionRunOutcome(ev);
  run.failure_code = ev.failure_code;
  run.can_resume = ev.can_resume;
  run.recovery_attempted = ev.recovery_attempted;
  run.final_summary_failed = ev.final_summary_failed;
  AppendRun(&data_, std::move(run));
}

bool Record::RecordCapabilityDispatch(int64_t now_ms, const event::Event& ev, std::string_view profile) {
  if (ev.kind != event::Kind::kToolDispatch || ev.tool.partial) return false;
  std::string key = CapabilityCallKey(ev.tool.id, ev.tool.name);
  std::string_view kind, name;
  if (ev.tool.capability) {
    kind = strings::TrimSpace(ev.tool.capability->kind);
    name = strings::TrimSpace(ev.tool.capability->name);
  }
  // A call of another kind, or without a name, is not recorded, yet it still joins the pending
  // list with sequence 0 so that its result finds a match.
  const bool recorded = (kind == "mcp" || kind == "tool" || kind == "skill") && !name.empty();
  std::lock_guard lock(mu_);
  uint64_t sequence = 0;
  if (recorded) {
    SessionCapabilityUsageEvent use;
    use.kind = std::string(kind);
    use.name = std::string(name);
    use.profile = std::string(profile);
    use.used_at = now_ms;
    use.result_known = false;
    use.duration_known = false;
    sequence = AppendCapability(&data_, std::move(use));
  }
  // A call without a key can't be paired later; its event, if recorded, keeps an unknown result.
  if (!key.empty()) AppendPending(&data_, std::move(key), sequence, !recorded);
  return recorded;
}

bool Record::RecordCapabilityResult(const event::Event& ev) {
  if (ev.kind != event::Kind::kToolResult) return false;
  const std::string key = CapabilityCallKey(ev.tool.id, ev.tool.name);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  if (data_.capability_correlation_disabled) {
    ++data_.retention.correlations_dropped;
    return false;
  }
  auto& pending = data_.pending_calls;
  // The list is oldest first, so when two waiting calls share a key, the first result goes to the
  // earlier call.
  auto call = std::find_if(pending.begin(), pending.end(), [&](const auto& c) { return c.key == key; });
  if (call == pending.end()) return false;
  // Moved out first, as the erase would end the entry's life.
  const PendingCapabilityCall found = std::move(*call);
  pending.erase(call);
  if (found.dropped || found.sequence == 0) return false;
  auto& uses = data_.capabilities;
  auto use =
      std::find_if(uses.begin(), uses.end(), [&](const auto& u) { return u.sequence == found.sequence; });
  // The event was pushed out of the ring while its call was running, so the result has nowhere to
  // go and counts as lost.
  if (use == uses.end()) {
    ++data_.retention.correlations_dropped;
    return false;
  }
  use->result_known = true;
  use->duration_known = ev.tool.duration_known;
  use->failed = !ev.tool.err.empty();
  use->duration_ms = ev.tool.duration_known ? ev.tool.duration_ms : 0;
  return true;
}

void Record::RecordUsage(const event::Event& ev) {
  if (!ev.usage) return;
  const provider::Usage& u = *ev.usage;
  const provider::Pricing* pricing = ev.pricing ? &*ev.pricing : nullptr;
  std::string_view trimmed = strings::TrimSpace(ev.usage_source);
  // A missing or blank source is booked under "executor".
  const std::string source(trimmed.empty() ? std::string_view("executor") : trimmed);
  std::lock_guard lock(mu_);
  SessionUsageStats& totals = data_.usage;
  // Worked out once and added to both the totals and the source, so that the two stay in step.
  const auto cache = CacheTokenDelta(&totals, source, &u, ev.session_hit, ev.session_miss);
  AddTelemetryTokens(&totals, u, cache);
  UsageSourceStats& by_source = totals.sources[source];
  AddTelemetryTokens(&by_source, u, cache);
  if (pricing != nullptr) {
    const double cost = pricing->Cost(u);
    const std::string symbol = pricing->Symbol();
    MergeTelemetryCost(&totals, cost, symbol);
    MergeTelemetryCost(&by_source, cost, symbol);
  } else {
    // A reply without a price makes both sums incomplete, while its tokens stay counted.
    MarkTelemetryPricingIncomplete(&totals);
    MarkTelemetryPricingIncomplete(&by_source);
  }
  // Usage that arrives with no turn open goes into the session's totals but into no run.
  if (data_.active_run) AddRunUsage(&*data_.active_run, u, pricing);
}

bool Record::RecordReadFile(int64_t now_ms, const event::Event& ev) {
  if (ev.kind != event::Kind::kToolResult || ev.tool.name != "read_file" || !ev.tool.err.empty())
    return false;
  // The arguments the tool ran with; a call whose arguments name no path read nothing
  // the panel could name.
  Json args = Json::parse(ev.tool.args, nullptr, false);
  // Parsing is set not to throw: malformed arguments give a discarded value, which is not an
  // object and ends here.
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return false;
  // An offset or limit that is absent or not an integer is read as 0.
  auto number = [&](const char* key) -> int64_t {
    return args.contains(key) && args[key].is_number_integer() ? args[key].get<int64_t>() : 0;
  };
  ReadFileRecord read{args["path"].get<std::string>(), 0, now_ms, number("offset"), number("limit"),
                      ev.tool.truncated};
  std::lock_guard lock(mu_);
  // The turn the read belongs to, counted as the record counts its runs.
  read.turn = static_cast<int64_t>(data_.runs.size()) + (data_.active_run ? 1 : 0);
  // The entry pushed out is ignored, so reads leaving this ring do not show in the retention
  // counters.
  PushRing(&data_.read_files, &data_.read_files_head, kMaxLiveReadFiles, std::move(read));
  return true;
}

std::vector<ReadFileRecord> Record::LiveReadTelemetrySnapshot() const {
  std::lock_guard lock(mu_);
  return Ordered(data_.read_files, data_.read_files_head);
}

TabTelemetrySnapshot Record::Snapshot(int64_t now_ms) const {
  TabTelemetrySnapshot s;
  {
    std::lock_guard lock(mu_);
    // The snapshot carries no head, so the rings are unrolled here; Restore relies on that order
    // when it starts again with heads at 0.
    s.runs = Ordered(data_.runs, data_.runs_head);
    s.capability_events = Ordered(data_.capabilities, data_.capabilities_head);
    // The live read-file list is the panel's, never the sidecar's, and nothing of it
    // was dropped.
    s.retention = data_.retention;
    s.usage = data_.usage;
    // The running time is added to the copy alone, so repeated snapshots do not count it twice. A
    // turn begun at 1000 and seen at 1500 adds 500.
    if (s.usage.active_turn_started_at > 0 && now_ms >= s.usage.active_turn_started_at) {
      s.usage.elapsed_ms += now_ms - s.usage.active_turn_started_at;
    }
    s.history_unknown = data_.history_unknown;
  }
  // What lives only in memory is not carried.
  s.usage.active_turn_started_at = 0;
  s.usage.source_session_cache.clear();
  s.version = kSnapshotVersion;
  // Works on the local copy, after the lock has been released.
  NormalizeTelemetrySnapshot(&s);
  return s;
}

void Record::Clear() {
  std::lock_guard lock(mu_);
  // The sequence counter and the pairing switch go back to their defaults too, so pairing works
  // again after it was given up.
  data_ = RecordData{};
}

void Record::Restore(const TabTelemetrySnapshot& snapshot) {
  RecordData d;
  d.usage = snapshot.usage;
  d.runs = snapshot.runs;
  d.capabilities = snapshot.capability_events;
  uint64_t sequence = 0;
  // Loaded events are renumbered by position: three events get 1, 2 and 3, and the next new one
  // gets 4. No old pending call can hit one of these numbers, since the pending list starts empty.
  for (auto& use : d.capabilities) use.sequence = ++sequence;
  d.next_capability_sequence = sequence + 1;
  d.retention = snapshot.retention;
  // Reads found in the loaded snapshot are not taken into the live list, only counted as dropped.
  d.retention.legacy_read_files_dropped += static_cast<int64_t>(snapshot.read_files.size());
  d.history_unknown = snapshot.history_unknown;
  // The new value is complete by now, so the lock covers just the swap.
  std::lock_guard lock(mu_);
  data_ = std::move(d);
}

RecordData Record::Copy() const {
  std::lock_guard lock(mu_);
  return data_;
}

void Record::Replace(RecordData data) {
  std::lock_guard lock(mu_);
  // The rings and their heads are replaced together; a head from another record would put the
  // entries in the wrong order.
  data_ = std::move(data);
}

}  // namespace kestrune::desktop::telemetry
