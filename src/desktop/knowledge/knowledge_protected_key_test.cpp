// The master key in a real keyring on a private bus, and over an in-memory store
// whose steps fail on demand; two processes making it at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/hash.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::desktop {
namespace {

// Checks the key provider end to end over two kinds of store: the Secret Service of a test
// keyring, wrapped where writes must be counted, and a single in-memory item whose steps can be
// made to fail. The fixture points HOME at a temporary directory, and after each test it searches
// that directory and the state directory for the keys the test registered. Tests on the real
// keyring call Keyring() first, which resets it so that no item of an earlier test is read. The
// two-process test runs this same binary again, filtered to the child test, and compares the
// hashes and write counts the children report.
const std::string kService = ProtectedMasterKeyService();
constexpr std::string_view kAccount = kProtectedMasterKeyAccount;

// Counts the writes of the store it wraps.
class CountingStore final : public keychain::SecretStore {
 public:
  explicit CountingStore(std::shared_ptr<keychain::SecretStore> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(const Context& ctx, std::string_view s, std::string_view a) override {
    return inner_->Get(ctx, s, a);
  }
  Error Set(const Context& ctx, std::string_view s, std::string_view a, std::string_view v) override {
    // Counted before the inner call, so a write that fails is counted too.
    ++sets;
    return inner_->Set(ctx, s, a, v);
  }
  Error Delete(const Context& ctx, std::string_view s, std::string_view a) override {
    return inner_->Delete(ctx, s, a);
  }
  std::atomic<int> sets{0};

 private:
  std::shared_ptr<keychain::SecretStore> inner_;
};

// One item in memory, with failures to order.
class MemoryStore final : public keychain::SecretStore {
 public:
  // The first read looks at value alone; the two read-back failures start with the second, because
  // a provider that finds nothing writes a key and then reads it back. The count belongs to the
  // store and not to a provider, so a test that wants the first-read behaviour again needs a new
  // store.
  Result<std::string> Get(const Context&, std::string_view, std::string_view) override {
    ++gets;
    if (gets > 1 && fail_read_back) return Fail(keychain::kErrLocked);
    // An empty read_back means no override: the read then gives whatever was last written.
    if (gets > 1 && !read_back.empty()) return read_back;
    if (!value) return Fail(keychain::kErrNotFound);
    return *value;
  }
  Error Set(const Context&, std::string_view, std::string_view, std::string_view v) override {
    // Returns before value is touched, so a failed write leaves the earlier item, or none, in
    // place.
    if (fail_set) return keychain::kErrUnavailable;
    value = std::string(v);
    return {};
  }
  Error Delete(const Context&, std::string_view, std::string_view) override {
    value.reset();
    return {};
  }
  std::optional<std::string> value;
  bool fail_set = false, fail_read_back = false;
  std::string read_back;  // what a read after the first gives, when set
  int gets = 0;
};

// Files are searched as raw bytes, so a key containing zero bytes is still found. Empty bytes
// would match in every file and a missing directory would make the iterator throw, so both answer
// false at once.
bool AnyFileHolds(const std::string& dir, std::string_view bytes) {
  if (bytes.empty() || !std::filesystem::exists(dir)) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so links need the second test to be passed over.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    if (fileutil::testing::ReadFileOrDie(e.path().string()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// An error may carry several others, so the opposite class is ruled out too. The bare
// "unavailable" error given for a blank directory is neither retryable nor terminal.
bool IsRetryable(const Error& err) {
  return err.Is(kErrProtectedKeyUnavailable) && err.Is(kErrProtectedKeyRetryable) && !err.Is(kErrProtectedKeyTerminal);
}
bool IsTerminal(const Error& err) {
  return err.Is(kErrProtectedKeyUnavailable) && err.Is(kErrProtectedKeyTerminal) && !err.Is(kErrProtectedKeyRetryable);
}

class ProtectedMasterKey : public ::testing::Test {
 protected:
  // HOME moves before the test body runs, so that files put under the home directory land where
  // TearDown searches.
  void SetUp() override {
    old_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  // Runs even when an ASSERT ended the body early, and then covers the keys registered up to that
  // point. The temporary directories are members of the fixture, so they outlive this call.
  void TearDown() override {
    // No file of the state or the home holds a key or its base64 form.
    for (const std::string& key : seen_) {
      EXPECT_FALSE(AnyFileHolds(state_.path(), key)) << "the key reached a file";
      EXPECT_FALSE(AnyFileHolds(state_.path(), Base64StdEncode(key))) << "the key's base64 reached a file";
      EXPECT_FALSE(AnyFileHolds(home_.path(), key)) << "the key reached a file";
      EXPECT_FALSE(AnyFileHolds(home_.path(), Base64StdEncode(key))) << "the key's base64 reached a file";
    }
    setenv("HOME", old_home_.c_str(), 1);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a keyring that
  // failed to start is reported and the test goes on.
  keychain::TestKeyring& Keyring() {
    keychain::TestKeyring& k = keychain::TestKeyring::Shared();
    EXPECT_FALSE(k.error()) << k.error().Text();
    EXPECT_FALSE(k.Reset());
    return k;
  }
  std::string Root() const { return state_.Join("knowledge/protected-v1"); }
  // TearDown searches only for what is registered here, so a test that obtains a real key has to
  // pass it on for the file check to mean anything.
  void Seen(const std::string& key) { seen_.push_back(key); }

  fileutil::testing::TempDir state_, home_;
  std::string old_home_;
  std::vector<std::string> seen_;
};

TEST_F(ProtectedMasterKey, TheFirstCallMakesTheItemAndLaterCallsReadIt) {
  Keyring();
  auto store = std::make_shared<CountingStore>(keychain::NewSecretServiceStore());
  auto first = newPlatformProtectedMasterKeyProvider(Root(), store)->MasterKey();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 32u);
  Seen(*first);
  // Read through a separate store, so the item is shown to be in the service itself and the
  // counting wrapper plays no part.
  auto item = keychain::NewSecretServiceStore()->Get(Context::Background(), kService, kAccount);
  ASSERT_TRUE(item) << item.error().Text();
  // 32 bytes make eleven groups of three, the last one short by a byte: 11 * 4 = 44 characters,
  // ending in one "=".
  EXPECT_EQ(item->size(), 44u);
  EXPECT_EQ(*item, Base64StdEncode(*first));
  EXPECT_EQ(store->sets, 1);

  // A new provider, so the equal key can only have come from the keyring and not from anything the
  // first one kept.
  auto second = newPlatformProtectedMasterKeyProvider(Root(), store)->MasterKey();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(store->sets, 1) << "a second call writes nothing";
  // The name is spelled out because kService comes from the same function the provider uses: a
  // changed name would pass the other checks while items already stored were no longer found.
  EXPECT_EQ(kService, "com.kestrune.desktop.knowledge-protected");
}

TEST_F(ProtectedMasterKey, DamagedValuesAreTerminalAndLeftAsTheyAre) {
  Keyring();
  const std::string good = Base64StdEncode(std::string(32, '\x5a'));
  // Length alone cannot sort these out: 31 bytes encode to 44 characters ending in "==", 33 bytes
  // to 44 with no padding, and the "not base64" text has 44 as well. Only decoding and counting
  // the bytes refuses them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no final =", good.substr(0, 43)},
      {"a trailing line break", good + "\n"},
      {"31 bytes", Base64StdEncode(std::string(31, '\x5a'))},
      {"33 bytes", Base64StdEncode(std::string(33, '\x5a'))},
      {"not base64", std::string(43, '!') + "="},
      {"empty", ""},
  };
  auto store = keychain::NewSecretServiceStore();
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(store->Set(Context::Background(), kService, kAccount, value));
    // Each value gets its own provider, so no case can pass on a terminal answer left over from
    // the one before.
    auto got = newPlatformProtectedMasterKeyProvider(Root())->MasterKey();
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsTerminal(got.error())) << got.error().Text();
    auto after = store->Get(Context::Background(), kService, kAccount);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after, value) << "a damaged item is left unchanged";
  }
}

TEST_F(ProtectedMasterKey, ALockedOrMissingKeyringIsRetryable) {
  keychain::TestKeyring& keyring = Keyring();
  // One provider serves the whole test, which shows that a retryable failure does not stick to it.
  auto provider = newPlatformProtectedMasterKeyProvider(Root());
  ASSERT_FALSE(keyring.Lock());
  auto locked = provider->MasterKey();
  // Unlocked before anything is asserted, so that a failed check cannot leave the shared keyring
  // locked for later tests. The daemon is started again early below for the same reason.
  ASSERT_FALSE(keyring.Unlock());
  ASSERT_FALSE(locked);
  EXPECT_TRUE(IsRetryable(locked.error())) << locked.error().Text();
  auto unlocked = provider->MasterKey();
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  Seen(*unlocked);

  ASSERT_FALSE(keyring.StopDaemon());
  // This provider has already handed out the key once; the failure expected here shows that it
  // asks the keyring again and does not answer from a kept copy.
  auto stopped = provider->MasterKey();
  ASSERT_FALSE(keyring.StartDaemon());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsRetryable(stopped.error())) << stopped.error().Text();
  auto started = provider->MasterKey();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(*started, *unlocked);
}

TEST_F(ProtectedMasterKey, ABlankDirectoryIsUnavailableAloneAndAnUnlockableOneRetryable) {
  auto memory = std::make_shared<MemoryStore>();
  for (std::string_view root : {"", "  \t\n"}) {
    auto got = newPlatformProtectedMasterKeyProvider(root, memory)->MasterKey();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "protected knowledge key is unavailable");
    EXPECT_FALSE(got.error().Is(kErrProtectedKeyRetryable));
    EXPECT_FALSE(got.error().Is(kErrProtectedKeyTerminal));
  }
  // A blank directory is refused before the store is read at all.
  EXPECT_EQ(memory->gets, 0);

  // A vault directory whose lock file cannot be made (a file stands where its parent
  // should be): retryable, and the keychain is not asked.
  fileutil::testing::WriteFileOrDie(state_.Join("blocked"), "");
  auto unlockable = newPlatformProtectedMasterKeyProvider(state_.Join("blocked/protected-v1"), memory)->MasterKey();
  ASSERT_FALSE(unlockable);
  EXPECT_TRUE(IsRetryable(unlockable.error())) << unlockable.error().Text();
  EXPECT_EQ(memory->gets, 0);

  // The first read finds no item, so the provider goes on to write, and that write fails.
  memory->fail_set = true;
  auto joined = newPlatformProtectedMasterKeyProvider(Root(), memory)->MasterKey();
  ASSERT_FALSE(joined);
  // The keychain's answer (no service) rides along, so the page can say what to do.
  EXPECT_EQ(joined.error().Text(),
            "protected knowledge key is unavailable\nprotected knowledge key initialization is retryable\n"
            "protected knowledge key: no secret service is running");
  EXPECT_TRUE(joined.error().Is(kErrProtectedKeyringNoService));
  memory->fail_set = false;
  // Reads are past the first by now, but no read-back override is set, so the store gives this
  // value as it stands.
  memory->value = "damaged";
  auto terminal = newPlatformProtectedMasterKeyProvider(Root(), memory)->MasterKey();
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().Text(),
            "protected knowledge key is unavailable\nprotected knowledge key initialization is terminal");
}

TEST_F(ProtectedMasterKey, EachFailingStepAndEveryBufferWiped) {
  const std::string fresh(32, '\x11');
  const std::string other = Base64StdEncode(std::string(32, '\x22'));
  struct Case {
    std::string name;
    bool fail_random = false, fail_set = false, fail_read_back = false;
    std::string read_back;
    bool terminal = false;
  };
  // The two terminal rows fail at different points: "differs" is a well-formed key of 32 other
  // bytes that only the comparison with the new key can catch, while "damaged" does not decode.
  const std::vector<Case> cases = {
      {"random source fails", true, false, false, "", false},
      {"write fails", false, true, false, "", false},
      {"read-back fails", false, false, true, "", false},
      {"read-back differs", false, false, false, other, true},
      {"read-back damaged", false, false, false, "not base64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<MemoryStore>();
    memory->fail_set = c.fail_set;
    memory->fail_read_back = c.fail_read_back;
    memory->read_back = c.read_back;
    std::vector<std::string> wiped;
    // The bytes are filled in before the failure is returned, so the buffer has to be wiped even
    // when the random source reports an error. fresh holds 32 bytes, so n must not exceed that.
    auto random = [&](char* buf, size_t n) -> Error {
      std::copy_n(fresh.data(), n, buf);
      return c.fail_random ? Error::New("no randomness") : Error();
    };
    auto got = newPlatformProtectedMasterKeyProvider(Root(), memory, random,
                                                     [&](std::string_view b) { wiped.emplace_back(b); })
                   ->MasterKey();
    ASSERT_FALSE(got);
    EXPECT_TRUE(c.terminal ? IsTerminal(got.error()) : IsRetryable(got.error())) << got.error().Text();
    EXPECT_NE(std::find(wiped.begin(), wiped.end(), fresh), wiped.end()) << "the new key was not wiped";
    // When the random source fails no encoding has been made yet, so only the raw buffer is
    // expected among the wiped ones.
    if (!c.fail_random) {
      EXPECT_NE(std::find(wiped.begin(), wiped.end(), Base64StdEncode(fresh)), wiped.end())
          << "its base64 form was not wiped";
    }
  }

  // The way through: the key, its encoding, the read-back and its decoding all wiped,
  // and the caller's copy is the only one left.
  auto memory = std::make_shared<MemoryStore>();
  std::vector<std::string> wiped;
  auto got = newPlatformProtectedMasterKeyProvider(
                 Root(), memory,
                 [&](char* buf, size_t n) {
                   std::copy_n(fresh.data(), n, buf);
                   return Error();
                 },
                 [&](std::string_view b) { wiped.emplace_back(b); })
                 ->MasterKey();
  ASSERT_TRUE(got) << got.error().Text();
  // The caller's copy must survive the wipes; handing out a buffer that was wiped afterwards would
  // give zeros here.
  EXPECT_EQ(*got, fresh);
  EXPECT_EQ(std::count(wiped.begin(), wiped.end(), fresh), 3) << "the new key, the decoded read-back, its decoding";
  EXPECT_GE(std::count(wiped.begin(), wiped.end(), Base64StdEncode(fresh)), 3)
      << "the encoding written, the read-back, the re-encoding";
}

// The body of each child process of the test below, run by the test program anew so
// the child has a bus connection of its own.
TEST(ProtectedMasterKeyChild, MakesTheKey) {
  const char* root = std::getenv("KESTRUNE_TEST_KEY_CHILD_ROOT");
  const char* out = std::getenv("KESTRUNE_TEST_KEY_CHILD_OUT");
  // In an ordinary run of the test program the variables are not set, and this test skips itself.
  if (root == nullptr || out == nullptr) GTEST_SKIP() << "run by ProtectedMasterKey.TwoProcessesMakeOneKey";
  auto store = std::make_shared<CountingStore>(keychain::NewSecretServiceStore());
  auto key = newPlatformProtectedMasterKeyProvider(root, store)->MasterKey();
  ASSERT_TRUE(key) << key.error().Text();
  fileutil::testing::Report(std::atoi(out), "sets:" + std::to_string(store->sets));
  // Only a hash leaves the child, which is enough for the parent to compare keys.
  fileutil::testing::Report(std::atoi(out), "key:" + Sha256Hex(*key));
  clearProtectedDesktopBytes(*key);
}

TEST_F(ProtectedMasterKey, TwoProcessesMakeOneKey) {
  // The reset matters here: with an item already present both children would only read, and the
  // sum of writes would be 0.
  Keyring();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string root = Root();
  auto children = fileutil::testing::RunChildren(2, [&](int, int out) {
    // Clears close-on-exec so the report descriptor stays open across execl; its number reaches
    // the new program through the environment.
    fcntl(out, F_SETFD, 0);
    setenv("KESTRUNE_TEST_KEY_CHILD_ROOT", root.c_str(), 1);
    setenv("KESTRUNE_TEST_KEY_CHILD_OUT", std::to_string(out).c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=ProtectedMasterKeyChild.MakesTheKey", nullptr);
    // Reached only if execl fails; the non-zero status then fails the exited_zero check.
    return 127;
  });
  int sets = 0;
  std::vector<std::string> keys;
  for (const auto& c : children) {
    ASSERT_TRUE(c.exited_zero());
    for (const auto& line : c.lines) {
      if (line.starts_with("sets:")) sets += std::stoi(line.substr(5));
      if (line.starts_with("key:")) keys.push_back(line.substr(4));
    }
  }
  // Whichever child takes the lock first writes once and the other reads its item, so the sum is 1
  // + 0 in either order.
  EXPECT_EQ(sets, 1) << "the key was made twice";
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  auto item = keychain::NewSecretServiceStore()->Get(Context::Background(), kService, kAccount);
  ASSERT_TRUE(item) << item.error().Text();
  std::string key;
  ASSERT_TRUE(decodeProtectedMasterKey(*item, &key));
  EXPECT_EQ(Sha256Hex(key), keys[0]);
  // The children worked in the same root and inherited HOME, so the search in TearDown covers the
  // files they left as well.
  Seen(key);
}

}  // namespace
}  // namespace kestrune::desktop
