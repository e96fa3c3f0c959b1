// The desktop's device-owner authentication: the platform's codes mapped to its
// errors, and the window's password dialog asked through the system's PAM policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "i18n/testing.h"
#include "platform/ownerauth/scripted.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

TEST(ProtectedAuthenticator, CodesMapToTheirErrors) {
  struct Case {
    int32_t code;
    Error want;
  };
  const std::vector<Case> cases = {
      {1, Error()},
      {2, kErrProtectedAuthenticationCancelled},
      {3, kErrProtectedAuthenticationUnavailable},
      {4, kErrProtectedAuthenticationFailed},
      {0, kErrProtectedAuthenticationFailed},
      {5, kErrProtectedAuthenticationRefused},
      {6, kErrProtectedAuthenticationFailed},
      {-1, kErrProtectedAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto native = std::make_shared<ownerauth::testing::ScriptedAuthenticator>(std::vector<int32_t>{c.code});
    Error got = NewPlatformProtectedAuthenticator(native)->Authenticate("查看受保护知识审计");
    if (!c.want) {
      EXPECT_FALSE(got) << got.Text();
    } else {
      EXPECT_TRUE(got.Is(c.want)) << got.Text();
      EXPECT_EQ(got.Text(), c.want.Text());
    }
    EXPECT_EQ(native->Reasons(), (std::vector<std::string>{"查看受保护知识审计"}));
  }
}

// A system that would not check the password and said why in its own words: the
// refusal carries them to what the page is told, after the refusal's own words; one
// that said nothing stays the plain refusal.
TEST(ProtectedAuthenticator, TheSystemsOwnWordsOfARefusalReachThePage) {
  struct Case {
    const char* name;
    std::optional<std::string> said;  // none: a plain kRefused
    std::string page;
  };
  const std::string refused = kErrProtectedOwnerCheckRefused.Text();
  const Case cases[] = {
      {"locked", "The account is locked due to 3 failed logins.",
       refused + ": The account is locked due to 3 failed logins."},
      {"in the module's language", "账户已锁定", refused + ": 账户已锁定"},
      {"nothing said", std::string(), refused},
      {"no words at all", std::nullopt, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto native = std::make_shared<ownerauth::testing::ScriptedAuthenticator>();
    if (c.said)
      native->PushRefusal(*c.said);
    else
      native->Push(ownerauth::kRefused);
    Error got = NewPlatformProtectedAuthenticator(native)->Authenticate("查看受保护知识");
    ASSERT_TRUE(got.Is(kErrProtectedAuthenticationRefused)) << got.Text();
    EXPECT_EQ(ProtectedRefusalSaid(got), c.said.value_or(""));
    Error page = protectedAuthenticationRefusal(got);
    EXPECT_TRUE(page.Is(kErrProtectedOwnerCheckRefused)) << page.Text();
    EXPECT_EQ(page.Text(), c.page);
  }
  // Any other error's text is no system's words, whatever it holds.
  EXPECT_EQ(ProtectedRefusalSaid(Errorf("%w: %s", kErrProtectedAuthenticationFailed, "x")), "");
  EXPECT_EQ(ProtectedRefusalSaid(Error::New(kErrProtectedAuthenticationRefused.Text() + ": forged")), "");
}

TEST(ProtectedAuthenticator, AnEmptyReasonNeverReachesThePlatform) {
  auto native = std::make_shared<ownerauth::testing::ScriptedAuthenticator>(std::vector<int32_t>{1});
  EXPECT_TRUE(NewPlatformProtectedAuthenticator(native)->Authenticate("").Is(kErrProtectedAuthenticationUnavailable));
  EXPECT_TRUE(native->Reasons().empty());
  EXPECT_TRUE(NewWindowProtectedAuthenticator(nullptr)->Authenticate("reason").Is(
      kErrProtectedAuthenticationUnavailable))
      << "without a window nothing can be asked";
}

// The real policy of this system for the service "kestrune" asks the window for the
// user's password; a cancel there is the desktop's cancel.
TEST(ProtectedAuthenticator, TheWindowsDialogAnswersThePamPrompt) {
  if (std::filesystem::exists("/etc/pam.d/kestrune") || !std::filesystem::exists("/etc/pam.d/other"))
    GTEST_SKIP() << "this system's policy for the service is not the default one";
  shell::RecordingWindow window;
  shell::RecordingWindow::Answers cancel;
  cancel.passwords = {std::nullopt};
  window.SetAnswers(cancel);
  Error err = NewWindowProtectedAuthenticator(&window)->Authenticate("验证后保存受保护知识");
  EXPECT_TRUE(err.Is(kErrProtectedAuthenticationCancelled)) << err.Text();
  auto asked = window.PasswordDialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].reason, "验证后保存受保护知识");
  EXPECT_FALSE(asked[0].prompt.empty());
  EXPECT_FALSE(asked[0].visible);
}

// The dialog's own words are the interface's, in the language it has when the
// dialog opens: its title, its buttons and the note after a wrong password.
TEST(ProtectedAuthenticator, TheDialogSpeaksTheInterfacesLanguage) {
  if (std::filesystem::exists("/etc/pam.d/kestrune") || !std::filesystem::exists("/etc/pam.d/other"))
    GTEST_SKIP() << "this system's policy for the service is not the default one";
  struct Case {
    bool chinese;
    std::string title, verify, cancel, retry;
  } cases[] = {
      {false, "Verify the device owner", "Verify", "Cancel", "The password is not correct. Try again."},
      {true, "验证设备所有者", "验证", "取消", "密码不正确，请重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::optional<i18n::testing::ScopedInterface> chinese;
    if (c.chinese) chinese.emplace(i18n::SimplifiedChinese());
    shell::RecordingWindow window;
    shell::RecordingWindow::Answers answers;
    // A password no account has, then a cancel.
    answers.passwords = {std::string("not-the-password-7c1f"), std::nullopt};
    window.SetAnswers(answers);
    Error err = NewWindowProtectedAuthenticator(&window)->Authenticate("reveal");
    EXPECT_TRUE(err.Is(kErrProtectedAuthenticationCancelled)) << err.Text();
    auto asked = window.PasswordDialogs();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& d : asked) {
      EXPECT_EQ(d.title, c.title);
      EXPECT_EQ(d.verify, c.verify);
      EXPECT_EQ(d.cancel, c.cancel);
    }
    EXPECT_EQ(asked[0].note.find(c.retry), std::string::npos) << "the first dialog has no retry note";
    EXPECT_NE(asked[1].note.find(c.retry), std::string::npos) << asked[1].note;
  }
}

}  // namespace
}  // namespace kestrune::desktop
