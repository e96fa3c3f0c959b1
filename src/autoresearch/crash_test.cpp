// Kills a writer process of one research task with SIGKILL at random moments, some of
// them inside the write of a large record, and checks after each kill that a fresh
// store reads every record the writer had acknowledged, whole, and that the task's
// files still decode.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"
#include "fileutil/test_children.h"

namespace kestrune::autoresearch {
namespace {

using fileutil::testing::Report;
using testing::MakeFinding;
using testing::StoreTest;

constexpr int kKills = 300;
constexpr int kKillsPerTask = 30;  // keeps each log, read whole after every kill, small
constexpr int kMaxDelayUs = 3000;

// The summary of record n: mostly short, every fourth one between 16 and 96 KiB, so
// that some kills land inside the write of one.
std::string SummaryOf(const std::string& id, int n) {
  size_t size = n % 4 == 3 ? 16 * 1024 + static_cast<size_t>(n * 7919) % (80 * 1024) : 40;
  std::string out = id + ":";
  while (out.size() < size) out += static_cast<char>('a' + out.size() % 26);
  return out;
}

TEST_F(StoreTest, KilledWriterLosesNoAcknowledgedRecord) {
  std::mt19937 rng(std::random_device{}());
  Task task;
  std::map<std::string, std::string> acknowledged;  // finding id -> summary
  int64_t directions = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill % kKillsPerTask == 0) {
      task = Create("kill " + std::to_string(kill));
      acknowledged.clear();
      directions = 0;
    }
    auto child = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          Store writer(dir_.path(), clock_);
          for (int n = 0;; ++n) {
            std::string id = "k" + std::to_string(kill) + "-" + std::to_string(n);
            Finding f = MakeFinding(id, true);
            f.summary = SummaryOf(id, n);
            if (writer.AppendFinding(task.id, f)) return 1;
            Report(out, "finding " + id + " " + std::to_string(n));
            if (n % 3 == 0) {
              if (!writer.RecordDirection(task.id, {"direction " + id, {id}, {}})) return 1;
              Report(out, "direction");
            }
          }
        },
        kMaxDelayUs, rng);
    ASSERT_TRUE(child.killed()) << "kill " << kill << ": the writer ended on its own";
    for (const std::string& line : child.lines) {
      if (line == "direction") {
        directions++;
        continue;
      }
      size_t space = line.rfind(' ');
      std::string id = line.substr(8, space - 8);
      acknowledged[id] = SummaryOf(id, std::stoi(line.substr(space + 1)));
    }

    Store reopened(dir_.path(), clock_);
    auto findings = reopened.Findings(task.id, 0);
    ASSERT_TRUE(findings) << "kill " << kill << ": " << findings.error().Text();
    std::map<std::string, std::string> found;
    for (const Finding& f : *findings) found[f.id] = f.summary;
    for (const auto& [id, summary] : acknowledged) {
      auto it = found.find(id);
      ASSERT_NE(it, found.end()) << "kill " << kill << ": acknowledged finding " << id << " lost";
      ASSERT_EQ(it->second, summary) << "kill " << kill << ": finding " << id << " not whole";
    }
    auto summary = reopened.Summary(task.id);
    ASSERT_TRUE(summary) << "kill " << kill << ": " << summary.error().Text();
    ASSERT_GE(summary->iteration, directions) << "kill " << kill;
  }
}

}  // namespace
}  // namespace kestrune::autoresearch
