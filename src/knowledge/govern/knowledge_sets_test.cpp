/*
 * Checks how saving normalises and restarts a set, what it refuses, and which references the
 * project check admits. Each test builds its own SetsWorld, so no stored set carries over between
 * tests. Most compare the returned record with the one read back from the store, and the
 * evaluation steps show what a saved definition leads to later.
 */
#include <gtest/gtest.h>

#include <regex>

#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/helpers.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::AddBirds;
using testing::SearchWorld;
using testing::SetsWorld;

TEST(KnowledgeSets, ANewSetIsQueuedAtGenerationOneAndSavingAgainStartsOver) {
  SetsWorld w;
  AddBirds(w);
  // Name and query are padded to show that the trimmed forms are both returned and stored.
  KnowledgeSet set = w.Save({.name = " Birds ", .query = " kestrel "});
  // With no id in the request one is derived: "set-" and 32 hexadecimal digits.
  EXPECT_TRUE(std::regex_match(set.id, std::regex("set-[0-9a-f]{32}"))) << set.id;
  EXPECT_EQ(set.name, "Birds");
  EXPECT_EQ(set.query, "kestrel");
  EXPECT_EQ(set.evaluation_state, "queued");
  EXPECT_EQ(set.evaluation_generation, 1u);
  // Both times come from one clock reading in the save, so a new set has them exactly equal.
  EXPECT_EQ(set.created_at, set.updated_at);
  EXPECT_EQ(w.Stored(set.id), set);

  // The evaluation has to fill the set first; otherwise the empty lists and zeros after the second
  // save would prove nothing.
  auto evaluated = w.Evaluate(set.id);
  ASSERT_TRUE(evaluated) << evaluated.error().Text();
  ASSERT_EQ(evaluated->evaluation_state, "complete");
  ASSERT_FALSE(evaluated->materialized_object_ids.empty());

  // The same id with another query replaces the definition: the creation time stays, the
  // generation goes from 1 to 2 and the results are gone.
  KnowledgeSet again = w.Save({.id = set.id, .name = "Birds", .query = "heron"});
  EXPECT_EQ(again.created_at, set.created_at);
  EXPECT_TRUE(set.created_at.Before(again.updated_at));
  EXPECT_EQ(again.evaluation_generation, 2u);
  EXPECT_EQ(again.evaluation_state, "queued");
  EXPECT_TRUE(again.materialized_object_ids.empty());
  EXPECT_TRUE(again.materialized_evidence_ids.empty());
  EXPECT_EQ(again.evaluation_watermark, 0u);
  EXPECT_EQ(again.last_evaluated_sequence, 0u);
  EXPECT_EQ(again.last_evaluated_at, Time{});
  EXPECT_EQ(again.evaluation_coverage, 0);
  EXPECT_EQ(w.Stored(set.id), again);

  // An id chosen by the caller is trimmed, and as nothing is stored under "set-given" the set
  // starts at generation 1 like a new one.
  KnowledgeSet given = w.Save({.id = " set-given ", .name = "Given", .query = "x"});
  EXPECT_EQ(given.id, "set-given");
  EXPECT_EQ(given.evaluation_generation, 1u);
}

TEST(KnowledgeSets, ScopeDefaultsAndAScopeSearchRefusesFailsEveryEvaluation) {
  SetsWorld w;
  AddBirds(w);
  // The project is not blank after trimming, so the scope defaults to the project; the next save
  // has no project and gets all knowledge.
  EXPECT_EQ(w.Save({.name = "a", .project_id = " proj-1 ", .query = "q"}).retrieval_scope, "current_project");
  EXPECT_EQ(w.Save({.name = "a", .query = "q"}).retrieval_scope, "all_knowledge");
  // The save accepts an unknown scope and keeps it word for word; the refusal comes only when the
  // set is evaluated.
  KnowledgeSet odd = w.Save({.name = "a", .retrieval_scope = "everywhere", .query = "kestrel"});
  EXPECT_EQ(odd.retrieval_scope, "everywhere");
  // The second run starts from a set already marked "failed" and has to end with the same error
  // and state.
  for (int run = 0; run < 2; ++run) {
    auto got = w.Evaluate(odd.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "unsupported knowledge search scope \"everywhere\"");
    EXPECT_EQ(w.Stored(odd.id).evaluation_state, "failed");
  }
}

TEST(KnowledgeSets, WhatASaveRefusesAndHowItsListsAreStored) {
  SetsWorld w;
  AddBirds(w);
  // Further terms alone do not define a set. SaveKnowledgeSet has no such check in its own body,
  // so the refusal surfaces through its commit step, and the text is searched for within the
  // message.
  auto include_only = SaveKnowledgeSet(Context::Background(), w.service(), {.name = "n", .include = {"kestrel"}});
  ASSERT_FALSE(include_only);
  EXPECT_NE(include_only.error().Text().find("knowledge set requires a name and query, pinned knowledge, or source"),
            std::string::npos)
      << include_only.error().Text();
  // A name of one space is trimmed to nothing and refused, while a name with a single source and
  // no query is enough.
  EXPECT_FALSE(SaveKnowledgeSet(Context::Background(), w.service(), {.name = " ", .query = "q"}));
  EXPECT_TRUE(SaveKnowledgeSet(Context::Background(), w.service(), {.name = "n", .source_ids = {"src-a"}}));

  // The id is given so that the store can be asked for it afterwards.
  auto missing = SaveKnowledgeSet(Context::Background(), w.service(),
                                  {.id = "set-missing", .name = "n", .pinned_item_ids = {"item-none"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("knowledge_set/set-missing references missing knowledge_item/item-none"),
            std::string::npos)
      << missing.error().Text();
  // A refused save must leave no record behind, not even a queued one.
  EXPECT_TRUE(isNotFound(w.store().Get("knowledge_set", "set-missing").error()));

  // Each list mixes padding, blanks or repeats. " item-heron " counts as a repeat of "item-heron"
  // because entries are trimmed before they are compared.
  KnowledgeSet set = w.Save({.name = "n",
                             .query = "q",
                             .include = {" a ", "", "a", "b"},
                             .exclude = {"x", " x", "  "},
                             .pinned_item_ids = {"item-heron", " item-heron ", "item-kestrel"},
                             .pinned_page_ids = {"", "wiki-birds", "wiki-birds"},
                             .source_ids = {" src-b", "src-a", "src-b "}});
  EXPECT_EQ(set.include, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.exclude, (std::vector<std::string>{"x"}));
  EXPECT_EQ(set.pinned_item_ids, (std::vector<std::string>{"item-heron", "item-kestrel"}));
  EXPECT_EQ(set.pinned_page_ids, (std::vector<std::string>{"wiki-birds"}));
  // First-seen order is kept and not sorted: src-b stays ahead of src-a.
  EXPECT_EQ(set.source_ids, (std::vector<std::string>{"src-b", "src-a"}));
  EXPECT_EQ(w.Stored(set.id), set);
}

// Project proj-1 owns a live and an archived item, and proj-2 owns an item and a page. The padded
// id is refused although saving would trim it, because this check compares ids as they are given.
TEST(KnowledgeSets, TheProjectCheckAdmitsOnlyTheProjectsOwnKnowledge) {
  SetsWorld w;
  w.AddSource("src-mine");
  w.AddSource("src-archived");
  w.AddSource("src-other");
  KnowledgeItem mine = SearchWorld::Item("item-mine", "Mine", "mine", {"src-mine"});
  mine.project_ids = {"proj-1"};
  KnowledgeItem archived = SearchWorld::Item("item-archived", "Old", "old", {"src-archived"});
  archived.project_ids = {"proj-1"};
  // Its source is cited by no other record here, so the case that accepts src-archived depends on
  // archived items being listed.
  archived.lifecycle_state = "archived";
  KnowledgeItem other = SearchWorld::Item("item-other", "Other", "other", {"src-other"});
  other.project_ids = {"proj-2"};
  w.Add("knowledge_item", mine);
  w.Add("knowledge_item", archived);
  w.Add("knowledge_item", other);
  WikiPage page = SearchWorld::Page("wiki-other", "Other page", {"src-other"});
  page.project_ids = {"proj-2"};
  w.AddPage(page, {SearchWorld::MakeClaim("claim-o", "wiki-other", "o", "is", "other", "src-other")});
  w.Commit();

  struct Case {
    const char* name;
    std::string project;
    KnowledgeSetRequest request;
    std::string want;  // empty: accepted
  } cases[] = {
      {"blank project", " ", {.pinned_item_ids = {"item-mine"}}, "project-scoped knowledge set requires a project"},
      {"own item", "proj-1", {.pinned_item_ids = {"item-mine"}}, ""},
      {"other project's item",
       "proj-1",
       {.pinned_item_ids = {"item-other"}},
       "pinned knowledge item is outside the active project"},
      {"padded own item",
       "proj-1",
       {.pinned_item_ids = {" item-mine"}},
       "pinned knowledge item is outside the active project"},
      {"other project's page",
       "proj-1",
       {.pinned_page_ids = {"wiki-other"}},
       "pinned Wiki page is outside the active project"},
      {"other project's source", "proj-1", {.source_ids = {"src-other"}}, "source is outside the active project"},
      {"source of an archived item", "proj-1", {.source_ids = {"src-archived"}}, ""},
      {"page of its project", "proj-2", {.pinned_page_ids = {"wiki-other"}, .source_ids = {"src-other"}}, ""},
  };
  for (const Case& c : cases) {
    // An accepted request yields an empty Error whose text is "", so one comparison covers both
    // outcomes. A mismatch names its case and the loop goes on to the rest.
    Error err = ValidateProjectKnowledgeSetReferences(w.service(), c.project, c.request);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::govern
