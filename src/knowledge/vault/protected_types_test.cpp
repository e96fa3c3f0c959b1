#include "knowledge/vault/protected_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::FullState;
using testing::kExportDone;
using testing::kExportPending;
using testing::kItemA;
using testing::kItemB;

struct StateCase {
  const char* name;
  std::function<void(protectedVaultState&)> change;
  bool valid;
};

void expectStates(const std::vector<StateCase>& cases) {
  ASSERT_FALSE(validateProtectedVaultState(FullState(), kProtectedVaultLimits)) << "the fixture is valid";
  for (const StateCase& c : cases) {
    protectedVaultState s = FullState();
    c.change(s);
    Error err = validateProtectedVaultState(s, kProtectedVaultLimits);
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(kErrProtectedVaultCorrupt)) << c.name;
    }
    // With every record named as changed, the validation of a changed state applies the
    // same rules.
    std::vector<std::string_view> ids;
    if (s.items) {
      for (const auto& [id, record] : *s.items) ids.push_back(id);
    }
    Error changed = validateProtectedVaultStateChanged(s, kProtectedVaultLimits, ids);
    EXPECT_EQ(static_cast<bool>(changed), static_cast<bool>(err)) << c.name << " with every record named";
    if (changed) {
      EXPECT_TRUE(changed.Is(kErrProtectedVaultCorrupt)) << c.name;
    }
  }
}

protectedVaultRecord& itemA(protectedVaultState& s) {
  return (*s.items)[kItemA];
}
ProtectedAccessEvent& firstEvent(protectedVaultState& s) {
  return s.access_events->front();
}

TEST(ProtectedState, ItemRules) {
  expectStates({
      {"upper-case hex in the id",
       [](auto& s) {
         auto r = itemA(s);
         s.items->erase(kItemA);
         r.item.id = r.secret.item_id = "protected-00112233445566778899AABBCCDDEEFF";
         (*s.items)[r.item.id] = r;
         s.settings->grants->clear();
         s.settings->index.scope.item_ids = {kItemB};
       },
       false},
      {"key not equal to id", [](auto& s) { itemA(s).item.id = kItemB; }, false},
      {"secret's item id differs", [](auto& s) { itemA(s).secret.item_id = kItemB; }, false},
      {"empty secret", [](auto& s) { itemA(s).secret.secret.clear(); }, false},
      {"secret of 1 byte", [](auto& s) { itemA(s).secret.secret = "x"; }, true},
      {"secret of 1 MiB", [](auto& s) { itemA(s).secret.secret.assign(kMaxProtectedSecretBytes, 'x'); },
       true},
      {"secret of 1 MiB and one",
       [](auto& s) { itemA(s).secret.secret.assign(kMaxProtectedSecretBytes + 1, 'x'); }, false},
      {"policy epoch 0", [](auto& s) { (*s.items)[kItemB].item.policy.epoch = 0; }, false},
      {"unknown category", [](auto& s) { (*s.items)[kItemB].item.category = "API_KEY"; }, false},
      {"unknown local mode", [](auto& s) { (*s.items)[kItemB].item.policy.local_mode = "open"; }, false},
      {"updated one nanosecond before created",
       [](auto& s) { itemA(s).item.updated_at = itemA(s).item.created_at.Add(std::chrono::nanoseconds(-1)); },
       false},
      {"updated equal to created", [](auto& s) { itemA(s).item.updated_at = itemA(s).item.created_at; },
       true},
      {"created at the zero time", [](auto& s) { (*s.items)[kItemB].item.created_at = Time{}; }, false},
      {"created in +08:00", [](auto& s) { itemA(s).item.created_at = itemA(s).item.created_at.In(8 * 3600); },
       false},
  });
}

// A state read whole from the file has every record validated there: the validation
// after a change looks again only at the records named, and at all the rest.
TEST(ProtectedState, ChangedStateValidatesTheNamedRecordsAndAllElse) {
  struct Case {
    const char* name;
    std::function<void(protectedVaultState&)> change;
    std::vector<std::string_view> named;
    bool valid;
  } cases[] = {
      {"nothing changed", [](auto&) {}, {}, true},
      {"a named record broken", [](auto& s) { itemA(s).secret.secret.clear(); }, {kItemA}, false},
      {"a named record broken among others",
       [](auto& s) { (*s.items)[kItemB].item.category = "API_KEY"; },
       {kItemA, kItemB},
       false},
      // The contract: a record the caller did not name is as it was read.
      {"an unnamed record is not looked at", [](auto& s) { itemA(s).secret.secret.clear(); }, {kItemB}, true},
      {"a named record that was removed",
       [](auto& s) {
         s.items->erase(kItemA);
         s.settings->grants->clear();
         s.settings->index.scope.item_ids = {kItemB};
       },
       {kItemA},
       true},
      {"a grant of a removed record", [](auto& s) { s.items->erase(kItemA); }, {kItemA}, false},
      {"a broken event with nothing named", [](auto& s) { firstEvent(s).decision = "maybe"; }, {}, false},
      {"broken settings with nothing named", [](auto& s) { s.settings->local_mode = "open"; }, {}, false},
      {"too many events with nothing named",
       [](auto& s) { s.access_events->resize(8193, s.access_events->front()); },
       {},
       false},
  };
  for (const Case& c : cases) {
    protectedVaultState s = FullState();
    c.change(s);
    Error err = validateProtectedVaultStateChanged(s, kProtectedVaultLimits, c.named);
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(kErrProtectedVaultCorrupt)) << c.name;
    }
  }
}

TEST(ProtectedState, EventRules) {
  expectStates({
      {"empty purpose", [](auto& s) { firstEvent(s).purpose.clear(); }, false},
      {"empty result", [](auto& s) { firstEvent(s).result.clear(); }, false},
      {"tab in the result", [](auto& s) { firstEvent(s).result = "saved\tnow"; }, false},
      {"at in +08:00", [](auto& s) { firstEvent(s).at = firstEvent(s).at.In(8 * 3600); }, false},
      {"policy_change with empty item id",
       [](auto& s) {
         firstEvent(s).operation = "policy_change";
         firstEvent(s).item_id.clear();
       },
       true},
      {"capture with empty item id", [](auto& s) { firstEvent(s).item_id.clear(); }, false},
      {"unknown decision", [](auto& s) { firstEvent(s).decision = "maybe"; }, false},
      {"unsafe grant id", [](auto& s) { firstEvent(s).grant_id = "../grant"; }, false},
      {"unknown actor", [](auto& s) { firstEvent(s).actor = "admin"; }, false},
  });
}

TEST(ProtectedState, Counts) {
  auto items = [](size_t n) {
    return [n](protectedVaultState& s) {
      s.settings->grants->clear();
      s.archive_exports->clear();
      s.settings->index.scope.item_ids.clear();
      const protectedVaultRecord base = (*s.items)[kItemB];
      s.items->clear();
      for (size_t i = 0; i < n; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "protected-%032zx", i);
        protectedVaultRecord r = base;
        r.item.id = r.secret.item_id = id;
        (*s.items)[id] = r;
      }
    };
  };
  auto events = [](size_t n) {
    return [n](protectedVaultState& s) { s.access_events->resize(n, s.access_events->front()); };
  };
  auto journals = [](size_t n) {
    return [n](protectedVaultState& s) {
      const protectedArchiveExportJournal base = (*s.archive_exports)[kExportDone];
      s.archive_exports->clear();
      for (size_t i = 0; i < n; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "protected-export-%032zx", i);
        protectedArchiveExportJournal j = base;
        j.operation_id = id;
        (*s.archive_exports)[id] = j;
      }
    };
  };
  expectStates({
      {"4096 items", items(4096), true},
      {"4097 items", items(4097), false},
      {"8192 events", events(8192), true},
      {"8193 events", events(8193), false},
      {"128 journals", journals(128), true},
      {"129 journals", journals(129), false},
      {"no access events", [](auto& s) { s.access_events.reset(); }, false},
      {"no items", [](auto& s) { s.items.reset(); }, false},
  });
  protectedVaultState s = FullState();
  EXPECT_TRUE(validateProtectedVaultState(s, {0, 4096, 8192, 128}).Is(kErrProtectedVaultCorrupt))
      << "a limit of 0";

  s.archive_exports.reset();
  s.settings.reset();
  normalizeProtectedVaultState(s);
  ASSERT_TRUE(s.archive_exports.has_value());
  EXPECT_TRUE(s.archive_exports->empty());
  ASSERT_TRUE(s.settings.has_value());
  EXPECT_EQ(s.settings->epoch, 1u);
}

TEST(ProtectedMetadata, NormalisationAndPublicValues) {
  const std::string hash(64, 'a');
  EXPECT_EQ(protectedPublicMetadataValue("commit " + hash + " done"), "");
  EXPECT_EQ(protectedPublicMetadataValue("commit " + hash + "0 done"), "commit " + hash + "0 done")
      << "65 digits are no bare hash";
  EXPECT_EQ(protectedPublicMetadataValue("  GitHub \t"), "GitHub");
  EXPECT_EQ(protectedPublicMetadataValue("AKIAIOSFODNN7EXAMPLE"), "");
  EXPECT_EQ(protectedPublicMetadataValue("   "), "");
  EXPECT_EQ(normalizeProtectedMetadata("a\x01"
                                       "b"),
            std::nullopt);
  EXPECT_EQ(normalizeProtectedMetadata("a\xc2\x85"
                                       "b"),
            std::nullopt)
      << "U+0085 is a control character";
  EXPECT_EQ(normalizeProtectedMetadata(std::string(1025, 'a')), std::nullopt);
  EXPECT_EQ(normalizeProtectedMetadata(" " + std::string(1024, 'a') + " "), std::string(1024, 'a'));
  EXPECT_EQ(normalizeProtectedMetadata("\xff"), std::nullopt);

  std::vector<std::string> many(257);
  many[0] = "a";
  EXPECT_EQ(normalizeProtectedMetadataList(many), std::nullopt);
  EXPECT_EQ(normalizeProtectedMetadataList({" a ", "a", ""}), (std::vector<std::string>{"a"}));

  ProtectedItem item = testing::FullRecord().item;
  item.category = "API_KEY";
  item.tags = {"ops", "ops", "ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5"};
  const ProtectedPublicMetadata pub = item.PublicMetadata();
  EXPECT_EQ(pub.id, kItemA);
  EXPECT_EQ(pub.category, "");
  EXPECT_EQ(pub.tags, (std::vector<std::string>{"ops", "ops"}));
  item.id = "protected-XYZ";
  EXPECT_EQ(item.PublicMetadata().id, "");
}

TEST(ProtectedMetadata, ItemMetadataRules) {
  const std::string hash(64, 'b');
  expectStates({
      {"service with a bare hash", [hash](auto& s) { itemA(s).item.service = "svc " + hash + " x"; }, false},
      {"tag that is an API key", [](auto& s) { itemA(s).item.tags = {"AKIAIOSFODNN7EXAMPLE"}; }, false},
      {"tag with a leading space", [](auto& s) { itemA(s).item.tags = {" ci"}; }, false},
      {"service with a leading space", [](auto& s) { itemA(s).item.service = " GitHub"; }, true},
      {"empty tag", [](auto& s) { itemA(s).item.tags = {""}; }, false},
      {"repeated tags",
       [](auto& s) {
         itemA(s).item.tags = {"ci", "ci"};
       },
       true},
      {"257 tags", [](auto& s) { itemA(s).item.tags.assign(257, "ci"); }, false},
      {"source ref holding a password", [](auto& s) { itemA(s).item.source_refs = {"password=hunter22"}; },
       false},
      {"project with a control character", [](auto& s) { itemA(s).item.project_id = "p\x7f"; }, false},
  });
}

TEST(ProtectedSettingsRecords, SettingsScopeGrantAndJournal) {
  auto settings = [](std::function<void(ProtectedSettings&)> f) {
    return [f](protectedVaultState& s) { f(*s.settings); };
  };
  auto grant = [](std::function<void(ProtectedScopedGrant&)> f) {
    return [f](protectedVaultState& s) { f(s.settings->grants->front()); };
  };
  auto journal = [](const std::string& key, std::function<void(protectedArchiveExportJournal&)> f) {
    return [key, f](protectedVaultState& s) { f((*s.archive_exports)[key]); };
  };
  auto scope = [](std::function<void(ProtectedIndexScope&)> f) {
    return [f](protectedVaultState& s) { f(s.settings->index.scope); };
  };
  expectStates({
      {"clipboard 4", settings([](auto& x) { x.clipboard_timeout_seconds = 4; }), false},
      {"clipboard 5", settings([](auto& x) { x.clipboard_timeout_seconds = 5; }), true},
      {"clipboard 3600", settings([](auto& x) { x.clipboard_timeout_seconds = 3600; }), true},
      {"clipboard 3601", settings([](auto& x) { x.clipboard_timeout_seconds = 3601; }), false},
      {"settings epoch 0", settings([](auto& x) { x.epoch = 0; }), false},
      {"disabled local_semantic with empty scope",
       settings([](auto& x) { x.index = {.enabled = false, .mode = "local_semantic", .scope = {}}; }), true},
      {"disabled index with a scope entry", settings([](auto& x) { x.index.enabled = false; }), false},
      {"unknown index mode", settings([](auto& x) { x.index.mode = "fuzzy"; }), false},
      {"all items and one id", scope([](auto& x) { x.all_items = true; }), false},
      {"all items alone",
       scope([](auto& x) { x = {.all_items = true, .item_ids = {}, .categories = {}, .project_ids = {}}; }),
       true},
      {"enabled with an empty scope", scope([](auto& x) { x = {}; }), false},
      {"9 categories", scope([](auto& x) {
         x.categories = {"api_key",     "password",      "api_token",          "private_key",
                         "user_marked", "recovery_code", "high_sensitive_pii", "payment_information",
                         "api_key"};
       }),
       false},
      {"repeated project id", scope([](auto& x) {
         x.project_ids = {"proj-1", "proj-1"};
       }),
       false},
      {"project id with a space", scope([](auto& x) { x.project_ids = {" proj-1"}; }), false},
      {"257 grants", settings([](auto& x) { x.grants->resize(257, x.grants->front()); }), false},
      {"grant one epoch behind", grant([](auto& g) { g.epoch = 2; }), false},
      {"grant of a missing item", grant([](auto& g) { g.item_id = "protected-" + std::string(32, '9'); }),
       false},
      {"grant of another category", grant([](auto& g) { g.category = "password"; }), false},
      {"category grant without item", grant([](auto& g) { g.item_id.clear(); }), true},
      {"grant without target", grant([](auto& g) {
         g.item_id.clear();
         g.category.clear();
       }),
       false},
      {"expired grant", grant([](auto& g) { g.expires_at = Time::Date(2000, 1, 1, 0, 0, 0, 0); }), true},
      {"grant max bytes 0", grant([](auto& g) { g.max_bytes = 0; }), false},
      {"grant max 1 MiB and one", grant([](auto& g) { g.max_bytes = (1 << 20) + 1; }), false},
      {"grant of unknown purpose", grant([](auto& g) { g.purpose = "read"; }), false},
      {"grant model with a space", grant([](auto& g) { g.model = "m "; }), false},
      {"grant of an item of an older policy", [](auto& s) { itemA(s).item.policy.epoch = 2; }, false},
      {"journal with an outcome and zero finalized",
       journal(kExportDone, [](auto& j) { j.finalized_at = Time{}; }), false},
      {"journal finalized one nanosecond before prepared",
       journal(kExportDone,
               [](auto& j) { j.finalized_at = j.prepared_at.Add(std::chrono::nanoseconds(-1)); }),
       false},
      {"pending journal unauthenticated", journal(kExportPending, [](auto& j) { j.authenticated = false; }),
       true},
      {"pending journal with a finalized time",
       journal(kExportPending, [](auto& j) { j.finalized_at = j.prepared_at; }), false},
      {"journal of an unknown outcome", journal(kExportDone, [](auto& j) { j.outcome = "done"; }), false},
      {"journal token of 31 bytes", journal(kExportDone, [](auto& j) { j.token.resize(31); }), false},
      {"journal key differs from its id",
       journal(kExportDone, [](auto& j) { j.operation_id = kExportPending; }), false},
      {"journal with a repeated item",
       journal(kExportDone,
               [](auto& j) {
                 j.item_ids = {kItemA, kItemA};
               }),
       false},
      {"journal of no item", journal(kExportDone, [](auto& j) { j.item_ids.clear(); }), false},
      {"journal by another actor", journal(kExportDone, [](auto& j) { j.actor = "tool"; }), false},
      {"journal not host verified", journal(kExportDone, [](auto& j) { j.host_verified = false; }), false},
  });
}

TEST(ProtectedSettingsRecords, DefaultsAndDisabledSettings) {
  const ProtectedSettings d = newDefaultProtectedSettings();
  EXPECT_EQ(d.local_mode, "user_first");
  EXPECT_EQ(d.model_send, "ask_every_time");
  EXPECT_EQ(d.clipboard_timeout_seconds, 60);
  EXPECT_EQ(d.epoch, 1u);
  EXPECT_TRUE(d.grants.has_value() && d.grants->empty());
  EXPECT_TRUE(validProtectedSettings(d));

  ProtectedSettings s = FullState().settings.value();
  auto disabled = disabledProtectedSettings(s);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->epoch, 4u);
  EXPECT_FALSE(disabled->index.enabled);
  EXPECT_EQ(disabled->index.mode, "exact");
  EXPECT_TRUE(emptyProtectedIndexScope(disabled->index.scope));
  EXPECT_TRUE(disabled->Grants().empty());
  EXPECT_TRUE(disabled->require_authentication_copy);
  EXPECT_EQ(disabled->clipboard_timeout_seconds, 90);
  EXPECT_EQ(s.epoch, 3u) << "the source is unchanged";

  s.epoch = std::numeric_limits<uint64_t>::max();
  auto full = disabledProtectedSettings(s);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Text(), "protected vault capacity limit reached");
}

TEST(ProtectedState, EventCapDropsTheOldest) {
  protectedVaultState s = newProtectedVaultState();
  std::vector<ProtectedAccessEvent> events;
  for (int i = 0; i < 8192; ++i) {
    events.push_back(testing::Event("tool", "read", kItemA, "copy", "allowed", "", std::to_string(i),
                                    testing::FixtureTime(1)));
  }
  appendAccessEventsLocked(s, events);
  EXPECT_EQ(s.access_events->size(), 8192u);
  EXPECT_EQ(s.omitted_access_events, 0u);
  appendAccessEventsLocked(
      s, {testing::Event("tool", "read", kItemA, "copy", "allowed", "", "last", testing::FixtureTime(2))});
  ASSERT_EQ(s.access_events->size(), 8192u);
  EXPECT_EQ(s.access_events->front().result, "1") << "event 0 went";
  EXPECT_EQ(s.access_events->back().result, "last");
  EXPECT_EQ(s.omitted_access_events, 1u);

  s.omitted_access_events = std::numeric_limits<uint64_t>::max();
  appendAccessEventsLocked(s, {s.access_events->front(), s.access_events->front()});
  EXPECT_EQ(s.omitted_access_events, std::numeric_limits<uint64_t>::max());
  appendAccessEventsLocked(s, {});
  EXPECT_EQ(s.access_events->size(), 8192u);
}

TEST(ProtectedState, ClearingWipesEverySecretAndToken) {
  std::vector<std::string> shown;
  protectedVaultState s = FullState();
  clearProtectedVaultState(s, [&](std::string_view b) { shown.emplace_back(b); });
  EXPECT_EQ(shown, (std::vector<std::string>{"s3cr3t-value", "hunter22", std::string(32, '\x7f'),
                                             std::string(32, '\x01')}));
  EXPECT_FALSE(s.items || s.access_events || s.archive_exports || s.settings);
}

}  // namespace
}  // namespace kestrune::knowledge::vault

namespace kestrune::knowledge::vault {
namespace {

TEST(ProtectedErrors, EachIsItsOwnIdentity) {
  const std::vector<Error> all = {
      kErrProtectedMasterKeyUnavailable, kErrProtectedVaultCorrupt,     kErrProtectedCommitUnverified,
      kErrProtectedAuditIncomplete,      kErrProtectedIndexUnavailable, kErrProtectedIndexCorrupt,
      kErrProtectedIndexMismatch,        kErrProtectedArchiveInvalid,   kErrProtectedArchiveConflict,
      kErrProtectedExportReceiptInvalid, kErrProtectedSaveFailed,       kErrProtectedCapacity};
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i].Is(all[j]), i == j) << i << " " << j;
  }
  const Error unverified = protectedCommittedUnverified();
  EXPECT_TRUE(unverified.Is(kErrProtectedSaveFailed));
  EXPECT_TRUE(unverified.Is(kErrProtectedCommitUnverified));
  EXPECT_EQ(unverified.Text(),
            "protected vault could not be saved\nprotected vault change committed but final verification was "
            "incomplete");
  EXPECT_FALSE(Error::New("protected vault is corrupt or cannot be decrypted").Is(kErrProtectedVaultCorrupt))
      << "the same text is not the same error";
}

}  // namespace
}  // namespace kestrune::knowledge::vault
