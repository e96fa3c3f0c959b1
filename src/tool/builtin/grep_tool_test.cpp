#include "tool/builtin/grep_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/filepath.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(filepath::Dir(path));
  fileutil::testing::WriteFileOrDie(path, data);
}

class GrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    w_ = base_ + "/w";
    fs::create_directories(w_ + "/.git");
    rg_ = ResolveSearch("rg", "", nullptr);
  }
  ExecuteResult Grep(const std::string& rg, const std::string& args, std::vector<std::string> forbid = {},
                     const Context& ctx = Context::Background(), sandbox::Spec sb = {}) {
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
  Put(w_ + "/.gitignore", "*.log\n");
  Put(w_ + "/a.txt", "one needle\ntwo\r\nneedle three\n");
  Put(w_ + "/x.log", "needle\n");
  Put(w_ + "/.hid", "needle\n");
  Put(w_ + "/vendor/v.txt", "needle\n");
  Put(w_ + "/bin.dat", std::string("needle\0", 7));
  Put(w_ + "/late.txt", "needle\n" + std::string(9000, 'a') + "\n" + std::string("x\0y\nneedle\n", 11));
  Put(w_ + "/u16.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0", 16));
  Put(w_ + "/blocked/b.txt", "needle\n");
  auto r = Grep("", R"({"pattern":"need+le"})", {w_ + "/blocked"});
  EXPECT_EQ(r.text, w_ + "/a.txt:1:one needle\n" + w_ + "/a.txt:3:needle three\n" + w_ + "/late.txt:1:needle\n" +
                        w_ + "/u16.txt:1:needle");
  EXPECT_EQ(Grep("", R"({"pattern":"needle","path":".hid"})").text, w_ + "/.hid:1:needle");
  EXPECT_EQ(Grep("", R"({"pattern":"needle","path":"blocked/b.txt"})", {w_ + "/blocked"}).err.Text(),
            "grep " + w_ + "/blocked/b.txt: stat " + w_ + "/blocked/b.txt: no such file or directory");
  EXPECT_EQ(Grep("", R"({"pattern":"("})").err.Text().rfind("invalid pattern: ", 0), 0u);
  EXPECT_EQ(Grep("", R"({"pattern":"x","timeout_seconds":1.5})").err.Text().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(Grep("", R"({"pattern":""})").err.Text(), "pattern is required");
}

TEST_F(GrepTest, CapsAtTwoHundredAndFallsBackUnderForbiddenRoots) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "hit\n";
  Put(w_ + "/m.txt", many);
  auto full = Grep("", R"({"pattern":"hit"})");
  EXPECT_TRUE(full.text.ends_with("\n... (truncated at 200 matches)"));
  Put(w_ + "/m.txt", many.substr(4));
  EXPECT_EQ(Grep("", R"({"pattern":"hit"})").text.find("truncated"), std::string::npos);
  if (rg_.empty()) GTEST_SKIP() << "ripgrep not installed";
  EXPECT_EQ(Grep(rg_, R"({"pattern":"("})").err.Text().rfind("ripgrep: ", 0), 0u);
  // Unconfined ripgrep never runs while forbidden roots exist: the native engine answers.
  EXPECT_EQ(Grep(rg_, R"({"pattern":"("})", {base_ + "/elsewhere"}).err.Text().rfind("invalid pattern: ", 0), 0u);
  Put(w_ + "/m.txt", many + many);
  EXPECT_TRUE(Grep(rg_, R"({"pattern":"hit"})").text.ends_with("\n... (truncated at 200 matches)"));
}

TEST_F(GrepTest, DeadlineGivesPartialResultsWithTheNote) {
  Put(w_ + "/a.txt", "needle one\nneedle two\n");
  CancelableContext expired = WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  // A single file is read up to the next deadline check, so its matches come with the note.
  EXPECT_EQ(Grep("", R"({"pattern":"needle","path":"a.txt"})", {}, expired.ctx).text,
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
  ASSERT_EQ(fileutil::encoding::Detect(bytes), fileutil::encoding::Kind::kGB18030);
  Put(w_ + "/gb.txt", bytes);
  EXPECT_EQ(Grep("", R"({"pattern":"关键字"})").text,
            w_ + "/gb.txt:2:查找的词语在第二行：关键字 needle\n" + w_ + "/gb.txt:3:第三行也有关键字");
  EXPECT_EQ(Grep("", R"({"pattern":"第.行也"})").text, w_ + "/gb.txt:3:第三行也有关键字");
}

TEST_F(GrepTest, ExternalRootsShowTheirTokenInBothEngines) {
  Put(base_ + "/ext/docs/a.md", "alpha\nneedle here\n");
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
  Put(w_ + "/open.txt", "needle\n");
  Put(w_ + "/secret/key.txt", "needle\n");
  sandbox::Spec sb;
  sb.mode = "enforce";
  sb.write_roots = {w_};
  sb.forbid_read_roots = {w_ + "/secret"};
  const std::vector<std::string> forbid = {w_ + "/secret"};
  EXPECT_EQ(Grep(rg_, R"({"pattern":"needle"})", forbid, Context::Background(), sb).text, w_ + "/open.txt:1:needle");
  // The engine that answered: ripgrep's own message, not the native compiler's.
  EXPECT_EQ(Grep(rg_, R"({"pattern":"("})", forbid, Context::Background(), sb).err.Text().rfind("ripgrep: ", 0), 0u);
}

TEST(GrepSchema, IsTheFixedText) {
  EXPECT_EQ(NewGrep("", nullptr, "", {}, {})->Schema().size(), 416u);
}

TEST(ResolveSearch, EngineChoice) {
  std::ostringstream warn;
  EXPECT_EQ(ResolveSearch(" NATIVE ", "", &warn), "");
  EXPECT_EQ(ResolveSearch("rg", "/no/such/rg", &warn), "");
  EXPECT_EQ(warn.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
