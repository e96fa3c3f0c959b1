/*
 * Drives enabling, disabling and searching of the secret index through an open vault and compares
 * answers, error texts, recorded events and the bytes on disk. A test plants a sealed state, opens
 * the vault, enables the index and then searches; planting has to come first, and enabling before
 * a search that should answer. The epoch ties the two files together: enabling advances it in the
 * state and seals an index for the new value, so an index from another epoch is refused. Later
 * tests replace files behind the open vault or use the fixture's failure switches to stop a write
 * at a chosen point.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::Exists;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::DeskAccess;
using testing::IndexConfig;
using testing::ItemID;
using testing::StatePath;
using testing::SwitchRecord;

// Three different refusals: the file cannot be read as a sealed index of this vault; it can, but
// belongs to another generation; or the index is off, as after a disable or another change that
// advanced the epoch.
constexpr std::string_view kCorruptIndex = "protected index is corrupt or cannot be decrypted";
constexpr std::string_view kIndexMismatch = "protected index does not match current protected settings";
constexpr std::string_view kIndexUnavailable = "protected index is unavailable";

// The wrappers fix the access purpose for each operation. Enabling is authenticated by default and
// searching is not, so a test about authentication has to pass the flag itself.
class ProtectedIndexTest : public testing::ProtectedSwitchesTest {
 protected:
  Error Enable(const ProtectedIndexConfiguration& config, ProtectedSettingsMutationResult* out = nullptr,
               bool authenticated = true) {
    ProtectedSettingsMutationResult ignored;
    return vault_->EnableProtectedIndex(Context::Background(), DeskAccess("settings_change", authenticated),
                                        config, out != nullptr ? out : &ignored);
  }
  Error Disable(ProtectedSettingsMutationResult* out = nullptr) {
    ProtectedSettingsMutationResult ignored;
    return vault_->DisableProtectedIndex(Context::Background(), DeskAccess("settings_change"),
                                         out != nullptr ? out : &ignored);
  }
  Result<std::vector<ProtectedItem>> Search(std::string_view q, bool authenticated = false) {
    return vault_->SearchProtectedIndex(Context::Background(), q, DeskAccess("index_search", authenticated));
  }
  // The ids found, or the error's text.
  std::vector<std::string> Found(std::string_view q, bool authenticated = false) {
    // Folds a failure into a one-element list, so a single comparison covers ids and errors alike
    // and a mismatch prints the error's text. Err builds the matching expectation.
    auto r = Search(q, authenticated);
    if (!r) return {"error: " + r.error().Text()};
    std::vector<std::string> ids;
    for (const ProtectedItem& i : *r) ids.push_back(i.id);
    return ids;
  }
  static std::vector<std::string> Err(std::string_view text) { return {"error: " + std::string(text)}; }

  // Adds a record at the current epoch behind the open vault's back, as another
  // process's save would.
  void AddBehind(protectedVaultRecord r) {
    // The epoch is copied into the record but not advanced, so an index built earlier stays
    // current and merely lacks the new item.
    protectedVaultState s = State();
    r.item.policy.epoch = static_cast<int64_t>(s.settings->epoch);
    (*s.items)[r.item.id] = std::move(r);
    PlantState(s);
  }
};

// Items are planted as 3, 1, 2 so that an answer of 1, 3 proves the ordering by id. Both the
// stored values and the query are normalised: "Gamma  BETA" is held as "gamma beta", and "  BETA "
// searches for "beta".
TEST_F(ProtectedIndexTest, FindsByValueInIdOrderAndRecordsEachItemFound) {
  Plant({SwitchRecord(ItemID(3), "api_key", "p", "Gamma  BETA"),
         SwitchRecord(ItemID(1), "api_key", "p", "alpha beta"),
         SwitchRecord(ItemID(2), "password", "q", "other")});
  Open();
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(Enable(IndexConfig("exact"), &result));
  EXPECT_EQ(result.Status, "complete");
  EXPECT_EQ(result.Settings.epoch, 2u);
  EXPECT_EQ(ModeOf(IndexPath()), 0600);
  // Looks for the normalised word, the form the index holds before sealing.
  EXPECT_EQ(ReadFileOrDie(IndexPath()).find("beta"), std::string::npos) << "the index is sealed";
  EXPECT_EQ(Events().back().result, "index_enabled");

  const size_t events_before = Events().size();
  EXPECT_EQ(Found("  BETA "), (std::vector<std::string>{ItemID(1), ItemID(3)}));
  std::vector<ProtectedAccessEvent> events = Events();
  // One event per item found, not one per search: two hits add two events, in the order of the
  // answer.
  ASSERT_EQ(events.size(), events_before + 2);
  for (size_t k = 0; k < 2; ++k) {
    const ProtectedAccessEvent& e = events[events_before + k];
    EXPECT_EQ(e.operation, "index");
    EXPECT_EQ(e.purpose, "index_search");
    EXPECT_EQ(e.decision, "allowed");
    EXPECT_EQ(e.result, "found");
    EXPECT_EQ(e.item_id, k == 0 ? ItemID(1) : ItemID(3));
  }
  // Nothing found: nothing written.
  const std::string before = StateBytes();
  EXPECT_TRUE(Found("delta").empty());
  EXPECT_EQ(StateBytes(), before);
  auto items = Search("alpha");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].service, "svc");
  EXPECT_EQ((*items)[0].project_id, "p");
}

// Of three query words two must be present: gamma and alpha suffice, alpha alone does not. The
// mode belongs to the built index, so changing it takes another enabling, after which the same
// reordered query finds nothing.
TEST_F(ProtectedIndexTest, SemanticModeMatchesHalfTheWords) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "alpha beta gamma")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("local_semantic")));
  EXPECT_EQ(Found("gamma alpha delta"), (std::vector<std::string>{ItemID(1)}));
  EXPECT_TRUE(Found("alpha delta epsilon").empty());
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  EXPECT_TRUE(Found("gamma alpha delta").empty());
}

TEST_F(ProtectedIndexTest, QueryRulesAreCheckedBeforeTheVaultIsTouched) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "x" + std::string(4096, 'q') + "x")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  // The length limit applies after normalising: this query is 4098 bytes as typed, but its outer
  // white space goes and exactly 4096 remain. One more q, the first bad query, is refused.
  const std::string longest = " " + std::string(4096, 'Q') + "\t";  // 4096 bytes once normalised
  EXPECT_EQ(Found(longest), (std::vector<std::string>{ItemID(1)}));
  const std::string invalid = "invalid protected knowledge request";
  const std::string bad[] = {std::string(4097, 'q'), "   ", std::string("a\0b", 3), "a\x1b", "\xc3"};
  for (const std::string& q : bad) EXPECT_EQ(Found(q), Err(invalid));
  // On a closed vault the query's own fault is still what is reported: no lock or
  // read came first.
  ASSERT_FALSE(vault_->Close());
  for (const std::string& q : bad) EXPECT_EQ(Found(q), Err(invalid));
  // A well-formed query does reach the closed vault and gets its error, which shows that the
  // refusals above were decided earlier.
  EXPECT_EQ(Found("q"), Err("protected vault master key is unavailable"));
}

// A scope that names a category no item has is valid and builds an index without entries, so a
// search succeeds with nothing. A scope that names nothing at all is refused instead.
TEST_F(ProtectedIndexTest, EmptyScopeGivesAnEmptyIndex) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ProtectedIndexScope scope;
  scope.categories = {"recovery_code"};
  ASSERT_FALSE(Enable(IndexConfig("exact", scope)));
  EXPECT_TRUE(Found("value").empty());
  EXPECT_TRUE(Found("v").empty());
}

// The index is a snapshot taken when it is enabled. The added item shares the epoch, so the old
// index goes on answering without it until a new enabling reads the state again.
TEST_F(ProtectedIndexTest, LaterItemsAreFoundOnlyAfterTheNextEnabling) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "shared token")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  AddBehind(SwitchRecord(ItemID(2), "api_key", "p", "shared later"));
  EXPECT_EQ(Found("shared"), (std::vector<std::string>{ItemID(1)}));
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  EXPECT_EQ(Found("shared"), (std::vector<std::string>{ItemID(1), ItemID(2)}));
}

// Counts the epoch through the switches: 4 planted, 5 after a disable that had no file to remove,
// 6 after the enabling. The grant was given for epoch 4, so it is gone after the first step even
// though the index was already off.
TEST_F(ProtectedIndexTest, EnablingEndsTheGenerationAndDisablingRemovesTheFile) {
  protectedVaultState state = newProtectedVaultState();
  state.settings->epoch = 4;
  state.settings->grants = std::vector<ProtectedScopedGrant>{
      testing::StoredGrant("grant-x", "", "api_key", 4, clock_.Now().Add(std::chrono::hours(1)))};
  PlantState(state);
  Open();
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(Disable(&result)) << "disabling without a file";
  EXPECT_EQ(result.Status, "complete");
  EXPECT_EQ(result.Settings.epoch, 5u);
  EXPECT_TRUE(result.Settings.Grants().empty());

  ASSERT_FALSE(Enable(IndexConfig("exact"), &result));
  EXPECT_EQ(result.Settings.epoch, 6u);
  EXPECT_TRUE(result.Settings.index.enabled);
  EXPECT_TRUE(Exists(IndexPath()));
  ASSERT_FALSE(Disable(&result));
  EXPECT_EQ(Events().back().result, "index_disabled");
  EXPECT_FALSE(Exists(IndexPath()));
  EXPECT_EQ(Found("x"), Err(kIndexUnavailable));
  EXPECT_EQ(Enable(IndexConfig("exact"), nullptr, false).Text(),
            "protected knowledge authentication is required");
}

// The error must be the unavailable one, not the mismatch: these changes leave the index out of
// use instead of leaving a stale one to be discovered. The index is enabled again in between so
// that revoking starts from a working one.
TEST_F(ProtectedIndexTest, EveryOtherEpochAdvanceMakesTheIndexUnavailable) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(vault_->UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"),
                                               {.LocalMode = "user_first",
                                                .RequireAuthenticationReveal = false,
                                                .RequireAuthenticationCopy = false,
                                                .ClipboardTimeoutSeconds = 60,
                                                .ModelSend = "ask_every_time"},
                                               &result));
  EXPECT_EQ(Found("value"), Err(kIndexUnavailable));
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  std::optional<ProtectedSettings> after;
  ASSERT_FALSE(
      vault_->RevokeAllProtectedGrants(Context::Background(), DeskAccess("settings_change"), &after));
  EXPECT_EQ(Found("value"), Err(kIndexUnavailable));
}

// Item 1 matches "shared" first and needs no authentication, but the strict item 2 matches as
// well, so the whole search is refused with no partial answer and no event for item 1. Strict
// items that do not match have no say, which is why "one" still answers.
TEST_F(ProtectedIndexTest, StrictMatchNeedsAuthenticationEvenAfterOtherMatches) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "shared one"),
         SwitchRecord(ItemID(2), "api_key", "p", "shared two", "strict"),
         SwitchRecord(ItemID(3), "api_key", "p", "apart", "strict")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  const std::string before = StateBytes();
  EXPECT_EQ(Found("shared"), Err("protected knowledge authentication is required"));
  EXPECT_EQ(StateBytes(), before);
  EXPECT_EQ(Found("one"), (std::vector<std::string>{ItemID(1)}));
  EXPECT_EQ(Found("shared", true), (std::vector<std::string>{ItemID(1), ItemID(2)}));
}

TEST_F(ProtectedIndexTest, RefusedConfigurationsChangeNothing) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ProtectedIndexConfiguration off = IndexConfig("exact");
  off.enabled = false;
  ProtectedIndexScope mixed = testing::AllItemsScope();
  mixed.categories = {"api_key"};
  ProtectedIndexScope unknown_category;
  unknown_category.categories = {"secrets"};
  // Each row differs from an accepted configuration in one respect. An empty scope is refused
  // because it could match nothing, and all items together with a list because the two contradict
  // each other.
  const std::pair<const char*, ProtectedIndexConfiguration> refused[] = {
      {"not enabled", off},
      {"unknown mode", IndexConfig("fuzzy")},
      {"empty scope", IndexConfig("exact", ProtectedIndexScope{})},
      {"all items and a list", IndexConfig("exact", mixed)},
      {"unknown category", IndexConfig("exact", unknown_category)},
  };
  for (const auto& [name, config] : refused) {
    SCOPED_TRACE(name);
    const std::string before = StateBytes();
    ProtectedSettingsMutationResult result;
    EXPECT_EQ(Enable(config, &result).Text(), "protected knowledge access denied");
    // An empty status tells the caller that nothing was committed.
    EXPECT_TRUE(result.Status.empty());
    EXPECT_EQ(StateBytes(), before);
    EXPECT_FALSE(Exists(IndexPath()));
  }
}

TEST_F(ProtectedIndexTest, UnindexableSecretInScopeWritesNothing) {
  // None of these can be normalised, though the vault stores them as secrets. The first literal is
  // split because the \x escape would otherwise take in the b and e of bell as hex digits.
  const std::pair<const char*, std::string> secrets[] = {
      {"control character",
       "line\x07"
       "bell"},
      {"invalid UTF-8", "abc\xfe"},
      {"only white space", " \t "},
  };
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    Plant(
        {SwitchRecord(ItemID(1), "api_key", "p", "fine"), SwitchRecord(ItemID(2), "password", "p", secret)});
    Open();
    const std::string before = StateBytes();
    // One such item fails the whole enabling although item 1 is fine; the index is not built with
    // the item left out.
    EXPECT_EQ(Enable(IndexConfig("exact")).Text(), kCorruptIndex);
    EXPECT_EQ(StateBytes(), before);
    EXPECT_FALSE(Exists(IndexPath()));
    // Outside the scope it does not matter.
    ProtectedIndexScope keys;
    keys.categories = {"api_key"};
    EXPECT_FALSE(Enable(IndexConfig("exact", keys)));
    // Removes the index file, so that the next round's check for its absence starts from a clean
    // directory.
    ASSERT_FALSE(Disable());
  }
}

// The attacker's table: what a local process that can write the vault directory can
// do to the index file, and what the vault answers.
TEST_F(ProtectedIndexTest, TamperedIndexFileIsRefusedAndEnablingRepairsIt) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  const std::string built = ReadFileOrDie(IndexPath());

  // A single changed bit and a cut-off tail both count as corruption. Enabling does not need the
  // old contents, since it rebuilds from the state, and so it repairs a damaged regular file.
  std::string flipped = built;
  flipped[flipped.size() / 2] ^= 0x01;
  WriteFileOrDie(IndexPath(), flipped, 0600);
  EXPECT_EQ(Found("value"), Err(kCorruptIndex));
  WriteFileOrDie(IndexPath(), built.substr(0, built.size() - 7), 0600);
  EXPECT_EQ(Found("value"), Err(kCorruptIndex));
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  EXPECT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));

  // An index of an earlier generation put back.
  const std::string older = ReadFileOrDie(IndexPath());
  // The older file is intact and sealed under the right key; only its epoch is behind. That is why
  // the answer is a mismatch and not corruption.
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  WriteFileOrDie(IndexPath(), older, 0600);
  EXPECT_EQ(Found("value"), Err(kIndexMismatch));
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  EXPECT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));

  // Another vault's index of the same items, sealed under its own key.
  {
    const std::string other_dir = tmp_.Join("other-vault");
    protectedVaultState other = newProtectedVaultState();
    protectedVaultRecord r = SwitchRecord(ItemID(1), "api_key", "p", "value");
    (*other.items)[r.item.id] = r;
    testing::PlantVaultState(other_dir, other, testing::VaultKey('j'));
    auto other_vault = OpenProtectedVault(other_dir, testing::VaultKey('j'));
    ASSERT_TRUE(other_vault.has_value());
    ProtectedSettingsMutationResult ignored;
    // Both vaults start at epoch 1. This one has been enabled four times above and stands at 5, so
    // four enablings bring the other there too. With item, configuration and epoch equal, the key
    // is what is left to tell the two files apart.
    for (int k = 0; k < 4; ++k) {  // to the epoch this vault is at
      ASSERT_FALSE((*other_vault)
                       ->EnableProtectedIndex(Context::Background(), DeskAccess("settings_change"),
                                              IndexConfig("exact"), &ignored));
    }
    const std::string mine = ReadFileOrDie(IndexPath());
    WriteFileOrDie(IndexPath(), ReadFileOrDie(other_dir + "/" + std::string(kProtectedIndexName)), 0600);
    EXPECT_EQ(Found("value"), Err(kCorruptIndex));
    WriteFileOrDie(IndexPath(), mine, 0600);
  }

  // The other sealed file in its place, and the index in the state's place.
  const std::string state = StateBytes();
  // Each file is tried in the other's place and must be refused there with the error of the file
  // being read. Putting both back and searching shows that the refused reads damaged nothing.
  const std::string index = ReadFileOrDie(IndexPath());
  WriteFileOrDie(IndexPath(), state, 0600);
  EXPECT_EQ(Found("value"), Err(kCorruptIndex));
  WriteFileOrDie(StatePath(dir_), index, 0600);
  EXPECT_EQ(Found("value"), Err("protected vault is corrupt or cannot be decrypted"));
  WriteFileOrDie(StatePath(dir_), state, 0600);
  WriteFileOrDie(IndexPath(), index, 0600);
  EXPECT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));
}

// The link leads to a valid, current index, so an answer would prove that it had been followed. A
// FIFO would make an ordinary open for reading wait for a writer, and the last kind is one byte
// past 32 MiB.
TEST_F(ProtectedIndexTest, OtherKindsOfFileAtTheIndexPathAreNeverFollowed) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  const std::string good = tmp_.Join("good-index");
  fs::copy_file(IndexPath(), good);
  struct Kind {
    const char* name;
    std::function<void()> plant;
  };
  const Kind kinds[] = {
      {"link to the real index", [&] { ASSERT_EQ(::symlink(good.c_str(), IndexPath().c_str()), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(IndexPath().c_str(), 0700), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(IndexPath().c_str(), 0600), 0); }},
      {"32 MiB and one byte", [&] { WriteFileOrDie(IndexPath(), std::string((32 << 20) + 1, '{'), 0600); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // copy_file does not overwrite by default, so the old file has to go first.
    fs::remove(IndexPath());
    fs::copy_file(good, IndexPath());  // back to a current index, then swapped
    ASSERT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));
    fs::remove(IndexPath());
    k.plant();
    EXPECT_EQ(Found("value"), Err(kCorruptIndex));
    const std::string before = StateBytes();
    // Unlike a damaged regular file, these are not replaced by enabling: it fails with the state
    // unchanged, and the path has to be cleared by hand before the next enabling succeeds.
    EXPECT_EQ(Enable(IndexConfig("exact")).Text(), kCorruptIndex);
    EXPECT_EQ(StateBytes(), before);
    fs::remove(IndexPath());
    ASSERT_FALSE(Enable(IndexConfig("exact")));
    // The enabling advanced the epoch, so the saved copy is out of date. Without a fresh one the
    // next round's first search would report a mismatch.
    fs::remove(good);
    fs::copy_file(IndexPath(), good);
  }
}

// The index is written before the state, so a failed state write has to undo it. With no earlier
// index that means removing the new file; with one, its exact bytes return, and they still match
// because the epoch in the state did not move.
TEST_F(ProtectedIndexTest, StateWriteThatDidNotCommitPutsThePreviousIndexBack) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  // No index before: the new one goes again.
  fail_state_rename_ = true;
  ProtectedSettingsMutationResult result;
  EXPECT_TRUE(Enable(IndexConfig("exact"), &result).Is(kErrProtectedSaveFailed));
  EXPECT_TRUE(result.Status.empty());
  EXPECT_FALSE(Exists(IndexPath()));
  fail_state_rename_ = false;
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  const std::string previous = ReadFileOrDie(IndexPath());
  const std::string state = StateBytes();
  fail_state_rename_ = true;
  EXPECT_TRUE(Enable(IndexConfig("local_semantic")).Is(kErrProtectedSaveFailed));
  EXPECT_EQ(ReadFileOrDie(IndexPath()), previous);
  EXPECT_EQ(StateBytes(), state);
  fail_state_rename_ = false;
  EXPECT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));
}

TEST_F(ProtectedIndexTest, IndexChangedUnderTheWriteIsNotOverwritten) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  const std::string state = StateBytes();
  const std::string intruder = "an intruder's index";
  int calls = 0;
  // Runs in the middle of the enabling, and only its first call plants the foreign bytes. The
  // vault must notice that the file is no longer the one it saw, give up before the state changes,
  // and leave those bytes where they are.
  hook_ = [&] {
    if (calls++ == 0) WriteFileOrDie(IndexPath(), intruder, 0600);
  };
  EXPECT_EQ(Enable(IndexConfig("exact")).Text(), "protected vault could not be saved");
  hook_ = nullptr;
  EXPECT_EQ(StateBytes(), state);
  EXPECT_EQ(ReadFileOrDie(IndexPath()), intruder);
}

// Here the state has been replaced and only the check afterwards fails. Taking the index back
// would leave the committed epoch 2 without its index, so it stays. The caller gets an error and a
// filled result together and must not read the error as nothing having happened.
TEST_F(ProtectedIndexTest, CommittedButUnverifiedEnablingKeepsTheNewIndex) {
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "value")});
  Open();
  fail_final_check_ = true;
  ProtectedSettingsMutationResult result;
  Error err = Enable(IndexConfig("exact"), &result);
  fail_final_check_ = false;
  EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
  EXPECT_EQ(result.Status, "committed_verification_incomplete");
  EXPECT_EQ(result.Settings.epoch, 2u);
  EXPECT_EQ(Found("value"), (std::vector<std::string>{ItemID(1)}));
}

TEST_F(ProtectedIndexTest, NormalisedBuffersAreShownToTheObserver) {
  std::vector<std::string> seen;
  // The observer receives a buffer while it still holds its text, just before it is wiped.
  // Enabling must show one, the normalised value with its double space collapsed; the search shows
  // the normalised query last.
  observer_ = [&](std::string_view b) { seen.emplace_back(b); };
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "Some  VALUE")});
  Open();
  ASSERT_FALSE(Enable(IndexConfig("exact")));
  EXPECT_EQ(seen, (std::vector<std::string>{"some value"}));
  (void)Found(" VALUE ");
  EXPECT_EQ(seen.back(), "value");
}

}  // namespace
}  // namespace kestrune::knowledge::vault
