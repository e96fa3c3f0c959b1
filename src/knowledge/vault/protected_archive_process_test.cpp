// Exports and imports across processes: an exporter killed between the two phases, and
// importers killed at random moments. What a killed process leaves must open, and
// account for every archive whole or not at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_switches_fixtures.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::Report;
using fileutil::testing::TempDir;
using testing::DeskAccess;
using testing::ItemID;
using testing::PlantVaultState;
using testing::ReadVaultState;
using testing::SwitchRecord;
using testing::VaultKey;

const std::string kProcessPass = "process passphrase";

// Reads one line from fd; "" when the writer went without one.
std::string readLine(int fd) {
  // Read byte by byte, so nothing after the newline is taken from the pipe. The read blocks until
  // the writer sends a line or the last write end closes.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A child that exports and stays between the two phases until it is killed; its first
// line is the operation id, or "fail".
pid_t exportInChild(const std::string& dir, int* lines) {
  // The parent must close its own write end after the fork: otherwise a child that died early
  // would leave readLine waiting for ever instead of returning "".
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto vault = OpenProtectedVault(dir, VaultKey());
    ProtectedArchiveExportResult result;
    const bool ok = vault && !(*vault)->ExportProtectedArchive(Context::Background(), kProcessPass,
                                                               DeskAccess("export", true), &result);
    const std::string line = (ok ? result.Receipt.OperationID : std::string("fail")) + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    // The child never leaves this block, so the vault's destructor does not run and the lease
    // stays held until the kill. Returning would also run the rest of the test a second time in
    // the child.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  *lines = fds[0];
  return pid;
}

TEST(ProtectedArchiveProcesses, KilledExporterIsSettledOnlyOnceItIsGone) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  protectedVaultState state = newProtectedVaultState();
  // Two items, so the journal has two ids to account for once the export is interrupted.
  for (unsigned n : {1u, 2u}) (*state.items)[ItemID(n)] = SwitchRecord(ItemID(n), "api_key", "p", "s" + std::to_string(n));
  PlantVaultState(dir, state);
  int lines = -1;
  const pid_t child = exportInChild(dir, &lines);
  ASSERT_GT(child, 0);
  // Waiting for this line puts the child past the first phase: the journal is written and the
  // lease taken before the second open below.
  const std::string op = readLine(lines);
  ::close(lines);
  ASSERT_NE(op, "fail");
  ASSERT_FALSE(op.empty());
  const std::string lease_file = dir + "/" + protectedArchiveLeaseName(op);

  // A live process opening meanwhile leaves the export alone.
  auto alive = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(alive.has_value()) << alive.error().Text();
  // An empty outcome means the export is still pending. The open above must not have settled it,
  // because the child still holds the lease.
  EXPECT_TRUE(ReadVaultState(dir).archive_exports->at(op).outcome.empty());
  EXPECT_TRUE(Exists(lease_file));
  // Finalising from this process with the right id but no token is refused, so knowing the
  // operation id alone does not end the export.
  EXPECT_TRUE((*alive)
                  ->FinalizeProtectedArchiveExport(Context::Background(), DeskAccess("export", true),
                                                   ProtectedArchiveExportReceipt{.OperationID = op, .Token = ""},
                                                   "published")
                  .Is(kErrProtectedExportReceiptInvalid));
  // Closed before the kill, so the settling seen below is the work of the fresh open.
  alive->reset();

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure it has ended and its lock is dropped before the vault is opened
  // again; without the wait, the open could still find the lease taken.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
  const protectedVaultState settled = ReadVaultState(dir);
  const protectedArchiveExportJournal& journal = settled.archive_exports->at(op);
  EXPECT_EQ(journal.outcome, "publication_outcome_unknown_after_interruption");
  std::vector<std::string> interrupted;
  for (const ProtectedAccessEvent& e : *settled.access_events) {
    if (e.result == "publication_outcome_unknown_after_interruption") interrupted.push_back(e.item_id);
  }
  // One event for each exported item, in id order, and none twice.
  EXPECT_EQ(interrupted, (std::vector<std::string>{ItemID(1), ItemID(2)}));
  EXPECT_FALSE(Exists(lease_file));
}

// Each archive's items, three of them, with ids no other archive uses.
std::vector<protectedVaultRecord> processArchiveItems(unsigned archive) {
  std::vector<protectedVaultRecord> records;
  for (unsigned i = 0; i < 3; ++i) {
    // Archive 0 gets numbers 1 to 3, archive 1 gets 11 to 13, archive 5 gets 51 to 53, so no
    // import can conflict with another.
    const std::string id = ItemID(archive * 10 + i + 1);
    records.push_back(SwitchRecord(id, "password", "p", "killed-import-" + id));
  }
  return records;
}

TEST(ProtectedArchiveProcesses, ImportersKilledAtRandomLeaveWholeArchivesOrNone) {
  constexpr unsigned kArchives = 6;
  std::vector<std::string> archives;
  for (unsigned a = 0; a < kArchives; ++a) {
    // The cheapest derivation the reader accepts, so a round holds several imports.
    auto sealed = sealProtectedArchiveWith(kProcessPass, processArchiveItems(a),
                                           {.time = 1, .memory_kib = 32768, .threads = 1},
                                           std::string(16, static_cast<char>(a)), std::string(12, 'n'), nullptr);
    ASSERT_TRUE(sealed.has_value());
    archives.push_back(*sealed);
  }
  TempDir tmp;
  std::mt19937 rng(170);
  for (int round = 0; round < 8; ++round) {
    // A new directory each round: ids left by an earlier round would make the imports fail as
    // conflicts.
    const std::string dir = tmp.Join("v" + std::to_string(round));
    ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          auto vault = OpenProtectedVault(dir, VaultKey());
          // A failed step returns instead of waiting for the kill, so killed() is false below and
          // the status tells which step it was: 1 for the open, 2 for an import.
          if (!vault) return 1;
          Report(out, "start");
          for (unsigned a = 0; a < kArchives; ++a) {
            ProtectedArchiveImportResult result;
            if ((*vault)->ImportProtectedArchive(Context::Background(), kProcessPass, archives[a],
                                                 DeskAccess("import", false), &result)) {
              return 2;
            }
            // Sent only after the import has returned without error, so a reported archive must be
            // in the vault. A kill between the write and this line leaves an archive present but
            // unreported, which is allowed.
            Report(out, "imported " + std::to_string(a));
          }
          // Keeps a child that finished all six imports alive until the kill.
          for (;;) ::pause();
        },
        600000, rng);
    ASSERT_TRUE(outcome.killed()) << "round " << round << " status " << outcome.status;
    std::set<unsigned> reported;
    for (const std::string& line : outcome.lines) {
      // "imported 4" gives 4, the text from position 9 on; the "start" line does not match and is
      // skipped.
      if (line.rfind("imported ", 0) == 0) reported.insert(static_cast<unsigned>(std::stoul(line.substr(9))));
    }
    ASSERT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value()) << "round " << round;
    const protectedVaultState state = ReadVaultState(dir);
    for (unsigned a = 0; a < kArchives; ++a) {
      size_t present = 0;
      // Counts how many of the archive's three ids are in the vault: 1 or 2 would mean a torn
      // import.
      for (const protectedVaultRecord& r : processArchiveItems(a)) present += state.items->contains(r.item.id);
      EXPECT_TRUE(present == 0 || present == 3) << "round " << round << " archive " << a << ": " << present;
      if (reported.contains(a)) {
        EXPECT_EQ(present, 3u) << "round " << round << " archive " << a << " was reported imported";
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
