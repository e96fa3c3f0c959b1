// The writers replace a file whole or not at all: a writer killed at any moment
// leaves the old text or the new, never a mix; a file that shares its inode with a
// name elsewhere (a hard link) is refused rather than changed there too; a UTF-16
// file whose bytes would not survive the decode and encode is refused rather than
// rewritten with losses.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "fileutil/encoding/encoding.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "tool/builtin/delete_range.h"
#include "tool/builtin/delete_symbol.h"
#include "tool/builtin/notebook_edit.h"
#include "tool/builtin/outside_test_util.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace encoding = fileutil::encoding;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

std::string Notebook(std::string_view source) {
  return R"({"cells": [{"cell_type": "code", "source": [")" + std::string(source) +
         R"("], "metadata": {}, "outputs": [], "execution_count": null}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})" +
         "\n";
}

class AtomicWritersTest : public testing::WorkspaceAndOutside {
 protected:
  void SetUp() override {
    WorkspaceAndOutside::SetUp();
    writer_ = {ws_, {ws_}, {}};
  }
  WriterTarget writer_;
};

TEST_F(AtomicWritersTest, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  const std::string filler(1 << 20, 'x');
  // The notebook writer parses and formats the whole notebook: under the sanitizer an
  // edit of a 1 MiB cell takes longer than the span its kills fall in, and every kill
  // would find the writer still reading. A smaller cell keeps its writes inside it.
  const std::string cell(1 << 14, 'x');
  struct Case {
    std::string name;
    ToolPtr tool;
    std::string a, b;
    Json to_b, to_a;
  };
  const std::vector<Case> cases = {
      {"edit_file",
       NewEditFile(writer_),
       filler + "state=A\n",
       filler + "state=B\n",
       {{"path", "f"}, {"old_string", "state=A"}, {"new_string", "state=B"}},
       {{"path", "f"}, {"old_string", "state=B"}, {"new_string", "state=A"}}},
      {"multi_edit",
       NewMultiEdit(writer_),
       filler + "state=A\n",
       filler + "state=B\n",
       {{"path", "f"}, {"edits", Json::array({{{"old_string", "state=A"}, {"new_string", "state=B"}}})}},
       {{"path", "f"}, {"edits", Json::array({{{"old_string", "state=B"}, {"new_string", "state=A"}}})}}},
      {"notebook_edit",
       NewNotebookEdit(writer_),
       Notebook(cell + "A"),
       Notebook(cell + "B"),
       {{"path", "f"}, {"cell_number", 0}, {"new_source", cell + "B"}},
       {{"path", "f"}, {"cell_number", 0}, {"new_source", cell + "A"}}},
  };
  // The writers come from a fork server made before the first write: forks from the
  // test process, which the sanitizer grows by what each write frees, took a sixth of
  // the loop's CPU. A writer of case i changes the file to its new text and back.
  fileutil::testing::ForkServer writers([&](long i, int ready) {
    const Case& c = cases[static_cast<size_t>(i)];
    (void)!::write(ready, "r", 1);
    for (;;) {
      (void)Call(c.tool, c.to_b);
      (void)Call(c.tool, c.to_a);
    }
    return 0;
  });
  std::mt19937 random(12345);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ws_ + "/f";
    WriteFileOrDie(path, c.a);
    // The notebook writer formats what it writes; its own two forms are the old and new.
    // How long the writer takes there and back is the least span its kills are drawn
    // from, so that they fall inside its writes however fast the machine is.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_FALSE(Call(c.tool, c.to_b).err);
    const std::string b = ReadFileOrDie(path);
    ASSERT_FALSE(Call(c.tool, c.to_a).err);
    const std::string a = ReadFileOrDie(path);
    const int kill_span_us = static_cast<int>(std::max<int64_t>(
        100000,
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count()));
    // Every change of the file's size comes with an event of its folder (a write, a
    // truncation, a rename onto it), so the size is looked at on each instead of
    // over and over, which took a third of the loop's CPU.
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, ws_.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE),
              0);
    bool ended_old = false, ended_new = false;
    for (int kill = 0; kill < 40; ++kill) {
      const fileutil::testing::ForkServer::Started child = writers.Start(&c - cases.data());
      ASSERT_GT(child.pid, 0);
      char byte;
      ASSERT_EQ(::read(child.out, &byte, 1), 1);
      ::close(child.out);
      // Killed at a random moment, or sooner when the file is seen half-written.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(std::uniform_int_distribution<int>(0, kill_span_us)(random));
      for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != a.size() &&
            static_cast<size_t>(st.st_size) != b.size()) {
          break;
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        struct pollfd p = {events, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) > 0) {
          char buf[4096];
          while (::read(events, buf, sizeof buf) > 0) {
          }
        }
      }
      ::kill(child.pid, SIGKILL);
      const int status = writers.Wait();
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      const std::string now = ReadFileOrDie(path);
      ASSERT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes after kill " << kill;
      (now == a ? ended_old : ended_new) = true;
    }
    ::close(events);
    // Kills at random moments of a writer that goes back and forth leave either form;
    // only one of them means no kill ever came after a write.
    EXPECT_TRUE(ended_old && ended_new) << "every kill left the " << (ended_old ? "old" : "new") << " file";
  }
}

TEST_F(AtomicWritersTest, AHardLinkToAnOutsideFileIsRefusedAndTheFileUnchanged) {
  struct Case {
    std::string name;
    ToolPtr tool;
    std::string file, content;
    Json args;
  };
  const std::string go = "package p\n\nfunc A() {}\n\nfunc B() {}\n";
  const std::vector<Case> cases = {
      {"write_file", NewWriteFile(writer_), "w.txt", "old text\n", {{"path", "w.txt"}, {"content", "new"}}},
      {"edit_file",
       NewEditFile(writer_),
       "e.txt",
       "old text\n",
       {{"path", "e.txt"}, {"old_string", "old"}, {"new_string", "new"}}},
      {"multi_edit",
       NewMultiEdit(writer_),
       "m.txt",
       "old text\n",
       {{"path", "m.txt"}, {"edits", Json::array({{{"old_string", "old"}, {"new_string", "new"}}})}}},
      {"delete_range",
       NewDeleteRange(writer_),
       "r.txt",
       "one\ntwo\nthree\n",
       {{"path", "r.txt"}, {"start_anchor", "one"}, {"end_anchor", "two"}}},
      {"delete_symbol", NewDeleteSymbol(writer_), "s.go", go, {{"path", "s.go"}, {"name", "A"}}},
      {"notebook_edit",
       NewNotebookEdit(writer_),
       "n.ipynb",
       Notebook("print(1)"),
       {{"path", "n.ipynb"}, {"cell_number", 0}, {"new_source", "print(2)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = outside_ + "/" + c.file;
    WriteFileOrDie(target, c.content);
    fs::create_hard_link(target, ws_ + "/" + c.file);
    auto got = Call(c.tool, c.args);
    ASSERT_TRUE(got.err) << got.text;
    EXPECT_NE(got.err.Text().find("hard link"), std::string::npos) << got.err.Text();
    EXPECT_EQ(ReadFileOrDie(target), c.content);
    EXPECT_EQ(fs::hard_link_count(target), 2u);
  }
}

TEST_F(AtomicWritersTest, AReplacedFileKeepsItsModeAndTheLinkThatNamesIt) {
  WriteFileOrDie(ws_ + "/real.sh", "echo old\n", 0750);
  fs::create_symlink("real.sh", ws_ + "/link.sh");
  auto got = Call(NewEditFile(writer_), {{"path", "link.sh"}, {"old_string", "old"}, {"new_string", "new"}});
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_TRUE(fs::is_symlink(ws_ + "/link.sh"));
  EXPECT_EQ(ReadFileOrDie(ws_ + "/real.sh"), "echo new\n");
  EXPECT_EQ(fileutil::testing::ModeOf(ws_ + "/real.sh"), 0750);
}

TEST_F(AtomicWritersTest, Utf16FilesThatWouldLoseBytesAreRefused) {
  const std::string le_line = std::string("h\0i\0\n\0", 6);
  const std::string be_line = std::string("\0h\0i\0\n", 6);
  struct File {
    std::string name, bytes;
  };
  const std::vector<File> files = {
      {"lone high surrogate, LE with mark", "\xFF\xFE" + le_line + std::string("\x00\xD8", 2) + le_line},
      {"lone low surrogate, LE with mark", "\xFF\xFE" + le_line + std::string("\x00\xDC", 2) + le_line},
      {"lone surrogate, BE with mark", "\xFE\xFF" + be_line + std::string("\xD8\x00", 2) + be_line},
      {"odd trailing byte, LE with mark", "\xFF\xFE" + le_line + le_line + "x"},
      {"odd trailing byte, BE with mark", "\xFE\xFF" + be_line + be_line + "x"},
      // Enough text around the surrogate for the file to pass as UTF-16 by its zero bytes.
      {"lone surrogate, LE without mark", le_line + le_line + le_line + le_line + le_line +
                                              std::string("\x00\xD8", 2) + le_line + le_line + le_line +
                                              le_line + le_line},
      {"odd trailing byte, LE without mark", le_line + le_line + le_line + le_line + "x"},
  };
  const std::vector<std::pair<ToolPtr, Json>> edits = {
      {NewEditFile(writer_), {{"path", "u.txt"}, {"old_string", "hi"}, {"new_string", "ho"}}},
      {NewMultiEdit(writer_),
       {{"path", "u.txt"},
        {"edits", Json::array({{{"old_string", "hi"}, {"new_string", "ho"}, {"replace_all", true}}})}}},
      {NewDeleteRange(writer_), {{"path", "u.txt"}, {"start_anchor", "hi"}, {"end_anchor", "hi"}}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const encoding::Kind kind = encoding::Detect(f.bytes);
    ASSERT_TRUE(kind == encoding::Kind::kUTF16LEBOM || kind == encoding::Kind::kUTF16BEBOM ||
                kind == encoding::Kind::kUTF16LE)
        << static_cast<int>(kind);
    for (const auto& [t, args] : edits) {
      SCOPED_TRACE(t->Name());
      WriteFileOrDie(ws_ + "/u.txt", f.bytes);
      auto got = Call(t, args);
      ASSERT_TRUE(got.err) << got.text;
      EXPECT_NE(got.err.Text().find("UTF-16"), std::string::npos) << got.err.Text();
      EXPECT_EQ(ReadFileOrDie(ws_ + "/u.txt"), f.bytes);
    }
  }
}

}  // namespace
}  // namespace kestrune::tool::builtin
