// The two-phase export, its finalisation and compaction, and the import, on a real vault
// directory: what each call stores, which refusals change nothing, and what the lease
// file does between the two phases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/os_error.h"
#include "fileutil/test_util.h"
#include "knowledge/protected_testing.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "knowledge/vault/protected_switches_fixtures.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::DeskAccess;
using testing::ItemID;
using testing::PlantVaultState;
using testing::ReadVaultState;
using testing::StatePath;
using testing::SwitchRecord;
using testing::VaultKey;

// At 19 bytes this sits inside the accepted range of 8 to 4096, so tests using it fail for reasons
// other than length.
const std::string kExportPass = "export passphrase 1";
// The returned reference stays valid for the whole run because the context is a function-local
// static. Nothing cancels it, so cancellation tests build their own context.
const Context& archiveBg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The second argument is the authenticated flag. An export needs it true: the same access with
// false is refused with kErrProtectedAuthRequired.
ProtectedAccessContext exportAccess() {
  return DeskAccess("export", true);
}
// Unauthenticated on purpose: a vault with the default settings accepts this for an import, while
// one whose settings are strict refuses it.
ProtectedAccessContext importAccess() {
  return DeskAccess("import", false);
}

// Zero padding to 32 hex digits makes string order equal numeric order, which the tie test relies
// on. The 17-character prefix, the digits and the terminator take 50 of the 64 bytes.
std::string exportOpID(unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "protected-export-%032x", n);
  return buf;
}

// The token is one letter repeated 32 times, chosen by n modulo 26: n = 126 gives 22, the letter
// w. Tokens therefore repeat across journals (0 and 26 both get a), and only the ids are unique.
protectedArchiveExportJournal finalisedJournal(unsigned n, const Time& at) {
  return {.operation_id = exportOpID(n),
          .token = std::string(32, static_cast<char>('a' + n % 26)),
          .item_ids = {ItemID(1)},
          .actor = "trusted_local_user",
          .authenticated = true,
          .authoritative_current_user = true,
          .purpose = "export",
          .host_verified = true,
          .prepared_at = at,
          .finalized_at = at,
          .outcome = "exported"};
}
// A pending journal is one with neither a finalisation time nor an outcome, so both are cleared
// together. The id, token and preparation time stay as in the finalised form.
protectedArchiveExportJournal pendingJournal(unsigned n, const Time& at) {
  protectedArchiveExportJournal j = finalisedJournal(n, at);
  j.finalized_at = Time{};
  j.outcome.clear();
  return j;
}

// Each test plants a state on disk, calls Open, then goes through Export, Finalize or Import,
// which all dereference vault_ and so need Open first. Checks read the directory rather than the
// vault object, so they see what was really stored. The fail_ and no_space_ flags can be switched
// between calls, because the hooks read them at the moment of each write.
class ProtectedArchiveVaultTest : public ::testing::Test {
 protected:
  // dir_ is built from tmp_, so tmp_ has to stay declared before it.
  ProtectedArchiveVaultTest() : dir_(tmp_.Join("protected-v1")), clock_(Time::Date(2026, 2, 1, 0, 0, 0, 0)) {}

  // Writes the state without going through vault_, so tests call Open afterwards to work on what
  // was planted.
  void Plant(const protectedVaultState& state) { PlantVaultState(dir_, state); }
  // A state at epoch 1 holding items 1..n.
  void PlantItems(unsigned n) {
    protectedVaultState state = newProtectedVaultState();
    for (unsigned i = 1; i <= n; ++i) {
      (*state.items)[ItemID(i)] = SwitchRecord(ItemID(i), "api_key", "p", "secret-" + std::to_string(i));
    }
    Plant(state);
  }

  // Opens a further vault object on the same directory and leaves vault_ alone. The callbacks
  // capture this fixture, so the clock, the fault flags and observed_ are shared by all objects it
  // opens, and none of them may outlive it.
  std::unique_ptr<ProtectedVault> OpenAnother() {
    ProtectedVaultOptions options;
    options.clock = &clock_;
    options.archive_byte_clear_observer = [this](std::string_view b) { observed_.append(b); };
    // Read at each export, not at the open, so a test may set next_id_ after Open and then know
    // the lease path in advance.
    options.archive_operation_id = [this]() { return next_id_; };
    // Makes the last check of a state write fail once the new state is already in place. The
    // export reports this as committed but unverified, unlike the two faults below, which leave
    // the old state standing.
    options.write_hooks.verify_final = [this](fileutil::File&) -> Error {
      return fail_final_check_.load() ? Error::New("final check refused by the test") : Error{};
    };
    fileutil::detail::RootStrictAtomicOps ops;
    // Fails before passing on a single byte, so the disk looks full from the start of the write.
    ops.write = [this](fileutil::File& f, std::string_view d) -> Error {
      if (no_space_.load()) return fileutil::PathError("write", "vault.json", ENOSPC);
      return f.WriteAll(d);
    };
    // Refusing here stops a new state from replacing the old one, so vault.json keeps its earlier
    // bytes. Otherwise the call goes to the default operation.
    ops.rename = [this](const fileutil::File& parent, const std::string& from, const std::string& to) -> Error {
      if (fail_rename_.load()) return Error::New("rename refused by the test");
      return fileutil::detail::defaultRootStrictAtomicOps().rename(parent, from, to);
    };
    options.file_ops = ops;
    StaticMasterKeyProvider key(VaultKey());
    auto opened = openProtectedVaultObserved(dir_, &key, std::move(options));
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a successful open.
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    return opened ? std::move(*opened) : nullptr;
  }
  // The new object is opened before the assignment destroys the one vault_ held, so on a second
  // call both exist for a moment.
  ProtectedVault& Open() {
    vault_ = OpenAnother();
    return *vault_;
  }

  // An Error converts to true when it carries a failure, so ASSERT_FALSE around this and the two
  // helpers below means the call succeeded.
  Error Export(ProtectedArchiveExportResult* result, const std::string& pass = kExportPass,
               const ProtectedAccessContext& access = exportAccess()) {
    return vault_->ExportProtectedArchive(archiveBg(), pass, access, result);
  }
  // The outcome passed in is not always the word stored: "published" is recorded as "exported",
  // while "publication_failed" and "published_verification_incomplete" are recorded unchanged.
  Error Finalize(const ProtectedArchiveExportReceipt& receipt, std::string_view outcome = "published",
                 const ProtectedAccessContext& access = exportAccess()) {
    return vault_->FinalizeProtectedArchiveExport(archiveBg(), access, receipt, outcome);
  }
  Error Import(std::string_view archive, ProtectedArchiveImportResult* result, const std::string& pass = kExportPass,
               const ProtectedAccessContext& access = importAccess()) {
    return vault_->ImportProtectedArchive(archiveBg(), pass, archive, access, result);
  }

  // Reads the directory anew on each call, so a result taken before an operation does not change
  // with it.
  protectedVaultState State() const { return ReadVaultState(dir_); }
  std::string StateBytes() const { return fileutil::testing::ReadFileOrDie(StatePath(dir_)); }
  std::string LeasePath(const std::string& op) const { return dir_ + "/" + protectedArchiveLeaseName(op); }
  bool LeaseFileExists(const std::string& op) const {
    // lstat reports the entry itself, so a symbolic link counts as present even when its target is
    // missing.
    struct stat st {};
    return ::lstat(LeasePath(op).c_str(), &st) == 0;
  }
  // Whether anyone holds op's lease: a lock taken here conflicts with every other.
  bool LeaseHeld(const std::string& op) const {
    auto root = fileutil::Root::Open(dir_, fileutil::RootLinks::kRefuse);
    // False also covers a directory or lease that could not be opened, so only a true answer
    // proves something. The tests use it in that direction alone.
    if (!root) return false;
    auto lease = acquireProtectedArchiveLease(*root, op, false);
    return lease && !lease->taken();
  }
  size_t Events(std::string_view operation, std::string_view result) const {
    size_t n = 0;
    // The state is kept in a named local because the loop below walks a list it owns; a temporary
    // would be gone before the first step.
    const protectedVaultState state = State();
    // The comparison yields 0 or 1, and that is what gets added to the count.
    for (const ProtectedAccessEvent& e : *state.access_events) n += e.operation == operation && e.result == result;
    return n;
  }

  fileutil::testing::TempDir tmp_;
  const std::string dir_;
  FakeClock clock_;
  std::string observed_;
  std::string next_id_;  // empty: random ids
  // The hooks read these flags inside vault calls, on whichever thread makes the call.
  std::atomic<bool> fail_final_check_{false};
  std::atomic<bool> no_space_{false};
  std::atomic<bool> fail_rename_{false};
  // Declared last, so it is destroyed first, while the clock, the flags and the directory its
  // callbacks use still exist.
  std::unique_ptr<ProtectedVault> vault_;
};

TEST_F(ProtectedArchiveVaultTest, ExportSealsEveryItemInIdOrderAndFinalisesOnce) {
  protectedVaultState state = newProtectedVaultState();
  // Items are added as 3, 1, 2, so an archive in order 1, 2, 3 cannot come from insertion order.
  // Each secret carries its own number, which ties it to its id in the loop below.
  for (unsigned n : {3u, 1u, 2u}) (*state.items)[ItemID(n)] = SwitchRecord(ItemID(n), "password", "p", "pw" + std::to_string(n));
  Plant(state);
  Open();
  const Time prepared = clock_.Now();
  ProtectedArchiveExportResult result;
  ASSERT_FALSE(Export(&result));
  EXPECT_EQ(result.ItemCount, 3);
  EXPECT_EQ(result.Receipt.Token.size(), 32u);
  // The archive opens with the passphrase alone; neither the vault object nor its master key takes
  // part.
  auto records = openProtectedArchive(kExportPass, result.Archive, nullptr);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ((*records)[i].item.id, ItemID(i + 1));
    EXPECT_EQ((*records)[i].secret.secret, "pw" + std::to_string(i + 1));
  }
  const std::string op = result.Receipt.OperationID;
  {
    // j refers into s, so s must stay alive as a named copy for the whole block.
    protectedVaultState s = State();
    const protectedArchiveExportJournal& j = s.archive_exports->at(op);
    EXPECT_EQ(j.item_ids, (std::vector<std::string>{ItemID(1), ItemID(2), ItemID(3)}));
    EXPECT_EQ(j.token, result.Receipt.Token);
    EXPECT_TRUE(j.prepared_at.Equal(prepared));
    EXPECT_TRUE(j.outcome.empty());
    // Preparing records one event for each item, in the same order as the journal's ids.
    std::vector<std::string> prepared_items;
    for (const ProtectedAccessEvent& e : *s.access_events) {
      if (e.result != "prepared") continue;
      EXPECT_EQ(e.operation, "export");
      EXPECT_TRUE(e.at.Equal(prepared));
      prepared_items.push_back(e.item_id);
    }
    EXPECT_EQ(prepared_items, j.item_ids);
  }
  EXPECT_TRUE(LeaseFileExists(op));
  EXPECT_TRUE(LeaseHeld(op));

  // Moves the clock so that the finalisation time differs from the preparation time and the two
  // cannot be mixed up.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_FALSE(Finalize(result.Receipt));
  protectedVaultState s = State();
  EXPECT_EQ(s.archive_exports->at(op).outcome, "exported");
  EXPECT_TRUE(s.archive_exports->at(op).finalized_at.Equal(clock_.Now()));
  EXPECT_EQ(Events("export", "exported"), 3u);
  EXPECT_FALSE(LeaseFileExists(op));
  const std::string after = StateBytes();
  // Repeating a finalisation succeeds without writing, even when the second repeat names a
  // different outcome: the first recorded outcome stands.
  ASSERT_FALSE(Finalize(result.Receipt));
  ASSERT_FALSE(Finalize(result.Receipt, "publication_failed"));
  EXPECT_EQ(StateBytes(), after) << "a finalised journal changed";
  EXPECT_FALSE(LeaseFileExists(op));
}

TEST_F(ProtectedArchiveVaultTest, PassphraseLengthsAndAccess) {
  PlantItems(1);
  Open();
  const std::string before = StateBytes();
  ProtectedArchiveExportResult result;
  ProtectedArchiveImportResult imported;
  // One byte below the minimum of 8 and one above the maximum of 4096; the accepted ends of the
  // range are tried further down.
  EXPECT_TRUE(Export(&result, std::string(7, 'p')).Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Export(&result, std::string(4097, 'p')).Is(kErrProtectedAccessDenied));
  // The answer is the access refusal and not an archive error, so the passphrase length is judged
  // before the archive's content.
  EXPECT_TRUE(Import("{}", &imported, std::string(7, 'p')).Is(kErrProtectedAccessDenied));
  // A wrong purpose is denied outright even when authenticated, while the right purpose without
  // authentication, two lines down, gets its own error asking for it.
  EXPECT_TRUE(Export(&result, kExportPass, DeskAccess("import", true)).Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Export(&result, kExportPass, testing::Unauthoritative("export")).Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Export(&result, kExportPass, DeskAccess("export", false)).Is(kErrProtectedAuthRequired));
  EXPECT_TRUE(vault_->ImportProtectedArchive(archiveBg(), kExportPass, "{}", DeskAccess("export", true), &imported)
                  .Is(kErrProtectedAccessDenied));
  EXPECT_EQ(StateBytes(), before);

  // Both ends of the range work. The longer one is made of 0xff bytes, which are not valid UTF-8,
  // so the limit counts bytes and the passphrase need not be text.
  for (const std::string& pass : {std::string(8, 'p'), std::string(4096, '\xff')}) {
    ProtectedArchiveExportResult made;
    ASSERT_FALSE(Export(&made, pass)) << pass.size();
    auto records = openProtectedArchive(pass, made.Archive, nullptr);
    ASSERT_TRUE(records.has_value()) << pass.size();
    EXPECT_EQ(records->size(), 1u);
    ASSERT_FALSE(Finalize(made.Receipt));
  }
}

// The refusal comes before the vault's mutex: a holder of it does not delay it.
TEST_F(ProtectedArchiveVaultTest, UnauthenticatedExportIsRefusedBeforeAnyLock) {
  PlantItems(1);
  Open();
  // Held by the test's own thread while the export runs on another, so an export that needed the
  // mutex could not finish.
  std::unique_lock hold(vault_->mu());
  // The async policy forces a separate thread. A deferred task would not start until get(), and
  // wait_for would report deferred instead of ready.
  auto refused = std::async(std::launch::async, [this] {
    ProtectedArchiveExportResult result;
    return Export(&result, kExportPass, DeskAccess("export", false));
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the unauthenticated export waited for the vault's lock";
  EXPECT_TRUE(refused.get().Is(kErrProtectedAuthRequired));
}

TEST_F(ProtectedArchiveVaultTest, EmptyVaultHasNothingToExport) {
  Plant(newProtectedVaultState());
  Open();
  ProtectedArchiveExportResult result;
  EXPECT_TRUE(Export(&result).Is(kErrInvalidProtectedRequest));
  // The refusal leaves no journal behind, so an empty vault does not use up export capacity.
  EXPECT_TRUE(State().archive_exports->empty());
}

// Every refusal of a finalisation is the one error and writes nothing.
TEST_F(ProtectedArchiveVaultTest, FinalisationRefusesWhatDoesNotMatch) {
  PlantItems(2);
  Open();
  ProtectedArchiveExportResult first, second;
  ASSERT_FALSE(Export(&first));
  // Two exports are pending at once, which gives the cases below a real journal whose token
  // belongs to a different receipt.
  ASSERT_FALSE(Export(&second));
  const std::string before = StateBytes();
  ProtectedArchiveExportReceipt one_byte_off = first.Receipt;
  // Flipping one bit guarantees a different byte while the length stays 32, so the token's content
  // is what gets refused, not its size.
  one_byte_off.Token[17] = static_cast<char>(one_byte_off.Token[17] ^ 0x40);
  ProtectedArchiveExportReceipt short_token = first.Receipt;
  short_token.Token.pop_back();
  ProtectedArchiveExportReceipt other_journal{.OperationID = second.Receipt.OperationID, .Token = first.Receipt.Token};
  ProtectedArchiveExportReceipt unknown{.OperationID = exportOpID(77), .Token = first.Receipt.Token};
  // The id also determines the lease file's name, so one holding a path must be refused and not
  // used.
  ProtectedArchiveExportReceipt bad_id{.OperationID = "../vault.json", .Token = first.Receipt.Token};
  struct Case {
    const char* name;
    ProtectedArchiveExportReceipt receipt;
    std::string outcome;
    ProtectedAccessContext access;
  };
  // Each row changes one thing from a receipt and access that would succeed. "exported" is the
  // stored word and is not accepted as an argument, and "Published" shows that case matters. The
  // authenticated flag must equal the one the export was prepared with.
  const std::vector<Case> cases = {
      {"a token one byte off", one_byte_off, "published", exportAccess()},
      {"a token one byte short", short_token, "published", exportAccess()},
      {"another export's journal", other_journal, "published", exportAccess()},
      {"no such journal", unknown, "published", exportAccess()},
      {"an id the store refuses", bad_id, "published", exportAccess()},
      {"a different authenticated flag", first.Receipt, "published", DeskAccess("export", false)},
      {"another purpose", first.Receipt, "published", DeskAccess("import", true)},
      {"not authoritative", first.Receipt, "published", testing::Unauthoritative("export")},
      {"a recorded outcome", first.Receipt, "exported", exportAccess()},
      {"an unknown outcome", first.Receipt, "Published", exportAccess()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Finalize(c.receipt, c.outcome, c.access).Is(kErrProtectedExportReceiptInvalid)) << c.name;
  }
  EXPECT_EQ(StateBytes(), before);
  // The refusals gave up neither the lease nor the receipt, so the same receipts can still be
  // finalised below.
  EXPECT_TRUE(LeaseHeld(first.Receipt.OperationID));
  ASSERT_FALSE(Finalize(first.Receipt, "published_verification_incomplete"));
  ASSERT_FALSE(Finalize(second.Receipt, "publication_failed"));
  protectedVaultState s = State();
  EXPECT_EQ(s.archive_exports->at(first.Receipt.OperationID).outcome, "published_verification_incomplete");
  EXPECT_EQ(s.archive_exports->at(second.Receipt.OperationID).outcome, "publication_failed");
}

// A second object on the same directory cannot finalise while the first holds the
// lease; once the first is closed, the lease is free and the journal stays pending
// for the next open to settle.
TEST_F(ProtectedArchiveVaultTest, AnotherObjectCannotFinaliseWhileTheLeaseIsHeld) {
  PlantItems(1);
  Open();
  ProtectedArchiveExportResult result;
  ASSERT_FALSE(Export(&result));
  // Opening settles pending journals whose lease is free. This one's is held by vault_, so the
  // open has to leave it pending.
  auto other = OpenAnother();
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(State().archive_exports->at(result.Receipt.OperationID).outcome.empty())
      << "an open settled an export whose lease is held";
  EXPECT_TRUE(other->FinalizeProtectedArchiveExport(archiveBg(), exportAccess(), result.Receipt, "published")
                  .Is(kErrProtectedExportReceiptInvalid));
  ASSERT_FALSE(Finalize(result.Receipt));
  // The first object has already removed the lease file, so this success cannot depend on taking
  // the lease. It rests on the finalised journal, which was written after this object was opened.
  EXPECT_FALSE(other->FinalizeProtectedArchiveExport(archiveBg(), exportAccess(), result.Receipt, "published"))
      << "a finalised receipt is success for every object";
}

TEST_F(ProtectedArchiveVaultTest, CompactionRemovesTheEarliestFinalisedFirst) {
  protectedVaultState state = newProtectedVaultState();
  (*state.items)[ItemID(1)] = SwitchRecord(ItemID(1), "api_key", "p", "secret-1");
  const Time base = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  // 127 finalised journals and one pending make 128, the capacity, so the next export has to
  // remove one. Journal n is finalised at base + (1000 - n) seconds: 126 at 874 is the earliest
  // and 125 at 875 comes next.
  for (unsigned n = 0; n < 127; ++n) {
    // Later ids finalised earlier, so neither map order nor id order picks the oldest.
    (*state.archive_exports)[exportOpID(n)] = finalisedJournal(n, base.Add(std::chrono::seconds(1000 - n)));
  }
  (*state.archive_exports)[exportOpID(500)] = pendingJournal(500, base);
  Plant(state);
  // The pending export still runs elsewhere: its lease is held.
  auto root = fileutil::Root::Open(dir_, fileutil::RootLinks::kRefuse);
  ASSERT_TRUE(root.has_value());
  // Taken before Open and kept to the end of the test. With the lease free, the open could settle
  // this journal, which would then be finalised and open to removal.
  auto held = acquireProtectedArchiveLease(*root, exportOpID(500), true);
  ASSERT_TRUE(held && held->taken());
  Open();
  ProtectedArchiveExportResult result;
  ASSERT_FALSE(Export(&result));
  protectedVaultState s = State();
  // 127 finalised less one, the pending one and the new one: 126 + 1 + 1 = 128.
  EXPECT_EQ(s.archive_exports->size(), 128u);
  EXPECT_FALSE(s.archive_exports->contains(exportOpID(126))) << "the earliest finalised stayed";
  EXPECT_TRUE(s.archive_exports->contains(exportOpID(125)));
  EXPECT_TRUE(s.archive_exports->contains(exportOpID(500)));
  EXPECT_TRUE(s.archive_exports->contains(result.Receipt.OperationID));
}

TEST(ProtectedArchiveCompaction, TiesGoToTheSmallerIdAndPendingStay) {
  const Time at = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  protectedVaultState state = newProtectedVaultState();
  (*state.archive_exports)[exportOpID(2)] = finalisedJournal(2, at);
  (*state.archive_exports)[exportOpID(1)] = finalisedJournal(1, at);
  (*state.archive_exports)[exportOpID(0)] = pendingJournal(0, at.Add(-std::chrono::hours(1)));
  // A negative target removes nothing, so all three journals stay.
  compactFinalizedProtectedArchiveExports(state, -1);
  EXPECT_EQ(state.archive_exports->size(), 3u);
  // Going from three to two removes one journal. Ids 1 and 2 were finalised at the same time, so
  // the smaller goes; id 0 is smaller still but pending, and is passed over.
  compactFinalizedProtectedArchiveExports(state, 2);
  EXPECT_FALSE(state.archive_exports->contains(exportOpID(1)));
  // Pending journals are kept even when that leaves more than the target: asked for 0, one
  // remains.
  compactFinalizedProtectedArchiveExports(state, 0);
  ASSERT_EQ(state.archive_exports->size(), 1u);
  EXPECT_TRUE(state.archive_exports->contains(exportOpID(0)));
}

TEST_F(ProtectedArchiveVaultTest, PendingExportsAtCapacityBlockAnother) {
  protectedVaultState state = newProtectedVaultState();
  (*state.items)[ItemID(1)] = SwitchRecord(ItemID(1), "api_key", "p", "secret-1");
  // All 128 places are taken by pending journals, so compaction has nothing it may remove and the
  // export must be refused.
  for (unsigned n = 0; n < 128; ++n) (*state.archive_exports)[exportOpID(n)] = pendingJournal(n, clock_.Now());
  Plant(state);
  auto root = fileutil::Root::Open(dir_, fileutil::RootLinks::kRefuse);
  ASSERT_TRUE(root.has_value());
  // The leases are moved in here to stay held until the test ends. One that was released before
  // Open would let its journal be settled and free a place.
  std::vector<protectedArchiveLease> held;
  for (unsigned n = 0; n < 128; ++n) {
    auto lease = acquireProtectedArchiveLease(*root, exportOpID(n), true);
    ASSERT_TRUE(lease && lease->taken());
    held.push_back(std::move(*lease));
  }
  Open();
  const std::string before = StateBytes();
  // A known id lets the last check look for a lease file left by the refused export.
  next_id_ = exportOpID(999);
  ProtectedArchiveExportResult result;
  EXPECT_TRUE(Export(&result).Is(kErrProtectedCapacity));
  EXPECT_TRUE(result.Archive.empty());
  EXPECT_EQ(StateBytes(), before);
  EXPECT_FALSE(LeaseFileExists(exportOpID(999)));
}

// Something standing at the lease path is never followed nor replaced.
TEST_F(ProtectedArchiveVaultTest, LinkOrDirectoryAtTheLeasePathRefusesTheExport) {
  PlantItems(1);
  Open();
  next_id_ = exportOpID(42);
  // Nothing creates this path, so finding it later would mean that the export had followed the
  // link and made the file.
  const std::string target = tmp_.Join("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The second link is relative and resolves beside itself, to the live vault.json, so following
  // it would touch the state.
  const std::vector<Case> cases = {
      {"a symbolic link to a missing file", [&] { ASSERT_EQ(::symlink(target.c_str(), LeasePath(next_id_).c_str()), 0); }},
      {"a symbolic link to the state", [&] { ASSERT_EQ(::symlink("vault.json", LeasePath(next_id_).c_str()), 0); }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(LeasePath(next_id_).c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    c.plant();
    const std::string before = StateBytes();
    ProtectedArchiveExportResult result;
    EXPECT_TRUE(Export(&result).Is(kErrProtectedExportReceiptInvalid)) << c.name;
    EXPECT_TRUE(result.Archive.empty()) << c.name;
    EXPECT_EQ(StateBytes(), before) << c.name;
    EXPECT_FALSE(fileutil::testing::Exists(target)) << c.name;
    // Removes the link itself or an empty directory. Success shows that the planted entry still
    // stood there, and it clears the path for the next case.
    ASSERT_EQ(::remove(LeasePath(next_id_).c_str()), 0) << c.name;
  }
  ProtectedArchiveExportResult result;
  // The same id works once the path is free, so the refused attempts left nothing that blocks it.
  EXPECT_FALSE(Export(&result)) << "the path once cleared";
}

TEST_F(ProtectedArchiveVaultTest, CommittedUnverifiedExportGivesNoArchiveAndFinalisesAsFailed) {
  PlantItems(2);
  Open();
  // The state file is replaced before this check fails, so the journal exists although the export
  // returns an error.
  fail_final_check_ = true;
  ProtectedArchiveExportResult result;
  Error err = Export(&result);
  EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
  EXPECT_TRUE(result.Archive.empty());
  EXPECT_EQ(result.ItemCount, 2);
  // The receipt comes back in spite of the error, because the caller needs its token to close the
  // committed journal.
  ASSERT_EQ(result.Receipt.Token.size(), 32u);
  EXPECT_TRUE(LeaseHeld(result.Receipt.OperationID));
  // Cleared first, since the finalisation writes the state too and would fail the same check.
  fail_final_check_ = false;
  ASSERT_FALSE(Finalize(result.Receipt, "publication_failed"));
  EXPECT_EQ(State().archive_exports->at(result.Receipt.OperationID).outcome, "publication_failed");
  EXPECT_FALSE(LeaseFileExists(result.Receipt.OperationID));
}

TEST_F(ProtectedArchiveVaultTest, FinalisationThatDidNotCommitKeepsTheLeaseAndRepeats) {
  PlantItems(1);
  Open();
  ProtectedArchiveExportResult result;
  ASSERT_FALSE(Export(&result));
  const std::string before = StateBytes();
  fail_rename_ = true;
  // The journal is still pending on disk, so giving up the lease here would let another open
  // settle it. Keeping the lease lets the same receipt be used again.
  EXPECT_TRUE(Finalize(result.Receipt));
  EXPECT_EQ(StateBytes(), before);
  EXPECT_TRUE(LeaseHeld(result.Receipt.OperationID));
  fail_rename_ = false;
  ASSERT_FALSE(Finalize(result.Receipt));
  EXPECT_EQ(State().archive_exports->at(result.Receipt.OperationID).outcome, "exported");
  EXPECT_FALSE(LeaseFileExists(result.Receipt.OperationID));
}

TEST_F(ProtectedArchiveVaultTest, NoSpaceAtTheExportWriteLeavesNoJournalNorLease) {
  PlantItems(1);
  Open();
  next_id_ = exportOpID(7);
  const std::string before = StateBytes();
  no_space_ = true;
  ProtectedArchiveExportResult result;
  EXPECT_TRUE(Export(&result).Is(kErrProtectedSaveFailed));
  no_space_ = false;
  EXPECT_TRUE(result.Archive.empty());
  // Unlike a committed but unverified export, nothing was stored here, so there is no journal for
  // a receipt to name.
  EXPECT_TRUE(result.Receipt.OperationID.empty());
  EXPECT_EQ(StateBytes(), before);
  EXPECT_TRUE(State().archive_exports->empty());
  EXPECT_FALSE(LeaseFileExists(exportOpID(7)));
}

TEST_F(ProtectedArchiveVaultTest, CancelledExportTakesNothing) {
  PlantItems(1);
  Open();
  CancelableContext cancelled = WithCancel(archiveBg());
  cancelled.cancel();
  // Refers into cancelled, which must therefore outlive both calls.
  const Context& ctx = cancelled.ctx;
  ProtectedArchiveExportResult result;
  ProtectedArchiveImportResult imported;
  EXPECT_TRUE(vault_->ExportProtectedArchive(ctx, kExportPass, exportAccess(), &result).Is(kErrCanceled));
  EXPECT_TRUE(vault_->ImportProtectedArchive(ctx, kExportPass, "{}", importAccess(), &imported).Is(kErrCanceled));
  EXPECT_TRUE(State().archive_exports->empty());
}

// ---- Import.

std::vector<protectedVaultRecord> archiveItems(unsigned first, unsigned count) {
  std::vector<protectedVaultRecord> records;
  // Covers first up to first + count - 1: archiveItems(3, 2) makes ids 3 and 4.
  for (unsigned i = first; i < first + count; ++i) {
    records.push_back(SwitchRecord(ItemID(i), "password", "p", "imported-" + std::to_string(i)));
  }
  return records;
}
// Seals whatever it is given, including bad records and an empty list, so the import's own checks
// on opened content can be reached. The cost is kept low at one pass over 32768 KiB, which is 32
// MiB.
std::string sealedItems(const std::vector<protectedVaultRecord>& records, const std::string& pass = kExportPass) {
  auto archive = sealProtectedArchiveWith(pass, records, {.time = 1, .memory_kib = 32768, .threads = 1},
                                          std::string(16, 's'), std::string(12, 'n'), nullptr);
  EXPECT_TRUE(archive.has_value());
  return archive ? *archive : "";
}

// Cancels the request when the operation reads the time, after the state was read and
// before it is written.
class archiveCancellingClock final : public Clock {
 public:
  Time Now() const override {
    // The exchange disarms the clock in the same step that tests it, so one Arm cancels at the
    // first reading only and later calls run normally.
    if (armed_.exchange(false) && cancel_) cancel_();
    return Time::Unix(1767100000);
  }
  void Arm(CancelFunc cancel) {
    // Stored before armed_ is set, because Now looks at cancel_ only after it has seen the flag.
    cancel_ = std::move(cancel);
    armed_ = true;
  }

 private:
  mutable std::atomic<bool> armed_{false};
  CancelFunc cancel_;
};

TEST(ProtectedArchiveCancel, CancelledBeforeTheWriteWritesNothing) {
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  PlantVaultState(dir, testing::StateWithItems(2));
  archiveCancellingClock clock;
  ProtectedVaultOptions options;
  options.clock = &clock;
  // Every export gets this same id. The second one can use it because the cancelled first one
  // leaves neither a journal nor a lease.
  options.archive_operation_id = [] { return exportOpID(5); };
  StaticMasterKeyProvider key(VaultKey());
  auto vault = openProtectedVaultObserved(dir, &key, options);
  ASSERT_TRUE(vault.has_value());
  const auto bytes = [&] { return fileutil::testing::ReadFileOrDie(StatePath(dir)); };
  const auto lease_file = dir + "/" + protectedArchiveLeaseName(exportOpID(5));

  std::string before = bytes();
  CancelableContext export_ctx = WithCancel(Context::Background());
  clock.Arm(export_ctx.cancel);
  ProtectedArchiveExportResult result;
  EXPECT_TRUE((*vault)->ExportProtectedArchive(export_ctx.ctx, kExportPass, exportAccess(), &result).Is(kErrCanceled));
  EXPECT_TRUE(result.Archive.empty());
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(fileutil::testing::Exists(lease_file)) << "a cancelled export kept its lease";

  ASSERT_FALSE((*vault)->ExportProtectedArchive(Context::Background(), kExportPass, exportAccess(), &result));
  before = bytes();
  CancelableContext finalize_ctx = WithCancel(Context::Background());
  clock.Arm(finalize_ctx.cancel);
  // A cancelled finalisation differs from a cancelled export: the journal is still pending, so its
  // lease is kept and the same receipt succeeds on the next call.
  EXPECT_TRUE((*vault)->FinalizeProtectedArchiveExport(finalize_ctx.ctx, exportAccess(), result.Receipt, "published")
                  .Is(kErrCanceled));
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(fileutil::testing::Exists(lease_file)) << "a cancelled finalisation gave up its lease";
  ASSERT_FALSE(
      (*vault)->FinalizeProtectedArchiveExport(Context::Background(), exportAccess(), result.Receipt, "published"));
  EXPECT_FALSE(fileutil::testing::Exists(lease_file));

  before = bytes();
  CancelableContext import_ctx = WithCancel(Context::Background());
  clock.Arm(import_ctx.cancel);
  std::string archive = sealedItems(archiveItems(900, 1));
  ProtectedArchiveImportResult imported;
  EXPECT_TRUE((*vault)->ImportProtectedArchive(import_ctx.ctx, kExportPass, archive, importAccess(), &imported)
                  .Is(kErrCanceled));
  EXPECT_EQ(imported.Imported, 0);
  EXPECT_EQ(bytes(), before);
}

TEST_F(ProtectedArchiveVaultTest, ImportAddsEveryItemAsANewItem) {
  protectedVaultState state = newProtectedVaultState();
  state.settings->local_mode = "strict";
  state.settings->model_send = "never";
  state.settings->epoch = 5;
  Plant(state);
  Open();
  std::vector<protectedVaultRecord> records = archiveItems(10, 2);
  // Both archived policies are looser than the vault's, and their epochs of 2 and 9 lie on either
  // side of the vault's 5. Ending at 5 for both shows that the epoch is taken from the vault, not
  // from a minimum or maximum.
  records[0].item.policy = {.local_mode = "local_open", .model_send = "scoped_grants", .epoch = 2};
  records[1].item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 9};
  std::swap(records[0], records[1]);  // archive order is not id order
  const std::string archive = sealedItems(records);
  const std::string before = StateBytes();
  ProtectedArchiveImportResult result;
  // Strict items of this vault are added only by a person who has proved who they are.
  EXPECT_TRUE(Import(archive, &result).Is(kErrProtectedAuthRequired));
  EXPECT_EQ(StateBytes(), before);
  ASSERT_FALSE(Import(archive, &result, kExportPass, DeskAccess("import", true)));
  EXPECT_EQ(result.Imported, 2);
  EXPECT_EQ(result.ItemIDs, (std::vector<std::string>{ItemID(10), ItemID(11)}));
  protectedVaultState s = State();
  for (unsigned id : {10u, 11u}) {
    const protectedVaultRecord& r = s.items->at(ItemID(id));
    EXPECT_EQ(r.item.policy.local_mode, "strict") << id;
    EXPECT_EQ(r.item.policy.model_send, "never") << id;
    EXPECT_EQ(r.item.policy.epoch, 5) << id;
    // The vault's clock stands at 1 February 2026, so this earlier date was kept from the archive
    // and not set by the import.
    EXPECT_TRUE(r.item.created_at.Equal(Time::Date(2025, 12, 1, 0, 0, 0, 0))) << id;
    EXPECT_EQ(r.secret.secret, "imported-" + std::to_string(id));
  }
  // Imports are logged under the operation "capture" with the result "imported", although the
  // access purpose is "import".
  EXPECT_EQ(Events("capture", "imported"), 2u);
  // Goes through the vault object, which shows that an imported item can be used at once without
  // reopening.
  auto handle = vault_->PrepareProtectedToolHandle(archiveBg(), ItemID(10), 4096, DeskAccess("handle_issue", true));
  EXPECT_TRUE(handle.has_value()) << handle.error().Text();
  EXPECT_TRUE(s.archive_exports->empty());
  EXPECT_EQ(s.settings->epoch, 5u) << "an import changed the settings";
}

TEST_F(ProtectedArchiveVaultTest, ImportKeepsAStricterArchivedPolicy) {
  Plant(newProtectedVaultState());
  Open();
  std::vector<protectedVaultRecord> records = archiveItems(1, 1);
  // The reverse of the looser archive: the stricter item policy survives the import, but its epoch
  // of 3 is still replaced by the vault's 1.
  records[0].item.policy = {.local_mode = "strict", .model_send = "never", .epoch = 3};
  ProtectedArchiveImportResult result;
  ASSERT_FALSE(Import(sealedItems(records), &result, kExportPass, DeskAccess("import", true)));
  const ProtectedItemPolicy policy = State().items->at(ItemID(1)).item.policy;
  EXPECT_EQ(policy.local_mode, "strict");
  EXPECT_EQ(policy.model_send, "never");
  EXPECT_EQ(policy.epoch, 1);
}

TEST_F(ProtectedArchiveVaultTest, ImportRefusalsAddNothing) {
  PlantItems(3);  // items 1..3
  Open();
  std::vector<protectedVaultRecord> repeated = archiveItems(20, 2);
  // Gives ids 20, 21, 20: the archive conflicts with itself, not with the vault, so the error is
  // invalid and not conflict.
  repeated.push_back(repeated[0]);
  std::vector<protectedVaultRecord> mismatched = archiveItems(30, 1);
  mismatched[0].secret.item_id = ItemID(31);
  std::vector<protectedVaultRecord> bad_category = archiveItems(32, 1);
  bad_category[0].item.category = "shopping_list";
  std::vector<protectedVaultRecord> empty_secret = archiveItems(33, 1);
  empty_secret[0].secret.secret.clear();
  const std::string good = sealedItems(archiveItems(40, 2));
  std::string flipped = good;
  // Picks B when the character is A and A otherwise, so the character always changes and the
  // length does not.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  std::string other_vault_pass = sealedItems(archiveItems(40, 2), "another vault's passphrase");
  struct Case {
    const char* name;
    std::string archive;
    Error want;
  };
  // The first archive holds ids 3 and 4 and only 3 is already in the vault, yet 4 must not be
  // added either: an import is all or nothing. Every other row has to give the same invalid error,
  // whether the envelope, the passphrase or a record is wrong.
  const std::vector<Case> cases = {
      {"one id already in the vault", sealedItems(archiveItems(3, 2)), kErrProtectedArchiveConflict},
      {"a repeated id", sealedItems(repeated), kErrProtectedArchiveInvalid},
      {"a secret of another id", sealedItems(mismatched), kErrProtectedArchiveInvalid},
      {"an unknown category", sealedItems(bad_category), kErrProtectedArchiveInvalid},
      {"an empty secret", sealedItems(empty_secret), kErrProtectedArchiveInvalid},
      {"no items", sealedItems({}), kErrProtectedArchiveInvalid},
      {"a flipped byte", flipped, kErrProtectedArchiveInvalid},
      {"truncated", good.substr(0, good.size() / 2), kErrProtectedArchiveInvalid},
      {"another passphrase", other_vault_pass, kErrProtectedArchiveInvalid},
      {"the vault's own state file", StateBytes(), kErrProtectedArchiveInvalid},
      {"empty", "", kErrProtectedArchiveInvalid},
      {"over the size limit", std::string(kMaxProtectedArchiveBytes + 1, '{'), kErrProtectedArchiveInvalid},
  };
  const std::string before = StateBytes();
  for (const Case& c : cases) {
    ProtectedArchiveImportResult result;
    Error err = Import(c.archive, &result);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(result.Imported, 0) << c.name;
    EXPECT_EQ(StateBytes(), before) << c.name;
  }
}

TEST_F(ProtectedArchiveVaultTest, TheSecretIndexFileIsNoArchive) {
  PlantItems(1);
  Open();
  ProtectedSettingsMutationResult changed;
  ASSERT_FALSE(vault_->EnableProtectedIndex(archiveBg(), DeskAccess("settings_change", true), testing::IndexConfig("exact"),
                                            &changed));
  // The index is a file the vault itself wrote, so this checks that its format is not taken for an
  // archive.
  const std::string index = fileutil::testing::ReadFileOrDie(dir_ + "/" + std::string(kProtectedIndexName));
  ProtectedArchiveImportResult result;
  EXPECT_TRUE(Import(index, &result).Is(kErrProtectedArchiveInvalid));
}

TEST_F(ProtectedArchiveVaultTest, ImportStopsAtTheItemLimit) {
  Plant(testing::StateWithItems(4090));
  Open();
  // Ids start at 100000 to stay clear of the planted ones, so the refusal can only be about
  // capacity and not a conflict.
  const std::string archive = sealedItems(archiveItems(100000, 10));
  ProtectedArchiveImportResult result;
  // 4090 + 10 = 4100 is over the limit of 4096. The import does not fill the six free places; it
  // adds nothing.
  EXPECT_TRUE(Import(archive, &result).Is(kErrProtectedCapacity));
  EXPECT_EQ(State().items->size(), 4090u);

  // 4086 + 10 = 4096 reaches the limit exactly, and that is still accepted.
  Plant(testing::StateWithItems(4086));
  Open();
  ASSERT_FALSE(Import(archive, &result));
  EXPECT_EQ(result.Imported, 10);
  EXPECT_EQ(State().items->size(), 4096u);
}

// What the vault's archive observer is shown: the passphrase copy and every secret
// sealed or opened, so none of them is left for the allocator to hand out again.
TEST_F(ProtectedArchiveVaultTest, ArchiveBuffersAreShownBeforeTheyAreWiped) {
  PlantItems(2);
  Open();
  ProtectedArchiveExportResult result;
  ASSERT_FALSE(Export(&result));
  EXPECT_NE(observed_.find(kExportPass), std::string::npos);
  EXPECT_NE(observed_.find("secret-1"), std::string::npos);
  EXPECT_NE(observed_.find("secret-2"), std::string::npos);
  ASSERT_FALSE(Finalize(result.Receipt));
  // Cleared so that the checks after the import cannot be met by what the export had already
  // shown.
  observed_.clear();
  // The archive's ids are those of the old state, so the vault is emptied first to avoid a
  // conflict.
  Plant(newProtectedVaultState());
  Open();
  ProtectedArchiveImportResult imported;
  ASSERT_FALSE(Import(result.Archive, &imported));
  EXPECT_NE(observed_.find(kExportPass), std::string::npos);
  EXPECT_NE(observed_.find("secret-2"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
