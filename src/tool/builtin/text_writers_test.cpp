/*
 * Runs the edit, multi-edit and write tools on real files in a temporary directory and checks
 * their messages, the bytes left on disk and the agreement between a preview and the call that
 * follows it. The fixture makes a work folder with a forbidden folder inside it and builds the
 * three tools on that pair. Successful calls tend to go through PreviewThenRun, which previews,
 * runs the same arguments and compares the previewed text with the decoded file. The failure tests
 * look at both the error and the file, since a refused call must leave the bytes as they were.
 */
#include "tool/builtin/text_writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace encoding = fileutil::encoding;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// Returns s as a JSON string literal with its quotes, so newlines and quote marks in a test value
// arrive escaped and the hand-built argument objects stay valid JSON.
std::string Quote(std::string_view s) {
  return MustMarshal(Json(std::string(s)));
}

class TextWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is resolved before use because the expected messages contain full paths below it
    // and are compared as exact text.
    base_ = *realPath(tmp_.path());
    work_ = base_ + "/w";
    fs::create_directories(work_ + "/secret");
    // The forbidden folder lies inside the writable one, so a path below it is refused even though
    // the work folder itself is allowed. Relative names in the tests resolve against work_.
    target_ = {work_, {work_}, {work_ + "/secret"}};
    write_ = NewWriteFile(target_);
    edit_ = NewEditFile(target_);
    multi_ = NewMultiEdit(target_);
  }

  static ExecuteResult Run(const ToolPtr& t, const std::string& args) {
    return t->Execute(Context::Background(), args);
  }
  // The tool must implement Previewer, because the result of the cast is used directly.
  static Result<diff::Change> PreviewOf(const ToolPtr& t, const std::string& args) {
    return As<Previewer>(*t)->Preview(args);
  }
  static std::string EditArgs(const std::string& path, const std::string& old_s, const std::string& new_s) {
    return R"({"path":)" + Quote(path) + R"(,"old_string":)" + Quote(old_s) + R"(,"new_string":)" +
           Quote(new_s) + "}";
  }

  // Runs the preview and then the call, and checks that the preview showed exactly
  // what the call wrote.
  ExecuteResult PreviewThenRun(const ToolPtr& t, const std::string& args, const std::string& path) {
    // The preview has to come first: once the call has run, the old text is gone and a preview of
    // the same edit would see another file.
    auto change = PreviewOf(t, args);
    ExecuteResult got = Run(t, args);
    // The streamed error is evaluated only when the expectation fails, so error() is not reached
    // on a preview that holds a value.
    EXPECT_TRUE(change.has_value()) << change.error().Text();
    if (change.has_value() && !got.err) {
      auto bytes = ReadFileOrDie(path);
      // The preview carries text while the file holds bytes in its own encoding, so the bytes are
      // decoded before the comparison. A failed call skips this step and leaves the error to the
      // caller.
      EXPECT_EQ(change->new_text, encoding::Decode(bytes, encoding::Detect(bytes)));
    }
    return got;
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, work_;
  WriterTarget target_;
  ToolPtr write_, edit_, multi_;
};

// An edit must write a file back in the encoding and with the line endings it had. The edits are
// given in UTF-8 with plain \n, while the file has \r\n and one of seven encodings.
TEST_F(TextWritersTest, EditKeepsEveryEncoding) {
  const std::vector<encoding::Kind> kinds = {encoding::Kind::kUTF8,       encoding::Kind::kUTF8BOM,
                                             encoding::Kind::kUTF16LEBOM, encoding::Kind::kUTF16BEBOM,
                                             encoding::Kind::kGB18030,    encoding::Kind::kUTF16LE,
                                             encoding::Kind::kUTF16BE};
  const std::string before = "第一行 hello\r\nsecond line 中文\r\n";
  const std::string after = "第一行 howdy\r\nsecond line 中文\r\nthird\r\n";
  for (auto kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string path = work_ + "/enc.txt";
    WriteFileOrDie(path, *encoding::Encode(before, kind));
    // Guards the test itself: if detection took these bytes for another kind, the round below
    // would say nothing about the kind it names.
    ASSERT_EQ(encoding::Detect(ReadFileOrDie(path)), kind);
    // The second old_string ends in \n but has to match 中文\r\n, and the inserted "third\n" has to
    // land as "third\r\n", as the expected text shows.
    ExecuteResult got =
        PreviewThenRun(multi_,
                       R"({"path":"enc.txt","edits":[{"old_string":"hello","new_string":"howdy"},)"
                       R"({"old_string":"中文\n","new_string":"中文\nthird\n"}]})",
                       path);
    ASSERT_FALSE(got.err) << got.err.Text();
    // Comparing bytes instead of decoded text also catches a lost or added byte order mark.
    EXPECT_EQ(ReadFileOrDie(path), *encoding::Encode(after, kind));
  }
}

TEST_F(TextWritersTest, UndecodableFilesAreRefused) {
  const std::string path = work_ + "/latin1.txt";
  // 0xE9 followed by a space is a broken UTF-8 sequence, and 0xFF cannot occur in UTF-8 at all.
  // The word "old" is plain ASCII, so a tool that ignored the bad bytes would find its match.
  const std::string bytes = "caf\xE9 \xFF\xFE\xFD old\n";
  WriteFileOrDie(path, bytes);
  ASSERT_EQ(encoding::Detect(bytes), encoding::Kind::kUndecodable);
  for (const auto& [t, args] : std::vector<std::pair<ToolPtr, std::string>>{
           {edit_, EditArgs("latin1.txt", "old", "new")},
           {multi_, R"({"path":"latin1.txt","edits":[{"old_string":"old","new_string":"new"}]})"},
           {write_, R"({"path":"latin1.txt","content":"new"})"}}) {
    SCOPED_TRACE(t->Name());
    // The write tool is refused as well, although its new content does not depend on the old:
    // replacing the file would lose bytes that cannot be decoded.
    EXPECT_EQ(Run(t, args).err.Text(), "read " + path + ": " + encoding::kErrUndecodable.Text());
    EXPECT_FALSE(PreviewOf(t, args).has_value());
    EXPECT_EQ(ReadFileOrDie(path), bytes);
  }
}

// The umask is fixed at 022 so the modes checked at the end do not depend on the environment: 0777
// becomes 0755 for the folder and 0666 becomes 0644 for the file.
TEST_F(TextWritersTest, WriteFileCreatesDirectoriesAndFiles) {
  ::umask(022);
  const std::string args = R"({"path":"a/b/new.txt","content":"héllo\n"})";
  // This separate preview lets the test look at the fields of the change; for a file that does not
  // exist yet the old text is empty and the kind is "create".
  auto change = PreviewOf(write_, args);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->kind, "create");
  EXPECT_EQ(change->old_text, "");
  EXPECT_EQ(change->added, 1);
  ExecuteResult got = PreviewThenRun(write_, args, work_ + "/a/b/new.txt");
  // The count is in UTF-8 bytes, not characters: é takes two, so "héllo\n" has six characters and
  // seven bytes.
  EXPECT_EQ(got.text, "wrote 7 bytes to " + work_ + "/a/b/new.txt");
  EXPECT_EQ(ReadFileOrDie(work_ + "/a/b/new.txt"), "héllo\n");
  EXPECT_EQ(ModeOf(work_ + "/a"), 0755);
  EXPECT_EQ(ModeOf(work_ + "/a/b/new.txt"), 0644);
}

TEST_F(TextWritersTest, WriteFileKeepsEncodingAndSkipsEqualContent) {
  const std::string path = work_ + "/u16.txt";
  WriteFileOrDie(path, *encoding::Encode("same\n", encoding::Kind::kUTF16LEBOM), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(Run(write_, R"({"path":"u16.txt","content":"same\n"})").text,
            path + " already contains the exact content; no changes made");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A file that was not written again keeps its modification time, which shows that equal content
  // is detected before any write.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  ExecuteResult got = PreviewThenRun(write_, R"({"path":"u16.txt","content":"changed\n"})", path);
  ASSERT_FALSE(got.err);
  // The new content arrives as UTF-8 in the arguments, yet the file stays UTF-16LE with its byte
  // order mark.
  EXPECT_EQ(ReadFileOrDie(path), *encoding::Encode("changed\n", encoding::Kind::kUTF16LEBOM));
  EXPECT_EQ(ModeOf(path), 0600);  // the replacement keeps the mode
}

TEST_F(TextWritersTest, EditFileResults) {
  const std::string path = work_ + "/f.txt";
  // The file has \r\n endings and two blanks after "two", so the edits below differ from it in
  // line endings alone or in trailing blanks as well.
  WriteFileOrDie(path, "one\r\ntwo  \r\nthree\r\n");
  // A difference in line endings alone still counts as an exact match, so the message has no fuzzy
  // note.
  EXPECT_EQ(PreviewThenRun(edit_, EditArgs("f.txt", "one\n", "uno\n"), path).text, "edited " + path);
  // "two\nthree" misses the two trailing blanks in the file, so it matches only fuzzily. The
  // blanks belong to the replaced range and disappear with it.
  EXPECT_EQ(PreviewThenRun(edit_, EditArgs("f.txt", "two\nthree", "dos\ntres"), path).text,
            "edited " + path + " (fuzzy match)");
  EXPECT_EQ(ReadFileOrDie(path), "uno\r\ndos\r\ntres\r\n");

  // An empty new_string deletes the match. As old_string includes the newline, the whole line goes
  // and no empty line stays behind.
  EXPECT_EQ(PreviewThenRun(edit_, EditArgs("f.txt", "dos\n", ""), path).text, "edited " + path);
  EXPECT_EQ(ReadFileOrDie(path), "uno\r\ntres\r\n");
}

TEST_F(TextWritersTest, ArgumentAndMatchFailures) {
  const std::string path = work_ + "/f.txt";
  WriteFileOrDie(path, "x\nx\n");
  // Absent keys read as empty, which is why they give "is required" and not a decoding error. The
  // path is checked before the edits: the call with one empty edit and no path complains about the
  // path. Only the multi-edit message suggests replace_all.
  const std::vector<std::pair<ToolPtr, std::pair<std::string, std::string>>> cases = {
      {edit_, {"[1]", "invalid args: json: cannot unmarshal array into Go value of type object"}},
      {edit_,
       {R"({"path":5})", "invalid args: json: cannot unmarshal number into field \"path\" of type string"}},
      {edit_, {R"({"old_string":"x"})", "path is required"}},
      {edit_, {R"({"path":"f.txt"})", "old_string is required"}},
      {edit_,
       {EditArgs("missing.txt", "x", "y"),
        "read " + work_ + "/missing.txt: open " + work_ + "/missing.txt: no such file or directory"}},
      {edit_,
       {EditArgs("f.txt", "x", "y"),
        "old_string is not unique in " + path +
            " (2 matches); matching lines include 1, 2; add nearby unique code, not "
            "just repeated separator lines"}},
      {multi_, {R"({"path":"f.txt","edits":[]})", "edits must not be empty"}},
      {multi_, {R"({"edits":[{}]})", "path is required"}},
      {multi_, {R"({"path":"f.txt","edits":[{"new_string":"y"}]})", "edit 1: old_string is required"}},
      {multi_,
       {R"({"path":"f.txt","edits":[{"old_string":"x","new_string":"y"}]})",
        "edit 1: old_string is not unique in " + path +
            " (2 matches); matching lines include 1, 2; add nearby unique code, not just repeated separator "
            "lines, or set replace_all if every match should change"}},
      {write_, {R"({"content":"x"})", "path is required"}},
  };
  for (const auto& [t, c] : cases) {
    SCOPED_TRACE(t->Name() + " " + c.first);
    EXPECT_EQ(Run(t, c.first).err.Text(), c.second);
    // The preview has to fail with the same words as the call, so a caller learns the same thing
    // from either.
    auto preview = PreviewOf(t, c.first);
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error().Text(), c.second);
  }
  EXPECT_EQ(ReadFileOrDie(path), "x\nx\n");
}

TEST_F(TextWritersTest, MultiEditIsAllOrNothing) {
  const std::string path = work_ + "/m.txt";
  const std::string original = "alpha\nbeta\nbeta\nbeta\ngamma\n";
  WriteFileOrDie(path, original);
  // Edits work on the result of those before them: "alpha" becomes "ALPHA", the second edit turns
  // that into "first", and the third then finds no "alpha". Its failure discards the two that
  // succeeded.
  ExecuteResult failed = Run(multi_, R"({"path":"m.txt","edits":[)"
                                     R"({"old_string":"alpha","new_string":"ALPHA"},)"
                                     R"({"old_string":"ALPHA\n","new_string":"first\n"},)"
                                     R"({"old_string":"alpha","new_string":"x"}]})");
  // The first 40 characters are the 32 of the fixed text plus the first 8 of the path.
  EXPECT_EQ(failed.err.Text().substr(0, 40), "edit 3: old_string not found in " + path.substr(0, 8));
  // The message describes the text as the earlier edits left it.
  EXPECT_EQ(failed.err.Text().find("nearest line"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(path), original);

  ExecuteResult got = PreviewThenRun(multi_,
                                     R"({"path":"m.txt","edits":[)"
                                     R"({"old_string":"beta","new_string":"b","replace_all":true},)"
                                     R"({"old_string":"gamma  \n","new_string":"g\n"}]})",
                                     path);
  // Three replacements of "beta" and one of "gamma" make four. One fuzzy match, here the blanks
  // after "gamma" that the file lacks, is enough to add the note to the whole result.
  EXPECT_EQ(got.text, "multi_edit " + path + ": 2 edits applied (4 total replacements) (fuzzy match)");
  EXPECT_EQ(ReadFileOrDie(path), "alpha\nb\nb\nb\ng\n");
}

TEST_F(TextWritersTest, ConfinementAppliesToPreviewsToo) {
  WriteFileOrDie(base_ + "/outside.txt", "outside secret\n");
  WriteFileOrDie(work_ + "/secret/key.txt", "TOKEN=abc\n");
  ASSERT_EQ(::symlink((base_ + "/outside.txt").c_str(), (work_ + "/escape.txt").c_str()), 0);
  // Four ways to a file that must not be touched: an absolute path outside, a link inside that
  // leads out, the forbidden folder, and a path that climbs out with "..".
  for (const std::string& name : {base_ + "/outside.txt", std::string("escape.txt"),
                                  std::string("secret/key.txt"), std::string("../outside.txt")}) {
    for (const ToolPtr& t : {edit_, write_}) {
      SCOPED_TRACE(t->Name() + " " + name);
      std::string args =
          t == edit_ ? EditArgs(name, "TOKEN", "x") : R"({"path":)" + Quote(name) + R"(,"content":"x"})";
      auto preview = PreviewOf(t, args);
      ASSERT_FALSE(preview.has_value());
      // The newline matters: the folder name "secret" may appear in an error as part of a path,
      // but "secret\n" could only come from the content of the outside file. In the same way the
      // edit asks for "TOKEN", so "TOKEN=" would have to come from the key file.
      EXPECT_EQ(preview.error().Text().find("secret\n"), std::string::npos);
      EXPECT_EQ(preview.error().Text().find("TOKEN="), std::string::npos);
      EXPECT_TRUE(Run(t, args).err);
    }
  }
  EXPECT_EQ(ReadFileOrDie(base_ + "/outside.txt"), "outside secret\n");
  EXPECT_EQ(ReadFileOrDie(work_ + "/secret/key.txt"), "TOKEN=abc\n");
}

// A call after its preview writes what the preview showed only while the file is
// the one previewed: whatever happened to it in between, the call does exactly what
// it would have done with no preview before it.
TEST_F(TextWritersTest, ACallAfterItsPreviewActsOnTheFileAsItIsThen) {
  const std::string dir = work_ + "/d", path = dir + "/f.txt", outside = base_ + "/out";
  const std::string original = "alpha\nomega\n", args = EditArgs("d/f.txt", "alpha", "beta");
  auto rewrite_in_place = [&](const std::string& bytes) {
    WriteFileOrDie(path, bytes);  // same inode
    // The times are set far back, so the file looks older than the one previewed and a test for a
    // newer modification time would miss the change.
    const struct timespec old_times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  };
  auto replace_by_rename = [&](const std::string& bytes) {
    // Writing a second file and renaming it over the first leaves the path the same but puts a
    // different inode behind it.
    WriteFileOrDie(path + ".new", bytes);
    fs::rename(path + ".new", path);
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string call_args;
  };
  // The preview is made with args in each case, while the call uses call_args. The in-place
  // rewrites keep the length of the original, so the size does not give them away.
  const std::vector<Case> cases = {
      {"left alone", [] {}, args},
      {"called with other arguments", [] {}, EditArgs("d/f.txt", "omega", "psi")},
      {"rewritten in place, same size", [&] { rewrite_in_place("alpha\nOMEGA\n"); }, args},
      {"rewritten without the old text", [&] { rewrite_in_place("ALPHA\nomega\n"); }, args},
      {"replaced by a longer file", [&] { replace_by_rename("zeta\nalpha\nomega\n"); }, args},
      {"removed", [&] { fs::remove(path); }, args},
      {"given another name outside", [&] { fs::create_hard_link(path, outside + "/linked.txt"); }, args},
      {"its folder swapped for a link outside",
       [&] {
         // The outside folder holds an f.txt with the same text as the original, so the content
         // behind the path looks unchanged and only its location differs.
         fs::rename(dir, work_ + "/d.old");
         fs::create_directory_symlink(outside, dir);
       },
       args},
  };
  // Everything the call may have touched, after it.
  auto state = [&](const ExecuteResult& got) {
    // Result text, error and the state of three files are joined into one string, so a single
    // comparison covers them; "(none)" tells a missing file from an empty one.
    std::string out = got.text + "|" + got.err.Text();
    for (const std::string& p : {path, outside + "/f.txt", outside + "/linked.txt"})
      out += "|" + (fs::exists(p) ? ReadFileOrDie(p) : std::string("(none)"));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen[2];
    for (const bool preview_first : {false, true}) {
      // The last round may have left dir as a link. remove_all deletes the link itself and does
      // not follow it, so the outside folder needs its own removal.
      fs::remove_all(dir);
      fs::remove_all(work_ + "/d.old");
      fs::remove_all(outside);
      fs::create_directories(dir);
      fs::create_directories(outside);
      WriteFileOrDie(path, original);
      WriteFileOrDie(outside + "/f.txt", original);
      // A new tool in each round keeps anything remembered from an earlier preview out of this
      // one.
      ToolPtr edit = NewEditFile(target_);
      if (preview_first) {
        ASSERT_TRUE(PreviewOf(edit, args).has_value());
      }
      c.change();
      seen[preview_first] = state(Run(edit, c.call_args));
    }
    // The run without a preview is the reference. The test does not spell out the right outcome
    // for a case, only that a preview beforehand makes no difference to it.
    EXPECT_EQ(seen[true], seen[false]);
  }
}

}  // namespace
}  // namespace kestrune::tool::builtin
