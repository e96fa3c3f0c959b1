// The tab writes of the page on a real full file system, and two programs writing
// the tabs file of one state folder at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "config/lock.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/app/app.h"
#include "desktop/core/state_test_util.h"
#include "desktop/tabs/mode_session_test.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "fileutil/test_children.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Report;

// How the child made its small file system full.
enum class FullDiskKind { kTmpfs, kFileSizeLimit };

bool TabsDiskWriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// A private mount namespace with a tmpfs of 1 MiB over dir: as root directly, else
// through a user namespace of the caller's own. Only for a single-threaded process
// (a child before its App starts), since a namespace belongs to the thread that makes it.
bool TabsDiskMountTmpfs(const std::string& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!TabsDiskWriteProcFile("/proc/self/setgroups", "deny") ||
        !TabsDiskWriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !TabsDiskWriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  ::mkdir(dir.c_str(), 0755);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
}

// Writes a filler file until the file system has no byte left.
bool TabsDiskFill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(4096, 'x');
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n == 0 || chunk.size() == 1) break;
    if (err != ENOSPC) break;
    chunk.resize(1);  // the last partial page
  }
  ::fsync(fd);
  ::close(fd);
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && st.f_bfree == 0;
}

std::string TabsDiskRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TabsDiskCall(const shell::Methods& m, const std::string& name, const Json& args) {
  return shell::Dispatch(m, Context::Background(), Json{{"name", name}, {"args", args}}.dump());
}

// What the App would write now: equal to the file when the App shows what was saved.
std::string TabsDiskShown(App& app) {
  TabsCollection c = app.tab_persistence().file().CollectTabs();
  return EncodeTabsFile(DesktopTabsFile{c.entries, c.active_tab});
}

std::shared_ptr<WorkspaceTab> TabsDiskTab(const std::string& id, bool live) {
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = id;
  tab->place.scope = "project";
  tab->place.workspace_root = "/work/p";
  if (live) tab->ctrl = std::make_shared<testing::ModeSession>();
  return tab;
}

// A child of these tests is this program run again for one child test below, with
// the state folder in this variable and its report pipe on this descriptor.
constexpr const char* kTabsDiskChildState = "KESTRUNE_TABS_DISK_CHILD_STATE";
constexpr int kTabsDiskChildOut = 3;

// Never a fork left to run on: a fork copies only the thread that makes it, so a child
// forked from this process once other tests ran in it (the whole program's run) has
// the process-wide services they started (the timers that end every deadline, the
// workers of the bounded file reads) without their threads, and every lock those
// threads held at the fork stays held. An App made there waited for ever on a read
// that no worker made, under a deadline that no timer ended. Run again, the child
// starts as this program does. Everything the exec needs is made before the fork.
class TabsDiskRunAgain {
 public:
  TabsDiskRunAgain(const std::string& test, const std::string& state)
      : self_(std::filesystem::read_symlink("/proc/self/exe").string()),
        filter_("--gtest_filter=" + test),
        brief_("--gtest_brief=1"),
        state_(std::string(kTabsDiskChildState) + "=" + state) {
    for (char** e = environ; *e != nullptr; ++e) envp_.push_back(*e);
    envp_.push_back(state_.data());
    envp_.push_back(nullptr);
    argv_ = {self_.data(), filter_.data(), brief_.data(), nullptr};
  }
  // In the forked child, whose reports go to out: only what is safe after a fork.
  int Exec(int out) {
    const bool moved = out == kTabsDiskChildOut ? ::fcntl(out, F_SETFD, 0) == 0
                                                : ::dup2(out, kTabsDiskChildOut) == kTabsDiskChildOut;
    if (!moved) return 126;
    ::execve(self_.c_str(), argv_.data(), envp_.data());
    return 127;
  }

 private:
  std::string self_, filter_, brief_, state_;
  std::vector<char*> envp_, argv_;
};

// The state folder a child test was run again for, or null outside such a run.
const char* TabsDiskChildState() { return std::getenv(kTabsDiskChildState); }

class TabsFileDiskTest : public testing::PrivateRootsTest {};

// Every write of a tab's state the page can ask for, made by a child on a file system
// with no byte free (its own tmpfs where the machine allows it, else a file size
// limit); it reports what it found wrong, then "done".
int TabsDiskEveryWriteOnAFullDisk(const std::string& state, int out) {
  auto fail = [&](const std::string& what) { Report(out, "FAIL " + what); };
  const std::string tabs_path = state + "/" + std::string(kTabsFileName);
  FullDiskKind kind = FullDiskKind::kTmpfs;
  if (!TabsDiskMountTmpfs(state)) {
    kind = FullDiskKind::kFileSizeLimit;
    std::filesystem::create_directories(state);
  }
  Report(out, kind == FullDiskKind::kTmpfs ? "tmpfs" : "file size limit");
  App app;
  app.tab_steps().AddTab(TabsDiskTab("tab_a", true));
  app.tab_steps().AddTab(TabsDiskTab("tab_b", true));
  app.tab_steps().AddTab(TabsDiskTab("tab_c", false));
  shell::Methods m = app.Methods();
  if (std::string r = TabsDiskCall(m, "SetModeForTab", Json::array({"tab_b", "yolo"})); r != R"({"result":null})")
    fail("first save: " + r);
  const std::string before = TabsDiskRead(tabs_path);
  if (DecodeTabsFile(before).tabs.size() != 3) fail("first file: " + before);

  std::string want;
  struct rlimit saved_limit {};
  if (kind == FullDiskKind::kTmpfs) {
    if (!TabsDiskFill(state + "/filler")) fail("the tmpfs still has room");
    want = "no space left on device";
  } else {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_limit);
    struct rlimit small = saved_limit;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    want = "file too large";
  }
  struct Call {
    std::string name;
    Json args;
  } calls[] = {
      {"SetModeForTab", Json::array({"tab_a", "plan"})},
      {"SetMode", Json::array({"plan-yolo"})},
      {"SetPlanMode", Json::array({true})},
      {"SetModeForTab", Json::array({"tab_c", "plan"})},
      {"SetCollaborationModeForTab", Json::array({"tab_a", "plan"})},
      {"SetCollaborationMode", Json::array({"plan"})},
      {"SetToolApprovalModeForTab", Json::array({"tab_a", "auto"})},
      {"SetToolApprovalModeForTab", Json::array({"tab_c", "yolo"})},
      {"SetToolApprovalModeForTab", Json::array({"tab_b", "ask"})},
      {"SetGoalForTab", Json::array({"tab_c", "ship it"})},
      {"ClearGoalForTab", Json::array({"tab_c"})},
      {"SetAutoApproveTools", Json::array({true})},
      {"SetBypass", Json::array({true})},
      {"SetActiveTab", Json::array({"tab_c"})},
      {"ReorderTabs", Json::array({Json::array({"tab_c", "tab_a", "tab_b"})})},
      {"CloseTab", Json::array({"tab_b"})},
      {"OpenGlobalTab", Json::array({""})},
  };
  for (const Call& c : calls) {
    std::string reply = TabsDiskCall(m, c.name, c.args);
    const std::string what = c.name + c.args.dump();
    if (reply.find("\"error\"") == std::string::npos || reply.find(want) == std::string::npos)
      fail(what + " answered " + reply);
    if (TabsDiskRead(tabs_path) != before) fail(what + " changed the file");
    if (TabsDiskShown(app) != before) fail(what + " shows what was not saved: " + TabsDiskShown(app));
  }

  if (kind == FullDiskKind::kTmpfs)
    std::filesystem::remove(state + "/filler");
  else
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  App restarted;
  DesktopTabsFile back = restarted.tab_persistence().file().LoadSavedTabs();
  DesktopTabsFile was = DecodeTabsFile(before);
  if (back.active_tab != was.active_tab || back.tabs != was.tabs) fail("the restart found other tabs");
  // With room again the same write goes through and is shown.
  if (std::string r = TabsDiskCall(m, "SetModeForTab", Json::array({"tab_a", "plan"})); r != R"({"result":null})")
    fail("save after freeing space: " + r);
  if (TabsDiskShown(app) != TabsDiskRead(tabs_path) || DecodeTabsFile(TabsDiskRead(tabs_path)).tabs.at(0).mode != "plan")
    fail("the save after freeing space is not in the file");
  Report(out, "done");
  return 0;
}

// Every write of a tab's state the page can ask for, on a file system with no byte
// free: each answers the full disk, the file stays whole and unchanged, the App shows
// what the file holds, and after space is freed a restart finds the tabs as saved.
TEST_F(TabsFileDiskTest, EveryTabWriteOnAFullDiskAnswersTheErrorAndKeepsTheFile) {
  TabsDiskRunAgain child("TabsFileDiskChild.MakesEveryTabWriteOnAFullDisk", dir_.Join("state"));
  auto outcome = fileutil::testing::RunChildren(1, [&](int, int out) { return child.Exec(out); });
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(outcome[0].exited_zero());
  for (const std::string& line : outcome[0].lines) EXPECT_FALSE(strings::HasPrefix(line, "FAIL")) << line;
  EXPECT_THAT(outcome[0].lines, ::testing::Contains("done"));
  if (!outcome[0].lines.empty() && outcome[0].lines[0] != "tmpfs")
    std::cerr << "note: no private tmpfs here; the full disk was a file size limit\n";
}

// A change that already happened elsewhere (here the session a tab is bound to) and
// could not be saved stays in the App, is told in the tab, and the next write that
// succeeds carries it.
TEST_F(TabsFileDiskTest, AnUnsavedBackgroundChangeIsToldAndSavedByTheNextWrite) {
  std::vector<std::string> notices;
  AppServices services = AppServices::StandIns();
  services.tab_seams.notice = [&](WorkspaceTab&, event::Level, const std::string& text) {
    notices.push_back(text);
  };
  App app(std::move(services));
  auto tab = TabsDiskTab("tab_a", false);
  app.tab_steps().AddTab(tab);
  app.tab_steps().AddTab(TabsDiskTab("tab_b", false));
  shell::Methods m = app.Methods();
  ASSERT_EQ(TabsDiskCall(m, "ReorderTabs", Json::array({Json::array({"tab_a", "tab_b"})})),
            R"({"result":null})");
  const std::string tabs_path = State(std::string(kTabsFileName));
  const std::string before = Read(tabs_path);

  app.tab_persistence().file().SetTabsFileWriter(
      [](const std::string&, std::string_view) { return fileutil::ErrnoError(ENOSPC); });
  // Told in the interface's language of the moment, by the cause alone: the save's own
  // frame would say the save of the open tabs twice.
  const struct {
    const i18n::Messages* language;
    std::string said;
  } reads[] = {
      {&i18n::English(),
       "The open tabs could not be saved (no space left on device); this change is kept in memory until the next save."},
      {&i18n::SimplifiedChinese(), "打开的标签页无法保存（%s），这次更改暂存在内存中，下次保存时一并写入。"},
      {&i18n::TraditionalChinese(), "開啟的分頁無法儲存（%s），這次變更暫存在記憶體中，下次儲存時一併寫入。"},
  };
  for (size_t i = 0; i < std::size(reads); ++i) {
    i18n::testing::ScopedInterface told(*reads[i].language);
    const std::string session = dir_.Join("sessions/s" + std::to_string(i) + ".jsonl");
    app.tab_runtimes().bindings().RememberTabSessionPath(tab.get(), session);
    EXPECT_EQ(Read(tabs_path), before);
    ASSERT_EQ(notices.size(), i + 1);
    const std::string want = i == 0 ? reads[i].said : Sprintf(reads[i].said.c_str(), i18n::SaidErrno(ENOSPC));
    EXPECT_EQ(notices[i], want);
    if (i > 0) {
      EXPECT_FALSE(std::regex_search(notices[i], std::regex("[A-Za-z]"))) << notices[i];
    }
    EXPECT_EQ(tab->session_path, session);
  }

  app.tab_persistence().file().SetTabsFileWriter(nullptr);
  ASSERT_EQ(TabsDiskCall(m, "ReorderTabs", Json::array({Json::array({"tab_b", "tab_a"})})),
            R"({"result":null})");
  DesktopTabsFile file = DecodeTabsFile(Read(tabs_path));
  ASSERT_EQ(file.tabs.size(), 2u);
  EXPECT_EQ(file.tabs[1].session_path, tab->session_path);
}

// The lines a child reports carry a saved file with its line feeds as tabs (the
// encoder escapes a tab inside a text, so none appears raw).
std::string TabsDiskLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '\t');
  return text;
}

// One program of the loop: three tabs of its own, changed through the page's methods.
// Each state it saved is reported; a change refused for the full disk must leave the
// App as it was.
int TabsDiskWriterLoop(const std::string& path, int index, int changes, int ready, int out) {
  App app;
  const std::string prefix = "tab_" + std::to_string(index) + "_";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(prefix + std::to_string(i));
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = ids.back();
    tab->place.scope = "global";
    if (i != 2) tab->ctrl = std::make_shared<testing::ModeSession>();
    app.tab_steps().AddTab(tab);
  }
  shell::Methods m = app.Methods();
  // Both programs start changing together, so that their saves cross as often as
  // they can: each puts a byte into ready and waits until both bytes are there.
  (void)!::write(ready, "r", 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int n = 0; ::ioctl(ready, FIONREAD, &n) == 0 && n < 2;) {
    if (std::chrono::steady_clock::now() > give_up) {
      Report(out, "FAIL the other program never started");
      return 1;
    }
    std::this_thread::yield();
  }
  const char* modes[] = {"plan", "yolo", "normal", "plan-yolo"};
  for (int i = 0; i < changes; ++i) {
    const std::string before = TabsDiskShown(app);
    std::string reply;
    switch (i % 3) {
      case 0:
        std::rotate(ids.begin(), ids.begin() + 1, ids.end());
        reply = TabsDiskCall(m, "ReorderTabs", Json::array({Json(ids)}));
        break;
      case 1:
        reply = TabsDiskCall(m, "SetModeForTab", Json::array({ids[i % 3], modes[i % 4]}));
        break;
      default:
        reply = TabsDiskCall(m, "SetActiveTab", Json::array({ids[(i / 3) % 3]}));
    }
    if (reply == R"({"result":null})") {
      // Read under the file's lock: a save that answered success is in the file,
      // unless the other program (whose tabs are all its own) replaced it since.
      const std::string saved = TabsDiskShown(app);
      std::string now;
      (void)config::WithFileWriteLock(path, [&] {
        now = TabsDiskRead(path);
        return Error();
      });
      if (now != saved && now.find(prefix) != std::string::npos) {
        Report(out, "FAIL a save that answered success is not in the file: " + TabsDiskLine(now));
        return 1;
      }
      Report(out, "saved " + TabsDiskLine(saved));
    } else if (reply.find("no space left on device") != std::string::npos && TabsDiskShown(app) == before) {
      Report(out, "refused");
    } else {
      Report(out, "FAIL " + reply);
      return 1;
    }
  }
  return 0;
}

// Reads the file over and over until writers bytes arrived on done, and reports each
// content it saw once; a file that is not one whole encoding fails the reader.
int TabsDiskReadUntilDone(const std::string& path, int done, int writers, int out) {
  std::set<std::string> seen;
  int finished = 0;
  bool whole = true;
  while (finished < writers) {
    std::string data = TabsDiskRead(path);
    if (!data.empty()) {
      DesktopTabsFile file = DecodeTabsFile(data);
      if (file.tabs.empty() || EncodeTabsFile(file) != data) whole = false;
      seen.insert(TabsDiskLine(data));
    }
    char b;
    while (::read(done, &b, 1) == 1) ++finished;
  }
  for (const std::string& line : seen) Report(out, "seen " + line);
  return whole ? 0 : 1;
}

// One round of the loop, in a child of its own: on a private tmpfs with room for
// just one more replacement of the file where the machine allows it (so that the two
// programs' saves crossing fail for the full disk), else in the plain state folder.
// Relays its children's lines, each after its child's number, and the final file.
constexpr int kTabsDiskChanges = 90;

int TabsDiskRound(const std::string& state, int changes, int out) {
  const bool tmpfs = TabsDiskMountTmpfs(state);
  if (!tmpfs) std::filesystem::create_directories(state);
  Report(out, tmpfs ? "tmpfs" : "folder");
  const std::string path = state + "/" + std::string(kTabsFileName);
  std::filesystem::remove(path);
  if (tmpfs) {
    const std::string filler = state + "/filler";
    struct stat st {};
    struct statvfs fs {};
    // Two pages free: one for the file once written, one for a replacement beside it.
    if (!TabsDiskFill(filler) || ::stat(filler.c_str(), &st) != 0 ||
        ::truncate(filler.c_str(), st.st_size - 8192) != 0 || ::statvfs(state.c_str(), &fs) != 0 ||
        fs.f_bfree * fs.f_bsize != 8192) {
      Report(out, "FAIL could not leave two pages free");
      return 1;
    }
  }
  // Each writer puts one byte here when it is done; the reader stops after both.
  int done[2], ready[2];
  if (::pipe2(done, O_NONBLOCK) != 0 || ::pipe(ready) != 0) return 1;
  auto outcomes = fileutil::testing::RunChildren(3, [&](int index, int child_out) {
    if (index == 2) return TabsDiskReadUntilDone(path, done[0], 2, child_out);
    int status = TabsDiskWriterLoop(path, index, changes, ready[1], child_out);
    (void)!::write(done[1], "x", 1);
    return status;
  });
  for (size_t i = 0; i < outcomes.size(); ++i) {
    for (const std::string& line : outcomes[i].lines) Report(out, std::to_string(i) + " " + line);
    Report(out, std::to_string(i) + (outcomes[i].exited_zero() ? " exit 0" : " exit failed"));
  }
  Report(out, "final " + TabsDiskLine(TabsDiskRead(path)));
  return 0;
}

// Two programs change their tabs on one state folder in a loop. The file, read at
// any moment, is one of the states either of them saved, and at the end it is the
// last state one of them saved; a save that failed was answered so and left its
// App as it was.
TEST_F(TabsFileDiskTest, TwoProgramsOnOneStateFolderLeaveOneOfTheirLastStates) {
  constexpr int kRounds = 20;
  TabsDiskRunAgain child("TabsFileDiskChild.PlaysOneRoundOfTwoWriters", dir_.Join("state"));
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto leader = fileutil::testing::RunChildren(1, [&](int, int out) { return child.Exec(out); });
    ASSERT_EQ(leader.size(), 1u);
    ASSERT_TRUE(leader[0].exited_zero()) << "round " << round;
    std::set<std::string> saved, seen;
    std::map<std::string, std::string> last;  // writer -> its last saved state
    std::string final_file;
    for (const std::string& line : leader[0].lines) {
      ASSERT_FALSE(line.find("FAIL") != std::string::npos || line.find("exit failed") != std::string::npos)
          << "round " << round << ": " << line;
      if (strings::HasPrefix(line, "final ")) final_file = line.substr(6);
      std::string who = line.substr(0, 2);
      if (strings::HasPrefix(line.substr(2), "saved ")) saved.insert(last[who] = line.substr(8));
      if (strings::HasPrefix(line.substr(2), "seen ")) seen.insert(line.substr(7));
      if (line.substr(2) == "refused") ++refused;
    }
    for (const std::string& data : seen)
      EXPECT_TRUE(saved.contains(data)) << "round " << round << ": " << data;
    ASSERT_FALSE(last.empty()) << "round " << round;
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [&](const auto& l) { return l.second == final_file; }))
        << "round " << round << ": " << final_file;
  }
  std::cerr << "note: " << refused << " changes were refused for the full disk\n";
}

// The children of the tests above, each this program run again (TabsDiskRunAgain);
// they end the program with their status, so no other test runs in them.
TEST(TabsFileDiskChild, MakesEveryTabWriteOnAFullDisk) {
  const char* state = TabsDiskChildState();
  if (state == nullptr) GTEST_SKIP() << "run by TabsFileDiskTest only";
  ::_exit(TabsDiskEveryWriteOnAFullDisk(state, kTabsDiskChildOut));
}

TEST(TabsFileDiskChild, PlaysOneRoundOfTwoWriters) {
  const char* state = TabsDiskChildState();
  if (state == nullptr) GTEST_SKIP() << "run by TabsFileDiskTest only";
  ::_exit(TabsDiskRound(state, kTabsDiskChanges, kTabsDiskChildOut));
}

}  // namespace
}  // namespace kestrune::desktop
