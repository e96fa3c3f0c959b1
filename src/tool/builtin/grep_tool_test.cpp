#include "tool/builtin/grep_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/filepath.h"
#include "fileutil/test_util.h"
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
  ExecuteResult Grep(const std::string& rg, const std::string& args, std::vector<std::string> forbid = {}) {
    return NewGrep(w_, paths_, rg, realRoots(forbid), {})->Execute(Context::Background(), args);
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

TEST(ResolveSearch, EngineChoice) {
  std::ostringstream warn;
  EXPECT_EQ(ResolveSearch(" NATIVE ", "", &warn), "");
  EXPECT_EQ(ResolveSearch("rg", "/no/such/rg", &warn), "");
  EXPECT_EQ(warn.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search engine\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
