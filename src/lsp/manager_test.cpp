#include "lsp/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>

#include "config/home_test_util.h"
#include "lsp/lsp_test_util.h"
#include "lsp/tools.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class ManagerTest : public config::testing::PrivateHomeTest {
 protected:
  std::shared_ptr<Manager> Make(std::map<std::string, ServerDefinition> servers, std::vector<std::string> env = {}) {
    ManagerOptions options;
    options.env = env.empty() ? testing::TestEnv() : env;
    options.timings = testing::FastTimings();
    options.diagnostics_wait = diagnostics_wait_;
    options.first_report_wait = first_report_wait_;
    // The fake server is no program an untrusted workspace may start; what these
    // tests show holds in any workspace.
    options.workspace_trusted = true;
    return NewManager(root_.path(), std::move(servers), options);
  }
  std::shared_ptr<Manager> Fake(const std::string& mode = "") {
    return Make({{"fake", testing::FakeServerDefinition(mode, Log())}});
  }
  std::string Log() const { return home_.Join("server.log"); }
  // A tool call's answer, or its error's text.
  static std::string Call(const tool::ToolPtr& t, const Json& args) {
    auto r = t->Execute(Context::Background(), MustMarshal(args));
    return r.err ? "error: " + r.err.Text() : r.text;
  }

  TempDir root_;
  std::chrono::nanoseconds diagnostics_wait_ = 60s;  // diagnostics that come, however loaded the machine
  std::chrono::nanoseconds first_report_wait_ = 60s;
};

TEST_F(ManagerTest, TheFourToolsAnswerInPlainText) {
  WriteFileOrDie(root_.Join("a.fk"), "func helper\nuse helper here\n");
  WriteFileOrDie(root_.Join("b.fk"), "  helper again  \n");
  WriteFileOrDie(root_.Join("c.fk"), "h\xC3\xA9llo helper\n");
  auto manager = Fake();
  auto tools = Tools(manager);
  ASSERT_EQ(tools.size(), 4u);
  const auto& [definition, references, hover, diagnostics] = std::tie(tools[0], tools[1], tools[2], tools[3]);

  EXPECT_EQ(Call(diagnostics, {{"file", "b.fk"}}), "no diagnostics for b.fk");
  EXPECT_EQ(Call(references, {{"file", "a.fk"}, {"line", 2}, {"symbol", "helper"}}),
            "3 reference(s):\na.fk:1  func helper\na.fk:2  use helper here\nb.fk:1  helper again");
  EXPECT_EQ(Call(definition, {{"file", root_.Join("a.fk")}, {"line", 2}, {"symbol", "helper"}}),
            "1 definition(s):\na.fk:1  func helper");
  EXPECT_EQ(Call(definition, {{"file", "a.fk"}, {"line", 1}, {"symbol", "func"}}),
            "1 definition(s):\na.fk:1  func helper");
  // The symbol after "héllo " lies at UTF-16 column 6: the server finds it there.
  EXPECT_EQ(Call(hover, {{"file", "c.fk"}, {"line", 1}, {"symbol", "helper"}}), "helper at 0:6");
  EXPECT_EQ(Call(hover, {{"file", "c.fk"}, {"line", 2}, {"symbol", ""}}),
            "error: file, line (>=1) and symbol are required");
  EXPECT_EQ(Call(hover, {{"file", "c.fk"}, {"line", 1}, {"symbol", "nope"}}),
            "error: symbol \"nope\" not found on line 1");

  // An edit that breaks the file is seen at the next call.
  EXPECT_EQ(Call(diagnostics, {{"file", "a.fk"}}), "no diagnostics for a.fk");
  WriteFileOrDie(root_.Join("a.fk"), "func helper\nuse ERROR here\n");
  EXPECT_EQ(Call(diagnostics, {{"file", "a.fk"}}), "1 diagnostic(s) in a.fk:\n2:5 error [fake] broken here");
  EXPECT_EQ(testing::Logged(Log(), "initialize").size(), 1u);
}

TEST_F(ManagerTest, ToolArgumentsAndShape) {
  auto tools = Tools(Fake());
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->ReadOnly());
    const auto* hinter = tool::As<tool::SnipHinter>(*t);
    ASSERT_NE(hinter, nullptr);
    EXPECT_EQ(hinter->SnipHint(), (tool::SnipHint{60, 10, 10000, 1500}));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"}));
  auto schema = ParseJson(tools[0]->Schema()).value();
  EXPECT_EQ(schema["required"], Json::array({"file", "line", "symbol"}));
  EXPECT_EQ(schema["properties"]["symbol"]["description"],
            "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column.");
  EXPECT_EQ(ParseJson(tools[3]->Schema()).value()["required"], Json::array({"file"}));

  struct Case {
    size_t tool;
    std::string args, want;
  } cases[] = {
      {0, "[]", "invalid args: "},
      {0, "{\"file\":\"a.fk\",\"line\":\"2\",\"symbol\":\"x\"}", "invalid args: "},
      {1, "{\"file\":\"a.fk\",\"line\":0,\"symbol\":\"x\"}", "file, line (>=1) and symbol are required"},
      {2, "{\"line\":1,\"symbol\":\"x\"}", "file, line (>=1) and symbol are required"},
      {3, "{\"file\":7}", "invalid args: "},
      {3, "{}", "file is required"},
  };
  for (const auto& c : cases) {
    auto r = tools[c.tool]->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_TRUE(strings::HasPrefix(r.err.Text(), c.want)) << c.args << ": " << r.err.Text();
  }
  EXPECT_FALSE(fileutil::testing::Exists(Log()));  // no call reached a server
}

TEST_F(ManagerTest, ServersAreFoundByExtension) {
  WriteFileOrDie(root_.Join("x.TS"), "let q = 1\n");
  ServerDefinition ts = testing::FakeServerDefinition("", Log());
  ts.extensions = {".ts", ".tsx"};
  ServerDefinition none;
  none.extensions = {".go"};
  auto manager = Make({{"typescript", ts}, {"go", none}});
  const Context bg;
  EXPECT_EQ(manager->Hover(bg, "x.TS", 1, "q").value_or("failed"), "q at 0:4");
  EXPECT_EQ(manager->Hover(bg, "Makefile", 1, "x").error().Text(), "no language server configured for ");
  EXPECT_EQ(manager->Diagnostics(bg, "notes.txt").error().Text(), "no language server configured for .txt");
  EXPECT_EQ(manager->Diagnostics(bg, "main.go").error().Text(), "no language server configured for go files");
  EXPECT_EQ(
      manager->Diagnostics(bg, "gone.ts").error().Text(),
      "read " + root_.Join("gone.ts") + ": open " + root_.Join("gone.ts") + ": no such file or directory");
}

TEST_F(ManagerTest, SimultaneousFirstCallsStartOneServer) {
  WriteFileOrDie(root_.Join("a.fk"), "one two\n");
  auto manager = Fake();
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return manager->Hover(Context::Background(), "a.fk", 1, "two"); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get().value_or("failed"), "two at 0:4");
  EXPECT_EQ(testing::Logged(Log(), "initialize").size(), 1u);
  EXPECT_EQ(testing::Logged(Log(), "textDocument/didOpen").size(), 1u);
  EXPECT_EQ(testing::Children().size(), 1u);
}

TEST_F(ManagerTest, AMissingServerIsTriedAgainOnceInstalled) {
  TempDir bin;
  ServerDefinition server = testing::FakeServerDefinition("", Log());
  server.command = "fakels";
  server.args = {};
  auto manager = Make({{"fake", server}}, {"PATH=/usr/bin:/bin:" + bin.path()});
  WriteFileOrDie(root_.Join("a.fk"), "word\n");
  auto missing = manager->Hover(Context::Background(), "a.fk", 1, "word");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "language server \"fakels\" not found on PATH. Install it: it ships with the tests");
  ASSERT_NE(missing.error().As<NotInstalledError>(), nullptr);
  testing::WriteServerScript(bin.Join("fakels"));
  EXPECT_EQ(manager->Hover(Context::Background(), "a.fk", 1, "word").value_or("failed"), "word at 0:0");
}

TEST_F(ManagerTest, CloseIsBoundedAndLeavesNoServer) {
  WriteFileOrDie(root_.Join("a.fk"), "word\n");
  auto manager = Fake("hang_shutdown");
  ASSERT_TRUE(manager->Hover(Context::Background(), "a.fk", 1, "word"));
  const pid_t pid = manager->ServerPid("fake");
  ASSERT_TRUE(testing::ProcessExists(pid));
  auto start = std::chrono::steady_clock::now();
  manager->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(testing::ProcessExists(pid));
  EXPECT_TRUE(testing::Children().empty());
  EXPECT_FALSE(manager->Hover(Context::Background(), "a.fk", 1, "word"));
}

TEST_F(ManagerTest, IndexingFilesOutsideAndSilentServers) {
  WriteFileOrDie(root_.Join("a.fk"), "word\n");
  TempDir outside;
  WriteFileOrDie(outside.Join("o.fk"), "outer outer\n");
  auto indexing = Fake("modified");
  EXPECT_EQ(indexing->Definition(Context::Background(), "a.fk", 1, "word").value_or("failed"),
            "the language server is still indexing this workspace — run the query again in a few seconds");
  indexing->Close();

  diagnostics_wait_ = 50ms;
  first_report_wait_ = 100ms;
  auto silent = Fake("nodiag");
  // A server that never says a word about the file: the answer says it gave up,
  // not that the file is clean.
  EXPECT_EQ(silent->Diagnostics(Context::Background(), "a.fk").value_or("failed"),
            "the fake language server has not reported on a.fk yet (waited 100 ms while it starts or indexes) — ask "
            "again in a few seconds");
  // A file outside the workspace is served and shown by its absolute path.
  EXPECT_EQ(silent->References(Context::Background(), outside.Join("o.fk"), 1, "outer").value_or("failed"),
            "2 reference(s):\n" + outside.Join("o.fk") + ":1  outer outer\n" + outside.Join("o.fk") +
                ":1  outer outer");
}

TEST_F(ManagerTest, AServerOutlivesTheThreadThatAskedFirst) {
  WriteFileOrDie(root_.Join("a.fk"), "word\n");
  auto manager = Fake();
  // Servers die with the thread that started them (the parent-death signal follows
  // threads), so a tool call's thread must not be that thread.
  std::thread first([&] { EXPECT_TRUE(manager->Hover(Context::Background(), "a.fk", 1, "word")); });
  first.join();
  const pid_t pid = manager->ServerPid("fake");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(testing::ProcessExists(pid));
  EXPECT_EQ(manager->Hover(Context::Background(), "a.fk", 1, "word").value_or("failed"), "word at 0:0");
}

// Servers spell a file's address back their own way ("%2B" for "+", "%40" for "@",
// lower-case escapes): the answer is the file's all the same.
TEST_F(ManagerTest, AddressesAreTheFileHoweverTheServerSpellsThem) {
  const std::string dir = "w a+b@c\xC3\xBC";
  const std::string file = dir + "/m+@\xC3\xBC ~.fk";
  ASSERT_EQ(::mkdir(root_.Join(dir).c_str(), 0700), 0);
  WriteFileOrDie(root_.Join(file), "word\nan ERROR\n");
  auto manager = Fake("reencode");
  EXPECT_EQ(manager->Diagnostics(Context::Background(), file).value_or("failed"),
            "1 diagnostic(s) in " + file + ":\n2:4 error [fake] broken here");
  EXPECT_EQ(manager->References(Context::Background(), file, 1, "word").value_or("failed"),
            "1 reference(s):\n" + file + ":1  word");
}

// A server may first publish an empty list without a version (the TypeScript
// server does), then the file's real diagnostics: the empty one is not the answer.
TEST_F(ManagerTest, AnEmptyListWithoutVersionIsNotTheAnswer) {
  WriteFileOrDie(root_.Join("a.fk"), "word\nan ERROR\n");
  for (const std::string mode : {"noversion,emptyfirst", "emptyfirst"}) {
    SCOPED_TRACE(mode);
    auto manager = Fake(mode);
    EXPECT_EQ(manager->Diagnostics(Context::Background(), "a.fk").value_or("failed"),
              "1 diagnostic(s) in a.fk:\n2:4 error [fake] broken here");
    WriteFileOrDie(root_.Join("a.fk"), "word\nan ERROR\nERROR again\n");
    EXPECT_EQ(manager->Diagnostics(Context::Background(), "a.fk").value_or("failed"),
              "2 diagnostic(s) in a.fk:\n2:4 error [fake] broken here\n3:1 error [fake] broken here");
    WriteFileOrDie(root_.Join("a.fk"), "word\nan ERROR\n");
  }
}

// A file the server has open that changed on disk is sent before the next
// question about another file, and that file is sent again, so that what depends
// on the changed one is worked out afresh.
TEST_F(ManagerTest, OpenFilesChangedOnDiskAreSentBeforeTheNextQuestion) {
  WriteFileOrDie(root_.Join("a.fk"), "use helper\n");
  WriteFileOrDie(root_.Join("b.fk"), "func helper\n");
  auto manager = Fake();
  const Context bg;
  ASSERT_TRUE(manager->Hover(bg, "b.fk", 1, "helper"));
  EXPECT_EQ(manager->References(bg, "a.fk", 1, "helper").value_or("failed"),
            "2 reference(s):\na.fk:1  use helper\nb.fk:1  func helper");
  WriteFileOrDie(root_.Join("b.fk"), "\n\nfunc helper\n");
  EXPECT_EQ(manager->References(bg, "a.fk", 1, "helper").value_or("failed"),
            "2 reference(s):\na.fk:1  use helper\nb.fk:3  func helper");
  std::vector<std::string> sent;
  for (const auto& msg : testing::LoggedMessages(Log())) {
    const std::string method = msg.value("method", "");
    if (method != "textDocument/didChange" && method != "textDocument/references") continue;
    const std::string uri = msg["params"]["textDocument"]["uri"];
    sent.push_back(method + " " + uri.substr(uri.rfind('/') + 1));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"textDocument/references a.fk", "textDocument/didChange b.fk",
                                            "textDocument/didChange a.fk", "textDocument/references a.fk"}));
  // Nothing changed since: nothing is sent again.
  EXPECT_TRUE(manager->References(bg, "a.fk", 1, "helper"));
  EXPECT_EQ(testing::Logged(Log(), "textDocument/didChange").size(), 2u);
}

// A server that has just started answers its first file late: the first ask waits
// for that answer (far beyond the usual wait), later asks do not.
TEST_F(ManagerTest, TheFirstAskWaitsForAColdServersFirstReport) {
  WriteFileOrDie(root_.Join("a.fk"), "word\nan ERROR\n");
  diagnostics_wait_ = 50ms;
  first_report_wait_ = 60s;
  auto manager = Fake("slowfirst");
  EXPECT_EQ(manager->Diagnostics(Context::Background(), "a.fk").value_or("failed"),
            "1 diagnostic(s) in a.fk:\n2:4 error [fake] broken here");
  WriteFileOrDie(root_.Join("a.fk"), "word\n");
  // A later ask waits only the usual 50 ms, which a loaded machine's server may not
  // meet, so it is asked again until the server's new word is in; none of the asks
  // waits for a first report.
  std::string said;
  for (auto until = std::chrono::steady_clock::now() + first_report_wait_; std::chrono::steady_clock::now() < until;) {
    const auto asked = std::chrono::steady_clock::now();
    said = manager->Diagnostics(Context::Background(), "a.fk").value_or("failed");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, first_report_wait_);
    if (said != "1 diagnostic(s) in a.fk:\n2:4 error [fake] broken here") break;
  }
  EXPECT_EQ(said, "no diagnostics for a.fk");
}

// Files the server never had open change on disk too (a header only included, a
// module only imported): before the next question the server is told of each, as
// created, changed or deleted, and the file asked about goes again so that it is
// built against them; a file the read tools may not show is never named, and
// nothing is sent when nothing changed.
TEST_F(ManagerTest, FilesChangedOnDiskAreToldToTheServer) {
  WriteFileOrDie(root_.Join("a.fk"), "use helper\n");
  WriteFileOrDie(root_.Join("b.fk"), "func helper\n");
  WriteFileOrDie(root_.Join("gone.fk"), "x\n");
  WriteFileOrDie(root_.Join("notes.txt"), "not the server's\n");
  ASSERT_EQ(::mkdir(root_.Join(".git").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root_.Join("secret").c_str(), 0700), 0);
  WriteFileOrDie(root_.Join("secret/s.fk"), "hidden\n");
  ManagerOptions options;
  options.env = testing::TestEnv();
  options.timings = testing::FastTimings();
  options.workspace_trusted = true;
  options.forbid_read_roots = {root_.Join("secret")};
  auto manager = NewManager(root_.path(), {{"fake", testing::FakeServerDefinition("", Log())}}, options);
  const Context bg;
  ASSERT_TRUE(manager->Diagnostics(bg, "a.fk"));
  EXPECT_TRUE(testing::Logged(Log(), "workspace/didChangeWatchedFiles").empty());

  WriteFileOrDie(root_.Join("b.fk"), "func helper\nfunc other\n");
  WriteFileOrDie(root_.Join("c.fk"), "new\n");
  ASSERT_EQ(::unlink(root_.Join("gone.fk").c_str()), 0);
  WriteFileOrDie(root_.Join("notes.txt"), "changed\n");
  WriteFileOrDie(root_.Join(".git/x.fk"), "git's\n");
  WriteFileOrDie(root_.Join("secret/s.fk"), "hidden and changed\n");
  ASSERT_TRUE(manager->Diagnostics(bg, "a.fk"));
  auto told = testing::Logged(Log(), "workspace/didChangeWatchedFiles");
  ASSERT_EQ(told.size(), 1u);
  std::map<std::string, int> changes;
  for (const Json& c : told[0]["params"]["changes"]) {
    const std::string uri = c["uri"];
    changes[uri.substr(uri.rfind('/') + 1)] = c["type"];
  }
  EXPECT_EQ(changes, (std::map<std::string, int>{{"b.fk", 2}, {"c.fk", 1}, {"gone.fk", 3}}));
  // Then the file asked about, again, after the news.
  std::vector<std::string> order;
  for (const auto& msg : testing::LoggedMessages(Log())) {
    const std::string method = msg.value("method", "");
    if (method == "workspace/didChangeWatchedFiles" || method == "textDocument/didChange") order.push_back(method);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"workspace/didChangeWatchedFiles", "textDocument/didChange"}));

  ASSERT_TRUE(manager->Diagnostics(bg, "a.fk"));
  EXPECT_EQ(testing::Logged(Log(), "workspace/didChangeWatchedFiles").size(), 1u);
  EXPECT_EQ(testing::Logged(Log(), "textDocument/didChange").size(), 1u);
  for (const auto& msg : testing::LoggedMessages(Log())) EXPECT_EQ(msg.dump().find("s.fk"), std::string::npos);
}

// A server that died (killed, crashed in the middle of a question, or gone before
// its first answer) is forgotten: the question that met it says so, and the next
// one starts the server again, or says why it cannot.
TEST_F(ManagerTest, AServerThatDiedIsStartedAgainOrReportedGone) {
  TempDir bin;
  testing::WriteServerScript(bin.Join("fakels"));
  auto server = [&](const std::string& mode) {
    ServerDefinition s = testing::FakeServerDefinition(mode, Log());
    s.command = "fakels";
    s.args = {};
    return std::map<std::string, ServerDefinition>{{"fake", s}};
  };
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin:" + bin.path()};
  WriteFileOrDie(root_.Join("a.fk"), "crash word\n");
  const Context bg;
  // Until a killed server has exited (all its threads), without reaping it: its end
  // is certain then, whatever the connection's reader saw yet.
  auto await_death = [](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  };

  {
    SCOPED_TRACE("killed while idle");
    auto manager = Make(server(""), env);
    ASSERT_EQ(manager->Hover(bg, "a.fk", 1, "word").value_or("failed"), "word at 0:6");
    const pid_t first = manager->ServerPid("fake");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(await_death(first));
    EXPECT_EQ(manager->Hover(bg, "a.fk", 1, "word").value_or("failed"), "word at 0:6");
    EXPECT_NE(manager->ServerPid("fake"), first);
    EXPECT_EQ(testing::Logged(Log(), "initialize").size(), 2u);
    manager->Close();
    EXPECT_TRUE(testing::Children().empty());
  }
  {
    SCOPED_TRACE("crashed in the middle of a question");
    auto manager = Make(server("exit_word"), env);
    auto crashed = manager->Hover(bg, "a.fk", 1, "crash");
    ASSERT_FALSE(crashed);
    EXPECT_TRUE(strings::HasPrefix(
        crashed.error().Text(), "language server \"fakels\" stopped, and starts again at the next request: "))
        << crashed.error().Text();
    EXPECT_EQ(manager->ServerPid("fake"), 0);
    EXPECT_EQ(manager->Hover(bg, "a.fk", 1, "word").value_or("failed"), "word at 0:6");
    // Gone for good: the next request says why it cannot start it.
    const pid_t pid = manager->ServerPid("fake");
    ASSERT_EQ(::unlink(bin.Join("fakels").c_str()), 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(await_death(pid));
    EXPECT_EQ(manager->Hover(bg, "a.fk", 1, "word").error().Text(),
              "language server \"fakels\" not found on PATH. Install it: it ships with the tests");
    testing::WriteServerScript(bin.Join("fakels"));
  }
  {
    SCOPED_TRACE("gone before its first answer");
    auto manager = Make(server("exit_open"), env);
    const auto start = std::chrono::steady_clock::now();
    auto gone = manager->Diagnostics(bg, "a.fk");
    ASSERT_FALSE(gone) << *gone;
    EXPECT_TRUE(strings::HasPrefix(gone.error().Text(), "language server \"fakels\" stopped"))
        << gone.error().Text();
    // Said at once, not after the wait for diagnostics.
    EXPECT_LT(std::chrono::steady_clock::now() - start, diagnostics_wait_);
    manager->Close();
  }
}

}  // namespace
}  // namespace kestrune::lsp
