/*
 * Runs the vault on real directories under a temporary one and judges it by the errors it returns
 * and by the bytes, modes and names left on disk. A test usually plants or creates a sealed state,
 * damages or swaps what lies on disk, then calls both a vault that was already open and a new
 * open. Error converts to true on failure, so EXPECT_FALSE around a call means that it succeeded.
 * Where a state is read and written back through the Locked methods, the order is mu(), the file
 * lock, the read, then the write with the bytes that were read.
 */
#include "knowledge/vault/protected_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/hash.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "knowledge/protected_testing.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_vault_lock_unix.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::AuditAccess;
using testing::PlantVaultState;
using testing::ReadVaultState;
using testing::StatePath;
using testing::VaultKey;

// Every name below dir with the bytes of each regular file, to show an attack left
// the vault's files as they were.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // fs::relative resolves links before it compares, so a link is keyed by where its target lies,
    // such as ../same-key/vault.json.
    const std::string rel = fs::relative(e.path(), dir).string();
    // is_regular_file follows links, so the is_symlink test is what keeps a link from being
    // recorded with its target's bytes. A FIFO falls to "<other>" as well and is not opened, which
    // could block the test.
    out[rel] = e.is_regular_file() && !e.is_symlink() ? ReadFileOrDie(e.path().string()) : std::string("<other>");
  }
  return out;
}

// Serves as a probe of the files as they are now: a listing goes back to the lock and the state
// file, so damage done after the open shows up in its error. The events themselves are dropped.
Error ListError(ProtectedVault& vault) {
  std::vector<ProtectedAccessEvent> events;
  return vault.ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events);
}

// A key source that fails in one of two ways, by returning an error or by throwing. The open has
// to turn both into the same key error, so an exception must not escape from it.
class FailingProvider : public MasterKeyProvider {
 public:
  explicit FailingProvider(bool throws) : throws_(throws) {}
  Result<std::string> MasterKey() override {
    if (throws_) throw std::runtime_error("keychain went away");
    return Fail(Error::New("keychain: the keyring is locked"));
  }

 private:
  bool throws_;
};

TEST(ProtectedVaultOpen, FirstOpenMakesPrivateFilesWithAnEmptyState) {
  TempDir tmp;
  // Neither directory of this path exists yet, so the open has to create the parent too.
  const std::string dir = tmp.Join("knowledge/protected-v1");
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  EXPECT_EQ((*vault)->Root(), dir);
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(StatePath(dir)), 0600);
  EXPECT_EQ(ModeOf(dir + "/vault.kestrune.lock"), 0600);
  protectedVaultState state = ReadVaultState(dir);
  // The list must be present and also empty; the first half guards the dereference in the second.
  EXPECT_TRUE(state.items && state.items->empty());
  EXPECT_TRUE(state.access_events && state.access_events->empty());
  ASSERT_TRUE(state.settings.has_value());
  EXPECT_EQ(state.settings->local_mode, "user_first");
  EXPECT_EQ(state.settings->model_send, "ask_every_time");
  EXPECT_EQ(state.settings->epoch, 1u);
  EXPECT_FALSE(ListError(**vault));
  // The envelope around the sealed bytes is plain JSON, so the algorithm can be found in the raw
  // file without the key.
  EXPECT_NE(ReadFileOrDie(StatePath(dir)).find(R"("algorithm":"AES-256-GCM")"), std::string::npos);
}

// A vault that existed and lost its state file (removed, or no longer readable) opens
// as an error that says so and writes nothing; only a new start the person chose
// writes an empty state, keeping what it replaces aside. A vault with nothing to say
// it existed starts empty, and a readable one opens as it is whatever it is told.
TEST(ProtectedVaultOpen, LostStateFileIsRefusedUntilANewStartIsChosen) {
  TempDir tmp;
  protectedVaultState held = newProtectedVaultState();
  // One event in the planted state tells the outcomes apart: a listing of 1 means the old state
  // was kept, 0 means a new one was written.
  held.access_events->push_back(testing::Event("trusted_local_user", "capture", testing::kItemA, "save", "allowed",
                                               "", "saved", testing::FixtureTime(1)));
  enum class Loss { kRemoved, kDamaged, kNone };
  struct Case {
    const char* name;
    Loss loss;
    bool key_kept, index_left;
    bool want_lost;         // refused as lost until a new start
    size_t want_events;     // what the open (with a new start when refused) shows
    int want_aside;         // names kept aside by the new start
  } cases[] = {
      {"removed, key kept", Loss::kRemoved, true, false, true, 0, 0},
      {"removed, index left", Loss::kRemoved, false, true, true, 0, 1},
      {"damaged, key kept", Loss::kDamaged, true, false, true, 0, 1},
      {"damaged, nothing else", Loss::kDamaged, false, false, true, 0, 1},
      {"removed, nothing says it existed", Loss::kRemoved, false, false, false, 0, 0},
      {"readable, key kept", Loss::kNone, true, true, false, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join("v-" + std::to_string(n++));
    PlantVaultState(dir, held);
    // The content is no real envelope. The presence of the name is enough to show that a vault
    // existed, even when the caller says nothing about a kept key.
    if (c.index_left) WriteFileOrDie(dir + "/" + std::string(kProtectedIndexName), "sealed index", 0600);
    if (c.loss == Loss::kRemoved) {
      ASSERT_EQ(::unlink(StatePath(dir).c_str()), 0);
    }
    if (c.loss == Loss::kDamaged) {
      // Seven bytes leave the file in place but unreadable, so unlike the removed case there is
      // something for a new start to keep aside.
      ASSERT_EQ(::truncate(StatePath(dir).c_str(), 7), 0);
    }
    const auto before = Snapshot(dir);
    auto open = [&](bool start_new) {
      ProtectedVaultOptions options;
      // The caller's own knowledge that a vault was here. In the row "removed, key kept" it is the
      // one sign left, and without it the open would start empty, as the row "removed, nothing
      // says it existed" does.
      options.existed = c.key_kept;
      options.start_new = start_new;
      StaticMasterKeyProvider key(VaultKey());
      return openProtectedVaultObserved(dir, &key, std::move(options));
    };
    auto vault = open(false);
    if (c.want_lost) {
      ASSERT_FALSE(vault.has_value());
      EXPECT_TRUE(vault.error().Is(kErrProtectedVaultStateLost)) << vault.error().Text();
      // Both kinds of loss match the lost error, but a damaged file matches the corrupt error as
      // well, so a caller can tell damage from absence.
      EXPECT_EQ(vault.error().Is(kErrProtectedVaultCorrupt), c.loss == Loss::kDamaged);
      // Twice, as a restart would: still nothing written.
      EXPECT_FALSE(open(false).has_value());
      auto after = Snapshot(dir);
      // The lock file is left out on both sides because even a refused open may create it. Every
      // other name and byte has to match.
      after.erase(std::string(kProtectedVaultLockName));
      auto expected = before;
      expected.erase(std::string(kProtectedVaultLockName));
      EXPECT_EQ(after, expected);
      vault = open(true);
    }
    ASSERT_TRUE(vault.has_value()) << vault.error().Text();
    std::vector<ProtectedAccessEvent> events;
    ASSERT_FALSE((*vault)->ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events));
    EXPECT_EQ(events.size(), c.want_events);
    int aside = 0;
    for (const auto& [name, bytes] : Snapshot(dir)) {
      if (name.find(".lost-") == std::string::npos) continue;
      ++aside;
      // The part before ".lost-" is the original name, so a kept copy of vault.json is compared
      // with the vault.json seen before the opens. at() throws if a copy has no original in that
      // snapshot.
      EXPECT_EQ(bytes, before.at(name.substr(0, name.find(".lost-")))) << name;
    }
    EXPECT_EQ(aside, c.want_aside);
    EXPECT_FALSE((*vault)->Close());
    // The new start is a vault of its own: the next plain open takes it as it is.
    EXPECT_TRUE(open(false).has_value());
  }
}

TEST(ProtectedVaultOpen, RefusedDirectoriesAndKeys) {
  TempDir tmp;
  const std::string real = tmp.Join("real");
  // The link's target is a working vault under the right key, so the refusal below can only come
  // from the path being a link.
  ASSERT_TRUE(OpenProtectedVault(real, VaultKey()).has_value());
  ASSERT_EQ(::symlink(real.c_str(), tmp.Join("link").c_str()), 0);
  WriteFileOrDie(tmp.Join("file"), "x");
  struct Case {
    const char* name;
    std::string dir;
    std::string key;
    Error want;
  };
  const std::vector<Case> cases = {
      {"a directory that is a symbolic link", tmp.Join("link"), VaultKey(), kErrProtectedVaultUnavailable},
      {"a path naming a file", tmp.Join("file"), VaultKey(), kErrProtectedVaultUnavailable},
      {"a blank path", "  \t", VaultKey(), kErrProtectedVaultUnavailable},
      {"a 31-byte key", tmp.Join("k31"), std::string(31, 'k'), kErrProtectedMasterKeyUnavailable},
      {"a 33-byte key", tmp.Join("k33"), std::string(33, 'k'), kErrProtectedMasterKeyUnavailable},
      {"no key", tmp.Join("k0"), "", kErrProtectedMasterKeyUnavailable},
  };
  for (const Case& c : cases) {
    // Counted for each case just before the open, so a directory handle kept on any of these
    // failure paths shows as a difference.
    const int fds = fileutil::testing::OpenFdCount();
    auto vault = OpenProtectedVault(c.dir, c.key);
    ASSERT_FALSE(vault.has_value()) << c.name;
    EXPECT_TRUE(vault.error().Is(c.want)) << c.name << ": " << vault.error().Text();
    EXPECT_EQ(fileutil::testing::OpenFdCount(), fds) << c.name << ": the directory handle stayed open";
  }
  // A key of the wrong length is refused before any state is sealed with it.
  EXPECT_FALSE(fileutil::testing::Exists(tmp.Join("k31/vault.json")));

  // Blanks around the path are trimmed and Root() gives the trimmed form. The blank path in the
  // table above is refused instead.
  auto spaced = OpenProtectedVault("  " + real + " \n", VaultKey());
  ASSERT_TRUE(spaced.has_value()) << spaced.error().Text();
  EXPECT_EQ((*spaced)->Root(), real);

  FailingProvider fails(false), throws(true);
  // The list type is spelled out because nullptr and the two pointers would not deduce to one
  // type. A null provider counts as an unavailable vault, whereas a provider that fails counts as
  // an unavailable key.
  for (MasterKeyProvider* p : std::initializer_list<MasterKeyProvider*>{&fails, &throws, nullptr}) {
    auto vault = openProtectedVaultObserved(real, p);
    ASSERT_FALSE(vault.has_value());
    EXPECT_TRUE(vault.error().Is(p ? kErrProtectedMasterKeyUnavailable : kErrProtectedVaultUnavailable))
        << vault.error().Text();
  }
}

TEST(ProtectedVaultOpen, LockFileIsMadePrivateOrRefused) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/v";
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
  const std::string lock = dir + "/vault.kestrune.lock";
  // Wider permissions on an ordinary lock file are put right by the next open. A link or a
  // directory in its place is refused, as the following steps show.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  EXPECT_EQ(ModeOf(lock), 0600);

  WriteFileOrDie(tmp.Join("elsewhere"), "");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), lock.c_str()), 0);
  // The vault opened earlier fails too, so the lock's name is checked again on each operation and
  // not just at the open.
  EXPECT_TRUE(ListError(**vault).Is(kErrProtectedVaultUnavailable));
  auto through_link = OpenProtectedVault(dir, VaultKey());
  ASSERT_FALSE(through_link.has_value());
  EXPECT_TRUE(through_link.error().Is(kErrProtectedVaultUnavailable));

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  // With a directory in its place, all three users of the lock have to give the same error: the
  // listing, the metadata lookup and the free-standing root lock.
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  EXPECT_TRUE(ListError(**vault).Is(kErrProtectedVaultUnavailable));
  auto meta = (*vault)->ResolveProtectedHostConfirmationMetadata(
      Context::Background(), NewProtectedHostConfirmationContext(), testing::kItemA);
  EXPECT_TRUE(!meta && meta.error().Is(kErrProtectedVaultUnavailable));
  EXPECT_TRUE(WithProtectedVaultRootLock(dir, [] { return Error(); }).Is(kErrProtectedVaultUnavailable));
}

TEST(ProtectedVaultOpen, CloseTwiceThenEveryOperationLacksTheKey) {
  TempDir tmp;
  auto vault = OpenProtectedVault(tmp.Join("v"), VaultKey());
  ASSERT_TRUE(vault.has_value());
  EXPECT_FALSE((*vault)->Close());
  EXPECT_FALSE((*vault)->Close());
  EXPECT_TRUE(ListError(**vault).Is(kErrProtectedMasterKeyUnavailable));
  auto meta = (*vault)->ResolveProtectedHostConfirmationMetadata(
      Context::Background(), NewProtectedHostConfirmationContext(), testing::kItemA);
  EXPECT_TRUE(!meta && meta.error().Is(kErrProtectedMasterKeyUnavailable));
  std::lock_guard lock((*vault)->mu());
  // Reads on a closed vault report the missing key, but a write reports a failed save. nullopt
  // takes the place of the bytes a caller would have read before, since nothing was read here.
  EXPECT_TRUE((*vault)->writeStateLocked(newProtectedVaultState(), std::nullopt).err.Is(kErrProtectedSaveFailed));
}

// The envelope's JSON with one byte of the decoded nonce or sealed bytes flipped.
std::string FlipEnvelopeByte(const std::string& envelope, const std::string& member, size_t index_from_end) {
  Json j = Json::parse(envelope);
  std::string raw;
  EXPECT_TRUE(decodeCanonicalBase64(j[member].get<std::string>(), &raw));
  // Index 0 is the last byte, which for the ciphertext member lies in the GCM tag; 40 reaches past
  // the 16-byte tag into the encrypted text. The index must be below the decoded size, or the
  // unsigned subtraction wraps. The result is encoded again, so JSON and base64 stay well formed
  // and only authentication can reject it.
  raw[raw.size() - 1 - index_from_end] ^= 0x01;
  j[member] = Base64StdEncode(raw);
  return j.dump();
}

// A sealed state under another additional-data label, as an index or archive is.
std::string EnvelopeWithLabel(std::string_view label) {
  std::string plain = encodeProtectedVaultState(newProtectedVaultState());
  const std::string nonce(kProtectedNonceSize, 'n');
  std::string sealed;
  // The key and the plaintext are those of a valid state; just the label differs. The label is
  // authenticated with the data, so opening this as a state must fail.
  EXPECT_FALSE(sealProtected(VaultKey(), nonce, label, plain, &sealed));
  Json j = {{"version", 1}, {"algorithm", "AES-256-GCM"}, {"nonce", Base64StdEncode(nonce)},
            {"ciphertext", Base64StdEncode(sealed)}};
  return j.dump();
}

TEST(ProtectedVaultAttack, ReplacedOrDamagedStateFileIsCorruptAndLeftAlone) {
  TempDir tmp;
  const std::string other = tmp.Join("other");
  ASSERT_TRUE(OpenProtectedVault(other, VaultKey('o')).has_value());
  const std::string same_key = tmp.Join("same-key");
  // Sealed under the same key as the vaults under attack, so the link case would decrypt if the
  // link were followed. Its refusal therefore rests on the link itself.
  ASSERT_TRUE(OpenProtectedVault(same_key, VaultKey()).has_value());
  const std::string other_envelope = ReadFileOrDie(StatePath(other));

  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves just the lambda, and
    // the loop goes on with that case.
    std::function<void(const std::string& path, const std::string& good)> attack;
  };
  auto write = [](const std::string& data) {
    // data is captured by value because the stored attack runs long after the temporary envelope
    // passed to write is gone.
    return [data](const std::string& path, const std::string&) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      WriteFileOrDie(path, data, 0600);
    };
  };
  auto truncated = [](std::function<size_t(size_t)> keep) {
    return [keep](const std::string& path, const std::string& good) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(keep(good.size()))), 0);
    };
  };
  const std::vector<Case> cases = {
      {"a flipped ciphertext byte",
       [](const std::string& p, const std::string& g) { WriteFileOrDie(p, FlipEnvelopeByte(g, "ciphertext", 40), 0600); }},
      {"a flipped tag byte",
       [](const std::string& p, const std::string& g) { WriteFileOrDie(p, FlipEnvelopeByte(g, "ciphertext", 0), 0600); }},
      {"a flipped nonce byte",
       [](const std::string& p, const std::string& g) { WriteFileOrDie(p, FlipEnvelopeByte(g, "nonce", 3), 0600); }},
      {"truncated to 0", truncated([](size_t) { return size_t{0}; })},
      {"truncated to 1", truncated([](size_t) { return size_t{1}; })},
      {"truncated to half", truncated([](size_t n) { return n / 2; })},
      {"all but one byte", truncated([](size_t n) { return n - 1; })},
      {"64 MiB and one byte",
       [](const std::string& p, const std::string&) {
         // Growing a file with truncate leaves a hole, so these 67,108,865 bytes take up next to
         // no disk.
         ASSERT_EQ(::truncate(p.c_str(), (off_t{64} << 20) + 1), 0);
       }},
      {"another vault's state (other key)", write(other_envelope)},
      {"an envelope sealed as the index", write(EnvelopeWithLabel(kProtectedIndexLabel))},
      {"an envelope sealed as an archive", write(EnvelopeWithLabel(kProtectedArchiveLabel))},
      {"a link to a valid vault elsewhere",
       [&](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink(StatePath(same_key).c_str(), p.c_str()), 0);
       }},
      {"a FIFO",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         // A plain open of a FIFO for reading waits for a writer, so a vault that opened it that
         // way would hang here and not fail.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a directory",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       }},
  };
  for (const Case& c : cases) {
    // The distance from the start of the vector is the case's index, so the third case gets "v-2".
    // This needs c to be a reference into cases, not a copy.
    const std::string dir = tmp.Join(std::string("v-") + std::to_string(&c - cases.data()));
    auto vault = OpenProtectedVault(dir, VaultKey());
    ASSERT_TRUE(vault.has_value()) << c.name;
    c.attack(StatePath(dir), ReadFileOrDie(StatePath(dir)));
    // Taken after the attack, because the damaged file itself is what must survive. The listing
    // and the reopen may neither repair it nor add a name beside it.
    const auto before = Snapshot(dir);
    EXPECT_TRUE(ListError(**vault).Is(kErrProtectedVaultCorrupt)) << c.name;
    auto reopened = OpenProtectedVault(dir, VaultKey());
    ASSERT_FALSE(reopened.has_value()) << c.name;
    EXPECT_TRUE(reopened.error().Is(kErrProtectedVaultCorrupt)) << c.name << ": " << reopened.error().Text();
    EXPECT_EQ(Snapshot(dir), before) << c.name;
  }
}

TEST(ProtectedVaultAttack, SwappedDirectoryKeepsReadsAndRefusesWrites) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value());
  ASSERT_EQ(::rename(dir.c_str(), tmp.Join("moved").c_str()), 0);
  // Sealed under another key, so a read that went by the path would fail to decrypt and the
  // listing below would show it.
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey('o')).has_value());  // another vault at the path
  const std::string other_bytes = ReadFileOrDie(StatePath(dir));
  const std::string pinned_bytes = ReadFileOrDie(StatePath(tmp.Join("moved")));

  EXPECT_FALSE(ListError(**vault)) << "reads go on through the pinned handle";
  std::lock_guard lock((*vault)->mu());
  auto file_lock = (*vault)->lockVaultLocked();
  ASSERT_TRUE(file_lock.has_value());
  auto read = (*vault)->readStateLocked();
  ASSERT_TRUE(read.has_value());
  // Writes back the very state just read, so nothing in the content gives cause for refusal. The
  // path now names a different directory from the pinned one, and the write has to notice that.
  protectedWriteResult w = (*vault)->writeStateLocked(read->state, read->bytes);
  EXPECT_FALSE(w.committed);
  EXPECT_TRUE(w.err.Is(kErrProtectedSaveFailed));
  // The failure must be a definite one: "unverified" would tell the caller that the new state may
  // have landed. The two comparisons below confirm that neither directory changed.
  EXPECT_FALSE(w.err.Is(kErrProtectedCommitUnverified));
  EXPECT_EQ(ReadFileOrDie(StatePath(dir)), other_bytes);
  EXPECT_EQ(ReadFileOrDie(StatePath(tmp.Join("moved"))), pinned_bytes);
  clearProtectedVaultState(read->state, nullptr);
}

TEST(ProtectedVaultAttack, WriterIgnoringTheLockIsNeverOverwritten) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  PlantVaultState(dir, testing::FullState());  // a pending export: the open writes
  const std::string intruder = tmp.Join("intruder");
  PlantVaultState(intruder, newProtectedVaultState());
  const std::string intruder_bytes = ReadFileOrDie(StatePath(intruder));

  ProtectedVaultOptions options;
  // Runs in the middle of the open's own write and swaps in another valid state sealed under the
  // same key. Nothing about those bytes looks damaged, so the write can refuse only by noticing
  // that the file is no longer the one it read.
  options.write_hooks.observer = [&] { WriteFileOrDie(StatePath(dir), intruder_bytes, 0600); };
  StaticMasterKeyProvider key(VaultKey());
  auto vault = openProtectedVaultObserved(dir, &key, std::move(options));
  ASSERT_FALSE(vault.has_value());
  EXPECT_TRUE(vault.error().Is(kErrProtectedSaveFailed));
  EXPECT_FALSE(vault.error().Is(kErrProtectedCommitUnverified));
  EXPECT_EQ(ReadFileOrDie(StatePath(dir)), intruder_bytes);
}

TEST(ProtectedVaultAttack, OlderCopyOpensAsThatStateAndRemovedStateIsRemade) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
  const std::string older = ReadFileOrDie(StatePath(dir));
  protectedVaultState later = newProtectedVaultState();
  later.access_events->push_back(testing::Event("trusted_local_user", "capture", testing::kItemA, "save",
                                                "allowed", "", "saved", testing::FixtureTime(1)));
  PlantVaultState(dir, later);
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value());
  std::vector<ProtectedAccessEvent> events;
  ASSERT_FALSE((*vault)->ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events));
  EXPECT_EQ(events.size(), 1u);
  // Not detectable: the older copy sealed under the same key is taken as current.
  WriteFileOrDie(StatePath(dir), older, 0600);
  // events still holds the one entry from the previous listing, so finding it empty also shows
  // that a listing replaces the output and does not append to it.
  ASSERT_FALSE((*vault)->ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events));
  EXPECT_TRUE(events.empty());

  ASSERT_EQ(::unlink(StatePath(dir).c_str()), 0);
  // A vault that is already open reports the missing file as corrupt and does not recreate it. The
  // new open has no sign of an earlier vault, so it writes an empty state, which the older object
  // then reads as well.
  EXPECT_TRUE(ListError(**vault).Is(kErrProtectedVaultCorrupt));
  auto fresh = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(ListError(**fresh));
  EXPECT_FALSE(ListError(**vault));
}

TEST(ProtectedVaultAccess, ContextsAreCheckedBeforeAnything) {
  TempDir tmp;
  auto vault = OpenProtectedVault(tmp.Join("v"), VaultKey());
  ASSERT_TRUE(vault.has_value());
  const std::string bytes = ReadFileOrDie(StatePath(tmp.Join("v")));
  std::vector<ProtectedAccessEvent> events;
  EXPECT_TRUE((*vault)->ListProtectedAccessEvents(Context::Background(), ProtectedAccessContext{}, &events)
                  .Is(kErrProtectedAccessDenied));
  for (const char* purpose : {"Save", ""}) {
    auto made = NewHostVerifiedProtectedAccessContext(true, purpose);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().Is(kErrInvalidProtectedRequest)) << purpose;
  }
  // A bad purpose fails while the context is being made. This one is a valid purpose for another
  // operation, so it passes that step and is turned away by the listing itself.
  auto settings_read = *NewHostVerifiedProtectedAccessContext(true, "settings_read");
  EXPECT_TRUE((*vault)->ListProtectedAccessEvents(Context::Background(), settings_read, &events)
                  .Is(kErrProtectedAccessDenied));
  const ProtectedAccessContext model =
      knowledge::testing::ChangedAccess(AuditAccess(), [](auto& f) { f.actor = "model"; });
  EXPECT_TRUE((*vault)->ListProtectedAccessEvents(Context::Background(), model, &events)
                  .Is(kErrProtectedAccessDenied));
  EXPECT_FALSE((*vault)->ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events));

  CancelableContext canceled = WithCancel(Context::Background());
  canceled.cancel();
  // The access is valid here, so cancellation alone stops the call, and its text comes back as it
  // is, without a vault error in its place.
  Error err = (*vault)->ListProtectedAccessEvents(canceled.ctx, AuditAccess(), &events);
  EXPECT_EQ(err.Text(), "context canceled");
  auto meta = (*vault)->ResolveProtectedHostConfirmationMetadata(canceled.ctx, NewProtectedHostConfirmationContext(),
                                                                 testing::kItemA);
  EXPECT_TRUE(!meta && meta.error().Text() == "context canceled");
  EXPECT_EQ(ReadFileOrDie(StatePath(tmp.Join("v"))), bytes);
}

TEST(ProtectedVaultAudit, CappedLogListsWithTheCompactionError) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  protectedVaultState state = testing::FullState();
  state.omitted_access_events = 0;
  state.access_events->clear();
  // Fills the log to its cap of 8192. The export settled at the open makes 8193, so the oldest
  // entry, "saved-0", is dropped: the list then runs from "saved-1" to the interruption event and
  // the omitted count goes from 0 to 1.
  for (int i = 0; i < 8192; ++i) {
    state.access_events->push_back(testing::Event("trusted_local_user", "capture", testing::kItemA, "save",
                                                  "allowed", "", "saved-" + std::to_string(i),
                                                  testing::FixtureTime(0, i)));
  }
  PlantVaultState(dir, state);  // the pending export records one event at the open
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  const std::string bytes = ReadFileOrDie(StatePath(dir));
  std::vector<ProtectedAccessEvent> events;
  // This error comes together with the events, not instead of them: a caller still gets all 8192
  // that remain.
  Error err = (*vault)->ListProtectedAccessEvents(Context::Background(), AuditAccess(), &events);
  EXPECT_TRUE(err.Is(kErrProtectedAuditIncomplete)) << err.Text();
  ASSERT_EQ(events.size(), 8192u);
  EXPECT_EQ(events.front().result, "saved-1");
  EXPECT_EQ(events.back().result, "publication_outcome_unknown_after_interruption");
  EXPECT_EQ(ReadVaultState(dir).omitted_access_events, 1u);
  EXPECT_EQ(ReadFileOrDie(StatePath(dir)), bytes) << "listing wrote the state";
}

TEST(ProtectedVaultConfirmation, MetadataInDisplayForm) {
  // The limit is 80 characters with the ellipsis included: 100 become 79 plus "…", while exactly
  // 80 stay uncut.
  EXPECT_EQ(boundedProtectedConfirmationMetadata(std::string(100, 'a')), std::string(79, 'a') + "…");
  EXPECT_EQ(boundedProtectedConfirmationMetadata(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(boundedProtectedConfirmationMetadata("  a\tb  "), "a b");
  // A zero-width space vanishes without leaving a gap, unlike the tab above, which becomes a
  // space. Direction marks and control characters go too, and a byte that is not valid UTF-8 turns
  // into U+FFFD.
  EXPECT_EQ(boundedProtectedConfirmationMetadata("pass\u200Bword"), "password");
  EXPECT_EQ(boundedProtectedConfirmationMetadata("a\u202E\x01 \u2066b\x7f"), "a b");
  EXPECT_EQ(boundedProtectedConfirmationMetadata("x\xff"), "x\uFFFD");

  TempDir tmp;
  const std::string dir = tmp.Join("v");
  protectedVaultState state = testing::FullState();
  (*state.items)[testing::kItemA].item.service = std::string(100, 's');
  (*state.items)[testing::kItemA].item.account_alias = "ci\u200B-bot";
  // A pending export would make the open write and add an event. Without it, the two events
  // counted at the end are the fixture's own.
  state.archive_exports->erase(testing::kExportPending);
  PlantVaultState(dir, state);
  auto vault = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  const std::string bytes = ReadFileOrDie(StatePath(dir));
  auto meta = (*vault)->ResolveProtectedHostConfirmationMetadata(
      Context::Background(), NewProtectedHostConfirmationContext(), testing::kItemA);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->Service, std::string(79, 's') + "…");
  EXPECT_EQ(meta->AccountAlias, "ci-bot");
  // Just the last eight characters of the id are given out, not the whole id.
  EXPECT_EQ(meta->ItemIDSuffix, "ccddeeff");

  struct Case {
    const char* name;
    ProtectedHostConfirmationContext token;
    std::string id;
    Error want;
  };
  const std::vector<Case> cases = {
      {"a default token", ProtectedHostConfirmationContext{}, testing::kItemA, kErrProtectedAccessDenied},
      {"an id of 41 characters", NewProtectedHostConfirmationContext(), testing::kItemA.substr(0, 41),
       kErrProtectedAccessDenied},
      {"an item not stored", NewProtectedHostConfirmationContext(),
       "protected-0000000000000000000000000000000f", kErrProtectedItemNotFound},
  };
  for (const Case& c : cases) {
    auto got = (*vault)->ResolveProtectedHostConfirmationMetadata(Context::Background(), c.token, c.id);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Text();
  }
  EXPECT_EQ(ReadFileOrDie(StatePath(dir)), bytes) << "no event, no write";
  EXPECT_EQ(ReadVaultState(dir).access_events->size(), 2u);
}

TEST(ProtectedVaultBytes, ReplacingOwnedBytesWipesTheOldBuffer) {
  std::vector<std::string> seen;
  // The observer copies what it is shown because the view points into the buffer that is about to
  // be zeroed.
  ByteClearObserver observer = [&](std::string_view b) { seen.emplace_back(b); };
  std::string buffer = "secret";
  // The range runs from 3 to 2, so it is refused, yet the buffer is wiped all the same: the
  // caller's bytes are gone on failure too. The size stays 6 and only the content turns to zeros.
  auto bad = replaceOwnedBytesClearing(buffer, 3, 2, "x", observer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrInvalidProtectedRequest));
  EXPECT_EQ(buffer, std::string(6, '\0'));
  EXPECT_EQ(seen, std::vector<std::string>{"secret"});

  std::string other = "abcdef";
  // An empty range is an insertion: "abc", then "XY", then "def". The result is a new string, and
  // the old buffer is zeroed as in the failing call.
  auto inserted = replaceOwnedBytesClearing(other, 3, 3, "XY", observer);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(*inserted, "abcXYdef");
  EXPECT_EQ(other, std::string(6, '\0'));
}

}  // namespace
}  // namespace kestrune::knowledge::vault
