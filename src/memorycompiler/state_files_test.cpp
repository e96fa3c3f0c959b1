/*
 * Checks the bytes, permissions and failure handling of the compiler directory's files on a real
 * file system. Logs are appended to from prepared contents and compared whole. States are written,
 * inspected as text and read back, or replaced by damaged text to see that reading reports them
 * unusable and keeps their bytes.
 */
#include "memorycompiler/state_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/strings.h"
#include "fileutil/test_util.h"

namespace kestrune::memorycompiler::detail {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// The nine-digit fraction shows whether nanoseconds survive in JSON, and it also ends up in the
// name of the corrupt copy.
const Time kStateFilesNow = Time::Date(2026, 6, 1, 12, 0, 0, 123456789);

// Both ends are included: numbered(1, 3) is "1\n2\n3\n".
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(BoundedAppend, KeepsTheLastLines) {
  TempDir tmp;
  std::string path = tmp.Join("logs/traces.jsonl");
  struct Case {
    std::string before;
    int limit;
    std::string want;
  } cases[] = {
      {"", 500, "7\n"},
      {numbered(1, 500), 500, numbered(2, 500) + "7\n"},
      {"1\n2", 500, "1\n2\n7\n"},        // a missing final newline adds no empty line
      {"1\n\n2\n\n\n", 500, "1\n\n2\n7\n"},  // inner empty lines stay, trailing ones go
      {"1\n2\n3\n", 2, "3\n7\n"},
      {"1\n", 0, "1\n7\n"},              // no bound below 1
  };
  for (const Case& c : cases) {
    // In the first case neither the file nor its directory exists, so the append has to create
    // both.
    if (c.before.empty()) {
      ::unlink(path.c_str());
    } else {
      // Starting from 0644 makes the mode check below meaningful: the rewrite and the unbounded
      // append must both bring the file back to 0600.
      WriteFileOrDie(path, c.before, 0644);
    }
    ASSERT_FALSE(appendBoundedJSONL(path, Json(7), c.limit));
    EXPECT_EQ(ReadFileOrDie(path), c.want) << c.before;
    EXPECT_EQ(ModeOf(path), 0600);
  }
  EXPECT_EQ(ModeOf(tmp.Join("logs")), 0700);
  // A log that cannot be read is left alone.
  ASSERT_EQ(::mkdir(tmp.Join("dir.jsonl").c_str(), 0700), 0);
  // A directory in the log's place fails to read with an error other than not found, even for
  // root, whom permission bits would not stop.
  EXPECT_TRUE(appendBoundedJSONL(tmp.Join("dir.jsonl"), Json(1), 10));
}

TEST(StateFile, OmissionAndEscapes) {
  // Fields at their default are left out, but the two timestamps are written even when zero, as
  // year 1.
  Json empty = State{};
  EXPECT_EQ(MustMarshal(empty),
            "{\"execution_state\":{\"updated_at\":\"0001-01-01T00:00:00Z\"},\"updated_at\":\"0001-01-01T00:00:00Z\"}");

  State s;
  MemoryNode n{.id = "trace:<a&b>", .type = "state", .content = "x > y", .timestamp = kStateFilesNow, .confidence = 0.9,
               .quality = "HIGH_SIGNAL"};
  s.nodes = {n};
  s.edges = {{"a", "b", "supports"}};
  s.strategies = {Strategy{.id = "general", .successes = 1}};
  s.noisy_refs = {{"zeta", 2}, {"alpha", 1}};
  s.updated_at = kStateFilesNow;
  TempDir tmp;
  std::string dir = tmp.Join("compiler");
  ASSERT_FALSE(writeJSON(dir + "/state.json", s));
  std::string text = ReadFileOrDie(dir + "/state.json");
  EXPECT_EQ(ModeOf(dir + "/state.json"), 0600);
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_TRUE(strings::HasSuffix(text, "}\n"));
  EXPECT_NE(text.find("\"id\": \"trace:\\u003ca\\u0026b\\u003e\""), std::string::npos) << text;
  // Map keys come out sorted, "alpha" before "zeta" although zeta was given first, so equal states
  // give equal text.
  EXPECT_NE(text.find("\"noisy_refs\": {\n    \"alpha\": 1,\n    \"zeta\": 2\n  }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"timestamp\": \"2026-06-01T12:00:00.123456789Z\""), std::string::npos);
  EXPECT_EQ(text.find("truth_locked"), std::string::npos);
  // Reading back an equal state shows that the omitted fields and the escapes lose nothing.
  LoadedState back = readStateFile(dir, kStateFilesNow);
  EXPECT_TRUE(back.usable);
  EXPECT_EQ(back.state, s);
}

TEST(StateFile, MissingEmptyAndAbsentMap) {
  TempDir tmp;
  LoadedState missing = readStateFile(tmp.Join("nothing"), kStateFilesNow);
  EXPECT_TRUE(missing.usable);
  EXPECT_EQ(missing.state, State{});
  WriteFileOrDie(tmp.Join("state.json"), "{}", 0600);
  LoadedState empty = readStateFile(tmp.path(), kStateFilesNow);
  EXPECT_TRUE(empty.usable);
  EXPECT_TRUE(empty.state.noisy_refs.empty());
  // An empty object is a valid state, so no corrupt copy may appear next to it.
  EXPECT_EQ(ListNames(tmp.path()), (std::vector<std::string>{"state.json"}));
  // Keys match case-insensitively and unknown keys are ignored, as Go reads them.
  WriteFileOrDie(tmp.Join("state.json"), R"({"Nodes":[{"ID":"n","confidence":0.5}],"other":1})", 0600);
  LoadedState folded = readStateFile(tmp.path(), kStateFilesNow);
  ASSERT_EQ(folded.state.nodes.size(), 1u);
  EXPECT_EQ(folded.state.nodes[0].id, "n");
}

TEST(StateFile, DamagedStateIsSetAsideOnceAndReportedUnusable) {
  TempDir tmp;
  // The text breaks off after a readable node, yet the result must be a wholly empty state and not
  // one holding n1.
  const std::string cut = R"({"nodes":[{"id":"n1","confidence":0.5)";
  WriteFileOrDie(tmp.Join("state.json"), cut, 0600);
  LoadedState first = readStateFile(tmp.path(), kStateFilesNow);
  EXPECT_FALSE(first.usable);
  EXPECT_EQ(first.state, State{});
  std::string copy = "state.json.corrupt-" + std::to_string(kStateFilesNow.UnixNano());
  EXPECT_EQ(ListNames(tmp.path()), (std::vector<std::string>{"state.json", copy}));
  EXPECT_EQ(ReadFileOrDie(tmp.Join(copy)), cut);
  EXPECT_EQ(ModeOf(tmp.Join(copy)), 0600);
  // Read again at every turn start, the same damage is set aside only once.
  EXPECT_FALSE(readStateFile(tmp.path(), kStateFilesNow.Add(std::chrono::seconds(1))).usable);
  // One second later a new copy would get another name, so a count of 2 shows that the bytes were
  // compared and the second copy skipped.
  EXPECT_EQ(ListNames(tmp.path()).size(), 2u);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("state.json")), cut);

  struct Case {
    std::string text;
  } wrong_types[] = {{R"({"nodes":5})"}, {R"({"strategies":[{"successes":1.5}]})"}, {R"({"noisy_refs":{"a":"b"}})"},
                     {"[1]"}};
  // These texts are valid JSON except that a value has the wrong type: a number for a list, a
  // fraction for a count, a string for a number, a list for the whole state. They must count as
  // damage just like cut-off text.
  for (const Case& c : wrong_types) {
    WriteFileOrDie(tmp.Join("state.json"), c.text, 0600);
    EXPECT_FALSE(readStateFile(tmp.path(), kStateFilesNow).usable) << c.text;
  }

  TempDir unreadable;
  // Here reading itself fails, before any parsing, so there are no bytes to set aside and the
  // directory listing stays as it was.
  ASSERT_EQ(::mkdir(unreadable.Join("state.json").c_str(), 0700), 0);
  EXPECT_FALSE(readStateFile(unreadable.path(), kStateFilesNow).usable);
  EXPECT_EQ(ListNames(unreadable.path()), (std::vector<std::string>{"state.json"}));  // nothing to copy
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
