// The saved accounts over real files in a private state root: names that cannot be
// files, the scan for any account, files that are not the user's own private files,
// and what a login writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/timeutil.h"
#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::bot::weixin {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::StateRoot;

// mkdir makes one level at a time, so the parent comes first, and it fails on a folder that
// exists: call this once per root, before anything is saved there. A failed ASSERT leaves only
// this helper, not the calling test.
void MakeAccountDir(const StateRoot& root) {
  ASSERT_EQ(::mkdir((root.path() + "/weixin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root.Accounts().c_str(), 0700), 0);
}

TEST(WeixinAccounts, PathsTakeOnlyPlainFileNames) {
  StateRoot root;
  // The first three are refused by comparison, the last two for their slash. A refused name gives
  // an empty path, not an error.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_EQ(savedAccountPath(bad), "") << bad;
  EXPECT_EQ(savedAccountPath("bot-1"), root.Account("bot-1"));
  // The root is set here, yet the message is the one for a missing root: loadSavedAccount sees
  // only an empty path and cannot tell the two causes apart.
  auto a = loadSavedAccount("../x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "kestrune user config dir is unavailable");
}

TEST(WeixinAccounts, NoStateRootIsAnError) {
  // The folder is looked for through the environment, so each of these variables has to be unset.
  // The ASSERT below stops the test if a folder is still found, before the login at the end could
  // write to it.
  ScopedEnv none({{"KESTRUNE_STATE_HOME", std::nullopt},
                  {"KESTRUNE_HOME", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  ASSERT_EQ(weixinAccountDir(), "");
  auto a = loadSavedAccount("bot-1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "kestrune user config dir is unavailable");
  auto any = loadAnySavedAccount();
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().Text(), "kestrune user config dir is unavailable");
  // HasSavedAccount answers with a bool, so the missing root shows as false here and not as an
  // error.
  EXPECT_FALSE(HasSavedAccount(""));
  // Id and token are filled in, so the error comes from the missing root and not from the check
  // for an incomplete login.
  LoginResult r{"bot-1", "tok", "https://ilinkai.weixin.qq.com", "u"};
  EXPECT_EQ(SaveLoginResult(&r).Text(), "kestrune user config dir is unavailable");
}

TEST(WeixinAccounts, AnyAccountPassesOverWhatIsNotOne) {
  StateRoot root;
  auto missing = loadAnySavedAccount();
  ASSERT_FALSE(missing);  // no directory yet: the listing fails
  EXPECT_NE(missing.error().Text(), "no saved weixin account");
  MakeAccountDir(root);
  auto empty = loadAnySavedAccount();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no saved weixin account");

  // In name order: a context-token file that even holds a "token" key, an account
  // without a token, a directory, then the good one.
  WriteFileOrDie(root.Accounts() + "/a.context-tokens.json", R"({"token":"not-an-account"})", 0600);
  // This file loads without error and is passed over only because its token is empty.
  WriteFileOrDie(root.Account("b"), R"({"token":"","base_url":"https://x.weixin.qq.com"})", 0600);
  // A directory named "x.json" passes the suffix test and is skipped by the lstat check before any
  // read.
  ASSERT_EQ(::mkdir(root.Account("x").c_str(), 0700), 0);
  WriteFileOrDie(root.Account("z"), R"({"token":"tok-z","user_id":"u-z"})", 0600);
  std::string id;
  // The sorted names are ".", "..", "a.context-tokens.json", "b.json", "x.json" and "z.json". The
  // first two lack the suffix, the third is skipped by its name, and "z" is the first to load with
  // a token. Without the name check the scan would have returned "a.context-tokens".
  auto a = loadAnySavedAccount(&id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(id, "z");
  EXPECT_EQ(a->token, "tok-z");
  EXPECT_EQ(a->user_id, "u-z");
  EXPECT_EQ(a->base_url, "");  // missing keys read as empty
}

TEST(WeixinAccounts, HasSavedAccount) {
  StateRoot root;
  EXPECT_FALSE(HasSavedAccount(""));
  EXPECT_FALSE(HasSavedAccount("bot-1"));
  MakeAccountDir(root);
  WriteFileOrDie(root.Account("empty"), R"({"token":""})", 0600);
  WriteFileOrDie(root.Account("broken"), "not json", 0600);
  // A blank token and a file that does not parse count the same: there is no account to use.
  EXPECT_FALSE(HasSavedAccount("empty"));
  EXPECT_FALSE(HasSavedAccount("broken"));
  // The scan meets broken.json first; its parse error does not end the scan, which goes on to
  // empty.json and finds no token there either.
  EXPECT_FALSE(HasSavedAccount(""));  // neither "default" nor any account has a token
  root.Save("other", "tok-o");
  EXPECT_TRUE(HasSavedAccount(""));  // no "default": any account will do
  EXPECT_FALSE(HasSavedAccount("bot-1"));
  EXPECT_TRUE(HasSavedAccount("other"));
  root.Save("default", "tok-d");
  EXPECT_TRUE(HasSavedAccount(""));
  // "other" exists by now, but a name with a slash never becomes a path.
  EXPECT_FALSE(HasSavedAccount("../other"));
}

TEST(WeixinAccounts, OnlyTheUsersOwnPrivateFilesAreRead) {
  StateRoot root;
  root.Save("good", "tok-g");
  const std::string unsafe = "unsafe weixin account file \"";
  // Each case makes one kind of file the reader must refuse. The link fails at open through
  // O_NOFOLLOW; the others open and fail the fstat check: 0644 & 077 leaves 044, 0620 & 077 leaves
  // 020, the fifo is not a regular file, and the last has another owner. The fifo would also hang
  // the test if the open were to block.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"symlink", [&](const std::string& p) { ASSERT_EQ(::symlink(root.Account("good").c_str(), p.c_str()), 0); }},
      {"world-readable", [](const std::string& p) { WriteFileOrDie(p, R"({"token":"t"})", 0644); }},
      {"group-writable", [](const std::string& p) { WriteFileOrDie(p, R"({"token":"t"})", 0620); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"other-owner",
       [](const std::string& p) {
         WriteFileOrDie(p, R"({"token":"t"})", 0600);
         // Without root the file would stay the user's own and load normally, which is why the
         // loop leaves this case out.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "other-owner" && ::geteuid() != 0) continue;  // only root can give a file away
    const std::string path = root.Account(c.name);
    c.make(path);
    auto a = loadSavedAccount(c.name);
    ASSERT_FALSE(a);
    // All the refusals share one message, so the text names the file but not the reason.
    EXPECT_EQ(a.error().Text(), unsafe + path + "\"");
    EXPECT_FALSE(HasSavedAccount(c.name));
  }
  // The scan passes over those that sort before it.
  std::string id;
  // Of the files made above only "fifo.json" sorts before "good.json"; "group-writable.json" comes
  // after it, since "r" follows "o". So the scan has to survive one refusal to reach the good
  // account.
  auto any = loadAnySavedAccount(&id);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(id, "good");
}

TEST(WeixinAccounts, ALoginIsSavedUnderItsIdAndAsDefault) {
  StateRoot root;
  LoginResult r{"bot-9", "tok-9", "https://sz.ilinkai.weixin.qq.com", "wx-user"};
  // An empty Error converts to false, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(SaveLoginResult(&r));
  // The folders did not exist, so the save made both levels, and the parent must be as private as
  // the one holding the tokens.
  EXPECT_EQ(ModeOf(root.path() + "/weixin"), 0700);
  EXPECT_EQ(ModeOf(root.Accounts()), 0700);
  for (const char* id : {"bot-9", "default"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ModeOf(root.Account(id)), 0600);
    const std::string text = ReadFileOrDie(root.Account(id));
    Json j = Json::parse(text);
    std::vector<std::string> keys;
    // The order matters: the keys are expected as saveAccount inserts them, not sorted, where
    // "base_url" would come before "token".
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "base_url", "user_id", "saved_at"}));
    EXPECT_EQ(j["token"], "tok-9");
    EXPECT_EQ(j["base_url"], "https://sz.ilinkai.weixin.qq.com");
    EXPECT_EQ(j["user_id"], "wx-user");
    const std::string at = j["saved_at"];
    EXPECT_TRUE(at.ends_with("Z")) << at;
    EXPECT_TRUE(ParseRFC3339(at)) << at;
    EXPECT_EQ(at.find('.'), std::string::npos) << at;  // whole seconds
    // Checks the two-space indent, which parsing the text cannot show.
    EXPECT_NE(text.find("\n  \"token\": \"tok-9\""), std::string::npos) << text;
  }
}

TEST(WeixinAccounts, AnIncompleteLoginWritesNothing) {
  StateRoot root;
  // A token of only spaces and a tab counts as missing, as does the blank id in the next result.
  LoginResult blanks{"bot-9", " \t ", "https://ilinkai.weixin.qq.com", ""};
  LoginResult no_id{"  ", "tok", "https://ilinkai.weixin.qq.com", ""};
  // The casts give the list one element type; a braced list mixing LoginResult* and nullptr would
  // not deduce.
  for (const LoginResult* r : {static_cast<const LoginResult*>(&blanks), static_cast<const LoginResult*>(&no_id),
                                static_cast<const LoginResult*>(nullptr)}) {
    EXPECT_EQ(SaveLoginResult(r).Text(), "weixin login result is incomplete");
  }
  // The result is checked before any folder is made, so even the parent must be absent.
  EXPECT_FALSE(fileutil::testing::Exists(root.path() + "/weixin"));
}

// What the account files' failures say, made while the interface is in one language and
// read in each: a saved login that cannot be written reaches the person adding the
// connection, who reads it in the interface's language, the path as it is.
TEST(WeixinAccounts, TheFilesFailuresAreSaidInEveryLanguage) {
  StateRoot root;
  MakeAccountDir(root);
  // Valid JSON in a private file, so it passes the reader and the parser and fails only because an
  // array is not an object. This file and the next one also serve the "none saved" case: the scan
  // passes over both and finds nothing else.
  WriteFileOrDie(root.Account("list"), "[1]", 0600);
  WriteFileOrDie(root.Account("open"), R"({"token":"t"})", 0644);
  const std::string open = root.Account("open");
  // The strings in said must stand in the same order as reads below, since one index picks from
  // both.
  struct Case {
    const char* name;
    std::function<Error()> fail;
    std::array<std::string, 3> said;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {"not an object", [] { return loadSavedAccount("list").error(); },
       {"json: cannot unmarshal array into weixin account", "微信账号文件的内容不是对象（而是 array）",
        "微信帳號檔案的內容不是物件（而是 array）"}},
      {"another may read it", [] { return loadSavedAccount("open").error(); },
       {"unsafe weixin account file \"" + open + "\"", "微信账号文件 \"" + open + "\" 不安全，未读取",
        "微信帳號檔案 \"" + open + "\" 不安全，未讀取"}},
      {"none saved", [] { return loadAnySavedAccount().error(); },
       {"no saved weixin account", "没有已保存的微信账号", "沒有已儲存的微信帳號"}},
      {"no state root", [] {
         // Cleared inside the case's own function, so the other cases still find the state root.
         ScopedEnv none({{"KESTRUNE_STATE_HOME", std::nullopt},
                         {"KESTRUNE_HOME", std::nullopt},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"HOME", std::nullopt}});
         LoginResult r{"bot-1", "tok", "https://ilinkai.weixin.qq.com", "u"};
         return SaveLoginResult(&r);
       },
       {"kestrune user config dir is unavailable", "找不到 Kestrune 的用户配置目录", "找不到 Kestrune 的使用者設定目錄"}},
  };
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure is made once in each language and each of those is read in all three, nine
    // readings per case.
    for (size_t made = 0; made < std::size(reads); ++made) {
      // Declared outside the block so that it outlives the language it was made in.
      Error err;
      {
        i18n::testing::ScopedInterface in(*reads[made]);
        err = c.fail();
      }
      ASSERT_TRUE(err);
      // Text() keeps the wording from when the error was made, although that interface scope has
      // ended.
      EXPECT_EQ(err.Text(), c.said[made]) << "said in the language it was made in";
      for (size_t lang = 0; lang < std::size(reads); ++lang) {
        i18n::testing::ScopedInterface in(*reads[lang]);
        // SayAgain words the error anew in the language in force now: one made in English reads as
        // said[1] under Simplified Chinese, with the path unchanged.
        EXPECT_EQ(i18n::SayAgain(err), c.said[lang]);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::bot::weixin
