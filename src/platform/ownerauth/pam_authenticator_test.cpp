// The PAM authenticator over private policy folders, as any user: modules that permit,
// deny, are missing, or ask for a password that a small checker program compares.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "platform/ownerauth/ownerauth.h"
#include "platform/ownerauth/scripted.h"

namespace kestrune::ownerauth {
namespace {

using testing::ScriptedPrompt;

constexpr std::string_view kReason = "验证后保存受保护知识";

// A folder of PAM policies of the test's own.
class PamFolder {
 public:
  // Writes policy under name ("kestrune", "other").
  void Policy(const std::string& name, const std::string& text) {
    fileutil::testing::WriteFileOrDie(tmp_.Join(name), text);
  }
  // A policy whose auth asks for a password and accepts only "right".
  void Checking(const std::string& name) {
    const std::string check = tmp_.Join("check.sh");
    // It also refuses a user other than the process's own.
    fileutil::testing::WriteFileOrDie(
        check, "#!/bin/sh\n[ \"$PAM_USER\" = \"$(id -un)\" ] && [ \"$(tr -d '\\000')\" = right ]\n", 0755);
    Policy(name, "auth optional pam_echo.so notice-from-policy\nauth required pam_exec.so quiet expose_authtok " +
                     check + "\naccount required pam_permit.so\n");
  }
  std::string Dir() const { return tmp_.path(); }
  std::unique_ptr<Authenticator> New(PasswordPrompt prompt) {
    PamOptions o;
    o.prompt = std::move(prompt);
    o.config_dir = tmp_.path();
    return NewPamAuthenticator(std::move(o));
  }

 private:
  fileutil::testing::TempDir tmp_;
};

constexpr std::string_view kPermit = "auth required pam_permit.so\naccount required pam_permit.so\n";
constexpr std::string_view kDeny = "auth required pam_deny.so\naccount required pam_permit.so\n";

TEST(PamAuthenticator, PoliciesGiveTheirCodes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> policies;
    int32_t want;
    std::string said = {};  // the system's words given with the answer
  };
  const std::vector<Case> cases = {
      {"permit asks nothing", {{"kestrune", std::string(kPermit)}}, kAuthenticated},
      // Refused without asking, or the account refused after the check: nothing typed
      // was wrong, so neither reads as a wrong password.
      {"deny", {{"kestrune", std::string(kDeny)}}, kRefused},
      {"missing module", {{"kestrune", "auth required pam_kestrune_missing.so\n"}}, kUnavailable},
      {"only other, denying", {{"other", std::string(kDeny)}}, kRefused},
      {"account refused", {{"kestrune", "auth required pam_permit.so\naccount required pam_deny.so\n"}}, kRefused},
      {"too many tries, refused without asking",
       {{"kestrune", "auth requisite pam_echo.so The account is locked\nauth required pam_deny.so\n"
                     "account required pam_permit.so\n"}},
       kRefused, "The account is locked"},
      // The account's check says why it refuses; what the password step said on the
      // way is no part of that.
      {"account refused, saying why",
       {{"kestrune", "auth optional pam_echo.so Welcome\nauth required pam_permit.so\n"
                     "account requisite pam_echo.so Your account has expired\naccount required pam_deny.so\n"}},
       kRefused, "Your account has expired"},
      // Words said on the way to a yes are no refusal's.
      {"permit, saying something",
       {{"kestrune", "auth optional pam_echo.so Welcome\nauth required pam_permit.so\naccount required pam_permit.so\n"}},
       kAuthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PamFolder folder;
    for (const auto& [name, text] : c.policies) folder.Policy(name, text);
    ScriptedPrompt prompt({"right"});
    Outcome got = folder.New(prompt.Prompt())->Check(kReason);
    EXPECT_EQ(got.code, c.want);
    EXPECT_EQ(got.said, c.said);
    EXPECT_TRUE(prompt.Requests().empty()) << "no policy here asks anything";
  }
}

// libpam itself loses a block when a start finds no policy at all, so that case runs
// in a child whose exit skips the leak check of this program.
TEST(PamAuthenticator, AFolderWithoutThePolicyOrOtherIsUnavailable) {
  PamFolder folder;
  folder.Policy("login", std::string(kPermit));
  ScriptedPrompt prompt({"right"});
  auto auth = folder.New(prompt.Prompt());
  auto children = fileutil::testing::RunChildren(1, [&](int, int out) {
    fileutil::testing::Report(out, std::to_string(auth->Authenticate(kReason)));
    fileutil::testing::Report(out, std::to_string(prompt.Requests().size()));
    return 0;
  });
  ASSERT_TRUE(children.at(0).exited_zero());
  EXPECT_EQ(children.at(0).lines, (std::vector<std::string>{std::to_string(kUnavailable), "0"}));
}

TEST(PamAuthenticator, ThePromptSeesTheReasonThePamPromptAndTheModulesNotes) {
  PamFolder folder;
  folder.Checking("kestrune");
  // The user comes from the process's uid, never from what the environment claims.
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  for (const char* name : {"USER", "LOGNAME"}) {
    const char* was = std::getenv(name);
    kept.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
    setenv(name, "someone-else", 1);
  }
  ScriptedPrompt prompt({"right"});
  int32_t code = folder.New(prompt.Prompt())->Authenticate(kReason);
  for (const auto& [name, was] : kept) {
    if (was) {
      setenv(name.c_str(), was->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(code, kAuthenticated);
  auto asked = prompt.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].reason, kReason);
  EXPECT_EQ(asked[0].prompt, "Password: ");
  EXPECT_EQ(asked[0].note, "notice-from-policy") << "a module's message shows in the next prompt";
  EXPECT_FALSE(asked[0].visible);

  ScriptedPrompt wrong({"wrong"});
  EXPECT_EQ(folder.New(wrong.Prompt())->Authenticate(kReason), kUnavailable)
      << "what the checker refuses does not pass (pam_exec reports it as a system error)";
}

// What a module writes, made fit to show: its words and lines kept up to the bounds,
// an ellipsis where it was cut, and nothing that is not a character to read.
TEST(BoundedSystemText, KeepsWordsAndLinesUpToItsBoundsAndDropsWhatIsNoText) {
  struct Case {
    std::string name, text;
    size_t runes, lines;
    std::string want;
  };
  const std::string long_word(500, 'w');
  const std::vector<Case> cases = {
      {"short and plain", "The account is locked", 40, 3, "The account is locked"},
      {"exactly at the bound", "abcde", 5, 1, "abcde"},
      {"one past the bound", "abcdef", 5, 1, "abcd…"},
      {"a word longer than all", long_word, 10, 3, std::string(9, 'w') + "…"},
      {"characters, not bytes", "本机管理员的通知", 5, 1, "本机管理…"},
      {"lines kept", "one\ntwo\nthree", 40, 3, "one\ntwo\nthree"},
      {"lines cut", "one\ntwo\nthree\nfour", 40, 2, "one\ntwo…"},
      {"the line end counts", "abc\ndef", 5, 3, "abc\n…"},
      {"blank lines and line-end blanks go", "\n\none  \n\n\n  two\r\n\r\n", 40, 3, "one\ntwo"},
      {"Unicode line separators", "one\u2028two\u2029three", 40, 3, "one\ntwo\nthree"},
      {"blanks fold into one space", "a\t\tb\u00a0\u3000c   d", 40, 1, "a b c d"},
      {"terminal escapes lose their escape", "\x1b[31mred\x1b[0m", 40, 1, "[31mred[0m"},
      {"direction overrides and zero widths go", "\u202egnp.exe\u202c a\u200bb\ufeff", 40, 1, "gnp.exe ab"},
      {"C1 controls go", "a\u0085b\u009bc", 40, 1, "a bc"},
      {"bytes that are no UTF-8 read as one mark each", "a\xff\xfe" "b", 40, 1, "a\ufffd\ufffdb"},
      {"nothing left", "\x01\x02\n\t\n", 40, 3, ""},
      {"no room", "abc", 0, 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundedSystemText(c.text, c.runes, c.lines), c.want) << c.name;
}

// Each prompt carries the modules' own messages apart from the note, and says whether
// the answer before it was wrong.
TEST(PamAuthenticator, APromptCarriesTheModulesWordsAndWhetherItIsARetry) {
  PamFolder folder;
  folder.Policy("kestrune", "auth optional pam_echo.so notice-from-policy\nauth required pam_unix.so nodelay\n"
                            "account required pam_permit.so\n");
  ScriptedPrompt prompt({"wrong-1", "wrong-2", "wrong-3"});
  PamOptions o;
  o.prompt = prompt.Prompt();
  o.retry_note = [] { return std::string("retry-note"); };
  o.config_dir = folder.Dir();
  std::vector<Hindrance> unchecked;
  o.unchecked = [&](Hindrance why) { unchecked.push_back(why); };
  const int32_t code = NewPamAuthenticator(std::move(o))->Authenticate(kReason);
  auto asked = prompt.Requests();
  if (asked.empty() && code == kUnavailable) GTEST_SKIP() << "the system's password check cannot check this user";
  // A user who is not root, traced or with new privileges forbidden: the system's
  // helper checks nothing, so the first password is neither right nor wrong.
  if (geteuid() != 0 && ProcessHindrance() != Hindrance::kUnknown) {
    EXPECT_EQ(code, kUnavailable);
    ASSERT_EQ(asked.size(), 1u) << "asked again for a password that cannot be checked";
    EXPECT_EQ(unchecked, std::vector<Hindrance>{ProcessHindrance()});
    EXPECT_EQ(asked[0].said, "notice-from-policy");
    EXPECT_FALSE(asked[0].retry);
    return;
  }
  EXPECT_TRUE(unchecked.empty()) << "a check that was made is no check that could not be";
  EXPECT_EQ(code, kFailed);
  ASSERT_EQ(asked.size(), size_t(kMaxAttempts));
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].said, "notice-from-policy") << i;
    EXPECT_EQ(asked[i].retry, i > 0) << i;
    EXPECT_EQ(asked[i].note.find("retry-note") != std::string::npos, i > 0) << asked[i].note;
  }
}

TEST(PamAuthenticator, CancelNoWindowAndEmptyReason) {
  PamFolder folder;
  folder.Checking("kestrune");
  ScriptedPrompt cancels({std::nullopt});
  EXPECT_EQ(folder.New(cancels.Prompt())->Authenticate(kReason), kCancelled);
  EXPECT_EQ(cancels.Requests().size(), 1u) << "a cancel is not asked again";

  EXPECT_EQ(folder.New(nullptr)->Authenticate(kReason), kUnavailable) << "no window";

  ScriptedPrompt unused({"right"});
  EXPECT_EQ(folder.New(unused.Prompt())->Authenticate(""), kUnavailable);
  EXPECT_TRUE(unused.Requests().empty()) << "an empty reason shows nothing";

  bool asked = false;
  auto closed = folder.New([&](const PasswordRequest&) -> Result<std::optional<std::string>> {
    asked = true;
    return Fail(Error::New("window shell: the window has closed"));
  });
  EXPECT_EQ(closed->Authenticate(kReason), kUnavailable) << "a window gone while asking";
  EXPECT_TRUE(asked);
}

TEST(PamAuthenticator, TwoCallsAtOnceShowOneDialogAfterTheOther) {
  PamFolder folder;
  folder.Checking("kestrune");
  std::mutex mu;
  std::condition_variable cv;
  int open = 0, most_open = 0, shown = 0;
  bool second_started = false;
  auto auth = folder.New([&](const PasswordRequest&) -> Result<std::optional<std::string>> {
    std::unique_lock lock(mu);
    most_open = std::max(most_open, ++open);
    ++shown;
    cv.notify_all();
    // The first dialog stays open until the second call is under way.
    cv.wait(lock, [&] { return second_started; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong overlap to show
    lock.lock();
    --open;
    return std::optional<std::string>("right");
  });
  std::atomic<int32_t> first{0}, second{0};
  std::thread a([&] { first = auth->Authenticate(kReason); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return shown == 1; }))
        << "the first dialog never opened";
  }
  std::thread b([&] {
    {
      std::lock_guard lock(mu);
      second_started = true;
      cv.notify_all();
    }
    second = auth->Authenticate(kReason);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, kAuthenticated);
  EXPECT_EQ(second, kAuthenticated);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(most_open, 1) << "two dialogs were open at once";
}

TEST(PamAuthenticator, WipeClearsTheBytes) {
  std::string secret = "hunter2";
  char* at = secret.data();
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(at, 7), std::string(7, '\0'));
}

}  // namespace
}  // namespace kestrune::ownerauth
