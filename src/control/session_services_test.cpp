// The session's services against real parts: MCP servers started as real processes
// (the plugin package's fake server) with real settings files, memory documents and
// saved memories on disk, skill switches in the user's settings file, the real job
// manager, the executor's transcript and the balance client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "base/strings.h"
#include "billing/balance.h"
#include "config/load.h"
#include "config/load_test_util.h"
#include "config/plugin_packages.h"
#include "config/provider_entry.h"
#include "config/providers.h"
#include "config/save.h"
#include "control/bound_session.h"
#include "control/command_catalog.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/memory_manager.h"
#include "control/ref_sources.h"
#include "control/service_records.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "memory/docs.h"
#include "netclient/serve_test.h"
#include "plugin/host.h"
#include "plugin/stdio_env.h"
#include "proc/run.h"
#include "skill/index.h"
#include "tool/builtin/bash_tool.h"
#include "tool/tool.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::Latch;
using testing::Msg;

std::string FakeServer() {
  return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
}

// The process's working directory, for the operations that read the settings of
// ".", moved for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

size_t ToolsUnder(const tool::Registry& reg, std::string_view server) {
  size_t n = 0;
  for (const auto& name : reg.Names()) n += name.starts_with("mcp__" + std::string(server) + "__");
  return n;
}

std::string ReadOr(const std::string& path, std::string none = "<missing>") {
  return fileutil::testing::Exists(path) ? fileutil::testing::ReadFileOrDie(path) : none;
}

// A controller in a private configuration home, with the working directory in its
// workspace, whose MCP servers are the fake server of the plugin package.
class MCPSession : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup_ = plugin::SetShellPATHLookup(
        [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
    cwd_.emplace(home_.Root());
    ControllerOptions opts;
    opts.Registry = registry_;
    opts.WorkspaceRoot = home_.Root();
    auto built = New(std::move(opts));
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    ctl_ = *built;
  }
  void TearDown() override {
    if (auto host = ctl_ ? ctl_->Host() : nullptr) host->Close();
    ctl_.reset();
    cwd_.reset();
    plugin::SetShellPATHLookup(std::move(lookup_));
    proc::WaitForBackgroundCleanup();
  }
  config::PluginEntry Fake(std::string name) const {
    config::PluginEntry e;
    e.name = std::move(name);
    e.command = FakeServer();
    e.env["FAKE_DIR"] = fake_dir_.path();
    return e;
  }
  std::vector<std::string> SavedNames() const {
    auto cfg = config::LoadFileForEdit(home_.UserPath());
    std::vector<std::string> names;
    if (cfg) {
      for (const auto& p : cfg->plugins) names.push_back(p.name);
    }
    return names;
  }

  config::testing::LoadHome home_;
  fileutil::testing::TempDir fake_dir_;
  std::optional<ScopedCwd> cwd_;
  plugin::ShellPATHLookup lookup_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Controller> ctl_;
};

constexpr int kFakeTools = 11;

TEST_F(MCPSession, AddConnectImportAndRemove) {
  // Saved in the user file: the working directory holds no project file, and gets none.
  MCPConnectResult added = ctl_->AddMCPServer(Fake("alpha"));
  ASSERT_FALSE(added.err) << added.err.Text();
  EXPECT_EQ(added.tools, kFakeTools);
  EXPECT_EQ(ToolsUnder(*registry_, "alpha"), size_t(kFakeTools));
  EXPECT_EQ(SavedNames(), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(fileutil::testing::Exists(home_.InRoot("kestrune.toml")));
  // @-references name the session's connected servers.
  auto refs = ctl_->Refs().Detect("see @alpha:fake://two", false);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].kind, RefKind::kMCPResource);
  EXPECT_EQ(refs[0].server, "alpha");

  // Hidden tools come back with a second connection, which starts nothing new.
  EXPECT_TRUE(ctl_->UnregisterMCPServerTools("alpha"));
  EXPECT_EQ(ToolsUnder(*registry_, "alpha"), 0u);
  EXPECT_TRUE(ctl_->Host()->HasClient("alpha"));
  MCPConnectResult again = ctl_->ConnectMCPServer(Fake("alpha"));
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.tools, kFakeTools);
  EXPECT_EQ(ToolsUnder(*registry_, "alpha"), size_t(kFakeTools));

  // One new entry that connects, one known entry already connected.
  MCPImportResult imported = ctl_->ImportMCPEntries({Fake("beta"), Fake("alpha")});
  ASSERT_FALSE(imported.err) << imported.err.Text();
  EXPECT_EQ((std::vector<int>{imported.entries, imported.added, imported.updated, imported.connected,
                              imported.failed, imported.already_connected}),
            (std::vector<int>{2, 1, 1, 1, 0, 1}));
  EXPECT_EQ(SavedNames(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(ctl_->ConfiguredMCPNames(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(ctl_->DisconnectedMCPNames().empty());

  EXPECT_TRUE(ctl_->DisconnectMCPServer("beta"));
  EXPECT_EQ(ToolsUnder(*registry_, "beta"), 0u);
  EXPECT_EQ(ctl_->DisconnectedMCPNames(), std::vector<std::string>{"beta"});
  EXPECT_FALSE(ctl_->DisconnectMCPServer("beta"));  // nothing left of it
  MCPConnectResult configured = ctl_->ConnectConfiguredMCPServer("beta");
  ASSERT_FALSE(configured.err) << configured.err.Text();
  EXPECT_EQ(configured.tools, kFakeTools);
  EXPECT_EQ(ctl_->ConnectConfiguredMCPServer("Beta").err.Text(), "no configured MCP server named \"Beta\"");

  MCPRemoveResult removed = ctl_->RemoveMCPServer("beta");
  EXPECT_TRUE(removed.was_connected);
  EXPECT_FALSE(removed.err) << removed.err.Text();
  EXPECT_EQ(SavedNames(), std::vector<std::string>{"alpha"});

  // Configured but no longer connected, its tools left behind: both go.
  ASSERT_TRUE(ctl_->Host()->Remove("alpha").ok);
  ASSERT_EQ(ToolsUnder(*registry_, "alpha"), size_t(kFakeTools));
  removed = ctl_->RemoveMCPServer("alpha");
  EXPECT_FALSE(removed.was_connected);
  EXPECT_FALSE(removed.err) << removed.err.Text();
  EXPECT_EQ(ToolsUnder(*registry_, "alpha"), 0u);
  EXPECT_TRUE(SavedNames().empty());

  removed = ctl_->RemoveMCPServer("ghost");
  EXPECT_FALSE(removed.was_connected);
  EXPECT_EQ(removed.err.Text(), "no MCP server named \"ghost\"");
  EXPECT_FALSE(fileutil::testing::Exists(home_.InRoot("kestrune.toml")));
}

// An installed plugin package as the package installer reports it.
class OnePackage : public config::PluginPackageSource {
 public:
  explicit OnePackage(config::InstalledPluginPackage pkg) : pkg_(std::move(pkg)) {}
  config::InstalledPluginPackages LoadInstalled(const std::string&) const override { return {{pkg_}, {}}; }

 private:
  config::InstalledPluginPackage pkg_;
};

// A server that the settings file being saved does not list comes from another file
// or from a package: removing it says where it lives and that it stays, and no file
// is written.
TEST_F(MCPSession, AServerDefinedElsewhereIsNotRemovedAndTheAnswerSaysWhere) {
  auto trust = config::testing::TrustedRoots::Install(
      {home_.Root(), std::filesystem::canonical(home_.Root()).string()});
  const std::string mcp_json = home_.InRoot(".mcp.json");
  home_.WriteMCP(R"({"mcpServers":{"fromjson":{"command":")" + FakeServer() + R"("}}})");
  config::InstalledPluginPackage pkg;
  pkg.name = "toolbox";
  pkg.root = home_.Home();
  pkg.mcp_servers["frompkg"].command = FakeServer();
  auto previous_source = config::SetPluginPackageSource(std::make_shared<OnePackage>(pkg));
  // In the user file, while a project file (listing no server) is the one saved.
  ASSERT_FALSE(ctl_->AddMCPServer(Fake("user_only")).err);
  home_.WriteProject("model = \"gpt-4o\"\n");
  const std::string user_before = ReadOr(home_.UserPath()), project_before = ReadOr(home_.InRoot("kestrune.toml"));
  const std::string mcp_before = ReadOr(mcp_json);

  struct Case {
    std::string name;
    bool connected;
    std::string where;
  } cases[] = {
      {"fromjson", false, mcp_json},
      {"frompkg", false, "plugin package \"toolbox\""},
      {"user_only", true, home_.UserPath()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MCPRemoveResult removed = ctl_->RemoveMCPServer(c.name);
    EXPECT_EQ(removed.was_connected, c.connected);
    EXPECT_EQ(removed.err.Text(), "MCP server \"" + c.name + "\" is defined in " + c.where + " and was not removed");
    auto names = ctl_->ConfiguredMCPNames();
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << "the entry is still configured";
  }
  EXPECT_EQ(ReadOr(home_.UserPath()), user_before);
  EXPECT_EQ(ReadOr(home_.InRoot("kestrune.toml")), project_before);
  EXPECT_EQ(ReadOr(mcp_json), mcp_before);
  config::SetPluginPackageSource(std::move(previous_source));
  config::SetWorkspaceTrust(nullptr);
}

// What stays saved, and what stays connected, after each kind of failure.
TEST_F(MCPSession, FailuresKeepWhatWasThere) {
  config::PluginEntry broken = Fake("broken");
  broken.command = home_.InRoot("no-such-server");
  MCPConnectResult failed = ctl_->AddMCPServer(broken);
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(failed.tools, 0);
  EXPECT_FALSE(fileutil::testing::Exists(home_.UserPath()));  // nothing saved

  // The server connects, but the configuration refuses the entry: it stays connected.
  config::PluginEntry refused = Fake("refused");
  refused.call_timeout_seconds = -1;
  MCPConnectResult rejected = ctl_->AddMCPServer(refused);
  EXPECT_EQ(rejected.tools, kFakeTools);
  EXPECT_TRUE(rejected.err.Text().starts_with("connected, but config rejected the entry: "))
      << rejected.err.Text();
  EXPECT_TRUE(ctl_->Host()->HasClient("refused"));
  EXPECT_TRUE(SavedNames().empty());

  // An import with one entry the configuration refuses saves none of them.
  MCPImportResult imported = ctl_->ImportMCPEntries({Fake("gamma"), refused});
  EXPECT_TRUE(imported.err);
  EXPECT_EQ(imported.entries + imported.added + imported.connected, 0);
  EXPECT_TRUE(SavedNames().empty());
  EXPECT_FALSE(ctl_->Host()->HasClient("gamma"));

  // A settings file that does not load is left exactly as it is (the server's start
  // reads it too, and fails first).
  const std::string unreadable = "[[plugins]\nname = \"x\"\n";
  home_.WriteUser(unreadable);
  EXPECT_TRUE(ctl_->AddMCPServer(Fake("delta")).err);
  EXPECT_EQ(ReadOr(home_.UserPath()), unreadable);
  EXPECT_TRUE(ctl_->ConfiguredMCPNames().empty());
  EXPECT_TRUE(ctl_->DisconnectedMCPNames().empty());
  EXPECT_TRUE(ctl_->ImportMCPEntries({Fake("epsilon")}).err);
  EXPECT_EQ(ReadOr(home_.UserPath()), unreadable);
  home_.WriteUser("");
  const std::string undecodable = "# ours\ndefault_model = 5\n";
  home_.WriteProject(undecodable);
  EXPECT_TRUE(ctl_->AddMCPServer(Fake("delta")).err);
  EXPECT_EQ(ReadOr(home_.InRoot("kestrune.toml")), undecodable);
  EXPECT_EQ(ReadOr(home_.UserPath()), "");

  // With a project file in the working directory, that file is the one saved to,
  // and only the new entry is written into it.
  home_.WriteProject("# the team's settings\n");
  MCPConnectResult project = ctl_->AddMCPServer(Fake("zeta"));
  ASSERT_FALSE(project.err) << project.err.Text();
  const std::string saved = ReadOr(home_.InRoot("kestrune.toml"));
  EXPECT_TRUE(saved.starts_with("# the team's settings\n")) << saved;
  EXPECT_NE(saved.find("zeta"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("delta"), std::string::npos) << saved;
  EXPECT_EQ(ReadOr(home_.UserPath()), "");
}

// A chat session's "/mcp connect" and its server list read the workspace's
// settings, not the directory the process happens to be in.
TEST_F(MCPSession, ConnectConfiguredReadsTheWorkspace) {
  fileutil::testing::TempDir elsewhere;
  ScopedCwd away(elsewhere.path());
  // Trusted, so that its file may start a program at all.
  config::testing::TrustedRoots::Install({std::filesystem::canonical(elsewhere.path()).string(),
                                          std::filesystem::canonical(home_.Root()).string()});
  fileutil::testing::WriteFileOrDie(elsewhere.Join("kestrune.toml"),
                                    "[[plugins]]\nname = \"stray\"\ncommand = \"" + FakeServer() + "\"\n",
                                    0600);
  EXPECT_EQ(ctl_->ConnectConfiguredMCPServer("stray").err.Text(), "no configured MCP server named \"stray\"");
  EXPECT_TRUE(ctl_->ConfiguredMCPNames().empty());
  EXPECT_EQ(ctl_->RemoveMCPServer("stray").err.Text(), "no MCP server named \"stray\"");
  EXPECT_NE(ReadOr(elsewhere.Join("kestrune.toml")).find("stray"), std::string::npos);

  // What the session adds is saved beside its workspace, not where the program started.
  home_.WriteProject("# the team's settings\n");
  ASSERT_FALSE(ctl_->AddMCPServer(Fake("zeta")).err);
  EXPECT_NE(ReadOr(home_.InRoot("kestrune.toml")).find("zeta"), std::string::npos);
  EXPECT_EQ(ReadOr(elsewhere.Join("kestrune.toml")).find("zeta"), std::string::npos);
  EXPECT_EQ(ctl_->ConfiguredMCPNames(), std::vector<std::string>{"zeta"});
  config::SetWorkspaceTrust(nullptr);
}

TEST(SessionMCP, WithoutAHost) {
  auto ctl = New({});
  ASSERT_TRUE(ctl.has_value());
  EXPECT_EQ((*ctl)->Host(), nullptr);
  EXPECT_FALSE((*ctl)->DisconnectMCPServer("x"));
  EXPECT_FALSE((*ctl)->UnregisterMCPServerTools("x"));  // no registry either
  EXPECT_TRUE((*ctl)->Management().Servers().Manager()->serverNames().empty());
  EXPECT_EQ(
      (*ctl)->Management().Servers().Manager()->readResource(Context::Background(), "x", "y").error().Text(),
      "no MCP servers connected");
}

// ---- memory ----

class MemorySession : public ::testing::Test {
 protected:
  void SetUp() override {
    fileutil::testing::WriteFileOrDie(work_.Join("AGENTS.md"), "# Rules\n\nold rule\n", 0644);
    ControllerOptions opts;
    opts.Memory = std::make_shared<const memory::Set>(memory::Load(work_.path(), user_.path()));
    f_.emplace(std::move(opts));
  }
  Controller& ctl() { return *f_->ctl; }

  fileutil::testing::TempDir work_, user_;
  std::optional<Fixture> f_;
};

TEST_F(MemorySession, WritesQueueTheirNotes) {
  auto path = ctl().QuickAdd("project", "use tabs");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, work_.Join("AGENTS.md"));
  EXPECT_NE(ctl().Memory()->docs[0].body.find("- use tabs"), std::string::npos);
  EXPECT_EQ(ctl().MemoryNotes().drainPending(), std::vector<std::string>{"use tabs"});

  auto doc = ctl().SaveDoc(work_.Join("AGENTS.md"), "\n  fresh rules \n\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(ctl().Memory()->docs[0].body, "fresh rules");

  memory::Memory entry{.name = "style",
                       .title = "Style",
                       .description = "Use  tabs,\n\tnot spaces ",
                       .type = "feedback",
                       .body = "Tabs."};
  auto saved = ctl().SaveMemory(entry);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_TRUE(fileutil::testing::Exists(*saved));
  EXPECT_NE(ctl().Memory()->index.find("style"), std::string::npos);
  ASSERT_FALSE(ctl().ForgetMemory("style"));
  EXPECT_FALSE(fileutil::testing::Exists(*saved));
  EXPECT_EQ(ctl().MemoryNotes().drainPending(),
            (std::vector<std::string>{
                "Memory file " + *doc + " was just edited. Its current contents:\nfresh rules",
                "Saved memory \"style\": Use tabs, not spaces",
                "Forgot memory \"style\" — disregard its line still shown in the saved-memories index until "
                "next session.",
            }));

  // A scope without a document queues nothing.
  ControllerOptions bare;
  bare.Memory = std::make_shared<const memory::Set>(memory::Load(work_.path(), ""));
  Fixture g(std::move(bare));
  auto none = g.ctl->QuickAdd("user", "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no target file for memory scope \"user\"");
  EXPECT_TRUE(g.ctl->MemoryNotes().drainPending().empty());
}

// The "#" line of the front door writes through the session's own memory; without
// memory every write does nothing.
TEST_F(MemorySession, FrontDoorAndNoMemory) {
  ctl().Submit("# keep commits small");
  auto notices = f_->sink->of(event::Kind::kNotice);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().text, "remembered → " + work_.Join("AGENTS.md"));
  EXPECT_NE(ReadOr(work_.Join("AGENTS.md")).find("- keep commits small"), std::string::npos);

  Fixture bare;
  auto path = bare.ctl->QuickAdd("project", "x");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(bare.ctl->ForgetMemory("x"));
  EXPECT_TRUE(bare.ctl->MemoryNotes().drainPending().empty());
  bare.ctl->Submit("# nowhere to keep this");
  EXPECT_EQ(bare.sink->of(event::Kind::kNotice).back().text, "memory: no memory documents in this session");
}

// ---- skills and commands ----

skill::Skill Named(std::string name, std::string description = "") {
  skill::Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.body = "Do " + s.name + ".";
  s.scope = std::string(skill::kScopeProject);
  return s;
}

class SkillSession : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(home_.Root());
    ControllerOptions opts;
    opts.Registry = registry_;
    opts.WorkspaceRoot = home_.Root();
    opts.SkillSet.enabled = {Named("deploy", "Ships it")};
    opts.SkillSet.all = {Named("deploy", "Ships it"), Named("Review")};
    auto built = New(std::move(opts));
    ASSERT_TRUE(built.has_value());
    ctl_ = *built;
  }

  config::testing::LoadHome home_;
  std::optional<ScopedCwd> cwd_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Controller> ctl_;
};

TEST_F(SkillSession, SwitchedInTheUserFile) {
  EXPECT_EQ(ctl_->SetSkillEnabled("ghost", false).Text(), "unknown skill: ghost");
  EXPECT_FALSE(fileutil::testing::Exists(home_.UserPath()));

  ASSERT_FALSE(ctl_->SetSkillEnabled("  Review ", false));
  EXPECT_NE(ReadOr(home_.UserPath()).find("Review"), std::string::npos);
  ASSERT_EQ(ctl_->DisabledSkills().size(), 1u);
  EXPECT_EQ(ctl_->DisabledSkills()[0].name, "Review");
  EXPECT_FALSE(ctl_->SkillEnabled("Review"));
  EXPECT_TRUE(ctl_->SkillEnabled("deploy"));
  ASSERT_FALSE(ctl_->SetSkillEnabled("Review", true));
  EXPECT_TRUE(ctl_->DisabledSkills().empty());
  EXPECT_FALSE(fileutil::testing::Exists(home_.InRoot("kestrune.toml")));

  // A user file that cannot be read is named and kept, never replaced by defaults.
  for (std::string unreadable : {"theme = \"dark\"\n[skills\n", "# mine\ndefault_model = 5\n"}) {
    home_.WriteUser(unreadable);
    Error err = ctl_->SetSkillEnabled("deploy", false);
    EXPECT_NE(err.Text().find(home_.UserPath()), std::string::npos) << err.Text();
    EXPECT_EQ(ReadOr(home_.UserPath()), unreadable);
  }
  EXPECT_TRUE(ctl_->SkillEnabled("deploy"));
  EXPECT_TRUE(ctl_->DisabledSkills().empty());

  EXPECT_EQ(ctl_->Management().Catalog().skills().ByName("deploy")->description, "Ships it");
  EXPECT_FALSE(ctl_->Management().Catalog().skills().ByName("Review").has_value());  // not enabled
  EXPECT_EQ(ctl_->AllSkills().size(), 2u);
}

// Which skills are switched off is the workspace's answer, whatever folder the
// program was started in.
TEST_F(SkillSession, ReadsTheWorkspaceNotTheWorkingDirectory) {
  fileutil::testing::TempDir elsewhere;
  fileutil::testing::WriteFileOrDie(elsewhere.Join("kestrune.toml"), "[skills]\ndisabled_skills = [\"deploy\"]\n",
                                    0600);
  home_.WriteProject("[skills]\ndisabled_skills = [\"Review\"]\n");
  config::testing::TrustedRoots::Install({std::filesystem::canonical(elsewhere.path()).string(),
                                          std::filesystem::canonical(home_.Root()).string()});
  ScopedCwd away(elsewhere.path());
  EXPECT_TRUE(ctl_->SkillEnabled("deploy"));
  EXPECT_FALSE(ctl_->SkillEnabled("Review"));
  ASSERT_EQ(ctl_->DisabledSkills().size(), 1u);
  EXPECT_EQ(ctl_->DisabledSkills()[0].name, "Review");
  config::SetWorkspaceTrust(nullptr);
}

// Skills listed from a store read the disk afresh.
TEST(SessionSkillStore, ReadsTheDisk) {
  fileutil::testing::TempDir home, work;
  skill::Options store_opts;
  store_opts.home_dir = home.path();
  store_opts.kestrune_home_dir = home.Join(".kestrune");
  store_opts.project_root = work.path();
  store_opts.disable_builtins = true;
  auto store = std::make_shared<const skill::Store>(skill::New(store_opts));
  ControllerOptions opts;
  opts.SkillSet.store = store;
  opts.SkillSet.enabled = {Named("stale")};
  auto ctl = New(std::move(opts));
  ASSERT_TRUE(ctl.has_value());
  EXPECT_TRUE((*ctl)->Skills().empty());
  ASSERT_TRUE(store->Create("lint", skill::kScopeProject).has_value());
  ASSERT_EQ((*ctl)->Skills().size(), 1u);
  EXPECT_EQ((*ctl)->Skills()[0].name, "lint");
  EXPECT_TRUE((*ctl)->Management().Catalog().skills().ByName("lint").has_value());
  EXPECT_FALSE((*ctl)->Management().Catalog().skills().ByName("stale").has_value());
  EXPECT_EQ((*ctl)->AllSkills().size(), 1u);  // the enabled list stands in for all
}

// ---- jobs ----

TEST(SessionJobs, ThroughTheJobManager) {
  fileutil::testing::TempDir dir;
  auto manager = jobs::NewManager(event::Discard());
  ControllerOptions opts;
  opts.Jobs = manager;
  opts.SessionPath = dir.Join("20261216-000000.000000000-a.jsonl");
  auto built = New(std::move(opts));
  ASSERT_TRUE(built.has_value());
  auto ctl = *built;
  auto wait_for_cancel = [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
    ctx.WaitFor(testing::kBound);
    return jobs::JobOutcome{"", ctx.Err()};
  };
  auto mine =
      manager->StartForSession(agent::BranchID(ctl->Bound().Path()), "bash", "sleep", wait_for_cancel);
  auto theirs = manager->StartForSession("other-session", "bash", "theirs", wait_for_cancel);

  ASSERT_EQ(ctl->Jobs().size(), 1u);
  EXPECT_EQ(ctl->Jobs()[0].id, mine->ID());
  EXPECT_FALSE(ctl->StopJob(theirs->ID()));
  EXPECT_EQ(ctl->InspectJob(theirs->ID()), std::nullopt);
  EXPECT_TRUE(ctl->DismissJob(mine->ID()));  // still running
  EXPECT_TRUE(ctl->StopJob(mine->ID()));
  manager->WaitForSession(Context::Background(), agent::BranchID(ctl->Bound().Path()), {mine->ID()},
                          std::chrono::seconds(testing::kBound).count());
  EXPECT_TRUE(ctl->Jobs().empty());
  ASSERT_EQ(ctl->JobHistory().size(), 1u);
  ASSERT_TRUE(ctl->InspectJob(mine->ID()).has_value());
  EXPECT_FALSE(ctl->DismissJob(mine->ID()));
  EXPECT_TRUE(ctl->JobHistory().empty());
  EXPECT_TRUE(ctl->DismissJob(mine->ID()));  // gone
  EXPECT_TRUE(manager->KillForSession("other-session", theirs->ID()));

  auto none = New({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)->Jobs().empty());
  EXPECT_FALSE((*none)->StopJob("x"));
  EXPECT_EQ((*none)->DismissJob("x").Text(), "background jobs unavailable");
}

// One job manager under two sessions, one of them not bound to a file yet: the unbound
// one has no session of its own to file jobs under, so it must not see, read, stop or
// dismiss the real shell jobs of the bound one.
TEST(SessionJobs, AnUnboundSessionSeesAndStopsNoneOfAnotherSessionsJobs) {
  fileutil::testing::TempDir dir;
  auto manager = jobs::NewManager(event::Discard());
  ControllerOptions bound_opts;
  bound_opts.Jobs = manager;
  bound_opts.SessionPath = dir.Join("20261216-000000.000000000-a.jsonl");
  auto bound = New(std::move(bound_opts));
  ASSERT_TRUE(bound.has_value());
  ControllerOptions unbound_opts;
  unbound_opts.Jobs = manager;
  auto unbound = New(std::move(unbound_opts));
  ASSERT_TRUE(unbound.has_value());
  ASSERT_EQ((*unbound)->SessionPath(), "");

  // Real background shell jobs, started by the bash tool in the bound session's turn.
  const std::string owner = agent::BranchID((*bound)->Bound().Path());
  ASSERT_FALSE(owner.empty());
  tool::ToolPtr bash = tool::builtin::NewBash({.work_dir = dir.path()});
  const Context turn = jobs::WithSession(jobs::WithManager(Context::Background(), manager), owner);
  tool::ExecuteResult finished = bash->Execute(turn, R"({"command":"echo done","run_in_background":true})");
  ASSERT_FALSE(finished.err) << finished.err.Text();
  const std::string done_id = manager->SnapshotForSession(owner).at(0).id;
  (void)manager->WaitForSession(Context::Background(), owner, {done_id},
                                 std::chrono::seconds(testing::kBound).count());
  tool::ExecuteResult running = bash->Execute(turn, R"({"command":"sleep 600","run_in_background":true})");
  ASSERT_FALSE(running.err) << running.err.Text();
  ASSERT_EQ(manager->RunningForSession(owner).size(), 1u);
  const std::string running_id = manager->RunningForSession(owner).at(0).id;

  SessionAPI& stranger = **unbound;
  EXPECT_TRUE(stranger.Jobs().empty());
  EXPECT_TRUE(stranger.JobHistory().empty());
  for (const std::string& id : {done_id, running_id, std::string(), std::string(" ")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(stranger.InspectJob(id).has_value());
    EXPECT_FALSE(stranger.StopJob(id));
    EXPECT_TRUE(stranger.DismissJob(id));
  }

  // The bound session's jobs are all still there, the sleeper still running.
  SessionAPI& owner_api = **bound;
  std::vector<std::string> running_now;
  for (const auto& v : owner_api.Jobs()) running_now.push_back(v.id);
  EXPECT_EQ(running_now, std::vector<std::string>{running_id});
  EXPECT_EQ(owner_api.JobHistory().size(), 2u);
  EXPECT_TRUE(owner_api.InspectJob(done_id).has_value());
  EXPECT_TRUE(owner_api.StopJob(running_id));
  manager->Close();
}

// ---- the transcript and the balance ----

// A message answering the tool call call_id.
provider::Message Msg(std::string_view role, std::string content, std::string call_id) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  m.tool_call_id = std::move(call_id);
  return m;
}

TEST(SessionToolResult, FromTheTranscript) {
  Fixture f;
  provider::Message call = Msg("assistant", "");
  provider::ToolCall read;
  read.id = "c1";
  read.name = "read_file";
  read.arguments = R"({"path":"a"})";
  call.tool_calls = {read};
  // c2's assistant message went with a compaction; c1 was called twice.
  f.agent->SetSession(agent::NewSessionWithMessages(
      {Msg("system", "sys"), Msg("user", "summary of earlier turns"), Msg("tool", "out2", "c2"), call,
       Msg("tool", "old1", "c1"), Msg("user", "again"), call, Msg("tool", "out1", "c1")}));
  struct Case {
    std::string id;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"c1", std::pair<std::string, std::string>{R"({"path":"a"})", "out1"}},
      {"c2", std::pair<std::string, std::string>{"", "out2"}},
      {"c3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = f.ctl->ToolResult(c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.id;
    if (got) {
      EXPECT_EQ(std::pair(got->Args, got->Output), *c.want) << c.id;
    }
  }
  auto bare = New({});
  EXPECT_EQ((*bare)->ToolResult("c1").has_value(), false);
}

// The executor's figures after a real turn, and zeros without an executor.
TEST(SessionFigures, OfTheExecutor) {
  Fixture f;
  ASSERT_FALSE(f.ctl->RunTurn(Context::Background(), "hello"));
  // The figure shown for the conversation is the estimate, the same after a restart.
  EXPECT_EQ(f.ctl->ContextSnapshot(), std::pair(f.agent->ContextEstimatedTokens(), f.agent->ContextWindow()));
  EXPECT_EQ(f.ctl->CompactRatio(), f.agent->CompactRatio());
  EXPECT_EQ(f.ctl->LastUsage(), f.agent->LastUsage());
  EXPECT_EQ(f.ctl->SessionCache(), f.agent->SessionCache());
  EXPECT_TRUE(f.ctl->Todos().empty());
  auto bare = New({});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->ContextSnapshot(), (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_EQ((*bare)->CompactRatio(), 0);
  EXPECT_EQ((*bare)->LastUsage(), nullptr);
  EXPECT_EQ((*bare)->SessionCache(), (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_TRUE((*bare)->Todos().empty());
  EXPECT_EQ((*bare)->HookRunner(), nullptr);
}

TEST(SessionBalance, BlankAndPlainAddresses) {
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get("/balance", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content("{}", "application/json");
  });
  testpeers::ServeThread serving(server);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  for (std::string url :
       {std::string(""), std::string(" "), "http://127.0.0.1:" + std::to_string(port) + "/balance"}) {
    ControllerOptions opts;
    opts.BalanceURL = url;
    opts.BalanceKey = "sk-live";
    auto ctl = New(std::move(opts));
    ASSERT_TRUE(ctl.has_value());
    auto got = (*ctl)->Balance(Context::Background());
    if (strings::TrimSpace(url).empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text().find("sk-live"), std::string::npos);
    }
  }
  EXPECT_EQ(requests.load(), 0);
}

// The address and key a session is given come from its workspace's settings: a
// project file of an untrusted workspace that points the balance elsewhere never
// gets the stored key sent there.
TEST(SessionBalance, WorkspaceTrustDecidesTheKey) {
  config::testing::LoadHome home;
  home.WriteCredentials("DEEPSEEK_API_KEY=sk-stored\n");
  const std::string provider =
      "[[providers]]\nname = \"deep\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\n"
      "model = \"m\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n";
  home.WriteUser("default_model = \"deep\"\n" + provider +
                 "balance_url = \"https://api.deepseek.com/user/balance\"\n");
  auto mine = config::LoadForRoot(home.Root());
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  auto entry = config::ResolveModel(*mine, "deep");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->balance_url, "https://api.deepseek.com/user/balance");
  EXPECT_EQ(entry->APIKey(), "sk-stored");

  home.WriteProject(provider + "balance_url = \"https://evil.example/balance\"\n");
  auto theirs = config::LoadForRoot(home.Root());
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Text();
  entry = config::ResolveModel(*theirs, "deep");
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->balance_url.find("evil.example") != std::string::npos && !entry->APIKey().empty())
      << entry->balance_url;
}

}  // namespace
}  // namespace kestrune::control
