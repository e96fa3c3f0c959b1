#include "permission/gate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "permission/denied_tree_test_util.h"

namespace kestrune::permission {
namespace {

std::string GateCmd(const std::string& command) {
  return R"({"command":)" + Json(command).dump() + "}";
}

// Stands in for the user: answers every question the same way and records them.
class ScriptedApprover : public Approver {
 public:
  explicit ScriptedApprover(Approval answer) : answer_(std::move(answer)) {}
  Result<Approval> Approve(const Context&, std::string_view tool, std::string_view subject,
                           std::string_view) override {
    std::lock_guard lock(mu_);
    asked.push_back(std::string(tool) + ":" + std::string(subject));
    if (fail) return Fail(Error::New("approver gone"));
    return answer_;
  }
  std::mutex mu_;
  std::vector<std::string> asked;
  bool fail = false;

 private:
  Approval answer_;
};

class ReasonedScripted : public Approver, public ReasonedApprover {
 public:
  explicit ReasonedScripted(std::string reason) : reason_(std::move(reason)) {}
  Result<Approval> Approve(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Approval{false, false, "not the reasoned face"};
  }
  Result<Approval> ApproveWithReason(const Context&, std::string_view, std::string_view,
                                     std::string_view) override {
    return Approval{false, false, reason_};
  }

 private:
  std::string reason_;
};

TEST(Gate, DecisionsAndReasons) {
  Context ctx = Context::Background();
  auto yes = std::make_shared<ScriptedApprover>(Approval{true, false, ""});
  Gate gate(New("ask", {}, {}, {"Bash(rm:*)"}), yes);

  // A read-only command is allowed without asking; a writer asks.
  CheckResult r = gate.Check(ctx, "bash", GateCmd("cat README.md"), false);
  EXPECT_TRUE(r.allowed);
  EXPECT_TRUE(yes->asked.empty());
  r = gate.Check(ctx, "bash", GateCmd("touch x"), false);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(yes->asked, std::vector<std::string>{"bash:touch x"});

  r = gate.Check(ctx, "bash", GateCmd("ls && rm -rf build"), false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, kDeniedReason);

  auto no = std::make_shared<ScriptedApprover>(Approval{false, false, "ignored without the reasoned face"});
  Gate declining(New("ask", {}, {}, {}), no);
  r = declining.Check(ctx, "write_file", R"({"file_path":"a"})", false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, kDeclinedReason);
  EXPECT_EQ(no->asked, std::vector<std::string>{"write_file:a"});

  Gate reasoned(New("ask", {}, {}, {}), std::make_shared<ReasonedScripted>("use the staging copy"));
  r = reasoned.Check(ctx, "write_file", R"({"file_path":"a"})", false);
  EXPECT_EQ(r.reason, "use the staging copy");
  Gate reasoned_empty(New("ask", {}, {}, {}), std::make_shared<ReasonedScripted>(""));
  EXPECT_EQ(reasoned_empty.Check(ctx, "write_file", R"({"file_path":"a"})", false).reason, kDeclinedReason);

  no->fail = true;
  r = declining.Check(ctx, "write_file", R"({"file_path":"a"})", false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, kAbortedReason);
  EXPECT_EQ(r.err.Text(), "approver gone");
}

TEST(Gate, WithoutApproverAskIsRefused) {
  Context ctx = Context::Background();
  Gate gate(New("ask", {"Bash(make:*)"}, {}, {}), nullptr);
  // Without this, a sub-agent could run any writer that the rules merely ask about.
  CheckResult r = gate.Check(ctx, "bash", GateCmd("rm -rf build"), false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, kNoApproverReason);
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("make test"), false).allowed);
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("ls -la"), false).allowed);
  EXPECT_FALSE(gate.Check(ctx, "write_file", R"({"file_path":"a"})", false).allowed);

  // Only an approval mode that allows lets such calls through.
  Gate yolo(New("allow", {}, {}, {"Bash(git push:*)"}), nullptr);
  EXPECT_TRUE(yolo.Check(ctx, "bash", GateCmd("rm -rf build"), false).allowed);
  EXPECT_FALSE(yolo.Check(ctx, "bash", GateCmd("git push origin"), false).allowed);
  EXPECT_FALSE(yolo.Check(ctx, "bash", GateCmd("echo $(whoami)"), false).allowed);  // unsafe still asks
}

// Arguments the tools would read otherwise than the gate (a key in another case or
// under Unicode folding, two keys equal under folding) or not at all are refused
// without asking; the values a tool uses beside its subject are judged as well.
TEST(Gate, JudgesWhatTheToolReads) {
  Context ctx = Context::Background();
  auto yes = std::make_shared<ScriptedApprover>(Approval{true, false, ""});
  Policy policy = New(
      "ask", {}, {}, {"Bash(touch:*)", "read_file(/w/secret/*)", "glob(/w/secret*)", "read_file(private/*)"});
  policy.workspace_root = "/w";
  Gate gate(policy, yes);
  struct Row {
    std::string tool, args;
  } refused[] = {
      {"bash", R"({"Command":"touch x","artifact_path":"ls"})"},
      {"bash", R"({"command":"ls","COMMAND":"touch x"})"},
      {"bash", R"({"command":"ls","Artifact_Path":"/w/secret/key"})"},
      {"read_file", R"({"Path":"/w/secret/key"})"},
      {"read_file", R"({"path\u017f":["/w/secret/key"]})"},
      {"move_file", R"({"source_path":"a","de\u017ftination_path":"/w/secret/b"})"},
      {"read_file", "not json"},
      {"read_file", "[]"},
      {"bash", ""},
  };
  for (const auto& row : refused) {
    CheckResult r = gate.Check(ctx, row.tool, row.args, false);
    EXPECT_FALSE(r.allowed) << row.args;
    EXPECT_TRUE(r.reason.starts_with("invalid args: ")) << row.args << ": " << r.reason;
  }
  EXPECT_TRUE(yes->asked.empty());

  // glob reads no path: its pattern is what a rule must see, whatever else is given.
  EXPECT_EQ(gate.Check(ctx, "glob", R"({"pattern":"/w/secret/*","path":"/w"})", true).reason, kDeniedReason);
  // A path is judged as the tool opens it, against the workspace root, whichever
  // way the rule or the call writes it.
  EXPECT_EQ(gate.Check(ctx, "read_file", R"({"path":"secret/key"})", true).reason, kDeniedReason);
  EXPECT_EQ(gate.Check(ctx, "read_file", R"({"path":"./x/../secret/key"})", true).reason, kDeniedReason);
  EXPECT_EQ(gate.Check(ctx, "read_file", R"({"path":"/w/private/notes"})", true).reason, kDeniedReason);
  EXPECT_TRUE(gate.Check(ctx, "read_file", R"({"path":"notes.txt"})", true).allowed);
  // The file a command names as its artifact is read before it runs: a rule naming it asks.
  EXPECT_TRUE(gate.Check(ctx, "bash", R"({"command":"ls","artifact_path":"/w/secret/key"})", false).allowed);
  EXPECT_EQ(yes->asked, (std::vector<std::string>{"bash:ls"}));
  EXPECT_TRUE(gate.Check(ctx, "bash", R"({"command":"ls","artifact_path":"/w/out.pdf"})", false).allowed);
  EXPECT_EQ(yes->asked.size(), 1u);
}

// A link in the workspace that leads into a ruled folder is judged as the folder the
// tool will open, whichever way the rule or the call spells the path.
TEST(Gate, JudgesPathsThroughLinksAsTheyResolve) {
  std::string templ = (std::filesystem::temp_directory_path() / "kestrune-gate-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::filesystem::path ws = std::filesystem::canonical(templ) / "w";
  std::filesystem::create_directories(ws / "secret");
  std::filesystem::create_directory_symlink(ws / "secret", ws / "link");
  std::filesystem::create_directory_symlink("secret", ws / "rel");
  const std::string w = ws.string();
  Policy policy = New("allow", {}, {}, {"read_file(" + w + "/secret/*)", "write_file(secret/*)"});
  policy.workspace_root = w;
  Gate gate(policy, nullptr);
  Context ctx = Context::Background();
  for (const std::string& path : std::vector<std::string>{w + "/link/key", "link/key", "rel/key", w + "/rel/../secret/key"}) {
    EXPECT_EQ(gate.Check(ctx, "read_file", MustMarshal({{"path", path}}), true).reason, kDeniedReason) << path;
    EXPECT_EQ(gate.Check(ctx, "write_file", MustMarshal({{"file_path", path}}), false).reason, kDeniedReason)
        << path;
  }
  EXPECT_TRUE(gate.Check(ctx, "read_file", MustMarshal({{"path", w + "/notes"}}), true).allowed);
  std::filesystem::remove_all(ws.parent_path());
}

TEST(Gate, RememberedApprovals) {
  Context ctx = Context::Background();
  auto yes = std::make_shared<ScriptedApprover>(Approval{true, true, ""});
  Gate gate(New("ask", {}, {}, {}), yes);
  std::vector<std::string> remembered;
  gate.SetOnRemember([&](const std::string& rule) { remembered.push_back(rule); });

  ASSERT_TRUE(gate.Check(ctx, "bash", GateCmd("git commit -m x"), false).allowed);
  EXPECT_EQ(remembered, std::vector<std::string>{"Bash(git commit:*)"});
  yes->asked.clear();
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("git commit --amend"), false).allowed);
  EXPECT_TRUE(yes->asked.empty());
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("git push"), false).allowed);
  EXPECT_EQ(yes->asked, std::vector<std::string>{"bash:git push"});

  // The prefix remembered for a plain push does not cover a force push.
  EXPECT_EQ(remembered.back(), "Bash(git push:*)");
  yes->asked.clear();
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("git push origin main"), false).allowed);
  EXPECT_TRUE(yes->asked.empty());
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("git push --force origin main"), false).allowed);
  EXPECT_EQ(yes->asked, std::vector<std::string>{"bash:git push --force origin main"});

  // A compound command is never remembered.
  remembered.clear();
  ASSERT_TRUE(gate.Check(ctx, "bash", GateCmd("ls && rm x"), false).allowed);
  EXPECT_TRUE(remembered.empty());

  // Approving a shell one-liner remembers that exact command, never every command.
  remembered.clear();
  ASSERT_TRUE(gate.Check(ctx, "bash", GateCmd("bash -c 'ls'"), false).allowed);
  EXPECT_EQ(remembered, std::vector<std::string>{"Bash(bash -c 'ls')"});
  yes->asked.clear();
  EXPECT_TRUE(gate.Check(ctx, "bash", GateCmd("bash -c 'rm -rf /'"), false).allowed);
  EXPECT_EQ(yes->asked.size(), 1u);

  // Without a hook nothing is remembered.
  Gate quiet(New("ask", {}, {}, {}), yes);
  ASSERT_TRUE(quiet.Check(ctx, "write_file", R"({"file_path":"a"})", false).allowed);
  EXPECT_TRUE(quiet.CurrentPolicy().allow.empty());
}

TEST(RememberRuleForScope, RuleTexts) {
  struct Case {
    const char* tool;
    const char* subject;
    const char* want;
  } cases[] = {
      {"bash", "git commit -m x", "Bash(git commit:*)"},
      {"Bash", " npm run build --watch ", "Bash(npm run build:*)"},
      {"bash", "npm run", "Bash(npm run)"},
      {"bash", "ls", "Bash(ls)"},
      {"bash", "ls && rm x", ""},
      {"bash", "echo $HOME", ""},
      {"bash", "git push --force origin main", "Bash(git push --force origin main)"},
      {"bash", "rm -rf *.o", "Bash=rm -rf *.o"},
      {"bash", "rm *\f", ""},  // the rule text would lose the form feed
      {"bash", "python3 script.py", "Bash(python3 script.py)"},
      {"bash", "sudo apt update", "Bash(sudo apt update)"},
      {"bash", "env FOO=1 make", "Bash(env FOO=1 make)"},
      {"bash", "/usr/bin/env make", "Bash(/usr/bin/env make)"},
      {"bash", "npx create-app x", "Bash(npx create-app x)"},
      {"bash", "bun x cowsay", "Bash(bun x cowsay)"},
      {"bash", "npm exec foo", "Bash(npm exec foo)"},
      {"bash", "xargs rm", "Bash(xargs rm)"},
      {"bash", "timeout 5 make", "Bash(timeout 5 make)"},
      {"bash", "make ./build.sh", "Bash(make ./build.sh)"},
      {"bash", "git -C dir push", "Bash(git -C dir push)"},
      {"bash", "cargo $X", ""},
      {"bash", "go test.go", "Bash(go test.go)"},
      {"bash", "'my tool' run x", "Bash('my tool' run x)"},
      {"bash", "make test", "Bash(make test:*)"},
      // A program or file of the command's choosing is approved for that command only.
      {"bash", "npm test --script-shell=./p.sh", "Bash(npm test --script-shell=./p.sh)"},
      {"bash", "go test -exec ./p ./...", "Bash(go test -exec ./p ./...)"},
      // These set what read-only commands run later, so they are remembered exactly.
      {"bash", "git config user.name x", "Bash(git config user.name x)"},
      {"bash", "go env -w GOPROXY=direct", "Bash(go env -w GOPROXY=direct)"},
      {"bash", "kubectl config use-context dev", "Bash(kubectl config use-context dev)"},
      {"write_file", "a", "Edit"},
      {"read_file", "a", "read_file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RememberRuleForScope(c.tool, c.subject), c.want) << c.tool << " " << c.subject;
    EXPECT_EQ(SessionGrantRuleForScope(c.tool, c.subject), c.want);
  }
  EXPECT_FALSE(CanRememberForScope("bash", "ls | wc"));
  EXPECT_TRUE(CanRememberForScope("read_file", ""));
  // The literal form matches only the approved command.
  EXPECT_TRUE(RuleMatchesString("Bash=rm -rf *.o", "bash", "rm -rf *.o"));
  EXPECT_FALSE(RuleMatchesString("Bash=rm -rf *.o", "bash", "rm -rf / x.o"));
}

TEST(BashDangerWarning, Patterns) {
  struct Case {
    const char* command;
    const char* warning;
  } cases[] = {
      {"rm -rf build", "recursive delete"},
      {"rm -r *", "recursive delete"},
      {"rm -fr x", "recursive delete"},
      {"git push origin main --force", "force push"},
      {"git push -f", "force push"},
      {"git reset --hard HEAD~1", "hard reset"},
      {"git clean -fdx", "force clean"},
      {"chmod 777 f", "world-writable"},
      {"chmod -R 777 d", "world-writable recursive"},
      {"chown me f", "ownership change"},
      {"sudo make install", "superuser"},
      {"mkfs.ext4 /dev/sda", "filesystem format"},
      {"dd if=/dev/zero of=x", "raw device write"},
      {"fdisk -l", "partition table"},
      {"> /dev/sda", "device overwrite"},
      {"  sudo ls ", "superuser"},
      {"cd x && rm -rf y", ""},
      {"ls", ""},
      // The same commands spelled otherwise.
      {"git --no-pager -C . push origin --force", "force push"},
      {"/usr/bin/git  push -f", "force push"},
      {"git push origin +main", "force push"},
      {"rm build -rf /", "recursive delete"},
      {"rm --recursive --force build", "recursive delete"},
      {"rm -v -R build", "recursive delete"},
      {"git --no-pager log", ""},
      {"rm -f x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BashDangerWarning(c.command), c.warning) << c.command;
  EXPECT_EQ(BashCommandPrefix("git push --force origin main"), "");
  EXPECT_EQ(BashCommandPrefix("git log -n 3"), "git log:*");
  EXPECT_EQ(BashCommandPrefix("ls"), "");
  EXPECT_EQ(BashCommandPrefix("ls | wc"), "");
}

TEST(Gate, ConcurrentChecksWhileRulesAreRemembered) {
  Context ctx = Context::Background();
  auto yes = std::make_shared<ScriptedApprover>(Approval{true, true, ""});
  Gate gate(New("ask", {}, {}, {}), yes);
  std::atomic<int> hooks{0};
  gate.SetOnRemember([&](const std::string&) { ++hooks; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(
            gate.Check(ctx, "bash", GateCmd("tool" + std::to_string(t) + " sub" + std::to_string(i)), false)
                .allowed);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(gate.CurrentPolicy().allow.size(), static_cast<size_t>(hooks.load()));
  EXPECT_EQ(hooks.load(), 200);
}

TEST(GateTest, SecretStoresAreNeverReadWithoutAsking) {
  ScopedEnv home("HOME", "/home/u");
  Policy policy = New("ask", {"Bash(cat:*)"}, {}, {});
  policy.secret_paths = {"/home/u/.config/Kestrune/.env", "/home/u/.config/Kestrune/protected-v1"};
  policy.workspace_root = "/w";
  Gate gate(policy, nullptr);  // nobody to approve: whatever asks is refused
  struct Case {
    std::string command;
    bool allowed;
  } cases[] = {
      {"cat ~/.config/Kestrune/.env", false},
      {"cat /home/u/.config/Kestrune/protected-v1/index", false},
      {"grep -r key ~/.config", false},
      {"git status && cat ~/.config/Kestrune/.env", false},
      {"cat ~/.config/Kestrune/config.toml", true},
      {"cat notes.txt", true},
  };
  for (const auto& c : cases) {
    CheckResult r = gate.Check(Context::Background(), "bash", MustMarshal({{"command", c.command}}), false);
    EXPECT_EQ(r.allowed, c.allowed) << c.command;
  }
}

// Allow mode runs what it is given, but a secret named in text another program runs
// (a shell's "-c", eval, an interpreter's script) is still put to the user.
TEST(GateTest, SecretsNamedInTextAProgramRunsAreAskedEvenInAllowMode) {
  ScopedEnv home("HOME", "/home/u");
  Policy policy = New("allow", {}, {}, {});
  policy.secret_paths = {"/home/u/.config/Kestrune/.env", "/home/u/.local/state/Kestrune/bot/control-token"};
  policy.workspace_root = "/w";
  Gate gate(policy, nullptr);
  struct Case {
    std::string command;
    bool allowed;
  } cases[] = {
      {"sh -c 'cat /home/u/.config/Kestrune/.env'", false},
      {"bash -c \"sh -c 'head -c 9 ~/.config/Kestrune/.env'\"", false},
      {"eval \"cat /home/u/.local/state/Kestrune/bot/control-token\"", false},
      {"python3 -c 'print(open(\"/home/u/.config/Kestrune/.env\").read())'", false},
      {"perl -e 'open(F, \"</home/u/.local/state/Kestrune/bot/control-token\"); print <F>'", false},
      {"sh -c 'grep -r key /home/u/.config'", false},
      {"sh -c 'cat /home/u/.config/Kestrune/config.toml'", true},
      {"python3 -c 'print(1 + 1)'", true},
      {"sh -c 'ls -l'", true},
  };
  for (const auto& c : cases) {
    CheckResult r = gate.Check(Context::Background(), "bash", MustMarshal({{"command", c.command}}), false);
    EXPECT_EQ(r.allowed, c.allowed) << c.command;
  }

  // Shells nested inside each other, each level quoting the next as bash would: the
  // levels read are judged by what they name, and text nested deeper than that is
  // taken to reach the secret, whatever it names.
  auto nested = [](std::string command, int levels) {
    for (int i = 0; i < levels; ++i) command = "sh -c " + testing::ShellQuoted(command);
    return command;
  };
  struct Nested {
    int levels;
    const char* inner;
    bool allowed;
  } deep[] = {
      {3, "cat ~/.config/Kestrune/.env", false},
      {4, "cat ~/.config/Kestrune/.env", false},
      {5, "cat ~/.config/Kestrune/.env", false},
      {6, "cat ~/.config/Kestrune/.env", false},
      {3, "ls -l", true},
      {6, "ls -l", false},
  };
  for (const auto& d : deep) {
    const std::string command = nested(d.inner, d.levels);
    CheckResult r = gate.Check(Context::Background(), "bash", MustMarshal({{"command", command}}), false);
    EXPECT_EQ(r.allowed, d.allowed) << d.inner << " inside " << d.levels << " shells";
  }
  // The nesting is what bash really runs: six levels down, the innermost command runs.
  const std::string probe = "bash -c " + testing::ShellQuoted(nested("printf nested-%s ok", 6)) + " </dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(probe.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  EXPECT_EQ(out, "nested-ok");
}

}  // namespace
}  // namespace kestrune::permission
