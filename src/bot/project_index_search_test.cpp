// The cross-project search over temporary trees: with the real rg (and a recording
// wrapper in front of it), with the walk that serves when the search path has no rg,
// and with an rg that hangs until the deadline kills it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/strings.h"
#include "bot/fake_session_test_util.h"
#include "bot/gateway_texts.h"
#include "bot/project_index.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;

void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Hits(const std::vector<BotProjectSearchResult>& results, const std::string& top) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    out.push_back(r.project_name + " " + r.path.substr(top.size() + 1) + ":" + std::to_string(r.line) + " " + r.text);
  }
  std::ranges::sort(out);
  return out;
}

class ProjectSearchTest : public ::testing::Test {
 protected:
  ProjectSearchTest() {
    Put(A("notes.txt"), "first line\n  Needle in the middle  \nneedle lower\nNEEDLE upper\n");
    Put(A("many.txt"), "Needle 1\nNeedle 2\nNeedle 3\nNeedle 4\nNeedle 5\n");
    for (const char* skipped : {".git", "node_modules", "dist", "build", "vendor"}) {
      Put(A(std::string(skipped) + "/x.txt"), "Needle hidden\n");
    }
    Put(B("src/deep/code.cc"), "// Needle here\r\n");
    projects_ = {BotProjectEntry{"p1", "alpha", A(""), {}}, BotProjectEntry{"p2", "beta", B(""), {}},
                 BotProjectEntry{"p3", "gone", tmp_.Join("missing"), {}},
                 BotProjectEntry{"p4", "alpha-again", A(""), {}}};
  }
  std::string A(const std::string& rel) const { return tmp_.Join("alpha") + (rel.empty() ? "" : "/" + rel); }
  std::string B(const std::string& rel) const { return tmp_.Join("beta") + (rel.empty() ? "" : "/" + rel); }
  // A search path with only an executable "rg" script.
  std::string FakeRG(const std::string& script) {
    const std::string bin = tmp_.Join("bin");
    std::filesystem::create_directories(bin);
    Put(bin + "/rg", "#!/bin/sh\n" + script);
    std::filesystem::permissions(bin + "/rg", std::filesystem::perms::owner_all);
    return bin;
  }
  static std::string RealRG() {
    auto rg = proc::LookPath("rg", Getenv("PATH").value_or(""));
    return rg ? *rg : "";
  }

  fileutil::testing::TempDir tmp_;
  std::vector<BotProjectEntry> projects_;
};

TEST_F(ProjectSearchTest, RealRGWithItsExactArgumentsSameCaseAndThreePerFile) {
  const std::string rg = RealRG();
  ASSERT_FALSE(rg.empty()) << "rg (Debian's ripgrep) is installed by scripts/install-deps.sh";
  const std::string args_file = tmp_.Join("args");
  BotSearchOptions opts;
  opts.path_list = FakeRG("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file + "'; done\nexec '" + rg +
                          "' \"$@\"\n");
  auto found = SearchBotProjects(Context(), projects_, "  Needle ", 0, opts);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(Hits(*found, tmp_.path()), (std::vector<std::string>{
                                            "alpha alpha/many.txt:1 Needle 1",
                                            "alpha alpha/many.txt:2 Needle 2",
                                            "alpha alpha/many.txt:3 Needle 3",
                                            "alpha alpha/notes.txt:2 Needle in the middle",
                                            "beta beta/src/deep/code.cc:1 // Needle here",
                                        }));
  EXPECT_EQ(ReadAll(args_file), strings::Join({"--json", "--color", "never", "--fixed-strings", "--max-count", "3",
                                                "--max-filesize", "1M", "--glob", "!.git", "--glob", "!node_modules",
                                                "--glob", "!dist", "--glob", "!build", "--glob", "!vendor", "--",
                                                "Needle", A(""), B(""), ""},
                                               "\n"))
      << "each root once, missing ones left out";

  // Nothing found is no error; a query that looks like an option is only a query.
  auto none = SearchBotProjects(Context(), projects_, "--files", 20, opts);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto limited = SearchBotProjects(Context(), projects_, "Needle", 2, opts);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

TEST_F(ProjectSearchTest, AnRGThatFailsOrHangsGivesTheSearchError) {
  BotSearchOptions broken;
  broken.path_list = FakeRG("echo broken >&2\nexit 2\n");
  auto failed = SearchBotProjects(Context(), projects_, "Needle", 20, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rg failed: exit status 2");

  const std::string pid_file = tmp_.Join("pid");
  GatewayConfig cfg;
  cfg.allowlist.allow_all = true;
  cfg.workspace_root = A("");
  testing::GatewayFixture f(cfg);
  BotSearchOptions hung;
  hung.path_list = FakeRG("echo $$ > '" + pid_file + "'\nexec sleep 600\n");
  hung.deadline = 300ms;
  const std::string reply = HandleProjectSearchCommand(*f.gw, f.ctx, "/search all Needle", hung);
  EXPECT_TRUE(reply.starts_with("检索失败：rg failed: ")) << reply;
  const pid_t pid = std::stoi(ReadAll(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the hung rg was killed and reaped";
}

TEST_F(ProjectSearchTest, TheWalkWithoutRG) {
  // Any case; the skipped folders; a file at the bound is read and one past it not.
  for (const char* skipped : {".next", ".cache"}) Put(A(std::string(skipped) + "/x.txt"), "Needle hidden\n");
  Put(A("big/at-bound.txt"), "needle at bound\n" + std::string((1 << 20) - 16, 'x'));
  Put(A("big/past-bound.txt"), "needle past bound\n" + std::string((1 << 20) - 17, 'x'));
  // Links lead nowhere: neither a linked file nor a linked folder is read.
  Put(tmp_.Join("outside/secret.txt"), "needle outside\n");
  std::filesystem::create_symlink(tmp_.Join("outside/secret.txt"), A("link.txt"));
  std::filesystem::create_symlink(tmp_.Join("outside"), A("linked-dir"));
  // A FIFO is no file to read: it would hold the walk.
  ASSERT_EQ(::mkfifo(A("pipe").c_str(), 0600), 0);

  BotSearchOptions no_rg;
  no_rg.path_list = "";
  auto found = SearchBotProjects(Context(), projects_, "NEEDLE", 0, no_rg);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(Hits(*found, tmp_.path()), (std::vector<std::string>{
                                            "alpha alpha/big/at-bound.txt:1 needle at bound",
                                            "alpha alpha/many.txt:1 Needle 1",
                                            "alpha alpha/many.txt:2 Needle 2",
                                            "alpha alpha/many.txt:3 Needle 3",
                                            "alpha alpha/many.txt:4 Needle 4",
                                            "alpha alpha/many.txt:5 Needle 5",
                                            "alpha alpha/notes.txt:2 Needle in the middle",
                                            "alpha alpha/notes.txt:3 needle lower",
                                            "alpha alpha/notes.txt:4 NEEDLE upper",
                                            "beta beta/src/deep/code.cc:1 // Needle here",
                                        }));

  // The limit ends the walk.
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "needle " + std::to_string(i) + "\n";
  Put(A("aaa.txt"), lines);
  auto limited = SearchBotProjects(Context(), projects_, "needle", 20, no_rg);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 20u);
  EXPECT_EQ(limited->back().text, "needle 19");

  // An ended context ends the walk with its error.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto stopped = SearchBotProjects(ended, projects_, "needle", 20, no_rg);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "context canceled");
}

TEST_F(ProjectSearchTest, QueriesAndRootsThatCannotBeSearched) {
  BotSearchOptions no_rg;
  no_rg.path_list = "";
  auto one = SearchBotProjects(Context(), projects_, " 针 ", 20, no_rg);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "检索词至少需要 2 个字符");
  auto none = SearchBotProjects(Context(), {BotProjectEntry{"p1", "gone", tmp_.Join("missing"), {}}}, "needle", 20, no_rg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "没有可检索的项目目录");

  GatewayConfig cfg;
  cfg.allowlist.allow_all = true;
  testing::GatewayFixture f(cfg);
  EXPECT_EQ(HandleProjectSearchCommand(*f.gw, f.ctx, "/search all x", no_rg), "检索失败：检索词至少需要 2 个字符");
  EXPECT_EQ(HandleProjectSearchCommand(*f.gw, f.ctx, "/search all needle", no_rg), "检索失败：没有可检索的项目目录");
  EXPECT_EQ(HandleProjectSearchCommand(*f.gw, f.ctx, "/search needle", no_rg), texts::Said(texts::kSearchUsage));
  EXPECT_EQ(HandleProjectSearchCommand(*f.gw, f.ctx, "/search any needle", no_rg), texts::Said(texts::kSearchUsage));
}

TEST_F(ProjectSearchTest, SearchAllThroughTheChatCommand) {
  GatewayConfig cfg;
  cfg.allowlist.enabled = true;
  cfg.allowlist.admins[kPlatformWeixin] = {"alice"};
  cfg.workspace_root = B("");
  testing::GatewayFixture f(cfg);
  f.Handle(testing::DM("/search ALL  Needle  here", "s1"));
  ASSERT_EQ(f.adapter->SentTexts().size(), 1u);
  EXPECT_EQ(f.adapter->SentTexts()[0],
            "跨项目检索结果（1/1）：\n- beta " + B("src/deep/code.cc") + ":1: // Needle here");
}

}  // namespace
}  // namespace kestrune::bot
