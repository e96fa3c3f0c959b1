// The sealing of raw answers against a real keyring on a private bus.
#include "knowledge/compile/audit_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/roots.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::knowledge::compile {
namespace {

// Counts the writes that reach the keyring.
class SealCountingStore : public keychain::SecretStore {
 public:
  explicit SealCountingStore(std::unique_ptr<keychain::SecretStore> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(const Context& ctx, std::string_view s, std::string_view a) override {
    return inner_->Get(ctx, s, a);
  }
  Error Set(const Context& ctx, std::string_view s, std::string_view a, std::string_view secret) override {
    sets.fetch_add(1);
    return inner_->Set(ctx, s, a, secret);
  }
  Error Delete(const Context& ctx, std::string_view s, std::string_view a) override { return inner_->Delete(ctx, s, a); }
  // Atomic because the thread test shares one store among its threads.
  std::atomic<int> sets{0};

 private:
  std::unique_ptr<keychain::SecretStore> inner_;
};

// Despite the name, a failure is recorded and the test goes on with a default T, so later checks
// may fail as a consequence.
template <class T>
T WorldOrDie(Result<T> got) {
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? std::move(*got) : T{};
}

RawAnswer SealAnswer(std::string text, int64_t attempt = 1) {
  RawAnswer a;
  a.decision_id = "decision-1";
  a.run_id = "compilation-1";
  a.attempt = attempt;
  a.provider = "openai";
  a.model = "gpt-test";
  a.text = std::move(text);
  // One hour off UTC, so that the conversion made while sealing shows: 09:00 here is 08:00 in the
  // record.
  a.created_at = Time::Date(2026, 5, 1, 9, 0, 0, 0, 3600);
  return a;
}

// Gives each test a reset keyring, a private home and a private state folder, and checks after
// each one that the key did not leak into another file. The tests reach the code through
// Keyring(), whose store counts keyring writes.
class AuditSeal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(keyring_.error()) << keyring_.error().Text();
    ASSERT_FALSE(keyring_.Reset());
    // Kept for TearDown, which puts it back; the credentials path depends on HOME while a test
    // runs.
    old_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    // The credentials file under the private home, whatever the environment names.
    roots_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"XDG_CONFIG_HOME", std::nullopt}, {"KESTRUNE_HOME", std::nullopt}, {"KESTRUNE_STATE_HOME", std::nullopt}});
  }
  void TearDown() override {
    // The key is in the credentials file, private, and in no other file of the test's folders.
    std::string file = config::UserCredentialsPath();
    // Path and key are both read before HOME is restored, else they would describe the real user's
    // credentials file.
    std::string key = StoredKey();
    setenv("HOME", old_home_.c_str(), 1);
    // A test that left no key behind has nothing to look for, and searching for an empty string
    // would match every file.
    if (key.empty()) return;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto raw = Base64RawStdDecode(key);
    ASSERT_TRUE(raw.has_value());
    // Looks for the key both as stored text and as raw bytes, so a file that kept it in either
    // form, the lock file included, fails the test.
    for (const std::string& dir : {state_.path(), home_.path()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path() == file) continue;
        const std::string bytes = fileutil::testing::ReadFileOrDie(entry.path().string());
        EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(*raw), std::string::npos) << entry.path();
      }
    }
  }
  // The key's text in the credentials file, trimmed; empty when there is none.
  static std::string StoredKey() {
    config::CredentialSnapshot snap = config::SnapshotCredential(kAuditKeyCredential);
    return std::string(strings::TrimSpace(snap.value));
  }
  // Each call yields the same store and the same lock path, so keyrings handed to different
  // threads still exclude one another.
  AuditKeyring Keyring() { return AuditKeyring{*store_, state_.path() + "/knowledge-audit-key.lock"}; }

  keychain::TestKeyring& keyring_ = keychain::TestKeyring::Shared();
  std::unique_ptr<SealCountingStore> store_ = std::make_unique<SealCountingStore>(keychain::NewSecretServiceStore());
  fileutil::testing::TempDir state_, home_;
  std::string old_home_;
  std::optional<ScopedEnv> roots_;
};

TEST_F(AuditSeal, AnAnswerOpensBackExactlyWithItsIdentity) {
  // Leading blanks, a final newline and non-ASCII characters would expose any trimming or
  // re-encoding on the way.
  const std::string text = "  {\"pages\": [\"未命名\"]}\n";
  AIRawAudit a = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer(text)));
  EXPECT_TRUE(a.id.starts_with("ai-audit-") && a.id.size() == 9 + 32) << a.id;
  EXPECT_EQ(a.plaintext_hash, Sha256Hex(text));
  EXPECT_EQ(a.algorithm, "AES-256-GCM");
  EXPECT_EQ(a.created_at.offset_seconds(), 0);
  EXPECT_EQ(Base64RawStdDecode(a.nonce)->size(), 12u);
  // GCM does not pad, so the ciphertext is as long as the text plus the 16-byte tag.
  EXPECT_EQ(Base64RawStdDecode(a.ciphertext)->size(), text.size() + 16);
  EXPECT_EQ(a.nonce.find('='), std::string::npos);
  EXPECT_EQ(WorldOrDie(OpenAIRawAudit(Context::Background(), Keyring(), a)), text);
  // One edit for each of the four parts of the associated data; the first changes only letter
  // case. The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto edit : {+[](AIRawAudit& x) { x.provider = "OpenAI"; }, +[](AIRawAudit& x) { x.model += "x"; },
                    +[](AIRawAudit& x) { x.input_policy_decision_id = "decision-2"; },
                    +[](AIRawAudit& x) { x.id.back() = x.id.back() == '0' ? '1' : '0'; }}) {
    AIRawAudit other = a;
    edit(other);
    EXPECT_FALSE(OpenAIRawAudit(Context::Background(), Keyring(), other)) << "other associated data";
  }
  // The same text with another attempt number: the attempt is part of the identity, so the id
  // changes, and the nonce is drawn anew for each seal.
  AIRawAudit second = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer(text, 2)));
  EXPECT_NE(second.id, a.id);
  EXPECT_NE(second.nonce, a.nonce);
  EXPECT_EQ(store_->sets.load(), 0) << "the keyring is never written";
  EXPECT_EQ(StoredKey().size(), 43u) << "32 bytes as unpadded base64";
}

TEST_F(AuditSeal, ThreadsMakingTheirFirstAuditAgreeOnOneKey) {
  constexpr int kThreads = 6;
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<AIRawAudit> audits(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      audits[i] = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer(Sprintf("answer %d", i))));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(store_->sets.load(), 0);
  // If two threads had made separate keys, only one would have remained in the file and the
  // other's answer would come back as "?".
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(OpenAIRawAudit(Context::Background(), Keyring(), audits[i]).value_or("?"), Sprintf("answer %d", i));
  }
}

// Not a test on its own: TwoProcessesAgreeOnOneKey starts this binary again with a filter for it
// and passes the lock path and the report descriptor in the environment. In an ordinary run both
// are unset and it skips.
TEST(AuditSealChild, SealsAnAnswer) {
  const char* lock = std::getenv("KESTRUNE_TEST_AUDIT_CHILD_LOCK");
  const char* out = std::getenv("KESTRUNE_TEST_AUDIT_CHILD_OUT");
  if (lock == nullptr || out == nullptr) GTEST_SKIP() << "run by AuditSeal.TwoProcessesAgreeOnOneKey";
  SealCountingStore store(keychain::NewSecretServiceStore());
  auto key = knowledgeAuditKey(Context::Background(), AuditKeyring{store, lock});
  ASSERT_TRUE(key) << key.error().Text();
  // Reports a hash, which is enough to compare keys without sending the key itself through the
  // pipe.
  fileutil::testing::Report(std::atoi(out), "key:" + Sha256Hex(*key));
}

TEST_F(AuditSeal, TwoProcessesAgreeOnOneKey) {
  // The children run the test binary itself, so each is a fresh process image sharing nothing in
  // memory with the other.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string lock = Keyring().lock_path;
  auto children = fileutil::testing::RunChildren(2, [&](int, int out) {
    // Clears close-on-exec, otherwise the descriptor would be gone after execl and the child could
    // not report.
    fcntl(out, F_SETFD, 0);
    setenv("KESTRUNE_TEST_AUDIT_CHILD_LOCK", lock.c_str(), 1);
    setenv("KESTRUNE_TEST_AUDIT_CHILD_OUT", std::to_string(out).c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=AuditSealChild.SealsAnAnswer", nullptr);
    // Reached only when execl fails; the nonzero status then trips the exited_zero check.
    return 127;
  });
  std::vector<std::string> keys;
  for (const auto& c : children) {
    ASSERT_TRUE(c.exited_zero()) << c.status;
    for (const std::string& line : c.lines) {
      if (line.starts_with("key:")) keys.push_back(line.substr(4));
    }
  }
  // A child that skipped would also exit with zero, so the number of reported keys is checked
  // before they are compared.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  // The parent reads the key afterwards, which shows that the children agreed on the stored key
  // and not merely with each other.
  auto key = knowledgeAuditKey(Context::Background(), Keyring());
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(Sha256Hex(*key), keys[0]);
}

// The key is made while the keyring is locked. With the daemon stopped, the second seal and the
// first open then work from the credentials file alone, since the keyring is asked only when the
// file has no key or its key does not open the record.
TEST_F(AuditSeal, ALockedOrAbsentKeyringIsNoObstacle) {
  ASSERT_FALSE(keyring_.Lock());
  AIRawAudit locked = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer("answer")));
  ASSERT_FALSE(keyring_.Unlock());
  ASSERT_FALSE(keyring_.StopDaemon());
  AIRawAudit absent = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer("other")));
  EXPECT_EQ(WorldOrDie(OpenAIRawAudit(Context::Background(), Keyring(), locked)), "answer");
  ASSERT_FALSE(keyring_.StartDaemon());
  EXPECT_EQ(WorldOrDie(OpenAIRawAudit(Context::Background(), Keyring(), absent)), "other");
  EXPECT_FALSE(store_->Get(Context::Background(), kAuditKeyService, kAuditKeyAccount)) << "nothing was stored";
}

// A key the user put in the credentials file is the key; a value that is not one is
// refused, and no key is made over it.
TEST_F(AuditSeal, TheCredentialsFileHoldsTheKey) {
  // A fixed, recognisable key, so a result can be told apart from a freshly made one.
  const std::string bytes(32, '\x5a');
  const std::string key = Base64RawStdEncode(bytes);
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  } cases[] = {
      {"the key", key, true},
      {"blanks around it", "  " + key + "\t", true},
      {"padded", key + "=", false},
      {"url alphabet", std::string(42, '-') + "A", false},
      {"31 bytes", Base64RawStdEncode(std::string(31, 'x')), false},
      {"33 bytes", Base64RawStdEncode(std::string(33, 'x')), false},
      {"not base64", "not a key", false},
  };
  // Each case overwrites the value of the one before. The "url alphabet" case has the right
  // length, 42 + 1 = 43 characters, and fails on its alphabet alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::SetCredential(kAuditKeyCredential, c.value));
    auto got = knowledgeAuditKey(Context::Background(), Keyring());
    if (c.valid) {
      EXPECT_EQ(got.value_or(""), bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "Kestrune knowledge audit key is invalid");
      // Compared with the untrimmed input, so even a rewrite that only tidied the value would be
      // noticed.
      EXPECT_EQ(config::SnapshotCredential(kAuditKeyCredential).value, c.value) << "no key made over it";
    }
  }
  // An empty value counts as none: a key is made.
  ASSERT_TRUE(config::SetCredential(kAuditKeyCredential, ""));
  auto made = knowledgeAuditKey(Context::Background(), Keyring());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(StoredKey(), Base64RawStdEncode(*made));
  // Only the file counts, never the process environment.
  ASSERT_FALSE(config::RemoveCredential(kAuditKeyCredential));
  // Exports a valid key while the file has none; the key that comes back must differ from it,
  // hence was made and not taken from the environment.
  ScopedEnv exported(std::string(kAuditKeyCredential), key);
  auto fresh = knowledgeAuditKey(Context::Background(), Keyring());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(*fresh, bytes);
}

// The key an earlier build kept in the keyring moves into the credentials file; an
// audit sealed under it opens even once the file holds another key.
TEST_F(AuditSeal, AnEarlierBuildsKeyringKeyStaysReadable) {
  const std::string old_bytes(32, '\x11');
  // Plants the legacy key through the counting store, so this test makes no claim about the number
  // of keyring writes.
  ASSERT_FALSE(store_->Set(Context::Background(), kAuditKeyService, kAuditKeyAccount, Base64RawStdEncode(old_bytes)));
  AIRawAudit sealed = WorldOrDie(SealAIRawAudit(Context::Background(), Keyring(), SealAnswer("sealed before")));
  EXPECT_EQ(StoredKey(), Base64RawStdEncode(old_bytes)) << "the keyring's key moved into the file";
  // Puts a different, valid key in the file. The next open fails with it first and succeeds only
  // through the fallback to the keyring.
  ASSERT_TRUE(config::SetCredential(kAuditKeyCredential, Base64RawStdEncode(std::string(32, '\x22'))));
  EXPECT_EQ(WorldOrDie(OpenAIRawAudit(Context::Background(), Keyring(), sealed)), "sealed before");
  // With the keyring entry gone and the file holding the other key, neither attempt has the key
  // that sealed the record.
  ASSERT_FALSE(store_->Delete(Context::Background(), kAuditKeyService, kAuditKeyAccount));
  EXPECT_FALSE(OpenAIRawAudit(Context::Background(), Keyring(), sealed)) << "without the old key it cannot open";
}

}  // namespace
}  // namespace kestrune::knowledge::compile
