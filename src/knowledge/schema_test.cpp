#include "knowledge/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "knowledge/service_test_world.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::knowledge {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsSchema =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::IDsOf;
using testing::ServiceWorld;
using testing::WorldTime;

std::string SchemaTestGolden(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes that an installation stores: the schema payload with its hash.
TEST(KnowledgeSchema, BuiltInSchemaAndPromptMatchTheirGoldenBytes) {
  KnowledgeSchema schema = BuiltInKnowledgeSchema();
  auto payload = EncodePayload(schema);
  ASSERT_TRUE(payload.has_value());
  auto prompt = KnowledgeSchemaCompilerPrompt(schema);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->prompt, SchemaTestGolden("schema_compiler_prompt.txt"));
  EXPECT_EQ(*payload, SchemaTestGolden("schema_builtin.json"));
  EXPECT_EQ(prompt->hash, hashBytes(prompt->prompt));
  EXPECT_EQ(schema.prompt_template_hash, prompt->hash);
  // The payload closes the prompt, between its tags, on its own line.
  EXPECT_NE(prompt->prompt.find("\n<active-knowledge-schema-json>\n{\"id\":\"knowledge-schema-orvel-v2\",\"version\":2,"),
            std::string::npos);
  EXPECT_TRUE(prompt->prompt.ends_with("]}\n</active-knowledge-schema-json>"));
  EXPECT_EQ(prompt->prompt.find("promptTemplateHash"), std::string::npos);
  EXPECT_EQ(prompt->prompt.find("lifecycleState"), std::string::npos);
}

TEST(KnowledgeSchema, PromptHashFollowsThePayloadFieldsOnly) {
  const KnowledgeSchema base = BuiltInKnowledgeSchema();
  const std::string base_hash = base.prompt_template_hash;
  struct Case {
    const char* name;
    void (*change)(KnowledgeSchema&);
    bool hash_changes;
  } cases[] = {
      {"lifecycle", [](KnowledgeSchema& s) { s.lifecycle_state = "archived"; }, false},
      {"times", [](KnowledgeSchema& s) { s.created_at = s.updated_at = WorldTime(9); }, false},
      {"stored hash", [](KnowledgeSchema& s) { s.prompt_template_hash = std::string(64, 'b'); }, false},
      {"id", [](KnowledgeSchema& s) { s.id = "other"; }, true},
      {"version", [](KnowledgeSchema& s) { s.version = 3; }, true},
      {"policy", [](KnowledgeSchema& s) { s.merge_policy += "!"; }, true},
      {"page rule", [](KnowledgeSchema& s) { (*s.page_rules)[5].auto_create = true; }, true},
      {"relations", [](KnowledgeSchema& s) { s.allowed_relations->pop_back(); }, true},
      {"lint rule", [](KnowledgeSchema& s) { (*s.lint_rules)[0].severity = "warning"; }, true},
      {"html text", [](KnowledgeSchema& s) { s.name = "<a&b>"; }, true},
  };
  for (const auto& c : cases) {
    KnowledgeSchema s = base;
    c.change(s);
    auto prompt = KnowledgeSchemaCompilerPrompt(s);
    ASSERT_TRUE(prompt.has_value()) << c.name;
    EXPECT_EQ(prompt->hash != base_hash, c.hash_changes) << c.name;
    if (std::string(c.name) == "html text") {
      EXPECT_NE(prompt->prompt.find(R"("name":"\u003ca\u0026b\u003e")"), std::string::npos);
    }
  }
}

TEST(KnowledgeSchema, ActiveSchemaOnAnEmptyStoreIsTheBuiltInOneUnstored) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  auto active = service->ActiveKnowledgeSchema();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, BuiltInKnowledgeSchema());
  EXPECT_EQ(service->GetStoreStatus().sequence, 0u);
}

TEST(KnowledgeSchema, ActiveSchemaSelectionOrder) {
  auto schema = [](const std::string& id, int64_t version, int day, std::string state = "active") {
    KnowledgeSchema s = testing::ValidKnowledgeSchema(id);
    s.version = version;
    s.created_at = WorldTime(1);
    s.updated_at = WorldTime(day);
    s.lifecycle_state = std::move(state);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<KnowledgeSchema> stored;
    std::string want;
  } cases[] = {
      {"higher version", {schema("schema-a", 3, 1), schema("schema-b", 2, 5)}, "schema-a"},
      {"later update on equal versions", {schema("schema-a", 2, 1), schema("schema-b", 2, 5)}, "schema-b"},
      {"lowest id on a full tie", {schema("schema-b", 2, 5), schema("schema-a", 2, 5)}, "schema-a"},
      {"archived never", {schema("schema-a", 9, 9, "archived"), schema("schema-b", 1, 1)}, "schema-b"},
      {"only archived", {schema("schema-a", 9, 9, "archived")}, std::string(kBuiltInKnowledgeSchemaID)},
  };
  for (const auto& c : cases) {
    ServiceWorld w;
    for (const KnowledgeSchema& s : c.stored) w.Add("knowledge_schema", s);
    w.Commit();
    auto service = w.Open();
    ASSERT_NE(service, nullptr);
    auto active = service->ActiveKnowledgeSchema();
    ASSERT_TRUE(active.has_value()) << c.name;
    EXPECT_EQ(active->id, c.want) << c.name;
  }
}

TEST(KnowledgeSchema, EnsureInstallsOnceWithItsEvent) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  auto installed = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  EXPECT_EQ(*installed, BuiltInKnowledgeSchema());
  StoreStatus after_first = service->GetStoreStatus();
  EXPECT_EQ(after_first.sequence, 1u);
  EXPECT_EQ(after_first.object_count, 2);
  auto op = service->store().OperationResult(
      stableID("op", {"ensure-schema", kBuiltInKnowledgeSchemaID, "2"}));
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->sequence, 1u);

  auto events = service->ListKnowledgeEvents(0);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const KnowledgeEvent& e = (*events)[0];
  EXPECT_EQ(e.id, stableID("event", {"schema", kBuiltInKnowledgeSchemaID, "2"}));
  EXPECT_EQ(e.kind, "schema_changed");
  EXPECT_EQ(e.summary, "启用 Orvel Knowledge 自动编纂规范");
  EXPECT_EQ(e.object_ids, std::vector<std::string>{std::string(kBuiltInKnowledgeSchemaID)});
  EXPECT_EQ(e.schema_id, kBuiltInKnowledgeSchemaID);
  EXPECT_EQ(e.created_at, Time::Date(2026, 8, 3, 0, 0, 0, 0));

  for (int i = 0; i < 2; ++i) {
    auto again = service->EnsureKnowledgeSchema(Context::Background());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, kBuiltInKnowledgeSchemaID);
    EXPECT_EQ(service->GetStoreStatus().sequence, 1u);
  }
}

TEST(KnowledgeSchema, EnsureReturnsTheActiveSchemaWhenInstalledAndAHigherOneIsStored) {
  ServiceWorld w;
  KnowledgeSchema v3 = testing::ValidKnowledgeSchema("schema-v3");
  v3.version = 3;
  w.Add("knowledge_schema", v3);
  w.Commit();
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  auto first = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, kBuiltInKnowledgeSchemaID);  // what was installed
  auto second = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "schema-v3");  // nothing installed: the active one
}

TEST(KnowledgeSchema, EnsureInstallsAgainAfterThePurgeOfAnEarlierInstallation) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->EnsureKnowledgeSchema(Context::Background()).has_value());
  CommitRequest purge;
  purge.operation_id = "op-purge-schema";
  purge.mutations.push_back(*NewPurge("knowledge_schema", std::string(kBuiltInKnowledgeSchemaID)));
  auto purged = service->store().Commit(Context::Background(), purge);
  ASSERT_TRUE(purged.has_value()) << purged.error().Text();
  ASSERT_TRUE(service->store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID).error().Is(kErrObjectNotFound));

  auto again = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, BuiltInKnowledgeSchema());
  KnowledgeSchema back;
  auto got = service->store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID, &back);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(back, BuiltInKnowledgeSchema());
  EXPECT_EQ(service->GetStoreStatus().sequence, 3u);
}

// The installation's event speaks the interface's language: after a purge, the
// installation made again in another language is one more installation, not a
// repeat the store refuses for its other bytes.
TEST(KnowledgeSchema, EnsureInstallsAgainAfterThePurgeWhenTheLanguageChangedMeanwhile) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->EnsureKnowledgeSchema(Context::Background()).has_value());
  const std::string event_id = schemaInstallationEvent(BuiltInKnowledgeSchema()).id;
  CommitRequest purge;
  purge.operation_id = "op-purge-schema-and-event";
  purge.mutations.push_back(*NewPurge("knowledge_schema", std::string(kBuiltInKnowledgeSchemaID)));
  purge.mutations.push_back(*NewPurge("knowledge_event", event_id));
  ASSERT_TRUE(service->store().Commit(Context::Background(), purge).has_value());

  i18n::testing::ScopedInterface english(i18n::English());
  auto again = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->id, kBuiltInKnowledgeSchemaID);
  KnowledgeEvent event;
  ASSERT_TRUE(service->store().Get("knowledge_event", event_id, &event).has_value());
  EXPECT_EQ(event.summary, "Turned on the Orvel Knowledge writing rules");
  EXPECT_EQ(service->GetStoreStatus().sequence, 3u);
  // Installed now: the next call writes nothing, in either language.
  EXPECT_TRUE(service->EnsureKnowledgeSchema(Context::Background()).has_value());
  EXPECT_EQ(service->GetStoreStatus().sequence, 3u);
}

TEST(KnowledgeSchema, EnsureWritesNothingWhenTheStoreCannotBeRead) {
  ServiceWorld w;
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  // An unreadable schema object is no absence: a corrupt store must not be "repaired".
  KnowledgeSchema bad = testing::ValidKnowledgeSchema(std::string(kBuiltInKnowledgeSchemaID));
  ASSERT_TRUE(service->store().Save(Context::Background(), "op-1", "", "knowledge_schema", bad.id, bad).has_value());
  auto obj = service->store().Get("knowledge_schema", bad.id);
  ASSERT_TRUE(obj.has_value());
  {
    std::ofstream out(service->store().objectPath(obj->object_hash), std::ios::binary | std::ios::trunc);
    out << "{}";
  }
  auto ensured = service->EnsureKnowledgeSchema(Context::Background());
  ASSERT_FALSE(ensured.has_value());
  EXPECT_FALSE(isNotFound(ensured.error()));
  EXPECT_EQ(service->GetStoreStatus().sequence, 1u);
}

TEST(KnowledgeSchema, EventLogOrderAndLimits) {
  ServiceWorld w;
  for (auto [id, day] : {std::pair{"event-b", 2}, {"event-a", 2}, {"event-c", 3}, {"event-d", 1}}) {
    KnowledgeEvent e = testing::ValidKnowledgeEvent(id);
    e.created_at = WorldTime(day);
    w.Add("knowledge_event", e);
  }
  w.Commit();
  auto service = w.Open();
  ASSERT_NE(service, nullptr);
  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {{0, {"event-c", "event-a", "event-b", "event-d"}},
               {-1, {"event-c", "event-a", "event-b", "event-d"}},
               {2, {"event-c", "event-a"}},
               {4, {"event-c", "event-a", "event-b", "event-d"}},
               {5, {"event-c", "event-a", "event-b", "event-d"}}};
  for (const auto& c : cases) {
    auto events = service->ListKnowledgeEvents(c.limit);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(IDsOf(*events), c.want) << c.limit;
  }
}

TEST(KnowledgeSchema, PageKindForCapture) {
  struct Case {
    const char* title;
    std::vector<std::string> tags;
    const char* want;
  } cases[] = {
      {"Decision vs project", {}, "decision"},
      {"Projection notes", {}, "project"},
      {"Plan A vs plan B", {}, "comparison"},
      {"vs the rest", {}, "reference"},
      {"Notes", {"项目"}, "project"},
      {"Notes", {}, "reference"},
      {"  PLAN\tA   VS\nB ", {}, "comparison"},
      {"方案对比", {}, "comparison"},
      {"架构决策", {"项目"}, "decision"},
      {"Notes", {"a", "vs", "b"}, "comparison"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageKindForCapture(c.title, c.tags), c.want) << c.title;
}

}  // namespace
}  // namespace kestrune::knowledge
