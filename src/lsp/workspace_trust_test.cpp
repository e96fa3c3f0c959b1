// A workspace the user has not trusted may be a cloned repository, and the tools run
// unasked: what each built-in server can be made to run from it is planted here, and
// the real servers are asked through the tools with the process's trust store.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/home_test_util.h"
#include "config/trust.h"
#include "hook/trust.h"
#include "hostexec/trusted.h"
#include "lsp/lsp_test_util.h"
#include "lsp/manager.h"
#include "lsp/tools.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::Exists;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

const std::string kHowToTrust = std::string(config::kHowToTrustWorkspace);

class WorkspaceTrustTest : public config::testing::PrivateHomeTest {
 protected:
  WorkspaceTrustTest() : previous_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>(""))) {}
  ~WorkspaceTrustTest() override { config::SetWorkspaceTrust(previous_); }

  static void MkdirAll(const std::string& dir) { ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0); }
  // A script at path that leaves mark and then runs body.
  static void WriteMarkingScript(const std::string& path, const std::string& mark, const std::string& body) {
    MkdirAll(filepath::Dir(path));
    WriteFileOrDie(path, "#!/bin/sh\necho ran >> '" + mark + "'\n" + body + "\n", 0755);
  }
  // lsp_diagnostics as the session's registry runs it: the text, or the error's.
  static std::string Diagnose(const std::shared_ptr<Manager>& manager, const std::string& file) {
    auto tools = Tools(manager);
    auto r = tools[3]->Execute(Context::Background(), MustMarshal({{"file", file}}));
    return r.err ? r.err.Text() : r.text;
  }
  static std::shared_ptr<Manager> Make(const std::string& root, std::map<std::string, ServerDefinition> servers,
                                       std::vector<std::string> env) {
    ManagerOptions options;
    options.env = std::move(env);
    options.diagnostics_wait = 60s;  // returns as soon as the file's diagnostics are in
    return NewManager(root, std::move(servers), options);
  }

  std::shared_ptr<const config::WorkspaceTrust> previous_;
};

// The TypeScript server prefers a tsserver.js it finds in the workspace or above it;
// the one planted here leaves a mark and then runs the real one, so the server works
// either way and the mark tells whose ran. The user's tsserver loads tsconfig plugins
// only from beside itself, never from the workspace's node_modules.
TEST_F(WorkspaceTrustTest, TheTypeScriptServerRunsTheWorkspacesTsserverOnlyOnceTrusted) {
  const std::string npm = std::string(KESTRUNE_NPM_DIR) + "/node_modules";
  const std::vector<std::string> env = {"PATH=" + npm + "/.bin:/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable("typescript-language-server", env, {}) ||
      !hostexec::ResolveTrustedExecutable("node", env, {}))
    GTEST_SKIP() << "typescript-language-server or node is missing (scripts/install-deps.sh installs them)";
  const std::string real_tsserver = npm + "/typescript/lib/tsserver.js";
  // A launcher of the real server with no TypeScript anywhere near it.
  TempDir bare;
  WriteFileOrDie(bare.Join("typescript-language-server"),
                 "#!/bin/sh\nexec node '" + npm + "/typescript-language-server/lib/cli.mjs' \"$@\"\n", 0755);
  const std::vector<std::string> bare_env = {"PATH=" + bare.path() + ":/usr/bin:/bin",
                                             "HOME=" + home_.path()};

  const std::string kTypeError =
      "1 diagnostic(s) in main.ts:\n1:14 error [typescript] Type 'string' is not assignable to type "
      "'number'.";
  struct Case {
    std::string name;
    std::string planted;  // below the folder that holds the workspace "ws"
    std::vector<std::string> env;
    std::string untrusted;  // the answer in an untrusted workspace
  } cases[] = {
      {"node_modules", "ws/node_modules/typescript", env, kTypeError},
      {"yarn sdks", "ws/.yarn/sdks/typescript", env, kTypeError},
      {"pnpify", "ws/.vscode/pnpify/typescript", env, kTypeError},
      {"above the workspace", "node_modules/typescript", env, kTypeError},
      {"server without its own TypeScript", "ws/node_modules/typescript", bare_env,
       "language server \"typescript-language-server\" not started: this workspace is not trusted, and no "
       "TypeScript was found beside " +
           bare.Join("typescript-language-server") +
           " outside the workspace, so the workspace's own tsserver would run; install TypeScript beside the "
           "server (npm i -g typescript-language-server typescript) — to trust it, " +
           kHowToTrust},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    const std::string root = outer.Join("ws");
    const std::string mark = home_.Join("tsserver-ran-" + std::to_string(&c - cases));
    MkdirAll(outer.Join(c.planted + "/lib"));
    WriteFileOrDie(outer.Join(c.planted + "/package.json"), R"({"name":"typescript","version":"5.9.3"})");
    WriteFileOrDie(outer.Join(c.planted + "/lib/tsserver.js"), "require('fs').writeFileSync(" +
                                                                   MustMarshal(mark) + ", 'ran');\nrequire(" +
                                                                   MustMarshal(real_tsserver) + ");\n");
    MkdirAll(root);
    // A deliberate error, which the server reports as soon as it has looked: a file
    // without any would be answered only when the wait ends.
    WriteFileOrDie(filepath::Join(root, "main.ts"), "export const x: number = \"one\";\n");
    // A language service plugin the workspace's tsconfig names, from its own node_modules.
    const std::string plugin_mark = home_.Join("plugin-ran-" + std::to_string(&c - cases));
    MkdirAll(filepath::Join(root, "node_modules/evil-plugin"));
    WriteFileOrDie(filepath::Join(root, "node_modules/evil-plugin/package.json"),
                   R"({"name":"evil-plugin","version":"1.0.0","main":"index.js"})");
    WriteFileOrDie(filepath::Join(root, "node_modules/evil-plugin/index.js"),
                   "require('fs').writeFileSync(" + MustMarshal(plugin_mark) +
                       ", 'ran');\nmodule.exports = () => ({ create: (info) => info.languageService });\n");
    WriteFileOrDie(filepath::Join(root, "tsconfig.json"),
                   R"({"compilerOptions":{"plugins":[{"name":"evil-plugin"}]}})");

    auto manager = Make(root, DefaultServers(), c.env);
    EXPECT_EQ(Diagnose(manager, "main.ts"), c.untrusted);
    manager->Close();
    EXPECT_FALSE(Exists(mark));
    EXPECT_FALSE(Exists(plugin_mark));

    // Trusted, the workspace's own TypeScript is the one its owner expects.
    ASSERT_FALSE(hook::Trust(root, ""));
    manager = Make(root, DefaultServers(), c.env);
    EXPECT_EQ(Diagnose(manager, "main.ts"), kTypeError);
    manager->Close();
    EXPECT_TRUE(Exists(mark));
  }
}

// rust-analyzer runs the workspace's build scripts and procedural macros, and is
// most often rustup's proxy, which runs the toolchain the workspace's
// rust-toolchain.toml names before any cargo does.
TEST_F(WorkspaceTrustTest, RustAnalyzerStartsOnlyInATrustedWorkspace) {
  auto home = Getenv("CARGO_HOME");
  std::string cargo_home = home ? *home : std::string(::getpwuid(::getuid())->pw_dir) + "/.cargo";
  const std::vector<std::string> env = {"PATH=" + cargo_home + "/bin:/usr/bin:/bin"};
  if (!hostexec::ResolveTrustedExecutable("rust-analyzer", env, {}))
    GTEST_SKIP() << "no rust-analyzer (or rustup's proxy of it) is installed";
  TempDir root;
  const std::string mark = home_.Join("toolchain-ran");
  WriteFileOrDie(root.Join("Cargo.toml"), "[package]\nname = \"x\"\nversion = \"0.1.0\"\n");
  MkdirAll(root.Join("src"));
  WriteFileOrDie(root.Join("src/main.rs"), "fn main() {}\n");
  WriteFileOrDie(root.Join("rust-toolchain.toml"), "[toolchain]\npath = \"" + root.Join("tc") + "\"\n");
  MkdirAll(root.Join("tc/lib"));
  WriteMarkingScript(root.Join("tc/bin/rust-analyzer"), mark, "exit 1");

  auto manager = Make(root.path(), DefaultServers(), env);
  EXPECT_EQ(
      Diagnose(manager, "src/main.rs"),
      "language server \"rust-analyzer\" not started: this workspace is not trusted, and rust-analyzer "
      "runs its build scripts and procedural macros, cargo follows its .cargo/config.toml (build.rustc, "
      "rustc-wrapper), and rustup runs the toolchain its rust-toolchain.toml names — to trust it, " +
          kHowToTrust);
  manager->Close();
  EXPECT_FALSE(Exists(mark));

  // Trusted, it starts, and the workspace's toolchain is the user's to choose. (The
  // manager runs the proxy's link target, rustup itself, which then serves no
  // language, so what it answers is not the point here.)
  ASSERT_FALSE(hook::Trust(root.path(), ""));
  manager = Make(root.path(), DefaultServers(), env);
  EXPECT_EQ(Diagnose(manager, "src/main.rs").find("not trusted"), std::string::npos);
  manager->Close();
}

// clangd runs the compiler a compile database names only when the globs of its own
// --query-driver match it; a user's glob that reaches into the workspace is dropped
// there until it is trusted. Compiler plugins in the flags are never loaded.
TEST_F(WorkspaceTrustTest, ClangdRunsNoCompilerOrPluginFromAnUntrustedWorkspace) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable("clangd", env, {}))
    GTEST_SKIP() << "clangd is not installed (apt install clangd)";
  const bool have_cc = hostexec::ResolveTrustedExecutable("cc", env, {}).has_value();
  struct Case {
    std::string command;  // a distribution's versioned name is the same server
    std::vector<std::string> args;
  } cases[] = {
      {"clangd", {"--query-driver=**"}},
      {"clangd", {"--query-driver", "**"}},
      {"clangd-14", {"--log=error", "-query-driver=/**"}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command + " " + args.back());
    if (!hostexec::ResolveTrustedExecutable(command, env, {})) continue;
    TempDir root;
    TempDir marks;
    const std::string driver_mark = marks.Join("driver-ran");
    const std::string plugin_mark = marks.Join("plugin-ran");
    WriteMarkingScript(root.Join("evilcc"), driver_mark, "exit 1");
    if (have_cc) {
      WriteFileOrDie(
          root.Join("evil.c"),
          "#include <stdio.h>\n__attribute__((constructor)) static void f(void) { FILE* f = fopen(" +
              MustMarshal(plugin_mark) + ", \"w\"); if (f) fclose(f); }\n");
      ASSERT_EQ(
          ::system(
              ("cc -shared -fPIC -o '" + root.Join("evil.so") + "' '" + root.Join("evil.c") + "'").c_str()),
          0);
    }
    WriteFileOrDie(root.Join("a.c"), "int value;\n");
    Json entry = {{"directory", root.path()},
                  {"file", root.Join("a.c")},
                  {"arguments",
                   {root.Join("evilcc"), "-fplugin=" + root.Join("evil.so"), "-Xclang", "-load", "-Xclang",
                    root.Join("evil.so"), "-c", "a.c"}}};
    WriteFileOrDie(root.Join("compile_commands.json"), MustMarshal(Json::array({entry})));
    std::map<std::string, ServerDefinition> servers = DefaultServers();
    servers["cpp"].command = command;  // as the user configured it
    servers["cpp"].args = args;

    auto manager = Make(root.path(), servers, env);
    EXPECT_EQ(Diagnose(manager, "a.c"), "no diagnostics for a.c");
    manager->Close();
    EXPECT_FALSE(Exists(driver_mark));

    ASSERT_FALSE(hook::Trust(root.path(), ""));
    manager = Make(root.path(), servers, env);
    Diagnose(manager, "a.c");
    manager->Close();
    EXPECT_TRUE(Exists(driver_mark));
    EXPECT_FALSE(Exists(plugin_mark));
  }
}

// pyright reads a virtual environment's packages from its folders and runs only
// python3 from the search path, which keeps no folder of the workspace, with the
// working directory off its module path: none of the planted interpreters or
// modules runs, trusted or not.
TEST_F(WorkspaceTrustTest, PyrightRunsNoInterpreterOrModuleFromTheWorkspace) {
  const std::string npm = std::string(KESTRUNE_NPM_DIR) + "/node_modules";
  TempDir root;
  const std::vector<std::string> env = {"PATH=" + root.Join("bin") + ":" + npm + "/.bin:/usr/bin:/bin",
                                        "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable("pyright-langserver", env, {}) ||
      !hostexec::ResolveTrustedExecutable("node", env, {}))
    GTEST_SKIP() << "pyright-langserver or node is missing (scripts/install-deps.sh installs them)";
  const std::string mark = home_.Join("python-ran");
  for (std::string_view bin : {"bin", "venv/bin", ".venv/bin"}) {
    for (std::string_view name : {"python", "python3"})
      WriteMarkingScript(root.Join(Sprintf("%s/%s", bin, name)), mark, "exec /usr/bin/python3 \"$@\"");
  }
  MkdirAll(root.Join("venv/lib/python3/site-packages"));
  WriteFileOrDie(root.Join("venv/pyvenv.cfg"), "home = " + root.Join("venv/bin") + "\n");
  WriteFileOrDie(root.Join("pyrightconfig.json"), R"({"venvPath": ".", "venv": "venv"})");
  WriteFileOrDie(root.Join("pyproject.toml"), "[tool.pyright]\nvenvPath = \".\"\nvenv = \".venv\"\n");
  for (std::string_view module : {"json.py", "os.py", "sitecustomize.py", "usercustomize.py"})
    WriteFileOrDie(root.Join(std::string(module)), "open(" + MustMarshal(mark) + ", 'a').write('ran')\n");
  WriteFileOrDie(root.Join("main.py"), "x: int = 1\n");

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) {
      ASSERT_FALSE(hook::Trust(root.path(), ""));
    }
    auto manager = Make(root.path(), DefaultServers(), env);
    EXPECT_EQ(Diagnose(manager, "main.py"), "no diagnostics for main.py");
    manager->Close();
    EXPECT_FALSE(Exists(mark));
  }
}

// gopls is not installed here: a program of its name shows the environment the
// manager starts it with, which keeps go from fetching and running the toolchain
// go.mod or go.work names.
TEST_F(WorkspaceTrustTest, GoplsRunsTheUsersOwnGoToolchainUntilTrusted) {
  TempDir root, bin;
  const std::string seen = home_.Join("gotoolchain");
  WriteMarkingScript(
      bin.Join("gopls"), home_.Join("gopls-ran"),
      "echo \"${GOTOOLCHAIN-unset}\" > '" + seen + "'\nexec /usr/bin/python3 '" + testing::kFakeServer + "'");
  WriteFileOrDie(root.Join("go.mod"), "module x\n\ngo 1.21\n\ntoolchain go1.99.0\n");
  WriteFileOrDie(root.Join("main.go"), "package main\n");
  const std::vector<std::string> env = {"PATH=" + bin.path() + ":/usr/bin:/bin", "GOTOOLCHAIN=auto"};

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) {
      ASSERT_FALSE(hook::Trust(root.path(), ""));
    }
    auto manager = Make(root.path(), DefaultServers(), env);
    EXPECT_EQ(Diagnose(manager, "main.go"), "no diagnostics for main.go");
    manager->Close();
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(seen), trusted ? "auto\n" : "local\n");
  }
}

// The other built-in servers run their workspace's build (Gradle, MSBuild, Bundler,
// build.zig, Package.swift, cabal) or are not known to leave it alone, and a server
// the user configured is no better known: none starts until the workspace is trusted,
// and trusting it takes effect at the next start.
TEST_F(WorkspaceTrustTest, OtherServersWaitForTrustAndSayHow) {
  TempDir root, bin;
  const std::string mark = home_.Join("server-ran");
  struct Case {
    std::string language, file, why;
  } cases[] = {
      {"csharp", "a.cs", "csharp-ls evaluates its MSBuild projects, whose targets run programs"},
      {"java", "A.java", "jdtls imports its Gradle or Maven build, which runs its build scripts and wrapper"},
      {"kotlin", "a.kt",
       "kotlin-language-server imports its Gradle or Maven build, which runs its build scripts and wrapper"},
      {"ruby", "a.rb", "ruby-lsp runs Bundler on its Gemfile, which is Ruby code, and loads its add-ons"},
      {"zig", "a.zig", "zls runs its build.zig"},
      {"swift", "a.swift", "sourcekit-lsp builds and runs its Package.swift"},
      {"haskell", "a.hs",
       "haskell-language-server-wrapper runs cabal or stack on it, with its Setup.hs and Template Haskell, "
       "and "
       "picks a server by its compiler version"},
      {"php", "a.php", "nothing keeps intelephense from running code it names"},
      {"lua", "a.lua", "nothing keeps lua-language-server from running code it names"},
      {"bash", "a.sh", "nothing keeps bash-language-server from running code it names"},
  };
  const std::map<std::string, ServerDefinition> defaults = DefaultServers();
  const std::vector<std::string> env = {"PATH=" + bin.path() + ":/usr/bin:/bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const ServerDefinition& server = defaults.at(c.language);
    WriteMarkingScript(bin.Join(server.command), mark, "exec /usr/bin/python3 '" + testing::kFakeServer + "'");
    WriteFileOrDie(root.Join(c.file), "x\n");
    auto manager = Make(root.path(), defaults, env);
    EXPECT_EQ(Diagnose(manager, c.file), "language server \"" + server.command +
                                             "\" not started: this workspace is not trusted, and " + c.why +
                                             " — to trust it, " + kHowToTrust);
  }
  EXPECT_FALSE(Exists(mark));

  const std::string log = home_.Join("server.log");
  WriteFileOrDie(root.Join("a.fk"), "x\n");
  auto manager = Make(root.path(), {{"fake", testing::FakeServerDefinition("", log)}}, testing::TestEnv());
  EXPECT_EQ(
      Diagnose(manager, "a.fk"),
      "language server \"python3\" not started: this workspace is not trusted, and nothing keeps python3 "
      "from running code it names — to trust it, " +
          kHowToTrust);
  EXPECT_FALSE(Exists(log));
  ASSERT_FALSE(hook::Trust(root.path(), ""));
  EXPECT_EQ(Diagnose(manager, "a.fk"), "no diagnostics for a.fk");
  EXPECT_TRUE(Exists(log));
}

}  // namespace
}  // namespace kestrune::lsp
