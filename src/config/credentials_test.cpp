/*
 * Checks that credential values survive the trip to the file and back, that lookups pick the right
 * source, and that writers in several processes do not lose each other's names. Most tests write
 * files through a LoadHome, call the store, removal or resolver functions, and compare exact file
 * text, sources or JSON. Values go in through SetCredential or StoreCredentialLines and come back
 * through ParseDotEnv, storedCredentialValue or a resolver. Steps inside a test often build on the
 * file the step before left, so their order matters. Filtering of an environment list is tested on
 * plain vectors, without a home.
 */
#include "config/credentials.h"

#include <gtest/gtest.h>

#include "config/children_test_util.h"
#include "config/dotenv.h"
#include "config/load_test_util.h"

namespace kestrune::config {
namespace {

using fileutil::testing::ReadFileOrDie;

class CredentialsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets a LoadHome of its own.
  testing::LoadHome home_;
};

// The first loop needs no file: it formats a line, parses it and expects the same value. The empty
// value belongs here too, as K= has to read back as an empty string.
TEST_F(CredentialsTest, QuotingRoundTrip) {
  for (std::string_view value :
       {"plain", "", "a b", "x#y", "a #b", "it's", "say \"hi\"", "back\\slash", "ends\\", "$HOME", "${X}y",
        "a!b", "`id`", "tab\tv", "\\$", "\xe4\xb8\xad"}) {
    const std::string line = detail::formatCredentialLine("K", value);
    Result<StringMap> parsed = ParseDotEnv(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().Text();
    EXPECT_EQ((*parsed)["K"], value) << line;
  }
  // The round trip would also hold if every value were quoted; these two lines pin down that a
  // plain key stays bare.
  EXPECT_EQ(detail::formatCredentialLine("K", "a b"), "K=\"a b\"");
  EXPECT_EQ(detail::formatCredentialLine("K", "sk-123"), "K=sk-123");

  // Through the file: one line per stored value, each read back unchanged, and the
  // file private.
  ASSERT_TRUE(StoreCredentialLines({"A='a b'", "B=\"ends\\\\\"", "C='$HOME'"}));
  // The wanted values are the decoded ones: the outer quotes are gone, the doubled backslash has
  // become one, and $HOME in single quotes was not expanded.
  for (auto [name, want] : {std::pair{"A", "a b"}, {"B", "ends\\"}, {"C", "$HOME"}}) {
    auto stored = detail::storedCredentialValue(name);
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(stored->value, want) << name;
  }
  EXPECT_EQ(fileutil::testing::ModeOf(home_.CredentialsPath()), 0600);
}

// A key is stored exactly as given: whatever the dotenv reader would change (quotes,
// " #", "$NAME", escapes, blanks it trims) is quoted so that it reads back the same.
TEST_F(CredentialsTest, SetStoresTheValueAsGiven) {
  // The second member is the exact line the file must hold, without its break. The value \$K,
  // three characters long, has to be written as K="\\\$K", because backslash and dollar are
  // escaped separately.
  struct Case {
    std::string value, line;
  } cases[] = {
      {"sk-plain_123", "K=sk-plain_123"},
      {"word #comment", "K=\"word #comment\""},
      {"a b", "K=\"a b\""},
      {"'quoted'", "K=\"'quoted'\""},
      {"\"dq\"", "K=\"\\\"dq\\\"\""},
      {"$HOME${K}$(x)", "K=\"\\$HOME\\${K}\\$(x)\""},
      {"\\$K", "K=\"\\\\\\$K\""},
      {"ends\\", "K=\"ends\\\\\""},
      {"\\n literal", "K=\"\\\\n literal\""},
      {"bang!`tick`", "K=\"bang\\!\\`tick\\`\""},
      {" padded\t", "K=\" padded\t\""},
      {"\v\f", "K=\"\v\f\""},
      {"\xc2\xa0nbsp\xc2\x85", "K=\"\xc2\xa0nbsp\xc2\x85\""},
      {"", "K="},
  };
  for (const Case& c : cases) {
    // The blanks around the name check that it is trimmed before it is stored.
    Result<std::string> path = SetCredential(" K ", c.value);
    ASSERT_TRUE(path) << c.value << ": " << path.error().Text();
    // Compares the whole file, which also shows that each store replaces the K line of the round
    // before instead of adding one.
    EXPECT_EQ(ReadFileOrDie(*path), c.line + "\n") << c.value;
    Result<StringMap> back = ParseDotEnv(ReadFileOrDie(*path));
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ((*back)["K"], c.value) << c.line;
    // Find gives nullopt for an empty value, so there would be nothing to dereference.
    if (!c.value.empty()) {
      EXPECT_EQ(Credentials().Find("K")->value, c.value);
    }
  }
  EXPECT_FALSE(Getenv("K")) << "credentials stay out of the process environment";

  Result<std::string> bad = SetCredential("1KEY", "v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid credential key \"1KEY\"");
  bad = SetCredential("K", "a\rb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "credential value for K contains a newline");
  // The last good case stored an empty value; both refused calls must have left that line as it
  // was.
  EXPECT_EQ(ReadFileOrDie(home_.CredentialsPath()), "K=\n");
}

TEST_F(CredentialsTest, ClearedMarkersAndDuplicates) {
  // DUP stands twice, once with "export", and the text ends in a blank line, so one store shows
  // what happens to all three.
  home_.WriteCredentials("# keys\nexport DUP=1\nOTHER=x\nDUP=2\n\n");
  ASSERT_TRUE(SetCredential("DUP", "3"));
  // Both DUP lines carry the new value, the "export" is gone, and the blank line at the end was
  // not kept.
  EXPECT_EQ(ReadFileOrDie(home_.CredentialsPath()), "# keys\nDUP=3\nOTHER=x\nDUP=3\n");

  // An Error is false when nothing went wrong, so ASSERT_FALSE expects success here. The second
  // removal checks that no second marker is added.
  ASSERT_FALSE(RemoveCredential("DUP"));
  ASSERT_FALSE(RemoveCredential("DUP"));
  EXPECT_EQ(ReadFileOrDie(home_.CredentialsPath()), "# keys\nOTHER=x\n# kestrune-cleared DUP\n");
  EXPECT_FALSE(Credentials().Find("DUP"));
  EXPECT_FALSE(CredentialStored("DUP"));

  ASSERT_TRUE(SetCredential("DUP", "4"));
  // Storing the name again drops its marker, and as no DUP line was left to replace, the new one
  // goes to the end.
  EXPECT_EQ(ReadFileOrDie(home_.CredentialsPath()), "# keys\nOTHER=x\nDUP=4\n");

  // A removal leaves a marker even for a name the file did not hold; NEVER_SET can be listed below
  // because of it. The invalid name is no error either.
  ASSERT_FALSE(RemoveCredential("NEVER_SET"));
  ASSERT_FALSE(RemoveCredential("bad-name"));
  Result<std::vector<std::string>> names = CredentialEnvNamesForRoot(home_.Root());
  ASSERT_TRUE(names) << names.error().Text();
  for (std::string_view want : {"NEVER_SET", "DUP", "OTHER", "DEEPSEEK_API_KEY", "QQ_BOT_APP_SECRET"}) {
    EXPECT_NE(std::find(names->begin(), names->end(), want), names->end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
}

// Each secret name comes from the last of the user and project files that sets it,
// as decoding one file over the other gives: tables merge key by key, an array of
// tables is replaced whole, and what neither file names keeps the default.
TEST_F(CredentialsTest, NamesTakeEachKeyFromTheLastFileThatSetsIt) {
  // Names in the first list must be reported and those in the second must not, so a default that
  // was wrongly kept is caught as well.
  struct Case {
    std::string user, project;
    std::vector<std::string> want, absent;
  };
  const std::string user_bot =
      "[bot.qq]\napp_secret_env = \"U_QQ\"\n[[bot.connections]]\nid = \"u\"\n"
      "[bot.connections.credential]\ntoken_env = \"U_CONN\"\n";
  // With the shared user text, the first project file replaces U_QQ and leaves U_CONN. The second
  // names another key of the same table, so U_QQ stays. The third brings its own connections list,
  // so U_CONN goes while U_QQ stays.
  const std::vector<Case> cases = {
      {user_bot,
       "[bot.qq]\napp_secret_env = \"P_QQ\"\n",
       {"P_QQ", "U_CONN", "FEISHU_BOT_APP_SECRET"},
       {"U_QQ", "QQ_BOT_APP_SECRET"}},
      {user_bot,
       "[bot.qq]\napp_id = \"x\"\n[bot]\nenabled = true\n",
       {"U_QQ", "U_CONN"},
       {"QQ_BOT_APP_SECRET"}},
      {user_bot,
       "[[bot.connections]]\nid = \"p\"\n[bot.connections.credential]\napp_secret_env = \"P_CONN\"\n",
       {"U_QQ", "P_CONN"},
       {"U_CONN"}},
      {"", "[bot.weixin]\ntoken_env = \"P_WX\"\n", {"P_WX", "QQ_BOT_APP_SECRET"}, {"WEIXIN_BOT_TOKEN"}},
      {"[bot.weixin]\ntoken_env = \"U_WX\"\n", "", {"U_WX"}, {"WEIXIN_BOT_TOKEN"}},
  };
  for (const Case& c : cases) {
    // Both files are written in each round, also when empty, so nothing of the round before
    // remains.
    home_.WriteUser(c.user);
    home_.WriteProject(c.project);
    Result<std::vector<std::string>> names = CredentialEnvNamesForRoot(home_.Root());
    ASSERT_TRUE(names) << names.error().Text();
    for (const std::string& want : c.want) {
      EXPECT_NE(std::find(names->begin(), names->end(), want), names->end()) << want << " for " << c.project;
    }
    for (const std::string& absent : c.absent) {
      EXPECT_EQ(std::find(names->begin(), names->end(), absent), names->end())
          << absent << " for " << c.project;
    }
  }
}

TEST_F(CredentialsTest, SnapshotRestoresTheLiteralValue) {
  ASSERT_TRUE(StoreCredentialLines({"K='v #not a comment'"}));
  const CredentialSnapshot snap = SnapshotCredential("K");
  ASSERT_TRUE(snap.stored);
  ASSERT_FALSE(RemoveCredential("K"));
  ASSERT_FALSE(snap.Restore());
  // The text after " #" would be lost if the value were written back without quotes.
  EXPECT_EQ(detail::storedCredentialValue("K")->value, "v #not a comment");

  const CredentialSnapshot none = SnapshotCredential("NEW");
  ASSERT_TRUE(SetCredential("NEW", "x"));
  // The snapshot was taken before NEW existed, so restoring it means removing the name.
  ASSERT_FALSE(none.Restore());
  EXPECT_FALSE(CredentialStored("NEW"));
}

TEST_F(CredentialsTest, GlobalFirstWithShadowedSources) {
  // K has a different value in each place, SAME an equal one in two, and ONLY_ENV is in the
  // project file and the shell but not among the stored credentials.
  home_.WriteCredentials("K=global\nSAME=s\nEMPTY=\n");
  testing::LoadHome::Write(home_.InRoot(".env"), "K=project\nSAME=s\nONLY_ENV=p\n");
  testing::LoadHome::Write(home_.Home() + "/.env", "K=home\n");
  ScopedEnv exported({{"K", "shell"}, {"ONLY_ENV", "shell"}});

  CredentialResolver resolver(home_.Root());
  CredentialResolution r = resolver.ResolveGlobalFirst(" K ");
  EXPECT_TRUE(r.set);
  EXPECT_EQ(r.value, "global");
  EXPECT_EQ(r.source,
            (CredentialSource{"credentials", home_.CredentialsPath(), std::string(kCredentialsFileLabel)}));
  // The shell's K is not counted: the candidates for shadowing are files, not the environment.
  ASSERT_EQ(r.shadowed.size(), 2u);
  EXPECT_EQ(r.shadowed[0], (CredentialSource{"project_env", home_.InRoot(".env"), "project .env"}));
  EXPECT_EQ(r.shadowed[1], (CredentialSource{"home_env", home_.Home() + "/.env", "home .env"}));
  EXPECT_EQ(MustMarshal(r), "{\"name\":\"K\",\"set\":true,\"source\":{\"kind\":\"credentials\",\"path\":\"" +
                                home_.CredentialsPath() +
                                "\",\"label\":\"Kestrune credentials (.env)\"},"
                                "\"shadowed\":[{\"kind\":\"project_env\",\"path\":\"" +
                                home_.InRoot(".env") +
                                "\",\"label\":\"project .env\"},{\"kind\":\"home_env\",\"path\":\"" +
                                home_.Home() + "/.env\",\"label\":\"home .env\"}]}");

  // The project file holds the same value, so choosing the stored one hides nothing.
  EXPECT_TRUE(resolver.ResolveGlobalFirst("SAME").shadowed.empty());

  // A key only the shell exports is found after the credentials file; an empty
  // stored value does not hide it, and is itself shadowed.
  r = resolver.ResolveGlobalFirst("ONLY_ENV");
  EXPECT_EQ(r.value, "shell");
  EXPECT_EQ(r.source.kind, "environment");
  EXPECT_EQ(r.source.label, "environment variable");
  ASSERT_EQ(r.shadowed.size(), 1u);
  EXPECT_EQ(r.shadowed[0].kind, "project_env");

  EXPECT_FALSE(resolver.ResolveGlobalFirst("MISSING").set);
  EXPECT_EQ(MustMarshal(resolver.ResolveGlobalFirst("MISSING")),
            "{\"name\":\"MISSING\",\"set\":false,\"source\":{\"kind\":\"\"}}");

  // The answers of one resolver stay as they were for its pass.
  home_.WriteCredentials("K=changed\n");
  // The first resolver answers from what it kept, while the free function builds a new one and
  // sees the rewritten file.
  EXPECT_EQ(resolver.ResolveGlobalFirst("K").value, "global");
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(home_.Root(), "K").value, "changed");
}

TEST_F(CredentialsTest, ProviderKeys) {
  // The second name is put in the file so that the test shows it is not used even when a value is
  // there.
  home_.WriteCredentials("DEEPSEEK_API_KEY=sk-1\nKESTRUNE_MANAGED_ACCOUNT_SESSION=leak\n");
  ProviderEntry p;
  p.api_key_env = " DEEPSEEK_API_KEY ";
  p.ResolveAPIKeyForRoot(home_.Root());
  EXPECT_EQ(p.api_key, "sk-1");
  EXPECT_EQ(p.api_key_source.kind, "credentials");

  p.api_key_env = std::string(kManagedAccountKeyEnv);
  // The same entry is used again, so an empty key also proves that sk-1 from the first call was
  // cleared.
  p.ResolveAPIKeyForRoot(home_.Root());
  EXPECT_EQ(p.api_key, "");
  EXPECT_EQ(p.api_key_source, CredentialSource{});
}

// Names to drop are trimmed and an empty one has no effect. An entry without "=" is left out, one
// with an empty value is kept, and of two X entries the later one stays in its own place.
TEST(FilterCredentialEnv, DropsCredentialsAndKeepsTheLastDuplicate) {
  const std::vector<std::string> env = {"PATH=/bin", "TOKEN=a",  "LANG=C", "X=1",
                                        "TOKEN=b",   "noequals", "X=2",    "Y="};
  EXPECT_EQ(FilterCredentialEnv(env, {" TOKEN ", ""}),
            (std::vector<std::string>{"PATH=/bin", "LANG=C", "X=2", "Y="}));
  EXPECT_EQ(FilterCredentialEnv(env, {}),
            (std::vector<std::string>{"PATH=/bin", "LANG=C", "TOKEN=b", "X=2", "Y="}));
  // For Windows the names match without regard to case: Token goes although TOKEN was asked for,
  // and PATH=y replaces Path=x. On Linux the same two spellings are different names.
  EXPECT_EQ(
      detail::filterCredentialEnvForOS({"=C:=C:\\w", "Token=a", "Path=x", "PATH=y"}, {"TOKEN"}, "windows"),
      (std::vector<std::string>{"=C:=C:\\w", "PATH=y"}));
  EXPECT_EQ(detail::filterCredentialEnvForOS({"Token=a", "TOKEN=b"}, {"TOKEN"}, "linux"),
            (std::vector<std::string>{"Token=a"}));
}

TEST_F(CredentialsTest, StoreMode) {
  // A recognized variable is taken in lower case, and a blank one gives way to the settings file.
  // An unknown word, or a setting of the wrong type, ends as "auto".
  struct Case {
    std::optional<std::string> env;
    std::string user, want;
  } cases[] = {{"KEYRING", "", "keyring"},
               {"vault", "", "auto"},
               {"  ", "credentials_store = \"File\"\n", "file"},
               {std::nullopt, "credentials_store = 3\n", "auto"},
               {std::nullopt, "", "auto"}};
  for (const Case& c : cases) {
    home_.WriteUser(c.user);
    ScopedEnv mode("KESTRUNE_CREDENTIALS_STORE", c.env);
    EXPECT_EQ(detail::credentialsStoreMode(), c.want) << c.env.value_or("-") << " " << c.user;
  }
}

// Stores and removals in several processes at once: each rewrite reads the file under
// the lock, so no name another process stored is lost.
TEST_F(CredentialsTest, ConcurrentStoresLoseNothing) {
  constexpr int kChildren = 4;
  constexpr int kNames = 15;
  testing::RunInChildren(kChildren, [&](int i) {
    for (int k = 0; k < kNames; ++k) {
      // Each name carries the child's number, so no two processes write the same one and any lost
      // store shows up as a missing name.
      const std::string name = "K" + std::to_string(i) + "_" + std::to_string(k);
      if (!SetCredential(name, "v" + name)) return false;
      // At 0, 5 and 10 the child also removes a name that was not stored, which mixes removal
      // rewrites with the stores of the others.
      if (k % 5 == 0 && RemoveCredential("GONE_" + std::to_string(i))) return false;
    }
    return true;
  });
  const std::optional<DotEnvFile> file = detail::readDotEnvFile(home_.CredentialsPath());
  ASSERT_TRUE(file);
  for (int i = 0; i < kChildren; ++i) {
    for (int k = 0; k < kNames; ++k) {
      const std::string name = "K" + std::to_string(i) + "_" + std::to_string(k);
      // The count is asked first because at() throws for a missing name; this way a lost one fails
      // the comparison and the loop goes on.
      EXPECT_EQ(file->values.count(name) ? file->values.at(name) : "", "v" + name);
    }
  }
}

}  // namespace
}  // namespace kestrune::config
