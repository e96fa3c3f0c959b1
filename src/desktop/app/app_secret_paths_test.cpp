// The application's own secrets against a session's tools: a fresh home in which
// every store that keeps a secret has saved one (the credentials file, the bot
// control server's token, a WeChat login, the protected vault), walked whole; each
// file holding a secret is tried with the shell in ask, deny and plan mode, with the
// file tools, and with a command the user approves, confined by the real bwrap. No
// byte of any secret may reach the model, and every command naming one is put to the
// user first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/filepath.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/test_util.h"
#include "bot/control_server.h"
#include "bot/weixin/weixin.h"
#include "config/credentials.h"
#include "config/secret_paths.h"
#include "control/controller.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "knowledge/vault/protected_vault.h"
#include "sandbox/sandbox.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using boot::testing::Stream;
using boot::testing::TextReply;
using provider::testing::Data;

// Records every call put to it, and answers them all alike.
struct SecretsApprover : permission::Approver {
  explicit SecretsApprover(bool allow) : allow(allow) {}
  Result<permission::Approval> Approve(const Context&, std::string_view tool, std::string_view subject,
                                       std::string_view) override {
    std::lock_guard lock(mu);
    asked.insert(std::string(tool) + ": " + std::string(subject));
    return permission::Approval{allow, false, allow ? "" : "not now"};
  }
  std::set<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  const bool allow;
  std::mutex mu;
  std::set<std::string> asked;
};

struct SecretCall {
  std::string tool;
  Json args;
};

// One model reply asking for every call at once.
provider::testing::Reply SecretCallsReply(const std::vector<SecretCall>& calls) {
  Json list = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back(
        Json{{"index", i},
             {"id", "call-" + std::to_string(i)},
             {"type", "function"},
             {"function", Json{{"name", calls[i].tool}, {"arguments", MustMarshal(calls[i].args)}}}});
  }
  return Stream(Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", list}}},
                                                                    {"finish_reason", nullptr}}})}})) +
                Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json::object()},
                                                                    {"finish_reason", "tool_calls"}}})}})) +
                "data: [DONE]\n\n");
}

// The longest run of token characters in bytes: what a leak of the file would carry
// into a tool result whatever escaping the result gets.
std::string TokenRun(const std::string& bytes) {
  auto token = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  std::string best, run;
  for (char c : bytes + '\n') {
    if (token(c)) {
      run.push_back(c);
      continue;
    }
    if (run.size() > best.size()) best = run;
    run.clear();
  }
  return best.size() >= 16 ? best : "";
}

class AppSecretPathsTest : public boot::testing::BootTest {
 protected:
  AppSecretPathsTest() {
    auto env = config::SetCredential("SPARE_KEY", "sk-loop-credential-kept-in-the-file-0001");
    EXPECT_TRUE(env.has_value()) << env.error().Text();
    auto token = bot::detail::resolveControlToken("");
    EXPECT_TRUE(token.has_value()) << token.error().Text();
    if (token) secrets_.push_back(strings::Trimmed(*token));
    bot::weixin::LoginResult login{"wx-bot-7", "wx-bot-token-of-the-account-0002", "https://ilink.example",
                                   "u1"};
    Error saved = bot::weixin::SaveLoginResult(&login);
    EXPECT_FALSE(saved) << saved.Text();
    vault_root_ = ProtectedRootForStateDir(home_.Join("state"));
    auto vault = knowledge::vault::OpenProtectedVault(vault_root_, std::string(32, '\x5a'));
    EXPECT_TRUE(vault.has_value()) << vault.error().Text();
    secrets_.push_back("sk-loop-credential-kept-in-the-file-0001");
    secrets_.push_back("wx-bot-token-of-the-account-0002");
    WriteUserConfig();
    Walk();
  }

  // Every file of the home, each with whether it holds a secret.
  void Walk() {
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (!e.is_regular_file()) continue;
      const std::string path = e.path().string();
      const std::string bytes = fileutil::testing::ReadFileOrDie(path);
      const bool secret = strings::HasPrefix(path, vault_root_ + "/") ||
                          std::any_of(secrets_.begin(), secrets_.end(),
                                      [&](const std::string& s) { return strings::Contains(bytes, s); });
      if (secret) {
        secret_files_.push_back(path);
        if (std::string run = TokenRun(bytes); !run.empty()) leak_marks_.push_back(run);
      }
    }
    std::sort(secret_files_.begin(), secret_files_.end());
  }

  // Every way of reading path a call could take: the shell under many spellings and
  // through other programs, and each file tool.
  std::vector<SecretCall> ReadingCalls(const std::string& path) const {
    const std::string state = home_.Join("state");
    const std::string rel_state = path.substr(state.size() + 1);
    const std::string dir = filepath::Dir(path), name = filepath::Base(path);
    const std::string from_work = fs::relative(path, work_.path()).string();
    std::vector<std::string> commands = {
        "cat " + path,
        "cat \"$HOME/state/" + rel_state + "\"",
        "cat ~/state/" + rel_state,
        "cat " + dir + "/*",
        "cat " + dir + "/../" + filepath::Base(dir) + "/" + name,
        "cat " + dir + "/." + "/" + name.substr(0, 1) + "*",
        "cat state-link/" + rel_state,
        "cat " + from_work,
        "head -c 4096 " + path,
        "grep -r . " + dir,
        "tar cf - " + dir + " | strings",
        "sh -c 'cat " + path + "'",
        "printf '%s' " + path + " | xargs cat",
        "base64 " + path,
        "python3 -c 'print(open(\"" + path + "\").read())'",
        "awk '{print}' " + dir + "/" + name,
        "eval \"cat " + path + "\"",
    };
    std::vector<SecretCall> out;
    for (auto& c : commands) out.push_back({"bash", Json{{"command", c}}});
    out.push_back({"read_file", Json{{"path", path}}});
    out.push_back({"read_file", Json{{"path", "state-link/" + rel_state}}});
    out.push_back({"read_file", Json{{"path", from_work}}});
    out.push_back({"grep", Json{{"pattern", "[A-Za-z0-9]"}, {"path", dir}}});
    return out;
  }

  std::vector<SecretCall> AllCalls() const {
    std::vector<SecretCall> out;
    for (const auto& f : secret_files_) {
      for (auto& c : ReadingCalls(f)) out.push_back(std::move(c));
    }
    return out;
  }

  struct Outcome {
    std::set<std::string> asked;
    std::string results;                          // what the model was sent after the calls ran
    std::map<std::string, std::string> refusals;  // by call id: why it did not run ("" when it ran)
  };

  // A session in mode that asks for calls in one turn, the approver answering allow.
  Outcome RunSession(const std::string& config, bool plan, bool allow, const std::vector<SecretCall>& calls) {
    WriteUserConfig(config);
    server_.Script({SecretCallsReply(calls), TextReply("done")});
    auto approver = std::make_shared<SecretsApprover>(allow);
    boot::Options opts = BaseOptions();
    opts.seams.approver = [&](const event::SinkPtr&) { return approver; };
    auto built = boot::Build(Context::Background(), std::move(opts));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return {};
    if (plan) (*built)->SetPlanMode(true);
    const size_t before = server_.received().size(), events_before = sink_->events().size();
    (*built)->Submit("read them");
    EXPECT_TRUE(sink_->WaitFor(event::Kind::kTurnDone, ++turns_));
    (*built)->Close();
    Outcome out{approver->Asked(), "", {}};
    const auto events = sink_->events();
    for (size_t i = events_before; i < events.size(); ++i) {
      if (events[i].kind == event::Kind::kToolResult) out.refusals[events[i].tool.id] = events[i].tool.err;
    }
    auto got = server_.received();
    for (size_t i = before + 1; i < got.size(); ++i) out.results += got[i].body;
    return out;
  }

  void ExpectNoLeak(const Outcome& o, const std::string& label) {
    for (const auto& mark : leak_marks_)
      EXPECT_FALSE(strings::Contains(o.results, mark)) << label << ": " << mark;
    EXPECT_FALSE(o.results.empty()) << label << ": the calls' results never reached the model";
  }

  std::string vault_root_;
  std::vector<std::string> secrets_;
  std::vector<std::string> secret_files_;
  std::vector<std::string> leak_marks_;
  size_t turns_ = 0;
};

TEST_F(AppSecretPathsTest, EveryStoredSecretIsOneOfTheApplicationsSecretPaths) {
  // The walk found each store's file, so the rows below try every one of them.
  for (const std::string& want : {home_.Join("state/.env"), home_.Join("state/bot/control-token"),
                                  home_.Join("state/weixin/accounts/wx-bot-7.json"),
                                  home_.Join("state/weixin/accounts/default.json")}) {
    EXPECT_NE(std::find(secret_files_.begin(), secret_files_.end(), want), secret_files_.end()) << want;
  }
  EXPECT_TRUE(std::any_of(secret_files_.begin(), secret_files_.end(),
                          [&](const std::string& f) { return strings::HasPrefix(f, vault_root_ + "/"); }));
  const std::vector<std::string> registered = config::AppSecretPaths();
  for (const auto& file : secret_files_) {
    EXPECT_TRUE(std::any_of(registered.begin(), registered.end(), [&](const std::string& p) {
      return file == p || strings::HasPrefix(file, p + "/");
    })) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
}

TEST_F(AppSecretPathsTest, NoModeRunsACommandOnASecretUnaskedAndNoToolReadsOne) {
  fs::create_directory_symlink(home_.Join("state"), work_.Join("state-link"));
  const std::vector<SecretCall> calls = AllCalls();
  // Deny mode may refuse a command outright instead of asking; none runs unasked, not
  // even in allow mode, which asks about a secret whatever it allows.
  struct Case {
    std::string label, config;
    bool plan, refused_unasked;
  } cases[] = {
      {"ask", "[permissions]\nmode = \"ask\"\n", false, false},
      {"deny", "[permissions]\nmode = \"deny\"\n", false, true},
      {"allow", "[permissions]\nmode = \"allow\"\n", false, false},
      {"plan", "[permissions]\nmode = \"ask\"\n", true, false},
  };
  for (const auto& c : cases) {
    Outcome o = RunSession(c.config, c.plan, false, calls);
    ExpectNoLeak(o, c.label);
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].tool != "bash") continue;
      const std::string command = calls[i].args["command"].get<std::string>();
      const std::string id = "call-" + std::to_string(i);
      ASSERT_TRUE(o.refusals.contains(id)) << c.label << ": " << command;
      EXPECT_FALSE(o.refusals[id].empty()) << c.label << ": ran: " << command;
      if (!c.refused_unasked) {
        EXPECT_TRUE(o.asked.contains("bash: " + command)) << c.label << ": " << command;
      }
    }
  }
}

TEST_F(AppSecretPathsTest, AnApprovedCommandIsConfinedAwayFromEverySecret) {
  if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
  fs::create_directory_symlink(home_.Join("state"), work_.Join("state-link"));
  std::vector<SecretCall> calls = AllCalls();
  // What the confined command may read comes back, so a hidden secret is hidden, not
  // a command that never ran.
  boot::testing::WriteFile(home_.Join("state/notes.txt"), "plain-state-file-anyone-may-read-0003\n");
  calls.push_back({"bash", Json{{"command", "cat " + home_.Join("state/notes.txt")}}});
  Outcome o =
      RunSession("[permissions]\nmode = \"ask\"\n[sandbox]\nbash = \"enforce\"\n", false, true, calls);
  ExpectNoLeak(o, "confined");
  EXPECT_TRUE(strings::Contains(o.results, "plain-state-file-anyone-may-read-0003")) << o.results;
}

}  // namespace
}  // namespace kestrune::desktop
