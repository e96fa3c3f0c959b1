/*
 * Runs the telemetry sidecar's save, load, key check and path functions, mostly against real files
 * in temporary folders. One golden file ties the two directions together: FullSnapshot must be
 * saved as exactly its bytes, and loading it and encoding the result must give them again. The
 * save cases turn on the rule that a record replaces a file only with a higher generation, and one
 * of them lets two processes compete for the same path. The load cases mostly write their JSON by
 * hand, because a save would always produce the current version and could not yield old forms,
 * repeated keys or missing counters.
 */
#include "desktop/telemetry/sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "desktop/telemetry/sidecar_keys.h"
#include "fileutil/atomic_write.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::telemetry {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

const std::string kGolden = std::string(KESTRUNE_TESTDATA) + "/full.jsonl.telemetry.json";

// The record the golden file holds, built field by field so that the file shows the
// key order and every omission rule.
TabTelemetrySnapshot FullSnapshot() {
  TabTelemetrySnapshot s;
  s.generation = 7;
  auto& u = s.usage;
  u.prompt_tokens = 10, u.completion_tokens = 20, u.total_tokens = 30, u.reasoning_tokens = 4;
  u.cache_hit_tokens = 3, u.cache_miss_tokens = 7, u.request_count = 2, u.elapsed_ms = 1500;
  u.session_cost = 0.25, u.session_currency = "$", u.session_cost_usd = 0.25;
  UsageSourceStats& executor = u.sources["executor"];
  executor.prompt_tokens = 10, executor.completion_tokens = 20, executor.total_tokens = 30;
  executor.reasoning_tokens = 4, executor.cache_hit_tokens = 3, executor.cache_miss_tokens = 7;
  executor.request_count = 2, executor.session_cost = 0.25, executor.session_currency = "$";
  executor.session_cost_usd = 0.25;
  // A source with no requests needs no currency. With a request_count above 0 and no currency, the
  // load would mark it unpriced and clear the cost of the whole session, and the golden file would
  // no longer survive the round trip.
  u.sources["planner"] = {};
  u.active_turn_started_at = 1234;  // memory only
  SessionRunUsage full{.completed_at = 2000,
                       .duration_ms = 1500,
                       .model = "model-a",
                       .profile = "student",
                       .outcome = "failed",
                       .failure_code = "timeout",
                       .can_resume = true,
                       .recovery_attempted = true,
                       .final_summary_failed = true,
                       .request_count = 2,
                       .usage_known = true,
                       .pricing_known = true,
                       .mixed_currency = false,
                       .prompt_tokens = 10,
                       .completion_tokens = 20,
                       .cache_hit_tokens = 3,
                       .cache_miss_tokens = 7,
                       .cost = 0.25,
                       .currency = "$"};
  // Next to the full run, this one sets only two fields, so the golden file also pins how unset
  // ones are written.
  SessionRunUsage bare;
  bare.completed_at = 3000;
  bare.outcome = "completed";
  s.runs = {full, bare};
  SessionCapabilityUsageEvent used;
  used.kind = "mcp", used.name = "server", used.profile = "standard", used.used_at = 1800;
  used.result_known = true, used.duration_known = true, used.failed = true, used.duration_ms = 40;
  used.sequence = 9;  // memory only
  SessionCapabilityUsageEvent plain;
  plain.kind = "skill", plain.name = "review", plain.used_at = 1900;
  s.capability_events = {used, plain};
  // Three different numbers, so counters written under each other's keys would change the bytes.
  s.retention.dropped_runs = {1, 2, 3};
  s.retention.newest_dropped_at = 900;
  s.retention.names_dropped = 1;
  s.retention.correlations_dropped = 2;
  return s;
}

TEST(SidecarSave, WritesTheFileFormatByteForByte) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  // No file exists yet, so the generation on disk counts as 0 and the record keeps its own 7.
  TelemetrySaveResult saved = DefaultTelemetrySave(path, FullSnapshot());
  ASSERT_TRUE(saved.err.ok()) << saved.err.Text();
  EXPECT_TRUE(saved.written);
  EXPECT_EQ(saved.generation, 7u);
  EXPECT_EQ(ReadFileOrDie(path), ReadFileOrDie(kGolden));
  // The mode is the 0600 that SaveTelemetryWithWriter hands to its writer.
  EXPECT_EQ(fileutil::testing::ModeOf(path), 0600);

  // What is read back writes the same bytes again.
  LoadedTelemetry loaded = LoadTelemetryWithStatus(kGolden);
  ASSERT_EQ(loaded.status, LoadStatus::kRead);
  // Known only because the golden file says false for historyUnknown and also holds each retention
  // counter that HistoryKnown asks for.
  EXPECT_FALSE(loaded.snapshot.history_unknown);
  EXPECT_EQ(*EncodeSnapshot(loaded.snapshot), ReadFileOrDie(kGolden));
}

TEST(SidecarSave, AFileIsOnlyReplacedByAHigherGeneration) {
  // A record of generation 0 has no rank of its own: without a file it becomes 1, and over a file
  // of generation 3 it is refused. An equal generation is refused too, so 7 over 7 leaves the file
  // alone while 8 over 7 replaces it. The last field is what the save reports, which is the file's
  // generation after a refusal and the record's after a write.
  struct Case {
    uint64_t file;  // 0: no file
    uint64_t record;
    bool written;
    uint64_t generation;
  } cases[] = {
      {0, 0, true, 1}, {0, 5, true, 5}, {7, 7, false, 7}, {7, 3, false, 7}, {7, 8, true, 8}, {3, 0, false, 3},
  };
  for (const auto& c : cases) {
    // A new folder for each case, or the file of the case before would take part in the
    // comparison.
    TempDir dir;
    const std::string path = dir.Join("s.jsonl.telemetry.json");
    if (c.file > 0) {
      TabTelemetrySnapshot on_disk;
      on_disk.generation = c.file;
      ASSERT_TRUE(DefaultTelemetrySave(path, on_disk).written);
    }
    int writes = 0;
    // Counts the call but still writes, so that the load at the end of the case sees the real
    // outcome.
    TelemetryWriteFunc counting = [&](const std::string& p, std::string_view data, mode_t mode) {
      ++writes;
      return fileutil::AtomicWriteFile(p, data, mode);
    };
    TabTelemetrySnapshot record;
    record.generation = c.record;
    TelemetrySaveResult saved = SaveTelemetryWithWriter(path, counting, record);
    // Being outranked is no error: the caller learns of it from written being false and gets the
    // file's generation to climb above.
    EXPECT_TRUE(saved.err.ok()) << c.file << " " << c.record;
    EXPECT_EQ(saved.written, c.written) << c.file << " " << c.record;
    EXPECT_EQ(saved.generation, c.generation) << c.file << " " << c.record;
    EXPECT_EQ(writes, c.written ? 1 : 0);
    EXPECT_EQ(LoadTelemetry(path).generation, c.generation);
  }
}

// Two processes flushing one session's sidecar in a loop, each record changed a few
// times between flushes and outranking the file when its write is refused, as a
// tab's flush does: the file's generation never falls below one a writer was told
// it wrote.
TEST(SidecarSave, TwoProcessesNeverLoseAReportedWrite) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  constexpr int kRounds = 200;
  // Each child sends its results back as lines through out, and the parent judges them after both
  // have ended.
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) {
    // The seeds are 7 and 8, so the two children raise their generations by different but
    // repeatable steps.
    std::mt19937 changes(static_cast<uint32_t>(index) + 7);
    TabTelemetrySnapshot record = FullSnapshot();
    record.generation = 1;
    for (int round = 0; round < kRounds; ++round) {
      TelemetrySaveResult saved = DefaultTelemetrySave(path, record);
      if (saved.err) {
        fileutil::testing::Report(out, "error " + saved.err.Text());
        return 1;
      }
      if (!saved.written) {
        // The refusal returned the file's generation, so a file at 12 makes the next try 13 to 16.
        // That try fails only if the other child has written in the meantime.
        record.generation = saved.generation + 1 + changes() % 4;
        continue;
      }
      fileutil::testing::Report(out, "wrote " + std::to_string(saved.generation));
      // Read after the save has let go of the lock, so the other child may already have gone
      // higher. Only a lower number means that a reported write was lost.
      const uint64_t now = LoadTelemetry(path).generation;
      if (now < saved.generation) {
        fileutil::testing::Report(
            out, "lost " + std::to_string(saved.generation) + " under " + std::to_string(now));
      }
      record.generation = saved.generation + 1 + changes() % 4;
    }
    return 0;
  });
  uint64_t highest = 0;
  int writes = 0;
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.exited_zero()) << o.status;
    for (const std::string& line : o.lines) {
      // An "error" or "lost" line from a child fails here and shows its text.
      EXPECT_TRUE(line.starts_with("wrote ")) << line;
      if (line.starts_with("wrote ")) {
        highest = std::max<uint64_t>(highest, std::stoull(line.substr(6)));
        ++writes;
      }
    }
  }
  // The 400 tries must give at least 200 writes. A child is refused only when the other has
  // written since its previous try, or before its first one, so each refusal can be matched with a
  // separate write of the other child and refusals never outnumber writes.
  EXPECT_GE(writes, kRounds);
  // Generations on disk only rise, so the last write is also the highest one reported.
  EXPECT_EQ(LoadTelemetry(path).generation, highest);
  // The lock lives only while a save holds it: nothing is left beside the session.
  EXPECT_FALSE(std::filesystem::exists(TelemetrySidecarLockPath(path)));
}

TEST(SidecarSave, OlderFormsAreWrittenAsTheCurrentOne) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  TabTelemetrySnapshot old;
  // A version from 1 to 3 makes the save set history_unknown. The flag goes into the file, and the
  // load then finds it true.
  old.version = 2;
  old.read_files.resize(3);
  old.runs.resize(515);
  // Completion times 1 to 515 make it visible which runs go. The save keeps 512, so runs 1, 2 and
  // 3 are dropped: the newest dropped is 3 and the oldest kept is 4. They have no profile and
  // count as unknown.
  for (size_t i = 0; i < old.runs.size(); ++i) old.runs[i].completed_at = static_cast<int64_t>(i + 1);
  ASSERT_TRUE(DefaultTelemetrySave(path, old).written);
  TabTelemetrySnapshot back = LoadTelemetry(path);
  EXPECT_EQ(back.version, 4);
  EXPECT_TRUE(back.history_unknown);
  EXPECT_TRUE(back.read_files.empty());
  // The save counts the three read files and empties the list, so the load adds 0 to that count.
  EXPECT_EQ(back.retention.legacy_read_files_dropped, 3);
  EXPECT_EQ(back.runs.size(), 512u);
  EXPECT_EQ(back.retention.dropped_runs.unknown, 3);
  EXPECT_EQ(back.retention.newest_dropped_at, 3);
  EXPECT_EQ(back.retention.oldest_retained_at, 4);
  // The key stays in the file with an empty array instead of being left out.
  EXPECT_NE(ReadFileOrDie(path).find("\"readFiles\":[]"), std::string::npos);
}

TEST(SidecarSave, RefusesWithoutAWriterAndAtTheSizeLimit) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  // The missing writer is noticed before the lock is taken or the file is looked at.
  EXPECT_EQ(SaveTelemetryWithWriter(path, nullptr, {}).err.Text(), "telemetry writer is required");

  // A source name sized so that the whole text is exactly one byte under the limit,
  // then exactly at it.
  TabTelemetrySnapshot big;
  // Set here because the save turns a 0 into 1, and the text measured below has to be the text
  // that is saved.
  big.generation = 1;
  big.usage.sources[std::string(1000, 'a')] = {};
  // The size of everything but the name. The letter 'a' needs no escaping in JSON, so each one
  // adds exactly one byte, and a name of size - base letters brings the text to size.
  const size_t base = EncodeSnapshot(big)->size() - 1000;
  for (size_t size : {kMaxSidecarWriteBytes - 1, kMaxSidecarWriteBytes}) {
    big.usage.sources.clear();
    big.usage.sources[std::string(size - base, 'a')] = {};
    ASSERT_EQ(EncodeSnapshot(big)->size(), size);
    int writes = 0;
    // This writer reports success without creating a file. The second round therefore finds no
    // generation on disk and reaches the size check instead of being refused for its rank.
    TelemetrySaveResult saved = SaveTelemetryWithWriter(
        path, [&](const std::string&, std::string_view, mode_t) { return ++writes, Error(); }, big);
    // The limit itself is already too much: 7340031 bytes pass and 7340032, which is 7 MiB, do
    // not.
    if (size < kMaxSidecarWriteBytes) {
      EXPECT_TRUE(saved.written);
      continue;
    }
    EXPECT_FALSE(saved.written);
    // The size is checked before the writer is called, so an oversized record never reaches it.
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(saved.err.Text(), "telemetry payload 7340032 bytes exceeds hard limit 7340032");
  }
}

TEST(SidecarSave, AFailingWriterLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  TabTelemetrySnapshot first;
  first.generation = 2;
  ASSERT_TRUE(DefaultTelemetrySave(path, first).written);
  TabTelemetrySnapshot next;
  // Higher than the file's 2, so the save gets as far as the writer.
  next.generation = 3;
  TelemetrySaveResult saved = SaveTelemetryWithWriter(
      path, [](const std::string&, std::string_view, mode_t) { return Error::New("disk full"); }, next);
  EXPECT_FALSE(saved.written);
  // After a failed write the result carries the generation still on disk, not the 3 that was
  // tried.
  EXPECT_EQ(saved.generation, 2u);
  EXPECT_EQ(saved.err.Text(), "disk full");
  EXPECT_EQ(LoadTelemetry(path).generation, 2u);
}

// A version-4 file whose retention record is padded (through an unknown key) to the
// given size.
std::string FileOfSize(size_t size) {
  // The size must be at least that of head and tail together, since the subtraction below is
  // unsigned and would wrap. The padding letter needs no escaping, so the file has exactly the
  // size asked for.
  std::string head = R"({"version":4,"generation":3,"historyUnknown":true,"readFiles":[],"pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string Nested(int levels) {
  // The outer object is the top, so levels counts the arrays below it. With 64 of them the last
  // bracket opens at depth 64, which is still allowed; a 65th would open at depth 65 and is
  // refused.
  return R"({"version":4,"readFiles":[],"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(SidecarLoad, WhatIsReadAndWhatIsUnusable) {
  // The null entry counts as an empty record, which is why three read files are expected.
  const std::string files3 = R"([{"path":"a","turn":1,"time":2},{"path":"b"},null])";
  // The last two fields matter only for files that are read. An object without a version is
  // accepted as version 0 if it has a readFiles array, while a bare array becomes version 1.
  // Anything else of version 0 is tried as a bare array and fails, as null and {"version":0} do.
  // Keys are compared within one object only, so "k" may appear in both usage and retention.
  struct Case {
    std::string name;
    std::string content;
    LoadStatus status;
    int64_t version = 0;
    size_t read_files = 0;
  } cases[] = {
      {"version 1", R"({"version":1,"readFiles":)" + files3 + "}", LoadStatus::kRead, 1, 3},
      {"version 2", R"({"version":2,"readFiles":)" + files3 + "}", LoadStatus::kRead, 2, 3},
      {"version 3", R"({"version":3,"readFiles":[]})", LoadStatus::kRead, 3, 0},
      {"version 0 with read files", R"({"readFiles":[{"path":"a"}]})", LoadStatus::kRead, 0, 1},
      {"a bare array", files3, LoadStatus::kRead, 1, 3},
      {"an empty array", "[]", LoadStatus::kRead, 1, 0},
      {"null", "null", LoadStatus::kUnusable},
      {"version 0 without read files", R"({"version":0})", LoadStatus::kUnusable},
      {"version 5", R"({"version":5,"readFiles":[]})", LoadStatus::kUnusable},
      {"a number", "4", LoadStatus::kUnusable},
      {"a wrong type", R"({"version":"4"})", LoadStatus::kUnusable},
      {"an array of numbers", "[1]", LoadStatus::kUnusable},
      {"a repeated key", R"({"version":4,"version":4})", LoadStatus::kUnusable},
      {"version twice in different case", R"({"version":4,"readFiles":[],"Version":3})",
       LoadStatus::kUnusable},
      {"the Kelvin sign folds to K", "{\"version\":4,\"k\":1,\"\xE2\x84\xAA\":2}", LoadStatus::kUnusable},
      {"long s folds to S", "{\"version\":4,\"readFileS\":[],\"readFile\xC5\xBF\":[]}",
       LoadStatus::kUnusable},
      {"keys of different objects", R"({"version":4,"usage":{"k":1},"retention":{"k":2}})", LoadStatus::kRead,
       4},
      {"64 levels deep", Nested(64), LoadStatus::kRead, 4},
      {"65 levels deep", Nested(65), LoadStatus::kUnusable},
      {"text after the value", R"({"version":4} {})", LoadStatus::kUnusable},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\":4}", LoadStatus::kUnusable},
      {"cut short", R"({"version":4,"readFiles":[)", LoadStatus::kUnusable},
      {"empty", "", LoadStatus::kUnusable},
      {"8 MiB", FileOfSize(kMaxSidecarReadBytes), LoadStatus::kRead, 4},
      {"8 MiB and one byte", FileOfSize(kMaxSidecarReadBytes + 1), LoadStatus::kUnusable},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("s.jsonl.telemetry.json");
    WriteFileOrDie(path, c.content, 0600);
    LoadedTelemetry loaded = LoadTelemetryWithStatus(path);
    EXPECT_EQ(loaded.status, c.status) << c.name;
    if (c.status != LoadStatus::kRead) {
      // DecodeSnapshot fills its output only on success, so a refused file leaves the snapshot at
      // its defaults, even where the text held a version of its own.
      EXPECT_EQ(loaded.snapshot.generation, 0u) << c.name;
      EXPECT_TRUE(loaded.snapshot.history_unknown) << c.name;
      EXPECT_EQ(loaded.snapshot.version, 4) << c.name;
      continue;
    }
    EXPECT_EQ(loaded.snapshot.version, c.version) << c.name;
    EXPECT_EQ(loaded.snapshot.read_files.size(), c.read_files) << c.name;
    // Versions below 4 are always unknown, and the version 4 files here either lack the flag or
    // set it to true.
    EXPECT_TRUE(loaded.snapshot.history_unknown) << c.name;
  }
}

TEST(SidecarLoad, OnlyARegularFileIsRead) {
  TempDir dir;
  const std::string real = dir.Join("real.jsonl.telemetry.json");
  WriteFileOrDie(real, ReadFileOrDie(kGolden), 0600);
  // Shows first that the content itself loads, so the refusal below can only come from the link.
  ASSERT_EQ(LoadTelemetryWithStatus(real).status, LoadStatus::kRead);
  const std::string link = dir.Join("link.jsonl.telemetry.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The look uses lstat, which sees the link and not the regular file behind it.
  EXPECT_EQ(LoadTelemetryWithStatus(link).status, LoadStatus::kUnusable);
  EXPECT_EQ(LoadTelemetryWithStatus(dir.path()).status, LoadStatus::kUnusable);
  const std::string fifo = dir.Join("fifo.jsonl.telemetry.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Refused at the look, before any open or read that could wait for a writer.
  EXPECT_EQ(LoadTelemetryWithStatus(fifo).status, LoadStatus::kUnusable);
  EXPECT_EQ(LoadTelemetryWithStatus(dir.Join("missing")).status, LoadStatus::kMissing);
  // A missing parent folder gives ENOENT as well, so a session whose folder does not exist yet
  // counts as missing and not as damaged.
  EXPECT_EQ(LoadTelemetryWithStatus(dir.Join("missing/below")).status, LoadStatus::kMissing);
  // The golden content has generation 7; the 0 shows that LoadTelemetry fell back to the empty
  // snapshot.
  EXPECT_EQ(LoadTelemetry(link).generation, 0u);
}

TEST(SidecarLoad, OldReadFilesAreCountedAndCut) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl.telemetry.json");
  std::string many = "[";
  // Two records more than the 2048 that are kept. The cut is made at the front, so turns 0 and 1
  // go and turn 2 becomes the first.
  for (int i = 0; i < 2050; ++i)
    many += (i ? "," : "") + std::string(R"({"path":"f","turn":)") + std::to_string(i) + "}";
  many += "]";
  WriteFileOrDie(path, many, 0600);
  TabTelemetrySnapshot old = LoadTelemetry(path);
  ASSERT_EQ(old.read_files.size(), 2048u);
  EXPECT_EQ(old.read_files.front().turn, 2);
  EXPECT_EQ(old.retention.legacy_read_files_dropped, 2);

  // In the current version read files are only counted: both entries are added to the dropped
  // count and the list comes back empty.
  WriteFileOrDie(path, R"({"version":4,"readFiles":[{"path":"a"},{"path":"b"}]})", 0600);
  TabTelemetrySnapshot current = LoadTelemetry(path);
  EXPECT_TRUE(current.read_files.empty());
  EXPECT_EQ(current.retention.legacy_read_files_dropped, 2);
}

TEST(SidecarLoad, HistoryIsKnownOnlyWithEveryRetentionKey) {
  // Zeros are enough, because HistoryKnown asks whether a counter is present and not null,
  // whatever its value.
  const std::string counts = R"({"standard":0,"student":0,"unknown":0})";
  // The legacy argument brings its own leading comma, so an empty string leaves the key out and
  // the JSON stays valid. The flag argument of the next helper works the same way.
  auto retention = [&](std::string runs, std::string legacy) {
    return R"({"droppedRuns":)" + runs + R"(,"droppedCapabilityEvents":)" + counts +
           R"(,"newestDroppedAt":0,"oldestRetainedAt":0,"namesDropped":0,"correlationsDropped":0)" + legacy +
           "}";
  };
  const std::string full = retention(counts, R"(,"legacyReadFilesDropped":0)");
  auto file = [](std::string flag, std::string retention) {
    return R"({"version":4,"readFiles":[])" + flag +
           (retention.empty() ? "" : R"(,"retention":)" + retention) + "}";
  };
  struct Case {
    std::string name;
    std::string content;
    bool known;
  } cases[] = {
      {"every key", file(R"(,"historyUnknown":false)", full), true},
      {"keys in another case", file(R"(,"HISTORYUNKNOWN":false)", full), true},
      {"says unknown", file(R"(,"historyUnknown":true)", full), false},
      {"no flag", file("", full), false},
      {"a null flag", file(R"(,"historyUnknown":null)", full), false},
      {"no retention", file(R"(,"historyUnknown":false)", ""), false},
      {"no legacy count", file(R"(,"historyUnknown":false)", retention(counts, "")), false},
      {"a null legacy count",
       file(R"(,"historyUnknown":false)", retention(counts, R"(,"legacyReadFilesDropped":null)")), false},
      {"a profile count missing",
       file(R"(,"historyUnknown":false)",
            retention(R"({"standard":0,"student":0})", R"(,"legacyReadFilesDropped":0)")),
       false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("s.jsonl.telemetry.json");
    WriteFileOrDie(path, c.content, 0600);
    LoadedTelemetry loaded = LoadTelemetryWithStatus(path);
    // A missing counter does not make the file unusable; it only makes the history unknown.
    ASSERT_EQ(loaded.status, LoadStatus::kRead) << c.name;
    EXPECT_EQ(loaded.snapshot.history_unknown, !c.known) << c.name;
  }
}

TEST(SidecarLoad, CostFieldsAreRepaired) {
  // A cost found only in sessionCostUsd is copied to the first field, giving 2.5. Requests without
  // a currency make the price incomplete and clear the cost, while a cost of 3 with no requests
  // stays. Mixed currencies clear it without the incomplete mark, and one unpriced source clears
  // the 3 of the whole session.
  struct Case {
    std::string name;
    std::string usage;
    double cost;
    std::string currency;
    bool incomplete;
  } cases[] = {
      {"cost only in the second field", R"({"requestCount":1,"sessionCostUsd":2.5,"sessionCurrency":"$"})",
       2.5, "$", false},
      {"requests without a currency", R"({"requestCount":1,"sessionCost":3})", 0, "", true},
      {"no requests, no currency", R"({"requestCount":0,"sessionCost":3})", 3, "", false},
      {"mixed", R"({"requestCount":2,"sessionCost":3,"mixedCurrency":true})", 0, "", false},
      {"a source without a price",
       R"({"requestCount":1,"sessionCost":3,"sessionCurrency":"$","sources":{"planner":{"requestCount":1}}})",
       0, "", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join("s.jsonl.telemetry.json");
    WriteFileOrDie(path, R"({"version":4,"readFiles":[],"usage":)" + c.usage + "}", 0600);
    LoadedTelemetry loaded = LoadTelemetryWithStatus(path);
    ASSERT_EQ(loaded.status, LoadStatus::kRead) << c.name;
    const SessionUsageStats& u = loaded.snapshot.usage;
    EXPECT_DOUBLE_EQ(u.session_cost, c.cost) << c.name;
    EXPECT_EQ(u.session_currency, c.currency) << c.name;
    EXPECT_EQ(u.pricing_incomplete, c.incomplete) << c.name;
    if (c.cost == 0) {
      // Both amounts must go together: a session_cost_usd left beside a zero session_cost is
      // exactly what the load copies across.
      EXPECT_EQ(u.session_cost_usd, 0) << c.name;
    }
  }
}

TEST(SidecarKeys, FoldingTakesTheSmallestOfEachOrbit) {
  EXPECT_EQ(StableSimpleFoldString("k"), "K");
  EXPECT_EQ(StableSimpleFoldString("\xE2\x84\xAA"), "K");                                     // Kelvin sign
  EXPECT_EQ(StableSimpleFoldString("\xC5\xBF"), "S");                                         // long s
  EXPECT_EQ(StableSimpleFoldString("\xCE\xA3\xCF\x83\xCF\x82"), "\xCE\xA3\xCE\xA3\xCE\xA3");  // sigmas
  // The byte that is not UTF-8 is copied as it stands, and folding goes on with the characters
  // after it.
  EXPECT_EQ(StableSimpleFoldString("a\xff-1"), "A\xff-1");
  // The three inner objects are open one after another at the same level and share one KeySet.
  // Their equal keys pass only because start_object clears the set each time.
  EXPECT_TRUE(TelemetryJsonHasUniqueObjectKeys(R"({"a":[{"a":1},{"a":2}],"b":{"a":3}})"));
}

TEST(SidecarPaths, SidecarAndSessionPaths) {
  EXPECT_EQ(TelemetrySidecarPath(" /s/a.jsonl "), "/s/a.jsonl.telemetry.json");
  // A path that already has the suffix is returned unchanged, so applying the function twice does
  // no harm.
  EXPECT_EQ(TelemetrySidecarPath("/s/a.jsonl.telemetry.json"), "/s/a.jsonl.telemetry.json");
  EXPECT_EQ(TelemetrySidecarPath("  "), "");
  EXPECT_EQ(TelemetrySessionPath("/s/a.jsonl.telemetry.json"), "/s/a.jsonl");
  // Nothing is left once the suffix is removed, which gives the same empty result as a path
  // without the suffix.
  EXPECT_EQ(TelemetrySessionPath(" .telemetry.json"), "");
  EXPECT_EQ(TelemetrySessionPath("/s/a.jsonl"), "");
  EXPECT_EQ(TelemetrySavePathIdentity(" /s/x/../a.json "), "/s/a.json");
  EXPECT_EQ(TelemetrySavePathIdentity(""), "");
  // Two spellings of one file must reach the same mutex, or two threads could save it side by
  // side. Different files may share a stripe too, which only makes them wait for each other.
  EXPECT_EQ(TelemetrySaveStripeIndex("/s/x/../a.json"), TelemetrySaveStripeIndex("/s/a.json"));
}

}  // namespace
}  // namespace kestrune::desktop::telemetry
