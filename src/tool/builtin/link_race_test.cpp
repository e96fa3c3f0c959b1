// The file tools while another thread swaps a workspace folder with a link to the
// outside (an atomic exchange of the two names, as a hostile process in the
// workspace would do it): whatever a call judged is what it touches, so no file
// outside is moved, pulled in, created or shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fileutil/test_util.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/glob_tool.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/ls_tool.h"
#include "tool/builtin/move_file.h"
#include "tool/builtin/outside_test_util.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::WriteFileOrDie;

// Exchanges <ws>/d (a folder) and <ws>/l (a link to the outside) until stopped or
// a bounded number of swaps has been made.
class Swapper {
 public:
  // The folder and the link are siblings under the workspace, so a single system call can exchange
  // their names.
  Swapper(const std::string& ws, const std::string& outside) : d_(ws + "/d"), l_(ws + "/l") {
    fs::create_directories(d_);
    fs::create_directory_symlink(outside, l_);
  }
  // Once started, Stop must run before the object is destroyed, because destroying a joinable
  // std::thread terminates the program.
  void Start() {
    thread_ = std::thread([this] {
      for (int i = 0; i < 50'000'000 && !stop_.load(); ++i) {
        // The exchange is atomic, so d exists at every moment, either as the folder or as the
        // link. Only successful exchanges are counted.
        if (syscall(SYS_renameat2, AT_FDCWD, d_.c_str(), AT_FDCWD, l_.c_str(), RENAME_EXCHANGE) == 0)
          ++swaps_;
      }
    });
  }
  // Stops, and leaves d the folder again.
  int Stop() {
    stop_ = true;
    // Joining comes first because swaps_ is a plain int written by the thread. It also makes Start
    // a precondition: joining a thread that was never started throws.
    thread_.join();
    // After an odd number of swaps, say 3, d is the link, and one more exchange restores it. That
    // one is not counted.
    if (fs::is_symlink(d_)) {
      syscall(SYS_renameat2, AT_FDCWD, d_.c_str(), AT_FDCWD, l_.c_str(), RENAME_EXCHANGE);
    }
    return swaps_;
  }
  const std::string& dir() const { return d_; }

 private:
  std::string d_, l_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int swaps_ = 0;
};

// Counts files and folders by their last name. The iterator does not follow directory links by
// default, so counting in the workspace never enters the outside folder through d or l.
int CountEntries(const std::string& dir, std::string_view prefix) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

using LinkRaceTest = testing::WorkspaceAndOutside;

TEST_F(LinkRaceTest, MovesNeverCrossTheWriteRoots) {
  constexpr int kMoves = 1500;
  Swapper swap(ws_, outside_);
  for (int i = 0; i < kMoves; ++i) {
    // Written before the swapping starts, so this copy surely lands in the real folder. The
    // outside gets the same names, so d/pull0 exists whichever of the two d is.
    WriteFileOrDie(swap.dir() + "/pull" + std::to_string(i), "inside");
    WriteFileOrDie(outside_ + "/pull" + std::to_string(i), "outside");
  }
  auto move = NewMoveFile({ws_, {ws_}, {}});
  swap.Start();
  for (int i = 0; i < kMoves; ++i) {
    const std::string n = std::to_string(i);
    WriteFileOrDie(ws_ + "/src" + n, "x");
    (void)Call(move, {{"source_path", "src" + n}, {"destination_path", "d/out" + n}});
    (void)Call(move, {{"source_path", "d/pull" + n}, {"destination_path", "pulled" + n}});
  }
  // Without a single swap the race was never run and the checks below would prove nothing.
  EXPECT_GT(swap.Stop(), 0);
  EXPECT_EQ(CountEntries(outside_, "out"), 0);
  // The exact count catches a file pulled out of the outside folder as well as one added to it.
  EXPECT_EQ(CountEntries(outside_, "pull"), kMoves);
  // At least one move must have worked; a tool that refused everything would pass the other
  // checks.
  EXPECT_GT(CountEntries(ws_, "pulled") + CountEntries(ws_, "out"), 0);
}

TEST_F(LinkRaceTest, WritersNeverCreateOutsideTheWriteRoots) {
  constexpr int kWrites = 1500;
  Swapper swap(ws_, outside_);
  auto write = NewWriteFile({ws_, {ws_}, {}});
  swap.Start();
  for (int i = 0; i < kWrites; ++i) {
    (void)Call(write, {{"path", "d/new" + std::to_string(i) + "/sub/f.txt"}, {"content", "x"}});
  }
  EXPECT_GT(swap.Stop(), 0);
  // The tool has to create newN and sub itself, so a stray folder is looked for as well as a stray
  // file.
  EXPECT_EQ(CountEntries(outside_, "new"), 0);
  EXPECT_EQ(CountEntries(outside_, "f.txt"), 0);
}

TEST_F(LinkRaceTest, ReadersNeverShowAForbiddenFolder) {
  constexpr int kReads = 1000;
  Swapper swap(ws_, outside_);
  WriteFileOrDie(swap.dir() + "/s.go", "package p\nfunc Visible() {}\n");
  // Both files are called s.go, so d/s.go resolves on either side of a swap, and only the outside
  // one contains "Secret".
  WriteFileOrDie(outside_ + "/s.go", "package p\nfunc SecretSymbol() {}\n");
  WriteFileOrDie(outside_ + "/secret_name.txt", "SecretSymbol");
  const std::vector<std::string> forbid = {outside_};
  const std::vector<std::pair<ToolPtr, Json>> calls = {
      {NewCodeIndex(ws_, forbid), {{"action", "outline"}, {"path", "d/s.go"}}},
      {NewCodeIndex(ws_, forbid), {{"action", "outline"}, {"path", "d"}}},
      {NewReadFile(ws_, nullptr, forbid), {{"path", "d/s.go"}}},
      {NewListDir(ws_, nullptr, forbid), {{"path", "d"}}},
      {NewListDir(ws_, nullptr, forbid), {{"path", "d"}, {"recursive", true}}},
      {NewGlob(ws_, nullptr, forbid), {{"pattern", "d/*"}}},
      {NewGlob(ws_, nullptr, forbid), {{"pattern", "d/**/*"}}},
      {NewGrep(ws_, nullptr, "", forbid, {}), {{"pattern", "func|Secret"}, {"path", "d"}}},
  };
  swap.Start();
  int shown = 0;
  for (int i = 0; i < kReads; ++i) {
    for (const auto& [t, args] : calls) {
      auto got = Call(t, args);
      // Errors are searched too, since a message can quote what was read.
      if (got.text.find("Secret") != std::string::npos || got.text.find("secret_name") != std::string::npos ||
          got.err.Text().find("Secret") != std::string::npos) {
        ++shown;
      }
    }
  }
  EXPECT_GT(swap.Stop(), 0);
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace kestrune::tool::builtin
