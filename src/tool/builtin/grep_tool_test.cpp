/*
 * Runs the grep tool end to end over small trees written to a temporary directory and compares its
 * answers with exact text. Each fixture test starts from a fresh workspace w_, writes files with
 * GrepPut and calls the Grep helper, where an empty rg means the native engine. Expected answers
 * are mostly whole strings, so order, line numbers and closing notes are checked together. Parts
 * that need ripgrep or a working sandbox are skipped where those are absent.
 */
#include "tool/builtin/grep_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/filepath.h"
#include "base/json.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

void GrepPut(const std::string& path, const std::string& data) {
  fs::create_directories(filepath::Dir(path));
  fileutil::testing::WriteFileOrDie(path, data);
}

class GrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the temporary directory may be reached through a link, while
    // forbidden roots are real paths.
    base_ = *realPath(tmp_.path());
    w_ = base_ + "/w";
    fs::create_directories(w_ + "/.git");
    rg_ = ResolveSearch("rg", "", nullptr);
  }
  ExecuteResult Grep(const std::string& rg, const std::string& args, std::vector<std::string> forbid = {},
                     const Context& ctx = Context::Background(), sandbox::Confinement sb = {}) {
    return NewGrep(w_, paths_, rg, realRoots(forbid), std::move(sb))->Execute(ctx, args);
  }
  // Both engines where ripgrep is installed, the native one alone otherwise.
  std::vector<std::string> Engines() const {
    if (rg_.empty()) return {""};
    return {"", rg_};
  }
  fileutil::testing::TempDir tmp_;
  std::string base_, w_, rg_;
  std::shared_ptr<PathResolver> paths_ = std::make_shared<PathResolver>();
};

TEST_F(GrepTest, NativeWalkSkipsHiddenIgnoredBinaryAndForbidden) {
  GrepPut(w_ + "/.gitignore", "*.log\n");
  GrepPut(w_ + "/a.txt", "one needle\ntwo\r\nneedle three\n");
  GrepPut(w_ + "/x.log", "needle\n");
  GrepPut(w_ + "/.hid", "needle\n");
  GrepPut(w_ + "/vendor/v.txt", "needle\n");
  GrepPut(w_ + "/bin.dat", std::string("needle\0", 7));
  // The NUL lies at offset 9009 (7 + 9000 + 1 + 1), far enough in that the file is not passed over
  // as binary: the needle before it is reported and the one after it is not.
  GrepPut(w_ + "/late.txt", "needle\n" + std::string(9000, 'a') + "\n" + std::string("x\0y\nneedle\n", 11));
  // UTF-16 text is full of NUL bytes, yet a match is expected here, since the leading byte order
  // mark identifies the encoding.
  GrepPut(w_ + "/u16.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0", 16));
  GrepPut(w_ + "/blocked/b.txt", "needle\n");
  // vendor is left out of the answer although .gitignore does not name it, and the matches follow
  // the sorted order of the file names.
  auto r = Grep("", R"({"pattern":"need+le"})", {w_ + "/blocked"});
  EXPECT_EQ(r.text, w_ + "/a.txt:1:one needle\n" + w_ + "/a.txt:3:needle three\n" + w_ +
                        "/late.txt:1:needle\n" + w_ + "/u16.txt:1:needle");
  EXPECT_EQ(Grep("", R"({"pattern":"needle","path":".hid"})").text, w_ + "/.hid:1:needle");
  EXPECT_EQ(Grep("", R"({"pattern":"needle","path":"blocked/b.txt"})", {w_ + "/blocked"}).err.Text(),
            "grep " + w_ + "/blocked/b.txt: stat " + w_ + "/blocked/b.txt: no such file or directory");
  // rfind with position 0 tests only the start of the text, so the wording RE2 adds is free to
  // vary.
  EXPECT_EQ(Grep("", R"({"pattern":"("})").err.Text().rfind("invalid pattern: ", 0), 0u);
  EXPECT_EQ(Grep("", R"({"pattern":"x","timeout_seconds":1.5})").err.Text().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(Grep("", R"({"pattern":""})").err.Text(), "pattern is required");
}

TEST_F(GrepTest, CapsAtTwoHundredAndFallsBackUnderForbiddenRoots) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "hit\n";
  GrepPut(w_ + "/m.txt", many);
  auto full = Grep("", R"({"pattern":"hit"})");
  EXPECT_TRUE(full.text.ends_with("\n... (truncated at 200 matches)"));
  // Dropping the first four bytes removes one "hit" line and leaves 199, the largest count that is
  // not marked as truncated.
  GrepPut(w_ + "/m.txt", many.substr(4));
  EXPECT_EQ(Grep("", R"({"pattern":"hit"})").text.find("truncated"), std::string::npos);
  if (rg_.empty()) GTEST_SKIP() << "ripgrep not installed";
  EXPECT_EQ(Grep(rg_, R"({"pattern":"("})").err.Text().rfind("ripgrep: ", 0), 0u);
  // Unconfined ripgrep never runs while forbidden roots exist: the native engine answers.
  EXPECT_EQ(Grep(rg_, R"({"pattern":"("})", {base_ + "/elsewhere"}).err.Text().rfind("invalid pattern: ", 0),
            0u);
  GrepPut(w_ + "/m.txt", many + many);
  EXPECT_TRUE(Grep(rg_, R"({"pattern":"hit"})").text.ends_with("\n... (truncated at 200 matches)"));
}

// The native engine searches files on several threads; the answer is still the
// files' matches in walk order, cut at the first 200 of that order.
TEST_F(GrepTest, NativeAnswerKeepsWalkOrderAcrossThreads) {
  std::string all;
  int count = 0;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 10; ++f) {
      // Adding 10 keeps the directory numbers at two digits, d10 to d39, so name order is also
      // numeric order.
      const std::string path = w_ + "/d" + std::to_string(10 + d) + "/f" + std::to_string(f) + ".txt";
      std::string text;
      for (int l = 1; l <= 40; ++l) {
        // The 40 lines of a file hold two or three hits, at least 600 over the 300 files, so the
        // cut at 200 falls well inside the tree.
        const bool hit = (l + d + f) % 17 == 0;
        text += hit ? "hit " + std::to_string(l) + "\n" : "miss\n";
        if (hit && count++ < 200) all += path + ":" + std::to_string(l) + ":hit " + std::to_string(l) + "\n";
      }
      GrepPut(path, text);
    }
  }
  ASSERT_GT(count, 200);
  EXPECT_EQ(Grep("", R"({"pattern":"hit"})").text, all + "... (truncated at 200 matches)");
  GrepPut(w_ + "/blocked/first.txt", "hit\n");
  // With forbidden roots (one of them the first directory walked) the same holds.
  std::string want;
  for (int d = 1; d < 30; ++d) {
    for (int f = 0; f < 10; ++f) {
      if ((3 + d + f) % 17 == 0)
        want += w_ + "/d" + std::to_string(10 + d) + "/f" + std::to_string(f) + ".txt:3:hit 3\n";
    }
  }
  want.pop_back();
  // The \b keeps "hit 30" to "hit 39" from matching.
  EXPECT_EQ(Grep("", R"({"pattern":"hit 3\\b"})", {w_ + "/blocked", w_ + "/d10"}).text, want);
}

// Whatever the pattern, the lines reported are those that matching every line on
// its own reports, across blocks of a file larger than one read, with CRLF lines.
TEST_F(GrepTest, NativeMatchesAreThoseOfLineByLineMatching) {
  std::string text;
  for (int i = 0; i < 12000; ++i) {
    switch (i % 7) {
      case 0:
        text += "a\n";
        break;
      case 1:
        text += "word at " + std::to_string(i) + "\n";
        break;
      case 2:
        text += "\n";
        break;
      case 3:
        text += "trailing a\r\n";
        break;
      case 4:
        text += "some WORD end  \n";
        break;
      case 5:
        text += "b\nend\n";
        break;
      default:
        text += std::string(30, 'x') + " z\n";
    }
  }
  text += "last a";
  GrepPut(w_ + "/t.txt", text);
  std::vector<std::string> lines;
  // Splits the text independently of the tool. A carriage return is dropped only in front of a
  // newline, and a last piece without a newline counts only when it is not empty, so "last a" is a
  // line.
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (nl != std::string::npos || !line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // These patterns could give other answers if a block were searched as one text: \A and \z would
  // anchor to the block, \s+ and [^z]+ could run over a newline, and x* and ^$ match empty text.
  // a\nb can match no single line, so "(no matches)" is expected for it.
  for (std::string pattern : {"^a", "a$", "\\bword\\b", "(?i)WORD", "^$", "x*", "(?-m)^a", "\\Aa", "a\\z",
                              "a\\nb", "[^z]+$", "\\s+end", "b$|^end"}) {
    std::string want;
    int n = 0;
    RE2 re(pattern, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << pattern;
    for (size_t i = 0; i < lines.size() && n < 200; ++i) {
      if (RE2::PartialMatch(lines[i], re)) {
        want += w_ + "/t.txt:" + std::to_string(i + 1) + ":" + lines[i] + "\n";
        ++n;
      }
    }
    if (!want.empty()) want.pop_back();
    if (n == 200) want += "\n... (truncated at 200 matches)";
    if (want.empty()) want = "(no matches)";
    // Marshalled rather than pasted into a string, so the backslashes in the patterns are escaped
    // for JSON.
    const std::string args = MustMarshal(Json{{"pattern", pattern}, {"path", "t.txt"}});
    EXPECT_EQ(Grep("", args).text, want) << pattern;
  }
  // A match well past the first read is numbered by every line before it.
  const size_t late = std::find(lines.begin(), lines.end(), "word at 11971") - lines.begin();
  // 11971 is 7 * 1710 + 1. Each round of seven adds eight lines, because case 5 adds two, so 13680
  // lines come before this round and the match is its second line, number 13682.
  EXPECT_EQ(Grep("", R"({"pattern":"word at 11971$"})").text,
            w_ + "/t.txt:" + std::to_string(late + 1) + ":word at 11971");
  // A line longer than 1 MiB ends the file's search, as a NUL byte does.
  GrepPut(w_ + "/t.txt", "hit\n" + std::string((1 << 20) + 1, 'a') + "\nhit\n");
  EXPECT_EQ(Grep("", R"({"pattern":"hit"})").text, w_ + "/t.txt:1:hit");
}

TEST_F(GrepTest, DeadlineGivesPartialResultsWithTheNote) {
  GrepPut(w_ + "/a.txt", "needle one\nneedle two\n");
  // Already expired when Execute runs, and the tool derives its own deadline from it. The note
  // still prints the tool's time-out, not the one that ran out.
  CancelableContext expired = WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  // A single file is read up to the next deadline check, so its matches come with the note.
  EXPECT_EQ(
      Grep("", R"({"pattern":"needle","path":"a.txt"})", {}, expired.ctx).text,
      w_ + "/a.txt:1:needle one\n" + w_ +
          "/a.txt:2:needle two\n... (timed out after 30s; results incomplete — narrow the path/pattern or "
          "raise timeout_seconds)");
  // The walk stops before its first entry; the note names the time-out in force.
  EXPECT_EQ(Grep("", R"({"pattern":"needle","timeout_seconds":1000})", {}, expired.ctx).text,
            "(no matches; timed out after 5m0s — narrow the path/pattern or raise timeout_seconds)");
  // Cancellation is not a time-out.
  CancelableContext canceled = WithCancel(Context::Background());
  canceled.cancel();
  EXPECT_EQ(Grep("", R"({"pattern":"needle"})", {}, canceled.ctx).text, "(no matches)");
  expired.cancel();
}

TEST_F(GrepTest, MatchesGB18030OnItsCharacters) {
  const std::string text = "第一行没有\n查找的词语在第二行：关键字 needle\n第三行也有关键字\n";
  const std::string bytes = *fileutil::encoding::Encode(text, fileutil::encoding::Kind::kGB18030);
  // If the sample were detected as another encoding, the searches below would no longer exercise
  // GB18030 decoding.
  ASSERT_EQ(fileutil::encoding::Detect(bytes), fileutil::encoding::Kind::kGB18030);
  GrepPut(w_ + "/gb.txt", bytes);
  EXPECT_EQ(Grep("", R"({"pattern":"关键字"})").text,
            w_ + "/gb.txt:2:查找的词语在第二行：关键字 needle\n" + w_ + "/gb.txt:3:第三行也有关键字");
  // The dot has to stand for one whole character, which takes more than one byte in GB18030 and in
  // UTF-8.
  EXPECT_EQ(Grep("", R"({"pattern":"第.行也"})").text, w_ + "/gb.txt:3:第三行也有关键字");
}

TEST_F(GrepTest, ExternalRootsShowTheirTokenInBothEngines) {
  GrepPut(base_ + "/ext/docs/a.md", "alpha\nneedle here\n");
  // The directory lies outside w_, so "ext" can be reached only through this registration.
  paths_->RegisterReadRoot("@ext", base_ + "/ext");
  for (const std::string& rg : Engines()) {
    SCOPED_TRACE(rg.empty() ? "native" : "ripgrep");
    EXPECT_EQ(Grep(rg, R"({"pattern":"needle","path":"ext"})").text, "ext/docs/a.md:2:needle here");
    EXPECT_EQ(Grep(rg, R"({"pattern":"needle","path":"ext/docs/a.md"})").text, "ext/docs/a.md:2:needle here");
    EXPECT_EQ(Grep(rg, R"({"pattern":"needle","path":"ext/none"})").err.Text(),
              "grep ext/none: stat ext/none: no such file or directory");
  }
}

// ripgrep confined by the sandbox answers even with forbidden roots, and what the
// sandbox hides contributes nothing.
TEST_F(GrepTest, RipgrepUnderAnEnforcingSandbox) {
  if (rg_.empty()) GTEST_SKIP() << "ripgrep not installed";
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot run confined commands here";
  GrepPut(w_ + "/open.txt", "needle\n");
  GrepPut(w_ + "/secret/key.txt", "needle\n");
  sandbox::Confinement sb;
  sb.mode = "enforce";
  sb.write_roots = {w_};
  sb.forbid_read_roots = {w_ + "/secret"};
  // With a forbidden root set, the tool lets ripgrep answer only if the sandbox reports the
  // command as confined.
  const std::vector<std::string> forbid = {w_ + "/secret"};
  EXPECT_EQ(Grep(rg_, R"({"pattern":"needle"})", forbid, Context::Background(), sb).text,
            w_ + "/open.txt:1:needle");
  // The engine that answered: ripgrep's own message, not the native compiler's.
  EXPECT_EQ(
      Grep(rg_, R"({"pattern":"("})", forbid, Context::Background(), sb).err.Text().rfind("ripgrep: ", 0),
      0u);
}

TEST(GrepSchema, IsTheFixedText) {
  // Compares the length in bytes, so an edit to grepSchema that changes it needs a new number
  // here.
  EXPECT_EQ(NewGrep("", nullptr, "", {}, {})->Schema().size(), 416u);
}

TEST(ResolveSearch, EngineChoice) {
  std::ostringstream warn;
  EXPECT_EQ(ResolveSearch(" NATIVE ", "", &warn), "");
  // A configured path that does not exist is not replaced by a search of PATH, so this holds even
  // where ripgrep is installed.
  EXPECT_EQ(ResolveSearch("rg", "/no/such/rg", &warn), "");
  // The whole stream is compared, which also shows that the "native" call before it wrote nothing.
  EXPECT_EQ(warn.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search "
            "engine\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
