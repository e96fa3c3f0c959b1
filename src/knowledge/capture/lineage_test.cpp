/*
 * Exercises the lineage, version, conflict and sync functions through a real service on stored
 * records. The tests share one order: objects are added to a ServiceWorld, committed, and then
 * read through the service that Open returns, so the functions under test see stored state and not
 * the local structs. The first three tests only ask questions of the store. The sync test also
 * writes, so there each call starts from what the previous one committed.
 */
#include "knowledge/capture/lineage.h"

#include <gtest/gtest.h>

#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

using knowledge::testing::ServiceWorld;
using knowledge::testing::WorldSnapshot;
using knowledge::testing::WorldSource;
using knowledge::testing::WorldTime;

// Sets the two fields that LineageOfMatches sorts by, creation time first and then lineage id.
Source LineageSource(const std::string& id, const std::string& lineage, Time created) {
  Source s = WorldSource(id);
  s.lineage_id = lineage;
  s.created_at = created;
  return s;
}

TEST(Lineage, ExactContentJoinsTheOldestLineage) {
  ServiceWorld world;
  // The ids are crossed so that a wrong sort key shows. By source id source-a would win with
  // lineage-z, and by lineage id alone source-late would win with lineage-a. Time first leaves the
  // two sources of WorldTime(1), and lineage-b is smaller than lineage-z.
  world.Add("source", LineageSource("source-b", "lineage-b", WorldTime(1)));
  world.Add("source", LineageSource("source-a", "lineage-z", WorldTime(1)));
  world.Add("source", LineageSource("source-late", "lineage-a", WorldTime(2)));
  world.Add("snapshot", WorldSnapshot("snapshot-1", "source-b", "same"));
  world.Add("snapshot", WorldSnapshot("snapshot-2", "source-a", "same"));
  world.Add("snapshot", WorldSnapshot("snapshot-3", "source-late", "same"));
  world.Add("snapshot", WorldSnapshot("snapshot-5", "source-late", "other"));
  world.Commit();
  auto service = world.Open();
  auto got = lineageForExactContent(*service, hashBytes("same"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "lineage-b") << "same instant: the smaller lineage id";
  EXPECT_EQ(lineageForExactContent(*service, hashBytes("other")).value_or("?"), "lineage-a");
  // Unknown content is a success with an empty lineage. The "?" fallback keeps a failed call from
  // passing as that empty answer.
  EXPECT_EQ(lineageForExactContent(*service, hashBytes("nowhere")).value_or("?"), "");
}

TEST(Lineage, NextSnapshotVersion) {
  ServiceWorld world;
  world.Add("source", WorldSource("source-1"));
  world.Add("source", WorldSource("source-2"));
  // Keeps the version WorldSnapshot gives it, which the first case below expects to be 1.
  Snapshot low = WorldSnapshot("snapshot-low", "source-1", "one");
  Snapshot high = WorldSnapshot("snapshot-high", "source-1", "two");
  high.version = 5;
  Snapshot other = WorldSnapshot("snapshot-other", "source-2", "three");
  other.version = 9;
  world.Add("snapshot", low);
  world.Add("snapshot", high);
  world.Add("snapshot", other);
  world.Commit();
  auto service = world.Open();
  struct Case {
    const char* source;
    const char* snapshot;
    int64_t want;
  };
  // A stored snapshot keeps its version: 1 for snapshot-low, although source-1 already reaches 5.
  // An unknown id gets 5 + 1 = 6. Under source-2, snapshot-low counts as unknown because it
  // belongs to source-1, so the answer is 9 + 1 = 10. A source without snapshots starts from 0 and
  // gives 1.
  for (const Case& c : std::vector<Case>{{"source-1", "snapshot-low", 1},
                                         {"source-1", "snapshot-new", 6},
                                         {"source-2", "snapshot-low", 10},
                                         {"source-none", "snapshot-x", 1}}) {
    auto got = nextSnapshotVersion(*service, c.source, c.snapshot);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.source << "/" << c.snapshot;
  }
}

// The default "clear" is one of the two states, with "resolved", that detectConflicts turns into
// "suspected".
KnowledgeItem ConflictItem(const std::string& id, std::string title, std::string body,
                           std::vector<std::string> projects, std::string conflict = "clear") {
  KnowledgeItem v = knowledge::testing::WorldItem(id, {}, {});
  v.title = std::move(title);
  v.body = std::move(body);
  v.project_ids = std::move(projects);
  v.conflict_state = std::move(conflict);
  return v;
}

TEST(Lineage, DetectConflictingItems) {
  ServiceWorld world;
  // Each item differs from the new one in a single respect that matters. This body equals "the
  // body" once normalised, so it is no contradiction. Next come a project list without p1 and an
  // empty list, which matches only another empty list.
  world.Add("knowledge_item", ConflictItem("item-same-body", "Plan", " the   BODY ", {}));
  world.Add("knowledge_item", ConflictItem("item-other-project", "Plan", "old", {"p2"}));
  world.Add("knowledge_item", ConflictItem("item-unscoped", "plan", "old", {}));
  world.Add("knowledge_item", ConflictItem("item-suspected", "PLAN", "old", {"p1"}, "suspected"));
  world.Add("knowledge_item", ConflictItem("item-shared", "Plan ", "old", {"p2", "p1"}, "resolved"));
  // Archived and superseded items share title and project with the new item and differ in body, so
  // only their state keeps them out of the count.
  KnowledgeItem archived = ConflictItem("item-archived", "Plan", "old", {"p1"});
  archived.lifecycle_state = "archived";
  world.Add("knowledge_item", archived);
  KnowledgeItem superseded = ConflictItem("item-superseded", "Plan", "old", {"p1"});
  superseded.validity_state = "superseded";
  superseded.superseded_by = "item-shared";
  world.Add("knowledge_item", superseded);
  world.Commit();
  auto service = world.Open();

  KnowledgeItem fresh = ConflictItem("item-new", "plan", "the body", {"p1"});
  fresh.updated_at = WorldTime(20);
  auto got = detectConflicts(*service, fresh);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->count, 2) << "the suspected and the shared-project item";
  // An item already "suspected" is counted but not written again, hence two conflicts and one
  // mutation.
  ASSERT_EQ(got->mutations.size(), 1u);
  EXPECT_EQ(got->mutations[0].id, "item-shared");
  KnowledgeItem marked;
  ASSERT_TRUE(DecodePayload(got->mutations[0].value, &marked).ok());
  EXPECT_EQ(marked.conflict_state, "suspected");
  // The mark carries the new item's updated_at, not the clock's time.
  EXPECT_TRUE(marked.updated_at.Equal(WorldTime(20)));

  // An unscoped new item meets only unscoped items, and not one of the same body.
  KnowledgeItem unscoped = ConflictItem("item-new2", "Plan", "the body", {});
  // detectConflicts only returns mutations and nothing here commits them, so this call meets the
  // same stored items as the first.
  auto loose = detectConflicts(*service, unscoped);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->count, 1);
  EXPECT_EQ(loose->mutations.at(0).id, "item-unscoped");
}

Source ConversationSource(const std::string& id, std::vector<std::string> ops) {
  Source s = WorldSource(id, std::move(ops), "conversation");
  s.session_path = "/sessions/" + id + ".jsonl";
  return s;
}

TEST(ConversationSync, SwitchesAndRefuses) {
  ServiceWorld world;
  world.Add("source", ConversationSource("source-conv", {"read", "index"}));
  world.Add("source", ConversationSource("source-stopped", {"read"}));
  world.Add("source", WorldSource("source-file", {"read", "index"}, "file"));
  world.Commit();
  auto service = world.Open();
  const Context ctx = Context::Background();

  struct Case {
    std::string id;
    bool enable;
    std::string error;  // empty: succeeds
  };
  const std::string huge(1 << 20, 'a');
  // A "*" accepts whatever non-empty error text comes back. Disabling source-stopped succeeds
  // because the read and index check applies only to enabling. The id with a leading space must
  // fail, since ids are looked up exactly as given.
  const std::vector<Case> cases = {
      {"source-file", true, "source/source-file is not a conversation"},
      {"source-stopped", true,
       "source/source-stopped is stopped; re-enable it before enabling continuous sync"},
      {"source-stopped", false, ""},
      {" source-conv", true, "*"},
      {"source-\x01", true, "*"},
      {"source-\xff\xfe", true, "*"},
      {huge, true, "*"},
      {"", false, "*"},
  };
  for (const Case& c : cases) {
    // Read anew for each case, because a case that succeeds commits and moves the sequence.
    const uint64_t before = service->GetStoreStatus().sequence;
    auto got = SetConversationSync(ctx, *service, c.id, c.enable);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got.has_value()) << c.id.substr(0, 40) << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.id.substr(0, 40);
    if (c.error != "*") {
      EXPECT_EQ(got.error().Text(), c.error);
    }
    EXPECT_FALSE(got.error().Text().empty());
    EXPECT_EQ(service->GetStoreStatus().sequence, before) << "nothing written for " << c.id.substr(0, 40);
  }

  auto first = SetConversationSync(ctx, *service, "source-conv", true);
  // Enabling what is already enabled still commits: updated_at is part of the operation id, so the
  // repeat gets an id of its own and is not taken for a duplicate.
  auto second = SetConversationSync(ctx, *service, "source-conv", true);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->operation_id, second->operation_id);
  EXPECT_EQ(second->sequence, first->sequence + 1);
  Source stored;
  ASSERT_TRUE(service->store().Get("source", "source-conv", &stored).has_value());
  EXPECT_TRUE(stored.continuous_sync);
  EXPECT_EQ(stored.updated_at.offset_seconds(), 0);
  auto off = SetConversationSync(ctx, *service, "source-conv", false);
  ASSERT_TRUE(off.has_value());
  ASSERT_TRUE(service->store().Get("source", "source-conv", &stored).has_value());
  EXPECT_FALSE(stored.continuous_sync);
  // The id is rebuilt from the time read back from the store, so this also requires updated_at to
  // survive storage to the nanosecond.
  EXPECT_EQ(off->operation_id, stableID("op", {"conversation-sync", "source-conv", "false",
                                               FormatRFC3339Nano(stored.updated_at)}));
}

}  // namespace
}  // namespace kestrune::knowledge::capture
