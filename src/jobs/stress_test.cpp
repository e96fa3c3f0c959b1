// Many jobs writing while the active session moves between sessions and paths and
// other threads read, wait, kill and dismiss, with a sink that calls back into the
// manager and stall monitors firing. Every log must end up in one place holding
// exactly the bytes its job wrote, and nothing may deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fileutil/test_util.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace kestrune::jobs {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 4;
constexpr int kJobs = 48;
constexpr int kChunks = 150;

std::string SessionOf(int i) {
  // Every fifth job is unscoped, so adoption takes part too.
  return i % 5 == 4 ? "" : "s" + std::to_string(i % kSessions);
}

TEST(JobsStress, NoByteLostNoDeadlock) {
  fileutil::testing::TempDir tmp;
  auto sink = std::make_shared<testing::RecordingSink>();
  auto m = NewManager(sink, {WithStalledWarningAfter(5ms), WithTempRootParent(tmp.path())});
  Manager* raw = m.get();
  std::atomic<int> reentrant{0};
  sink->on_emit = [&](const event::Event&) {
    // Called with no manager or job lock held, so calling back in cannot deadlock.
    (void)raw->SnapshotForSession("");
    (void)raw->HasUnfinishedForSession("s1");
    (void)raw->IsDestroying("s2");
    reentrant.fetch_add(1);
  };

  struct Written {
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> returned{false};
  };
  std::vector<Written> written(kJobs);
  std::mutex ids_mu;
  std::vector<std::string> ids(kJobs);
  std::vector<std::string> sessions(kJobs);
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  auto release = std::make_shared<DoneSignal>();
  std::atomic<int> kills{0};

  std::thread starter([&] {
    for (int i = 0; i < kJobs; ++i) {
      auto fn = [&, i](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
        std::mt19937 rng(i);
        for (int c = 0; c < kChunks && !ctx.Done(); ++c) {
          std::string chunk(1 + rng() % 300, static_cast<char>('a' + (i + c) % 26));
          out->Write(chunk);
          written[i].bytes.fetch_add(static_cast<int64_t>(chunk.size()));
          if (c % 16 == 0) std::this_thread::yield();
        }
        // Half the jobs keep running until released, so kills meet running jobs.
        if (i % 2 == 1) release->Wait({ctx});
        written[i].returned = true;
        return JobOutcome{"result-" + std::to_string(i), {}};
      };
      auto job = m->StartForSession(SessionOf(i), i % 2 ? "bash" : "task", "", fn);
      {
        std::lock_guard lock(ids_mu);
        ids[i] = job->ID();
        sessions[i] = SessionOf(i);
      }
      started.fetch_add(1);
    }
  });

  // The active session moves among sessions and, twice over, to new transcript paths.
  std::thread binder([&] {
    for (int round = 0; !stop; ++round) {
      const int s = round % kSessions;
      const int generation = (round / 16) % 3;
      raw->SetActiveSessionPath("s" + std::to_string(s), tmp.Join("gen" + std::to_string(generation) + "-s" +
                                                                  std::to_string(s) + ".jsonl"));
      if (round % 7 == 0) raw->SetActiveSession("");
      std::this_thread::sleep_for(200us);
    }
  });

  std::mutex dismissed_mu;
  std::set<std::string> dismissed;
  auto pick = [&](std::mt19937& rng) -> std::pair<std::string, std::string> {
    const int n = started.load();
    if (n == 0) return {};
    const int i = static_cast<int>(rng() % n);
    std::lock_guard lock(ids_mu);
    return {sessions[i], ids[i]};
  };
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop) {
        auto [sid, id] = pick(rng);
        if (id.empty()) continue;
        (void)raw->OutputForSession(sid, id);
        (void)raw->InspectForSession(sid, id);
        auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
        (void)raw->WaitForSession(ctx, sid, {id}, 0);
        (void)raw->RunningForSession(sid);
        (void)raw->DrainCompletedNoteForSession(sid);
      }
    });
  }
  others.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop) {
      auto [sid, id] = pick(rng);
      if (!id.empty() && rng() % 4 == 0 && raw->KillForSession(sid, id)) kills.fetch_add(1);
      std::this_thread::sleep_for(300us);
    }
  });
  others.emplace_back([&] {
    std::mt19937 rng(8);
    while (!stop) {
      auto [sid, id] = pick(rng);
      if (!id.empty() && rng() % 3 == 0 && !raw->DismissForSession(sid, id)) {
        std::lock_guard lock(dismissed_mu);
        dismissed.insert(id);
      }
      std::this_thread::sleep_for(500us);
    }
  });

  starter.join();
  std::this_thread::sleep_for(50ms);
  // On a loaded machine the killer and dismisser may not have had a turn yet; the
  // jobs keep running until released, so wait for both before letting them end.
  for (auto until = std::chrono::steady_clock::now() + testing::kBound;
       std::chrono::steady_clock::now() < until;) {
    bool mixed = kills.load() > 0;
    {
      std::lock_guard lock(dismissed_mu);
      mixed = mixed && !dismissed.empty();
    }
    if (mixed) break;
    std::this_thread::sleep_for(1ms);
  }
  release->Close();
  for (const auto& view_id : ids) ASSERT_FALSE(view_id.empty());
  // Every job settles (a dismissed one had settled before it went).
  const auto settle_by = std::chrono::steady_clock::now() + testing::kBound;
  for (int i = 0; i < kJobs; ++i) {
    while (std::chrono::steady_clock::now() < settle_by) {
      bool settled = true;
      for (const auto& v : raw->SnapshotForSession("")) {
        if (v.id == ids[i]) settled = v.settled;
      }
      if (settled) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  stop = true;
  binder.join();
  for (auto& t : others) t.join();
  ASSERT_FALSE(raw->HasUnfinishedForSession(""));
  EXPECT_GT(reentrant.load(), 0);

  std::map<std::string, std::vector<std::filesystem::path>> logs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (e.path().extension() == ".log") logs[e.path().stem().string()].push_back(e.path());
  }
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(ids[i]);
    if (dismissed.contains(ids[i])) {
      EXPECT_FALSE(logs.contains(ids[i]));
      continue;
    }
    ASSERT_EQ(logs[ids[i]].size(), 1u);
    const int64_t want =
        written[i].bytes.load() + static_cast<int64_t>(("result-" + std::to_string(i)).size());
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(logs[ids[i]][0])), want);
    auto inspected = raw->InspectForSession("", ids[i]);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->output.find("job artifact incomplete"), std::string::npos) << inspected->output;
    EXPECT_TRUE(inspected->output.ends_with("result-" + std::to_string(i)));
  }
  // The run mixed the operations it is meant to mix.
  EXPECT_GT(kills.load(), 0);
  EXPECT_GT(dismissed.size(), 0u);
  sink->on_emit = nullptr;
  EXPECT_FALSE(m->CloseWithGrace(testing::kBound).HasTimedOut());
}

}  // namespace
}  // namespace kestrune::jobs
