// The PAM authenticator as the desktop runs it: the real service name with the
// system's own policies, for a user made for the test. A child process becomes that
// user, so pam_unix checks the password through its setgid helper as it does for the
// desktop's user. Only root can make users; elsewhere the test is skipped.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "fileutil/test_children.h"
#include "platform/ownerauth/ownerauth.h"
#include "platform/ownerauth/scripted.h"
#include "proc/command.h"

namespace kestrune::ownerauth {
namespace {

// A name of this process's own: two suites on one machine make and remove their users
// side by side.
const std::string& TestUser() {
  static const std::string name = "kestrune-pam" + std::to_string(getpid());
  return name;
}
constexpr std::string_view kPassword = "Ks-test-9f2c1e";
// The caller's retry note, which only a second and third prompt carry.
constexpr std::string_view kUserRetryNote = "wrong password, try again";

Error Tool(const std::string& name, std::vector<std::string> args, std::string input = {}) {
  proc::Command cmd(Context::Background(), "/usr/sbin/" + name, std::move(args));
  if (!input.empty()) cmd.std_in = proc::Stdio::From(std::move(input));
  auto out = cmd.CombinedOutput();
  if (out.err) return Errorf("%s: %w: %s", name, out.err, out.output);
  return {};
}

bool UserExists() { return getpwnam(TestUser().c_str()) != nullptr; }

class PamUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    if (std::filesystem::exists("/etc/pam.d/kestrune")) GTEST_SKIP() << "this system has a kestrune policy";
    if (!std::filesystem::exists("/etc/pam.d/other")) GTEST_SKIP() << "no \"other\" policy";
    // What a crashed earlier run left.
    if (UserExists()) {
      ASSERT_FALSE(Tool("userdel", {"--force", TestUser()}));
    }
    ASSERT_FALSE(Tool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", TestUser()}));
    made_ = true;
    ASSERT_FALSE(Tool("chpasswd", {}, TestUser() + ":" + std::string(kPassword) + "\n"));
  }
  void TearDown() override {
    if (made_) {
      EXPECT_FALSE(Tool("userdel", {"--force", TestUser()}));
    }
  }

  struct Outcome {
    int32_t code = 0;
    std::vector<std::string> notes;  // the note of each prompt, in order
    std::vector<int> unchecked;      // the hindrance of each time the check could not be made
  };

  // Authenticates as the test user in a child, answering the prompts in order; with
  // no_new_privs the child forbids itself new privileges first, as a service with
  // NoNewPrivileges or a sandbox does; with at_process_limit it may start no process,
  // as where the user has as many as the system allows.
  Outcome AuthenticateAs(std::vector<std::optional<std::string>> answers, bool no_new_privs = false,
                         bool at_process_limit = false) {
    passwd* pw = getpwnam(TestUser().c_str());
    EXPECT_NE(pw, nullptr);
    if (pw == nullptr) return {};
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    auto children = fileutil::testing::RunChildren(1, [&](int, int out) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 9;
      if (no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 9;
      // The child is its user's only process: a limit of one leaves room for no other.
      const rlimit one{1, 1};
      if (at_process_limit && setrlimit(RLIMIT_NPROC, &one) != 0) return 9;
      testing::ScriptedPrompt prompt(answers);
      PamOptions o;
      o.prompt = prompt.Prompt();
      o.retry_note = [] { return std::string(kUserRetryNote); };
      o.unchecked = [out](Hindrance why) { fileutil::testing::Report(out, "unchecked:" + std::to_string(int(why))); };
      int32_t code = NewPamAuthenticator(std::move(o))->Authenticate("验证后保存受保护知识");
      for (const auto& r : prompt.Requests()) fileutil::testing::Report(out, "note:" + r.note);
      fileutil::testing::Report(out, "code:" + std::to_string(code));
      return 0;
    });
    Outcome o;
    EXPECT_TRUE(children.at(0).exited_zero()) << "the child could not become the user";
    for (const auto& line : children.at(0).lines) {
      if (line.starts_with("note:")) o.notes.push_back(line.substr(5));
      if (line.starts_with("code:")) o.code = std::stoi(line.substr(5));
      if (line.starts_with("unchecked:")) o.unchecked.push_back(std::stoi(line.substr(10)));
    }
    return o;
  }

  bool made_ = false;
};

TEST_F(PamUser, TheUsersOwnPasswordThroughTheSystemPolicy) {
  const std::string right(kPassword);
  auto ok = AuthenticateAs({right});
  EXPECT_EQ(ok.code, kAuthenticated);
  EXPECT_EQ(ok.notes.size(), 1u);

  auto wrong = AuthenticateAs({"wrong", "wrong", "wrong", right});
  EXPECT_EQ(wrong.code, kFailed);
  ASSERT_EQ(wrong.notes.size(), 3u) << "three attempts, and no fourth";
  EXPECT_EQ(wrong.notes[1].find(kUserRetryNote) == std::string::npos, false);
  EXPECT_EQ(wrong.notes[2].find(kUserRetryNote) == std::string::npos, false);

  auto second = AuthenticateAs({"wrong", right});
  EXPECT_EQ(second.code, kAuthenticated);
  ASSERT_EQ(second.notes.size(), 2u);
  EXPECT_TRUE(second.notes[0].empty()) << second.notes[0];
  EXPECT_NE(second.notes[1].find(kUserRetryNote), std::string::npos) << second.notes[1];

  EXPECT_TRUE(ok.unchecked.empty() && wrong.unchecked.empty() && second.unchecked.empty())
      << "a check that was made is no check that could not be";

  ASSERT_FALSE(Tool("usermod", {"-L", TestUser()}));
  auto locked = AuthenticateAs({right, right, right});
  EXPECT_EQ(locked.code, kFailed) << "a locked account is refused";
}

// With new privileges forbidden the system's helper cannot read the passwords and
// answers that it cannot check, for the right password as for a wrong one: the check
// ends after the first password as unavailable, never as a wrong password, and the
// caller is told once why, so its dialog can say it.
TEST_F(PamUser, WithNewPrivilegesForbiddenNoPasswordIsCheckedAndTheCallerIsToldWhy) {
  const std::string right(kPassword);
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;
  };
  for (const Case& c : std::vector<Case>{{"the right password", {right, right, right}},
                                         {"a wrong password", {"wrong", "wrong", "wrong"}}}) {
    SCOPED_TRACE(c.name);
    auto got = AuthenticateAs(c.answers, /*no_new_privs=*/true);
    EXPECT_EQ(got.code, kUnavailable);
    EXPECT_EQ(got.notes.size(), 1u) << "asked again for a password that cannot be checked";
    EXPECT_EQ(got.unchecked, std::vector<int>{int(Hindrance::kNoNewPrivileges)});
  }
  // Cancelling the one prompt is the person's own answer, with nothing to explain.
  auto cancelled = AuthenticateAs({std::nullopt}, /*no_new_privs=*/true);
  EXPECT_EQ(cancelled.code, kCancelled);
  EXPECT_TRUE(cancelled.unchecked.empty());
}

// While the user has as many processes as the system allows, pam_unix cannot start its
// helper and refuses every password as wrong: the right one too, three times over. The
// check ends after the first password as unavailable, and the caller is told why.
TEST_F(PamUser, AtTheProcessLimitNoPasswordIsCheckedAndTheCallerIsToldWhy) {
  const std::string right(kPassword);
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;
  };
  for (const Case& c : std::vector<Case>{{"the right password", {right, right, right}},
                                         {"a wrong password", {"wrong", "wrong", "wrong"}}}) {
    SCOPED_TRACE(c.name);
    auto got = AuthenticateAs(c.answers, /*no_new_privs=*/false, /*at_process_limit=*/true);
    EXPECT_EQ(got.code, kUnavailable);
    EXPECT_EQ(got.notes.size(), 1u) << "asked again for a password that cannot be checked";
    EXPECT_EQ(got.unchecked, std::vector<int>{int(Hindrance::kProcessLimit)});
  }
  auto cancelled = AuthenticateAs({std::nullopt}, /*no_new_privs=*/false, /*at_process_limit=*/true);
  EXPECT_EQ(cancelled.code, kCancelled);
  EXPECT_TRUE(cancelled.unchecked.empty());
}

}  // namespace
}  // namespace kestrune::ownerauth
