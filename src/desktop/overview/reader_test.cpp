/*
 * Runs the metadata, telemetry and cleanup-marker readers over files written to temporary
 * directories, then compares the error or the decoded record with what is expected. Most tests
 * follow one path: write content, call a reader on its path, and compare the result, with ReadAs
 * reducing the three result types to a plain Error so that one table can serve all three. Two
 * tests feed the readers with output of the agent and telemetry writers, so a change of format on
 * either side shows up here. The race tests go in through the reader options: a wrapped source
 * changes the file after its first read, and a snapshot hook can refuse a file before it is
 * decoded.
 */
#include "desktop/overview/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/timeutil.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Picks the reader for a table row. A new enumerator needs its own branch in ReadAs, or its rows
// end in the "unknown artifact" error.
enum class Artifact { kMeta, kTelemetry, kMarker };

// The error of reading path as artifact, or success.
Error ReadAs(Artifact kind, const std::string& path, const SettingsOverviewReaderOptions& options = {}) {
  switch (kind) {
    case Artifact::kMeta:
      return ErrorOf(ReadSettingsOverviewMetaWithOptions(path, options));
    case Artifact::kTelemetry:
      return ErrorOf(ReadSettingsOverviewTelemetryWithOptions(path, options));
    case Artifact::kMarker:
      return ErrorOf(ReadSettingsOverviewCleanupMarkerWithOptions(path, options));
  }
  return Error::New("unknown artifact");
}

// Puts inner inside that many brackets: NestedArrays(2, "0") gives [[0]]. The count must not be
// negative, since the cast to size_t would turn it into a huge length.
std::string NestedArrays(int levels, std::string_view inner) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

// Commas go only between items, so three copies of {} become {},{},{} and n of 0 gives an empty
// string. A comma after the last item would be a syntax error and hide the limit under test.
std::string Repeated(std::string_view item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += item;
  }
  return out;
}

// n letters written as \u escapes: six bytes in the file, one once decoded.
std::string Escapes(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\\u0041";
  return out;
}

// The argument is the inside of the array, without brackets: "{}" yields one empty run. The
// version has to stand before the runs, because the reader rejects the opposite order as corrupt
// and the run itself would never decide the outcome.
std::string TelemetryWithRuns(std::string_view runs) {
  return std::string(R"({"version":4,"runs":[)") + std::string(runs) + "]}";
}

// Same shape as TelemetryWithRuns, for the capability events: the argument is the comma-separated
// content of the array.
std::string TelemetryWithEvents(std::string_view events) {
  return std::string(R"({"version":4,"capabilityEvents":[)") + std::string(events) + "]}";
}

// A default-constructed Error is the success value. The table loop asks want.ok() to tell these
// rows from those that expect a code.
const Error kReadOk;

struct ReaderCase {
  std::string name;
  Artifact kind;
  std::string content;
  Error want;  // empty for success
};

// Most limits come as a pair, the last accepted value and the first rejected one, so that a bound
// moved by one fails a row. Keep both halves when changing a limit.
std::vector<ReaderCase> ReaderEdgeCases() {
  // A run that is valid by itself, so in the rows with 512 and 513 copies the count alone decides
  // between success and kErrSourceLimit.
  const std::string run = R"({"completedAt":1,"model":"m","outcome":"completed","profile":"standard"})";
  // Kind and name are both present because an event lacking a name, or with an empty or unlisted
  // kind, is rejected as an invalid record before its number could matter.
  const std::string event = R"({"kind":"tool","name":"read_file"})";
  // Some rules only show when rows are compared. The 96-byte model limit applies to decoded text:
  // 96 escapes take 576 bytes in the file and pass, while 96 raw bytes that grow in decoding fail.
  // A repeated unknown key is accepted in metadata but is corrupt in a marker. A null is an
  // invalid record for promptTokens but corrupt for historyUnknown. For depth, 65 arrays under a
  // key pass while the innermost is empty; one more bracket, or a 0 inside the innermost, goes
  // over the limit.
  return {
      {"runs before version", Artifact::kTelemetry, R"({"runs":[],"version":4})", kErrSourceCorrupt},
      {"version before runs", Artifact::kTelemetry, R"({"version":4,"runs":[]})", kReadOk},
      {"generation before version", Artifact::kTelemetry, R"({"generation":1,"version":4})", kErrSourceCorrupt},
      {"array form", Artifact::kTelemetry, R"([{"path":"a"},1,"x",[[]]])", kReadOk},
      {"read files only", Artifact::kTelemetry, R"({"readFiles":[]})", kReadOk},
      {"neither version nor read files", Artifact::kTelemetry, R"({"usage":{"totalTokens":3}})", kErrSourceCorrupt},
      {"empty object", Artifact::kTelemetry, "{}", kErrSourceCorrupt},
      {"version 0", Artifact::kTelemetry, R"({"version":0})", kErrInvalidRecord},
      {"version 5", Artifact::kTelemetry, R"({"version":5})", kErrUnsupportedVersion},
      {"version -1", Artifact::kTelemetry, R"({"version":-1})", kErrInvalidRecord},
      {"version as text", Artifact::kTelemetry, R"({"version":"4"})", kReadOk},
      {"top-level string", Artifact::kTelemetry, R"("x")", kErrSourceCorrupt},
      {"schema version 2", Artifact::kMeta, R"({"schema_version":2})", kErrUnsupportedVersion},
      {"schema version 1", Artifact::kMeta, R"({"schema_version":1})", kReadOk},
      {"512 runs", Artifact::kTelemetry, TelemetryWithRuns(Repeated(run, 512)), kReadOk},
      {"513 runs", Artifact::kTelemetry, TelemetryWithRuns(Repeated(run, 513)), kErrSourceLimit},
      {"2048 events", Artifact::kTelemetry, TelemetryWithEvents(Repeated(event, 2048)), kReadOk},
      {"2049 events", Artifact::kTelemetry, TelemetryWithEvents(Repeated(event, 2049)), kErrSourceLimit},
      {"outcome outside its list", Artifact::kTelemetry, TelemetryWithRuns(R"({"outcome":"crashed"})"),
       kErrInvalidRecord},
      {"profile outside its list", Artifact::kTelemetry, TelemetryWithRuns(R"({"profile":"guest"})"),
       kErrInvalidRecord},
      {"outcome in capitals", Artifact::kTelemetry, TelemetryWithRuns(R"({"outcome":"Completed"})"),
       kErrInvalidRecord},
      {"run without profile or outcome", Artifact::kTelemetry, TelemetryWithRuns("{}"), kReadOk},
      {"event with empty kind", Artifact::kTelemetry, TelemetryWithEvents(R"({"kind":"","name":"x"})"),
       kErrInvalidRecord},
      {"event without name", Artifact::kTelemetry, TelemetryWithEvents(R"({"kind":"tool"})"), kErrInvalidRecord},
      {"event of another kind", Artifact::kTelemetry, TelemetryWithEvents(R"({"kind":"agent","name":"x"})"),
       kErrInvalidRecord},
      {"fractional tokens", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":1.5})"), kErrInvalidRecord},
      {"negative tokens", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":-1})"), kErrInvalidRecord},
      {"tokens of 2^63", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":9223372036854775808})"),
       kErrInvalidRecord},
      {"tokens with exponent", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":1e3})"), kErrInvalidRecord},
      {"tokens as true", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":true})"), kErrSourceCorrupt},
      {"tokens as a word", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":"twelve"})"),
       kErrSourceCorrupt},
      {"tokens as null", Artifact::kTelemetry, TelemetryWithRuns(R"({"promptTokens":null})"), kErrInvalidRecord},
      {"negative cost", Artifact::kTelemetry, TelemetryWithRuns(R"({"cost":-0.5})"), kErrInvalidRecord},
      {"negative zero cost", Artifact::kTelemetry, TelemetryWithRuns(R"({"cost":-0})"), kReadOk},
      {"cost beyond a double", Artifact::kTelemetry, TelemetryWithRuns(R"({"cost":1e400})"), kErrInvalidRecord},
      {"generation of 2^64-1", Artifact::kTelemetry, R"({"version":4,"generation":18446744073709551615})", kReadOk},
      {"generation of 2^64", Artifact::kTelemetry, R"({"version":4,"generation":18446744073709551616})",
       kErrInvalidRecord},
      {"history unknown as null", Artifact::kTelemetry, R"({"version":4,"historyUnknown":null})", kErrSourceCorrupt},
      {"empty created_at", Artifact::kMeta, R"({"created_at":""})", kErrSourceCorrupt},
      {"created_at before 1970", Artifact::kMeta, R"({"created_at":"1969-12-31T23:59:59Z"})", kErrInvalidRecord},
      {"created_at zero time", Artifact::kMeta, R"({"created_at":"0001-01-01T00:00:00Z"})", kReadOk},
      {"created_at as a number", Artifact::kMeta, R"({"created_at":1})", kErrSourceCorrupt},
      {"model of 97 bytes", Artifact::kTelemetry,
       TelemetryWithRuns(R"({"model":")" + std::string(97, 'm') + R"("})"), kErrInvalidRecord},
      {"model of 96 bytes", Artifact::kTelemetry,
       TelemetryWithRuns(R"({"model":")" + std::string(96, 'm') + R"("})"), kReadOk},
      {"model of 96 bytes that grows once decoded", Artifact::kTelemetry,
       TelemetryWithRuns(R"({"model":")" + std::string(90, 'm') + std::string(6, '\xFF') + R"("})"),
       kErrInvalidRecord},
      {"model of 96 escapes", Artifact::kTelemetry, TelemetryWithRuns(R"({"model":")" + Escapes(96) + R"("})"),
       kReadOk},
      {"model of 97 escapes", Artifact::kTelemetry, TelemetryWithRuns(R"({"model":")" + Escapes(97) + R"("})"),
       kErrInvalidRecord},
      {"known key repeated", Artifact::kMeta, R"({"id":"a","id":"b"})", kErrSourceCorrupt},
      {"known key repeated in a run", Artifact::kTelemetry, TelemetryWithRuns(R"({"cost":1,"cost":1})"),
       kErrSourceCorrupt},
      {"usage total repeated", Artifact::kTelemetry, R"({"version":4,"usage":{"totalTokens":1,"totalTokens":1}})",
       kErrSourceCorrupt},
      {"unknown key repeated in metadata", Artifact::kMeta, R"({"name":"a","name":"b"})", kReadOk},
      {"unknown key repeated in a marker", Artifact::kMarker, R"({"operation":"clear","x":1,"x":1})",
       kErrSourceCorrupt},
      {"keys differing in case are different keys", Artifact::kMeta, R"({"id":"a","ID":"b"})", kReadOk},
      {"marker without operation", Artifact::kMarker, R"({"createdAt":1})", kErrInvalidRecord},
      {"marker of another operation", Artifact::kMarker, R"({"operation":"trash"})", kErrInvalidRecord},
      {"marker", Artifact::kMarker, R"({"operation":"delete","createdAt":1767225600000})", kReadOk},
      {"trailing value", Artifact::kMeta, R"({"id":"a"} {"id":"b"})", kErrSourceCorrupt},
      {"trailing byte", Artifact::kMarker, R"({"operation":"clear"}x)", kErrSourceCorrupt},
      {"trailing white space", Artifact::kMeta, "{\"id\":\"a\"} \n\t\r\n", kReadOk},
      {"syntax error", Artifact::kMeta, R"({"id":"a",})", kErrSourceCorrupt},
      {"empty file", Artifact::kMeta, "", kErrSourceCorrupt},
      {"not an object", Artifact::kMeta, "[]", kErrSourceCorrupt},
      {"65 levels, innermost empty", Artifact::kMeta, R"({"x":)" + NestedArrays(65, "") + "}", kReadOk},
      {"66 levels", Artifact::kMeta, R"({"x":)" + NestedArrays(66, "") + "}", kErrSourceLimit},
      {"a member at level 65", Artifact::kMeta, R"({"x":)" + NestedArrays(65, "0") + "}", kErrSourceLimit},
      {"deep nesting in a skipped run key", Artifact::kTelemetry,
       TelemetryWithRuns(R"({"failureCode":)" + NestedArrays(66, "") + "}"), kErrSourceLimit},
      {"deep nesting in old runs", Artifact::kTelemetry, R"({"version":2,"runs":)" + NestedArrays(66, "") + "}",
       kErrSourceLimit},
  };
}

TEST(SettingsOverviewReaders, EdgeCasesOverRealFiles) {
  TempDir dir;
  // Numbers the files so that each case has a path of its own and can't read what an earlier case
  // left.
  int n = 0;
  for (const ReaderCase& c : ReaderEdgeCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("case-" + std::to_string(n++) + ".json");
    WriteFileOrDie(path, c.content);
    const Error err = ReadAs(c.kind, path);
    // The two outcomes are checked apart so that the failure message can print the unexpected
    // error in one branch and the word "success" in the other.
    if (c.want.ok()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_TRUE(err.SameAs(c.want)) << "got " << (err.ok() ? std::string("success") : err.Text()) << ", want "
                                      << c.want.Text();
    }
  }
}

TEST(SettingsOverviewReaders, TelemetryFormsSetVersionAndHistory) {
  struct Case {
    std::string content;
    int64_t version;
    bool history_unknown;
    size_t runs;
  };
  // Older forms override what the file says. Version 2 drops its runs, so one run in the file
  // becomes 0 in the record; version 3 keeps the run but reports the history as unknown even with
  // an explicit false. Only version 4 honours historyUnknown, and there a missing key still means
  // unknown. A bare array and an object with readFiles but no version both count as version 1
  // without runs.
  const Case cases[] = {
      {R"({"version":2,"runs":[{"promptTokens":5}],"generation":9})", 2, true, 0},
      {R"({"version":3,"runs":[{"promptTokens":5}],"historyUnknown":false})", 3, true, 1},
      {R"({"version":4,"runs":[{"promptTokens":5}]})", 4, true, 1},
      {R"({"version":4,"historyUnknown":false})", 4, false, 0},
      {R"({"version":4,"historyUnknown":true})", 4, true, 0},
      {R"([1,2,3])", 1, true, 0},
      {R"({"readFiles":[{"path":"a"}],"usage":{"totalTokens":"12"}})", 1, true, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFileOrDie(dir.Join("t.json"), c.content);
    const auto rec = ReadSettingsOverviewTelemetryWithOptions(dir.Join("t.json"), {});
    // An assertion rather than an expectation, because the lines below dereference the record and
    // there is none after an error.
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->version, c.version);
    EXPECT_EQ(rec->history_unknown, c.history_unknown);
    EXPECT_EQ(rec->runs.size(), c.runs);
  }
  // Each number from 1 to 10 is used once in the retention block, so a value decoded into the
  // wrong field can't match by chance. The total is given as the text "12" and must come out as
  // the number 12, while the neighbouring key "other" is passed over.
  WriteFileOrDie(dir.Join("t.json"), R"({"version":4,"usage":{"totalTokens":"12","other":[1]},"retention":{)"
                                     R"("droppedRuns":{"standard":1,"student":2,"unknown":3},)"
                                     R"("droppedCapabilityEvents":{"standard":4,"student":5},)"
                                     R"("newestDroppedAt":6,"oldestRetainedAt":7,"namesDropped":8,)"
                                     R"("correlationsDropped":9,"legacyReadFilesDropped":10}})");
  const auto rec = ReadSettingsOverviewTelemetryWithOptions(dir.Join("t.json"), {});
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_TRUE(rec->confirmed_total_tokens_present);
  EXPECT_EQ(rec->confirmed_total_tokens, 12);
  EXPECT_TRUE(rec->retention_present);
  EXPECT_FALSE(rec->retention_complete);  // one triple lacks "unknown"
  EXPECT_EQ(rec->retention.dropped_runs.unknown, 3);
  EXPECT_EQ(rec->retention.dropped_capability_events.student, 5);
  EXPECT_EQ(rec->retention.legacy_read_files_dropped, 10);
}

// The paths come from the writers' own functions (BranchMetaPath, TelemetrySidecarPath,
// CleanupPendingPath), so the test also depends on writer and reader meaning the same file.
TEST(SettingsOverviewReaders, ReadWhatTheLandedWritersWrote) {
  TempDir dir;
  const std::string session = dir.Join("s1.jsonl");
  WriteFileOrDie(session, "");

  agent::BranchMeta meta;
  meta.id = "s1";
  meta.parent_id = "s0";
  // The time is saved in a zone other than UTC and with 123 milliseconds, yet must read back as
  // the same instant, 1767225600123. A reader that ignored the offset or cut to whole seconds
  // would fail here.
  meta.created_at = Time::UnixMilli(1767225600123).In(3600);
  meta.recovered = true;
  meta.recovery_digest = "d1";
  meta.schema_version = 1;
  meta.model = "a-model-the-overview-skips";
  ASSERT_TRUE(agent::SaveBranchMeta(session, meta).ok());
  const auto read_meta = ReadSettingsOverviewMetaWithOptions(agent::BranchMetaPath(session), {});
  ASSERT_TRUE(read_meta) << read_meta.error().Text();
  EXPECT_EQ(read_meta->id, "s1");
  EXPECT_EQ(read_meta->parent_id, "s0");
  EXPECT_EQ(read_meta->created_at, 1767225600123);
  EXPECT_GT(read_meta->updated_at, 1767225600123);  // the writer stamps it now
  EXPECT_TRUE(read_meta->recovered);
  EXPECT_EQ(read_meta->recovery_digest, "d1");
  EXPECT_EQ(read_meta->schema_version, 1);

  telemetry::TabTelemetrySnapshot snap = telemetry::EmptyUnknownSnapshot();
  snap.generation = 5;
  // The starting snapshot has to be switched to known history explicitly; the reader treats a
  // missing flag as unknown, so the expected false proves that the writer put it in the file.
  snap.history_unknown = false;
  snap.usage.total_tokens = 777;
  telemetry::SessionRunUsage run;
  run.completed_at = 1767225601000;
  run.duration_ms = 2500;
  run.model = "m1";
  run.profile = "student";
  run.outcome = "failed";
  run.failure_code = "boom";
  run.request_count = 3;
  run.usage_known = true;
  run.pricing_known = false;
  run.prompt_tokens = 100;
  run.completion_tokens = 20;
  run.cache_hit_tokens = 60;
  run.cache_miss_tokens = 40;
  // 0.125 is 2^-3 and exact in binary, so the plain equality on the double further down is sound.
  run.cost = 0.125;
  run.currency = "$";
  snap.runs = {run};
  telemetry::SessionCapabilityUsageEvent event;
  event.kind = "mcp";
  event.name = "srv";
  event.profile = "standard";
  event.used_at = 1767225600500;
  event.result_known = true;
  event.failed = true;
  event.duration_ms = 40;
  snap.capability_events = {event};
  // The order inside the braces matters: the second value, 2, is the one expected back as the
  // student count.
  snap.retention.dropped_runs = {1, 2, 3};
  snap.retention.names_dropped = 4;
  const std::string sidecar = telemetry::TelemetrySidecarPath(session);
  const telemetry::TelemetrySaveResult saved = telemetry::DefaultTelemetrySave(sidecar, snap);
  // The record below is only worth reading if this save took place, so a failed write stops the
  // test here with the writer's error.
  ASSERT_TRUE(saved.written) << saved.err.Text();
  const auto rec = ReadSettingsOverviewTelemetryWithOptions(sidecar, {});
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->version, 4);
  EXPECT_EQ(rec->generation, 5u);
  EXPECT_FALSE(rec->history_unknown);
  EXPECT_TRUE(rec->confirmed_total_tokens_present);
  EXPECT_EQ(rec->confirmed_total_tokens, 777);
  ASSERT_EQ(rec->runs.size(), 1u);
  const SettingsOverviewRunRecord& r = rec->runs[0];
  EXPECT_EQ(r.completed_at, 1767225601000);
  EXPECT_EQ(r.duration_ms, 2500);
  EXPECT_TRUE(r.duration_present);
  EXPECT_EQ(r.model, "m1");
  // The run's profile and outcome text become enumerators in the record, whereas the event's kind
  // and profile stay strings.
  EXPECT_EQ(r.profile, SettingsOverviewRunProfile::kStudent);
  EXPECT_EQ(r.outcome, SettingsOverviewRunOutcome::kFailed);
  EXPECT_EQ(r.request_count, 3);
  // The flag has three states. Comparing with an optional that holds a value makes an absent flag
  // fail, which matters most for pricing_known, where absent and false must not be confused.
  EXPECT_EQ(r.usage_known, std::optional<bool>(true));
  EXPECT_EQ(r.pricing_known, std::optional<bool>(false));
  EXPECT_EQ(r.prompt_tokens, 100);
  EXPECT_EQ(r.completion_tokens, 20);
  EXPECT_EQ(r.cache_hit_tokens, 60);
  EXPECT_EQ(r.cache_miss_tokens, 40);
  EXPECT_EQ(r.cost, 0.125);
  EXPECT_EQ(r.currency, "$");
  ASSERT_EQ(rec->capability_events.size(), 1u);
  const SettingsOverviewCapabilityRecord& e = rec->capability_events[0];
  EXPECT_EQ(e.kind, "mcp");
  EXPECT_EQ(e.name, "srv");
  EXPECT_EQ(e.profile, "standard");
  EXPECT_EQ(e.used_at, 1767225600500);
  EXPECT_EQ(e.result_known, std::optional<bool>(true));
  EXPECT_TRUE(e.failed);
  EXPECT_EQ(e.duration_ms, 40);
  EXPECT_TRUE(rec->retention_present);
  // Unlike the handwritten file in the test before, which lacks one member of a triple, the
  // writer's output counts as complete retention.
  EXPECT_TRUE(rec->retention_complete);
  EXPECT_EQ(rec->retention.dropped_runs.student, 2);
  EXPECT_EQ(rec->retention.names_dropped, 4);

  // Taken before the marker is written, so it is a lower bound for the time inside it. The exact
  // value can't be known; only the order is checked.
  const int64_t before = SystemClock().Now().UnixMilli();
  ASSERT_TRUE(agent::MarkCleanupPending(session, "delete").ok());
  const auto marker = ReadSettingsOverviewCleanupMarkerWithOptions(agent::CleanupPendingPath(session), {});
  ASSERT_TRUE(marker) << marker.error().Text();
  EXPECT_EQ(marker->operation, "delete");
  EXPECT_GE(marker->created_at, before);
}

// The summary the decoder makes of a sidecar the writer wrote: what a loop over the
// runs finds, or none when they are not alike.
TEST(SettingsOverviewReaders, RunSummaryAgreesWithTheRuns) {
  TempDir dir;
  // Builds twelve runs whose extremes are not at the ends. Completion times swing with i % 5 and
  // drift back by 10 each step, so the earliest is run 10 (1767225600900) and the latest run 4
  // (1767225628960); the longest duration is 2796, in run 8. A summary that just took the first or
  // last run would be wrong.
  const auto ordinary = [] {
    std::vector<telemetry::SessionRunUsage> runs;
    for (int i = 0; i < 12; ++i) {
      telemetry::SessionRunUsage run;
      run.completed_at = 1767225601000 + (i % 5) * 7000 - i * 10;
      run.duration_ms = 2500 + (i * 37) % 300;
      // Runs 0, 3, 6 and 9 have no model, and the other eight use model-0 to model-3 twice each.
      // Run 0 being unnamed also tests which name the summary puts first.
      run.model = i % 3 == 0 ? "" : Sprintf("model-%d", i % 4);
      run.profile = i % 2 == 0 ? "student" : "standard";
      run.outcome = i % 5 == 0 ? "failed" : "completed";
      run.request_count = i;
      run.usage_known = true;
      run.pricing_known = true;
      run.mixed_currency = false;
      run.prompt_tokens = 100 * i;
      run.completion_tokens = 20 + i;
      run.cache_hit_tokens = 60;
      run.cache_miss_tokens = 40 + i;
      // Run 4 costs nothing and must add no binade. The eleven other costs, 0.001 to 0.012, fall
      // into four binades.
      run.cost = i == 4 ? 0.0 : 0.001 * (i + 1);
      run.currency = "USD";
      runs.push_back(run);
    }
    return runs;
  };
  // Describes one departure from the ordinary runs. When summarized is false, the summary must
  // report zero runs, while the runs themselves must still all be read.
  struct Case {
    std::string name;
    std::function<void(std::vector<telemetry::SessionRunUsage>&)> change;
    bool summarized;
  };
  using Runs = std::vector<telemetry::SessionRunUsage>;
  // A differing currency or an oversized count is tried in run 0 as well as later, because a
  // summary that takes its reference values from the first run could miss a difference there. The
  // last row shows that a single run gets no summary even though it can't disagree with anything.
  const std::vector<Case> cases = {
      {"alike", [](Runs&) {}, true},
      {"counts just below 2^53", [](Runs& r) { r[5].cache_hit_tokens = (int64_t{1} << 53) - 1; }, true},
      {"a count of 2^53", [](Runs& r) { r[5].cache_hit_tokens = int64_t{1} << 53; }, false},
      {"another currency", [](Runs& r) { r[11].currency = "EUR"; }, false},
      {"another currency first", [](Runs& r) { r[0].currency = "EUR"; }, false},
      {"a large count first", [](Runs& r) { r[0].prompt_tokens = int64_t{1} << 60; }, false},
      {"no currency", [](Runs& r) { r[3].currency.clear(); }, false},
      {"a subnormal cost", [](Runs& r) { r[2].cost = std::numeric_limits<double>::denorm_min(); }, false},
      {"unknown flags and outcomes are kept",
       [](Runs& r) {
         // An absent flag, a set mixed_currency and a third outcome only widen the range between
         // the lowest and highest flag bytes; they don't make the runs unalike.
         r[2].usage_known.reset();
         r[3].mixed_currency = true;
         r[4].outcome = "cancelled";
       },
       true},
      {"sixteen models",
       [](Runs& r) {
         // Run 0 stays unnamed, so 17 runs carry the 16 names m1 to m16. These take 39 bytes
         // together, far below the byte limit tested further down, so only the number of names
         // counts here.
         r.resize(17, r[1]);
         for (size_t i = 1; i < r.size(); ++i) r[i].model = "m" + std::to_string(i);
       },
       true},
      {"seventeen models",
       [](Runs& r) {
         // One run more than above gives 17 names, and the summary is withheld.
         r.resize(18, r[1]);
         for (size_t i = 1; i < r.size(); ++i) r[i].model = "m" + std::to_string(i);
       },
       false},
      {"names of 192 bytes",
       [](Runs& r) {
         // Runs alternate between two names of 96 bytes, the longest a model may be, which makes
         // 192 bytes of distinct names.
         for (size_t i = 1; i < r.size(); ++i) r[i].model = std::string(96, i % 2 == 0 ? 'a' : 'b');
       },
       true},
      {"names of 193 bytes",
       [](Runs& r) {
         // Three different 96-byte names take 288 bytes, more than the 192 that still fit. Three
         // names are far below the limit of sixteen, so the bytes decide.
         for (size_t i = 1; i < r.size(); ++i) r[i].model = std::string(96, static_cast<char>('a' + i % 3));
       },
       false},
      {"nine binades",
       [](Runs& r) {
         // Runs 1 to 9 get 1.5 times a power of two with exponents 1 to 8 and then 0, so each
         // lands in a different binade; run 0 keeps its 0.001 in yet another. That spread is too
         // wide for a summary.
         for (size_t i = 1; i < r.size(); ++i) r[i].cost = std::ldexp(1.5, static_cast<int>(i % 9));
       },
       false},
      {"one run", [](Runs& r) { r.resize(1); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::TabTelemetrySnapshot snap = telemetry::EmptyUnknownSnapshot();
    snap.history_unknown = false;
    snap.runs = ordinary();
    c.change(snap.runs);
    // A new session name for each case, so that no save meets the sidecar of an earlier one.
    const std::string sidecar = telemetry::TelemetrySidecarPath(dir.Join(Sprintf("s%d.jsonl", n++)));
    const telemetry::TelemetrySaveResult saved = telemetry::DefaultTelemetrySave(sidecar, snap);
    ASSERT_TRUE(saved.written) << saved.err.Text();
    const auto rec = ReadSettingsOverviewTelemetryWithOptions(sidecar, {});
    ASSERT_TRUE(rec) << rec.error().Text();
    const SettingsOverviewRunSummary& s = rec->run_summary;
    const std::vector<SettingsOverviewRunRecord>& runs = rec->runs;
    ASSERT_EQ(runs.size(), snap.runs.size());
    // Zero runs is how the record says that it has no summary. The other fields are then left
    // unchecked, and the loop goes on to the next case.
    if (!c.summarized) {
      EXPECT_EQ(s.runs, 0u);
      continue;
    }
    ASSERT_EQ(s.runs, runs.size());
    // From here the expected summary is worked out again from the decoded runs, not from the
    // snapshot, so a difference points at the summarizing and not at the decoding of single
    // fields.
    int64_t first = runs[0].completed_at, latest = first, longest = 0;
    uint64_t tokens = 0, requests = 0, hits = 0, misses = 0;
    std::map<std::string, int> models;
    std::map<unsigned, uint64_t> binades;
    for (const SettingsOverviewRunRecord& r : runs) {
      first = std::min(first, r.completed_at);
      latest = std::max(latest, r.completed_at);
      longest = std::max(longest, r.duration_ms);
      tokens += static_cast<uint64_t>(r.prompt_tokens + r.completion_tokens);
      requests += static_cast<uint64_t>(r.request_count);
      hits += static_cast<uint64_t>(r.cache_hit_tokens);
      misses += static_cast<uint64_t>(r.cache_miss_tokens);
      // Unnamed runs are left out, so the uses of the models may add up to less than the number of
      // runs: 8 of 12 in the ordinary set.
      if (!r.model.empty()) ++models[r.model];
      int exp = 0;
      const double m = std::frexp(r.cost, &exp);
      // frexp yields a fraction m in [0.5, 1) with cost = m * 2^exp, so the exponent field of the
      // double is exp + 1022 and m * 2^53 is its whole 53-bit significand. A cost of 1.5 gives m =
      // 0.75 and exp = 1, hence binade 1023 and 3 * 2^51. Zero must be skipped: its exp of 0 would
      // create an entry for binade 1022 that the summary doesn't have.
      if (r.cost != 0) binades[static_cast<unsigned>(exp + 1022)] += static_cast<uint64_t>(std::ldexp(m, 53));
      // Each one-byte field within the lowest and highest of its kind.
      const uint64_t flags = SettingsOverviewRunFlagBytes(r);
      for (int b = 0; b < 6; ++b) {
        // Moves field b down to the lowest byte. Comparing the packed words whole would let the
        // highest differing field decide and hide a lower one that is out of range.
        const auto byte = [b](uint64_t w) { return (w >> (8 * b)) & 0xFF; };
        EXPECT_GE(byte(flags), byte(s.flags_low)) << b;
        EXPECT_LE(byte(flags), byte(s.flags_high)) << b;
      }
    }
    EXPECT_EQ(s.first, first);
    EXPECT_EQ(s.latest, latest);
    EXPECT_EQ(s.longest, longest);
    EXPECT_EQ(s.tokens, tokens);
    EXPECT_EQ(s.requests, requests);
    EXPECT_EQ(s.hits, hits);
    EXPECT_EQ(s.misses, misses);
    EXPECT_EQ(s.Currency(), runs[0].currency);
    // The first run's model and binade come first.
    ASSERT_GT(s.model_count, 0);
    // When run 0 has no model, the first name must come from run 1, which has one in each
    // summarized case. For the ordinary runs that is model-1.
    EXPECT_EQ(s.ModelName(s.models[0]), runs[0].model.empty() ? runs[1].model : runs[0].model);
    if (runs[0].cost != 0) {
      ASSERT_GT(s.binade_count, 0);
      // Shifting out the 52 fraction bits leaves the exponent field, since the sign bit of a
      // positive cost is 0. For run 0's cost of 0.001 this is 1013.
      EXPECT_EQ(s.costs[0].exponent, std::bit_cast<uint64_t>(runs[0].cost) >> 52);
    }
    std::map<std::string, int> summarized_models;
    for (size_t k = 0; k < s.model_count; ++k) {
      // The insertion fails on a name already present, so this also proves that the summary lists
      // each model once instead of splitting its uses over two entries.
      EXPECT_TRUE(summarized_models.emplace(std::string(s.ModelName(s.models[k])), s.models[k].uses).second);
    }
    EXPECT_EQ(summarized_models, models);
    // Mantissas are added up per exponent before the comparison, so the total for each binade is
    // checked and not how the entries are laid out.
    std::map<unsigned, uint64_t> summarized_binades;
    for (size_t k = 0; k < s.binade_count; ++k)
      summarized_binades[s.costs[k].exponent] += s.costs[k].mantissas;
    EXPECT_EQ(summarized_binades, binades);
    // The lowest and highest bytes are some run's.
    for (int b = 0; b < 6; ++b) {
      const auto byte = [b](uint64_t w) { return (w >> (8 * b)) & 0xFF; };
      // The earlier check only shows that no run lies outside the bounds, which overly wide bounds
      // would pass too. Together the two checks pin each bound to its exact value.
      bool low = false, high = false;
      for (const SettingsOverviewRunRecord& r : runs) {
        low |= byte(SettingsOverviewRunFlagBytes(r)) == byte(s.flags_low);
        high |= byte(SettingsOverviewRunFlagBytes(r)) == byte(s.flags_high);
      }
      EXPECT_TRUE(low && high) << b;
    }
  }
}

TEST(SettingsOverviewReaders, SizeBoundIsEightMebibytes) {
  TempDir dir;
  const std::string prefix = R"({"x":")";
  const std::string suffix = "\"}";
  const size_t exact = static_cast<size_t>(kSettingsOverviewMaxSourceBytes);
  // The prefix and suffix take 8 bytes, so the filler is the limit less 8, or 8388600 for 8388608,
  // and the file is exactly as large as allowed. The key is one the metadata reader skips, which
  // keeps limits on single fields out of the test.
  WriteFileOrDie(dir.Join("at.json"), prefix + std::string(exact - prefix.size() - suffix.size(), 'a') + suffix);
  EXPECT_TRUE(ReadAs(Artifact::kMeta, dir.Join("at.json")).ok());
  // One byte of filler more, and the same document is refused for its size.
  WriteFileOrDie(dir.Join("over.json"),
                 prefix + std::string(exact + 1 - prefix.size() - suffix.size(), 'a') + suffix);
  EXPECT_TRUE(ReadAs(Artifact::kMeta, dir.Join("over.json")).SameAs(kErrSourceOversize));
}

TEST(SettingsOverviewReaders, AnythingButARegularFileIsUnreadableAtOnce) {
  TempDir dir;
  WriteFileOrDie(dir.Join("real.json"), R"({"id":"a"})");
  // The link points at valid metadata, so following it would succeed; the expected error shows
  // that the link itself is refused.
  ASSERT_EQ(::symlink(dir.Join("real.json").c_str(), dir.Join("link.jsonl.meta").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.jsonl.meta").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("dir.jsonl.meta").c_str(), 0700), 0);
  std::vector<std::string> names = {"link.jsonl.meta", "fifo.jsonl.meta", "dir.jsonl.meta", "missing.jsonl.meta"};
  // Creating a device node usually needs privileges, so the name joins the list only where the
  // call succeeded and the test still runs for an ordinary user.
  if (::mknod(dir.Join("dev.jsonl.meta").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    names.push_back("dev.jsonl.meta");
  }
  for (const std::string& name : names) {
    for (Artifact kind : {Artifact::kMeta, Artifact::kTelemetry, Artifact::kMarker}) {
      EXPECT_TRUE(ReadAs(kind, dir.Join(name)).SameAs(kErrSourceUnreadable)) << name;
    }
    // The opener alone must refuse these names too, which shows that the rejection doesn't depend
    // on a reader's decoding.
    EXPECT_FALSE(OpenSettingsOverviewSource(dir.Join(name), kSettingsOverviewMaxSourceBytes)) << name;
  }
  EXPECT_TRUE(ReadAs(Artifact::kMeta, "").SameAs(kErrSourceUnreadable));
}

TEST(SettingsOverviewSource, SnapshotAndFileIdDescribeTheOpenedFile) {
  TempDir dir;
  WriteFileOrDie(dir.Join("a.json"), "{}");
  auto source = OpenSettingsOverviewSource(dir.Join("a.json"), kSettingsOverviewMaxSourceBytes);
  ASSERT_TRUE(source) << source.error().Text();
  const SettingsOverviewSourceSnapshot snap = (*source)->Snapshot();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a.json").c_str(), &st), 0);
  EXPECT_EQ(snap.identity.st_ino, st.st_ino);
  EXPECT_EQ(snap.size, 2);
  // The cast comes before the multiplication so that the seconds are scaled to nanoseconds in 64
  // bits.
  EXPECT_EQ(snap.mod_unix_nano, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_TRUE(snap.file_id_known);
  EXPECT_EQ(snap.file_id, SettingsOverviewUnixFileId(st).first);
  EXPECT_TRUE((*source)->Recheck().ok());
  EXPECT_TRUE((*source)->Close().ok());
  EXPECT_FALSE((*source)->Close().ok());  // once only

  // The ID is fixed by its derivation: it goes into manifests kept across runs.
  struct stat fixed {};
  // Eight different bytes in each number make the byte order visible: the expected input below has
  // the device first, then the inode, each with its lowest byte in front.
  fixed.st_dev = 0x0102030405060708;
  fixed.st_ino = 0x1112131415161718;
  const auto [id, known] = SettingsOverviewUnixFileId(fixed);
  ASSERT_TRUE(known);
  std::string input = "settings-overview-file-unix";
  // The separating NUL is added by itself because appending a C string stops at the first NUL, so
  // it would be lost inside a literal.
  input.push_back('\0');
  input += "\x08\x07\x06\x05\x04\x03\x02\x01\x18\x17\x16\x15\x14\x13\x12\x11";
  // Guards the test's own input: 27 bytes of label, 1 NUL and two numbers of 8 bytes.
  ASSERT_EQ(input.size(), 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), id.size()), Sha256(input));
  struct stat blank {};
  // A zeroed stat gives no usable ID, so callers must look at the second member of the pair before
  // using the first.
  EXPECT_FALSE(SettingsOverviewUnixFileId(blank).second);
  // The limit is the caller's argument: the 2-byte file opened above is oversize when only 1 byte
  // is allowed.
  EXPECT_TRUE(OpenSettingsOverviewSource(dir.Join("a.json"), 1).error().SameAs(kErrSourceOversize));
}

// A source that hands each read to the real one and runs a step after the first.
class SteppedSource final : public SettingsOverviewSource {
 public:
  SteppedSource(std::unique_ptr<SettingsOverviewSource> inner, std::function<void()> after_first_read)
      : inner_(std::move(inner)), step_(std::move(after_first_read)) {}
  Error Close() override { return inner_->Close(); }
  Result<size_t> Read(std::span<char> buffer) override {
    // Hands out at most 4 bytes at a time. The 26-byte document of the race test then takes at
    // least seven reads, so the step strikes while most of it is still unread.
    auto n = inner_->Read(buffer.first(std::min<size_t>(buffer.size(), 4)));
    // The exchange empties step_ before the call, so the step runs once however many reads follow.
    // It runs before the first bytes are returned to the decoder.
    if (step_) std::exchange(step_, nullptr)();
    return n;
  }
  Error Recheck() override { return inner_->Recheck(); }
  SettingsOverviewSourceSnapshot Snapshot() const override { return inner_->Snapshot(); }

 private:
  std::unique_ptr<SettingsOverviewSource> inner_;
  std::function<void()> step_;
};

SettingsOverviewReaderOptions StepDuringRead(std::function<void()> step) {
  SettingsOverviewReaderOptions options;
  // The step is captured by value and copied into each source, so a second open would get a fresh
  // step. If the real open fails, TRY returns its error and the step never runs.
  options.open = [step](const std::string& path,
                        int64_t max_bytes) -> Result<std::unique_ptr<SettingsOverviewSource>> {
    auto inner = TRY(OpenSettingsOverviewSource(path, max_bytes));
    return std::unique_ptr<SettingsOverviewSource>(std::make_unique<SteppedSource>(std::move(inner), step));
  };
  return options;
}

TEST(SettingsOverviewReaders, RacesEndInTheErrorOfTheirStep) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.meta");
  const std::string good = R"({"id":"a","parent_id":"b"})";
  // Removing the path first gives each scenario a new file with the original content, whatever the
  // previous step did to it. The result of unlink is ignored because the path may already be gone.
  auto reset = [&] {
    ::unlink(path.c_str());
    WriteFileOrDie(path, good);
  };

  // Replaced between listing and open: the snapshot is not the listed file.
  reset();
  struct stat listed {};
  ASSERT_EQ(::lstat(path.c_str(), &listed), 0);
  // The replacement is written beside the old file and then renamed over it. Both exist for a
  // moment, so their inode numbers must differ; deleting first could let the new file get the old
  // number. Content and size are equal, so only the identity can tell them apart.
  WriteFileOrDie(path + ".new", good);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  SettingsOverviewReaderOptions vet;
  // Its error is what the reader is expected to return, so a caller can refuse a file that is no
  // longer the one it listed.
  vet.verify_snapshot = [&](const SettingsOverviewSourceSnapshot& s) -> Error {
    if (s.identity.st_ino != listed.st_ino || s.identity.st_dev != listed.st_dev) return kErrSourceChanged;
    return {};
  };
  EXPECT_TRUE(ReadAs(Artifact::kMeta, path, vet).SameAs(kErrSourceChanged));

  struct Step {
    std::string name;
    std::function<void()> step;
    Error want;
  };
  // An ASSERT inside a step leaves only the lambda, so the read still continues after a failed
  // one. Growing the file past the limit must end in kErrSourceOversize, although it is also a
  // change; the size takes precedence over kErrSourceChanged.
  const std::vector<Step> steps = {
      {"renamed after open", [&] { ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0); },
       kErrSourceChanged},
      {"renamed and replaced after open",
       [&] {
         // Afterwards the path again names a file with the same content, so checking that it
         // exists or comparing its size would not reveal the swap.
         ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
         WriteFileOrDie(path, good);
       },
       kErrSourceChanged},
      {"appended during the read",
       [&] {
         // A trailing space is valid after the document, as the edge-case table shows, so the
         // decoder has nothing to object to and the error must come from the re-check.
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       },
       kErrSourceChanged},
      {"grown past the bound during the read",
       [&] { ASSERT_EQ(::truncate(path.c_str(), kSettingsOverviewMaxSourceBytes + 10), 0); }, kErrSourceOversize},
      {"touched with the same size",
       [&] {
         // Leaves the access time alone and sets only the modification time. Size and bytes stay
         // as they were, so the timestamps are all that gives the change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       kErrSourceChanged},
      // The decoder then sees a cut document; the re-check's verdict wins.
      {"truncated during the read", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, kErrSourceChanged},
      {"removed during the read", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, kErrSourceChanged},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    reset();
    ::unlink((path + ".moved").c_str());
    const Error err = ReadAs(Artifact::kMeta, path, StepDuringRead(s.step));
    EXPECT_TRUE(err.SameAs(s.want)) << (err.ok() ? std::string("success") : err.Text());
  }

  // Nothing changed: the same stepped read succeeds.
  reset();
  // The control for the steps above: it shows that reading in pieces of 4 bytes causes no error by
  // itself.
  EXPECT_TRUE(ReadAs(Artifact::kMeta, path, StepDuringRead([] {})).ok());

  // Failures of the opener and the check are folded into the eight errors.
  SettingsOverviewReaderOptions failing_open;
  // An error that wraps none of the known codes becomes kErrSourceCorrupt, even when it comes from
  // opening and not from the content.
  failing_open.open = [](const std::string&, int64_t) -> Result<std::unique_ptr<SettingsOverviewSource>> {
    return Fail(Error::New("disk on fire"));
  };
  EXPECT_TRUE(ReadAs(Artifact::kMeta, path, failing_open).SameAs(kErrSourceCorrupt));
  SettingsOverviewReaderOptions budget;
  // Here a known code is wrapped in text, and the reader must return the bare code instead of
  // falling back to kErrSourceCorrupt.
  budget.verify_snapshot = [](const SettingsOverviewSourceSnapshot&) { return Errorf("budget: %w", kErrByteLimit); };
  EXPECT_TRUE(ReadAs(Artifact::kMeta, path, budget).SameAs(kErrByteLimit));
}

TEST(SettingsOverviewReaders, ReaderErrorsCollapseToEightCodes) {
  struct Case {
    Error in;
    Error stable;
    std::string reason;
  };
  // The stable error and the reason don't map one to one: kErrSourceChanged stays a code of its
  // own, yet its reason is "source_corrupt", so the eight codes share seven reasons. Syntax errors
  // and unknown errors both fall back to kErrSourceCorrupt.
  const Case cases[] = {
      {kErrSourceUnreadable, kErrSourceUnreadable, "source_unreadable"},
      {Errorf("open: %w", kErrSourceOversize), kErrSourceOversize, "source_oversize"},
      {kErrSourceChanged, kErrSourceChanged, "source_corrupt"},
      {kErrUnsupportedVersion, kErrUnsupportedVersion, "unsupported_version"},
      {Errorf("run 3: %w", kErrInvalidRecord), kErrInvalidRecord, "invalid_record"},
      {kErrSourceLimit, kErrSourceLimit, "source_limit"},
      {kErrByteLimit, kErrByteLimit, "byte_limit"},
      {kErrSourceCorrupt, kErrSourceCorrupt, "source_corrupt"},
      {json::kErrSyntax, kErrSourceCorrupt, "source_corrupt"},
      {Error::New("read: input/output error"), kErrSourceCorrupt, "source_corrupt"},
      // The order of the tests decides between two wrapped codes.
      {Join({kErrSourceLimit, kErrSourceUnreadable}), kErrSourceUnreadable, "source_unreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(StableSettingsOverviewReaderError(c.in).SameAs(c.stable)) << c.in.Text();
    // The reason is asked for the original error, not the collapsed one, so wrapped errors must be
    // recognized here as well.
    EXPECT_EQ(SettingsOverviewReasonForError(c.in), c.reason) << c.in.Text();
  }
  // Success has to pass through unchanged; the fallback for unknown errors must not turn it into
  // kErrSourceCorrupt.
  EXPECT_TRUE(StableSettingsOverviewReaderError(Error()).ok());
}

}  // namespace
}  // namespace kestrune::desktop::overview
