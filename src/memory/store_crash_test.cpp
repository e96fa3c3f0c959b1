// Writers killed with SIGKILL at random moments in the middle of saves, type changes
// and archives: after the next store's recovery every acknowledged memory is whole,
// indexed in its own directory and nowhere else, and an unacknowledged change either
// happened whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "base/strings.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "memory/index_file.h"
#include "memory/pending.h"
#include "memory/store.h"

namespace kestrune::memory {
namespace {

using fileutil::testing::Exists;

constexpr int kNames = 5;

// What one memory is: its body and whether it lives in the global directory.
struct State {
  std::string body;
  bool global = false;
  bool operator==(const State&) const = default;
};
using Model = std::map<std::string, std::optional<State>>;

// One operation the child reported starting: "S <name> <user|project> <body>" or
// "X <name>"; acked once it reported "A" after it.
struct Op {
  std::vector<std::string> words;
  bool acked = false;
};

void Apply(const Op& op, Model* model) {
  if (op.words[0] == "S") {
    (*model)[op.words[1]] = State{op.words[3], op.words[2] == "user"};
  } else {
    (*model)[op.words[1]] = std::nullopt;
  }
}

// Saves and archives on a few names, reporting each before it starts and after it
// returned, until killed.
[[noreturn]] void RunWriter(const Store& store, int round, int out) {
  std::mt19937 rng(round);
  auto say = [out](const std::string& line) {
    std::string text = line + "\n";
    if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
  };
  (void)store.List();  // warm, so that the kills fall among the writes
  say("R");
  for (int i = 0;; ++i) {
    std::string name = Sprintf("m%d", static_cast<int>(rng() % kNames));
    if (rng() % 4 == 0) {
      say("X " + name);
      if (store.Archive(name).err) _exit(4);
    } else {
      std::string type = rng() % 2 ? "user" : "project";
      std::string body = Sprintf("b-%d-%d", round, i);
      say("S " + name + " " + type + " " + body);
      if (store.Save({.name = name, .description = "about " + body, .type = type, .body = body}).err)
        _exit(5);
    }
    say("A");
  }
}

// A private directory in memory where the system has one: a kill -9 meets the same
// files as on a disk, and the flushes that would make hundreds of kills slow cost
// nothing.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/dev/shm/kestrune-memory-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.empty() ? fallback_.path() : path_; }

 private:
  std::string path_;
  fileutil::testing::TempDir fallback_;
};

// How long a save and an archive take here (file systems differ by far in the cost
// of their flushes), so that the kills spread over a few operations.
std::chrono::microseconds OperationTime() {
  ScratchDir tmp;
  Store scratch = StoreFor(tmp.path(), "/w/app");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    (void)scratch.Save({.name = "t", .description = "d", .type = i % 2 ? "user" : "project", .body = "b"});
  }
  (void)scratch.Archive("t");
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 4;
}

// Starts the writer of round from writers, lets it run for a random while and kills
// it; the operations it reported.
std::vector<Op> RunAndKill(fileutil::testing::ForkServer& writers, int round, std::chrono::microseconds span,
                           std::mt19937& rng) {
  const fileutil::testing::ForkServer::Started started = writers.Start(round);
  EXPECT_GT(started.pid, 0);
  if (started.pid <= 0) return {};
  const pid_t child = started.pid;
  const int out = started.out;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  auto read_until = [&](std::string_view mark) {
    while (text.find(mark) == std::string::npos && (n = read(out, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    return std::chrono::steady_clock::now();
  };
  // The first report says the child is running, its first change how long a change
  // takes it now: a forked child pays for its first writes, and a loaded machine slows
  // every one, by more than the span measured beforehand. Then it runs on for a random
  // while.
  auto running = read_until("R\n");
  auto first = std::chrono::duration_cast<std::chrono::microseconds>(read_until("\nA\n") - running);
  span = std::max(span, 2 * first);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() + 1)));
  kill(child, SIGKILL);
  const int status = writers.Wait();
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
  while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out);
  std::vector<Op> ops;
  for (const std::string& line : strings::Split(text, "\n")) {
    if (line == "A" && !ops.empty()) {
      ops.back().acked = true;
    } else if (line.size() > 1 && line != "R") {
      ops.push_back({strings::Split(line, " ")});
    }
  }
  return ops;
}

// The memory as the files show it, checked to be in one directory only, with its
// index line there and in no other index.
std::optional<State> Observe(const Store& store, const std::string& name) {
  bool in_global = Exists(store.global_dir + "/" + name + ".md");
  bool in_project = Exists(store.dir + "/" + name + ".md");
  EXPECT_FALSE(in_global && in_project) << name << " is active in both directories";
  EXPECT_EQ(detail::indexContainsIn(store.global_dir, name), in_global) << name;
  EXPECT_EQ(detail::indexContainsIn(store.dir, name), in_project) << name;
  for (const Memory& m : store.List()) {
    if (m.name == name) {
      EXPECT_EQ(m.description, "about " + m.body);
      return State{m.body, in_global};
    }
  }
  EXPECT_FALSE(in_global || in_project) << name << " does not load";
  return std::nullopt;
}

TEST(StoreCrash, KilledWritersLeaveWholeIndexedMemories) {
  ScratchDir tmp;
  Store store = StoreFor(tmp.path(), "/w/app");
  std::mt19937 rng(7);
  Model model;
  int in_flight_seen = 0;
  const auto span = 2 * OperationTime();
  // The writers come from a fork server made now: forks from the test process, which
  // the sanitizer grows as the rounds go on, and their copies on write took a third
  // of the loop's CPU and lengthened each writer's first change, and so its span.
  fileutil::testing::ForkServer writers(
      [&store](long round, int out) -> int { RunWriter(store, static_cast<int>(round), out); });
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(Sprintf("round %d", round));
    std::vector<Op> ops = RunAndKill(writers, round, span, rng);
    Model before = model;
    std::optional<Op> in_flight;
    for (const Op& op : ops) {
      if (op.acked) {
        Apply(op, &model);
      } else {
        in_flight = op;
      }
    }
    ASSERT_FALSE(store.Recover()) << "recovery failed";
    EXPECT_FALSE(Exists(store.dir + "/" + std::string(detail::kPendingName)));
    EXPECT_FALSE(Exists(store.global_dir + "/" + std::string(detail::kPendingName)));
    Model done = model;
    if (in_flight) Apply(*in_flight, &done);
    for (int k = 0; k < kNames; ++k) {
      std::string name = Sprintf("m%d", k);
      std::optional<State> seen = Observe(store, name);
      bool as_acked = seen == model[name];
      bool as_done = in_flight && seen == done[name];
      ASSERT_TRUE(as_acked || as_done) << name << ": " << (seen ? seen->body : "absent");
      in_flight_seen += !as_acked;
      model[name] = seen;
    }
  }
  EXPECT_GT(in_flight_seen, 0);  // some kills fell after an unacknowledged change took effect
}

}  // namespace
}  // namespace kestrune::memory
