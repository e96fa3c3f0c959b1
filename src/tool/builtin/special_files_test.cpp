// The file tools against what is not an ordinary file: named pipes (with and
// without a writer), devices behind links, files too large to take whole, and a
// UTF-8 file whose first sniffed block ends inside a character.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "fileutil/test_util.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/delete_range.h"
#include "tool/builtin/delete_symbol.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/notebook_edit.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::WriteFileOrDie;

class SpecialFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = *realPath(tmp_.path());
    writer_ = {ws_, {ws_}, {}};
  }
  void TearDown() override {
    // Whatever a failing call still waits on is released, so the test ends.
    for (const auto& fifo : fifos_) {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  std::string Fifo(const std::string& name) {
    std::string path = ws_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    fifos_.push_back(path);
    return path;
  }
  // The call, given a bounded time: a call still blocked by then fails the test
  // and is released by unblocking its pipes.
  ExecuteResult Bounded(const ToolPtr& t, const Json& args) {
    auto pending = std::async(
        std::launch::async, [t, raw = MustMarshal(args)] { return t->Execute(Context::Background(), raw); });
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << t->Name() << " blocked";
      if (release_) release_();
      for (int i = 0; i < 50 && pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
           ++i) {
        TearDown();
      }
    }
    return pending.get();
  }

  fileutil::testing::TempDir tmp_;
  std::string ws_;
  WriterTarget writer_;
  std::vector<std::string> fifos_;
  std::function<void()> release_;  // ends what a blocked call waits for
};

TEST_F(SpecialFilesTest, CodeIndexSkipsPipesAndDevicesAndStillOutlinesFiles) {
  WriteFileOrDie(ws_ + "/a.go", "package p\nfunc Real() {}\n");
  fs::create_symlink("/dev/zero", ws_ + "/zz.go");
  Fifo("pipe.go");
  auto got = Bounded(NewCodeIndex(ws_, {}), {{"action", "outline"}, {"path", "."}});
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_NE(got.text.find("Real"), std::string::npos) << got.text;
  // Named directly they are refused, not read.
  for (const char* name : {"zz.go", "pipe.go"}) {
    auto one = Bounded(NewCodeIndex(ws_, {}), {{"action", "outline"}, {"path", name}});
    EXPECT_EQ(one.text.find("Real"), std::string::npos);
  }
}

TEST_F(SpecialFilesTest, ReadersAndWritersRefuseAPipeWithoutBlocking) {
  const std::string pipe = Fifo("p.txt");
  // An idle writer holds the pipe open: a read would wait for it for ever.
  int idle_writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(idle_writer, 0);
  release_ = [&] {
    if (idle_writer >= 0) ::close(idle_writer);
    idle_writer = -1;
  };
  const std::vector<std::pair<ToolPtr, Json>> calls = {
      {NewReadFile(ws_, nullptr, {}), {{"path", "p.txt"}}},
      {NewWriteFile(writer_), {{"path", "p.txt"}, {"content", "x"}}},
      {NewEditFile(writer_), {{"path", "p.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
  };
  for (const auto& [t, args] : calls) {
    SCOPED_TRACE(t->Name());
    auto got = Bounded(t, args);
    ASSERT_TRUE(got.err) << got.text;
    EXPECT_NE(got.err.Text().find("not a regular file"), std::string::npos) << got.err.Text();
  }
  release_();
  // And with nobody at the other end, a writer must not wait for a reader.
  auto got = Bounded(NewWriteFile(writer_), {{"path", "p.txt"}, {"content", "x"}});
  EXPECT_TRUE(got.err);
  struct stat st {};
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SpecialFilesTest, EditorsRefuseAHugeSparseFileBeforeReadingIt) {
  const std::string huge = ws_ + "/huge.go";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
    ::close(fd);
  }
  const std::vector<std::pair<ToolPtr, Json>> calls = {
      {NewEditFile(writer_), {{"path", "huge.go"}, {"old_string", "a"}, {"new_string", "b"}}},
      {NewMultiEdit(writer_),
       {{"path", "huge.go"}, {"edits", Json::array({{{"old_string", "a"}, {"new_string", "b"}}})}}},
      {NewDeleteRange(writer_), {{"path", "huge.go"}, {"start_anchor", "a"}, {"end_anchor", "b"}}},
      {NewDeleteSymbol(writer_), {{"path", "huge.go"}, {"name", "A"}}},
      {NewNotebookEdit(writer_), {{"path", "huge.go"}, {"cell_number", 0}, {"new_source", "x"}}},
  };
  for (const auto& [t, args] : calls) {
    SCOPED_TRACE(t->Name());
    auto got = Bounded(t, args);
    ASSERT_TRUE(got.err) << got.text;
    EXPECT_NE(got.err.Text().find("too large"), std::string::npos) << got.err.Text();
    if (auto* p = As<Previewer>(*t)) {
      EXPECT_FALSE(p->Preview(MustMarshal(args)).has_value());
    }
  }
  EXPECT_EQ(fs::file_size(huge), uint64_t{2} << 30);
  auto outline = Bounded(NewCodeIndex(ws_, {}), {{"action", "outline"}, {"path", "."}});
  EXPECT_FALSE(outline.err);
}

TEST_F(SpecialFilesTest, NativeGrepReadsUtf8WhoseSniffEndsInsideACharacter) {
  // 630 lines of 13 bytes end at 8,190: the sniff of 8,192 bytes cuts the 你 after
  // them in two, and every byte pair before the cut would also pass for GB18030.
  std::string text;
  for (int i = 0; i < 630; ++i) text += "中文字符\n";
  text += "你好世界\n";
  WriteFileOrDie(ws_ + "/cjk.txt", text);
  auto got = Bounded(NewGrep(ws_, nullptr, "", {}, {}), {{"pattern", "你好"}, {"path", "cjk.txt"}});
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_NE(got.text.find("cjk.txt:631:你好世界"), std::string::npos) << got.text.substr(0, 300);
}

}  // namespace
}  // namespace kestrune::tool::builtin
