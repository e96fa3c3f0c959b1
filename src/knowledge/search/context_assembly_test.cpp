/*
 * Runs context assembly end to end against an in-process knowledge world and checks the blocks,
 * the plan and the committed receipt it leaves. Most cases fill a SetsWorld, commit, call
 * AssembleContext through a small helper and read the result back from the store. The merge,
 * filter and branch-request functions are instead called directly on hand-built values, so they
 * need no store. Material has to be committed before a search, and each assembly that yields
 * blocks itself adds a commit, which is why several cases compare store sequence numbers.
 */
#include "knowledge/search/context_assembly.h"

#include <gtest/gtest.h>

#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/ids.h"
#include "knowledge/token_budget.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsContextAssembly =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using govern::testing::SetsWorld;
using testing::SearchWorld;

// The scope defaults to all_knowledge, so a case need not name a project. The session, provider
// and model set here are the ones the dispatch case later repeats when it prepares and submits the
// receipt.
AssembleContextRequest Assemble(std::string query, std::string scope = "all_knowledge") {
  AssembleContextRequest r;
  r.search.query = std::move(query);
  r.search.scope = std::move(scope);
  r.session_path = std::string(govern::testing::kGovernSession);
  r.provider = "openai";
  r.model = "gpt-5";
  return r;
}

// A failed assembly is recorded without stopping the case and comes back as an empty result, so a
// caller must assert the number of blocks before indexing into them.
AssembleContextResult MustAssemble(SetsWorld& w, const AssembleContextRequest& r) {
  auto got = AssembleContext(Context::Background(), w.service(), r);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : AssembleContextResult{};
}

// Items about falcons said by the user, the assistant, both, or a tool. (The store
// refuses a span of "mixed" speech, so none can reach assembly.)
void AddSpeakers(SetsWorld& w) {
  w.AddSource("src-user", {"read", "index"}, "user");
  w.AddSource("src-ai", {"read", "index"}, "assistant");
  w.AddSource("src-tool", {"read", "index"}, "tool");
  w.AddItem("item-user", "User falcon", "falcon dives fast", {"src-user"});
  w.AddItem("item-ai", "AI falcon", "falcon likes towers", {"src-ai"});
  // One item with two speakers: it shows what happens to the mark when the assistant and the user
  // both stand behind the same material.
  w.AddItem("item-both", "Both falcon", "falcon has keen eyes", {"src-ai", "src-user"});
  w.AddItem("item-tool", "Tool falcon", "falcon nests high", {"src-tool"});
  w.Commit();
}

// The pointer goes into r.blocks, so r must outlive it. It is null when no block has the id, and
// callers that dereference it at once rely on an earlier check that every expected block came
// back.
const ContextBlock* BlockOf(const AssembleContextResult& r, std::string_view id) {
  for (const ContextBlock& b : r.blocks)
    if (b.object_id == id) return &b;
  return nullptr;
}

TEST(ContextAssembly, TheBudgetComesFromTokensThenCharactersThenTheDefault) {
  SetsWorld w;
  govern::testing::AddBirds(w);
  struct Case {
    // A positive token budget wins, so 7 beats 4001 characters. Otherwise characters convert at
    // four to a token, rounded down but never below one: 4001 gives 1000 and 3 gives 1. A token
    // budget of -1 counts as unset, so 8 characters give 2. With neither set the default of 3000
    // applies.
    int64_t tokens, chars, want;
  } cases[] = {{0, 0, 3000}, {0, 3, 1}, {0, 4001, 1000}, {7, 4001, 7}, {-1, 8, 2}};
  for (const Case& c : cases) {
    AssembleContextRequest r = Assemble("kestrel");
    r.max_tokens = c.tokens;
    r.max_chars = c.chars;
    AssembleContextResult got = MustAssemble(w, r);
    EXPECT_EQ(got.max_tokens, c.want) << c.tokens << "/" << c.chars;
    // Holds even for the budget of one token, where a block can only fit by being cut.
    EXPECT_LE(got.used_tokens, c.want);
  }
}

TEST(ContextAssembly, OnlyMaterialNoUserSaidIsMarkedAndTheMarkCountsAgainstTheBudget) {
  SetsWorld w;
  AddSpeakers(w);
  AssembleContextResult r = MustAssemble(w, Assemble("falcon"));
  ASSERT_EQ(r.blocks.size(), 4u);
  // The mark stands on a line of its own ahead of the text, so the expected content needs the
  // newline as well.
  const std::string mark = std::string(kAIProposalMarking) + "\n";
  EXPECT_EQ(BlockOf(r, "item-ai")->content, mark + "falcon likes towers");
  EXPECT_EQ(BlockOf(r, "item-user")->content, "falcon dives fast");
  // One user source among the item's sources is enough to leave the mark off, although the
  // assistant said it too.
  EXPECT_EQ(BlockOf(r, "item-both")->content, "falcon has keen eyes");
  // Tool speech is not marked either: of these four items only the one whose sole speaker is the
  // assistant carries the mark.
  EXPECT_EQ(BlockOf(r, "item-tool")->content, "falcon nests high");
  EXPECT_EQ(BlockOf(r, "item-tool")->speaker_roles, (std::vector<std::string>{"tool"}));
  EXPECT_EQ(BlockOf(r, "item-both")->speaker_roles, (std::vector<std::string>{"assistant", "user"}));

  // With a budget smaller than the mark, the AI block is the mark cut short.
  AssembleContextRequest tight = Assemble("falcon likes towers");
  tight.search.source_ids = {"src-ai"};
  tight.search.scope = "selected_sources";
  // Five tokens are used up by the first block alone, so exactly one block comes back and
  // used_tokens equals the budget.
  tight.max_tokens = 5;
  AssembleContextResult cut = MustAssemble(w, tight);
  ASSERT_EQ(cut.blocks.size(), 1u);
  EXPECT_EQ(cut.blocks[0].content, truncateToEstimatedTokens(mark + "falcon likes towers", 5));
  // What is left is a prefix of the mark with none of the item's own words, which shows that the
  // mark is added before the cut. Cutting first and marking afterwards would exceed the budget or
  // let unmarked text through.
  EXPECT_TRUE(std::string(kAIProposalMarking).starts_with(cut.blocks[0].content));
  EXPECT_EQ(cut.used_tokens, 5);
}

TEST(ContextAssembly, BlocksStopAtTheBudgetAndTheLastIsCutToWhatRemains) {
  SetsWorld w;
  AddSpeakers(w);
  // An uncut run gives the order and the full texts that the tight run is compared with. It
  // commits a receipt of its own, which must not change what the next search finds.
  AssembleContextResult all = MustAssemble(w, Assemble("falcon"));
  ASSERT_EQ(all.blocks.size(), 4u);
  const int64_t first = all.blocks[0].token_count;
  AssembleContextRequest r = Assemble("falcon");
  // Room for the whole first block plus two tokens. The second block is cut to those two and
  // nothing remains for the third and fourth.
  r.max_tokens = first + 2;
  AssembleContextResult got = MustAssemble(w, r);
  ASSERT_EQ(got.blocks.size(), 2u);
  EXPECT_EQ(got.blocks[0].content, all.blocks[0].content);
  EXPECT_EQ(got.blocks[1].content, truncateToEstimatedTokens(all.blocks[1].content, 2));
  EXPECT_EQ(got.blocks[1].token_count, 2);
  EXPECT_EQ(got.used_tokens, r.max_tokens);
  ASSERT_TRUE(got.receipt.entries);
  // Two blocks at three entries each. The two hits that did not fit leave no entry, so the receipt
  // speaks only of what was chosen.
  EXPECT_EQ(got.receipt.entries->size(), 6u);
}

TEST(ContextAssembly, APageHitGivesItsCurrentUndisputedClaimsAsBlocks) {
  SetsWorld w;
  w.AddSource("src-a");
  Claim current = SearchWorld::MakeClaim("claim-current", "wiki-owl", "owl", "hunts", "mice", "src-a");
  Claim archived = SearchWorld::MakeClaim("claim-archived", "wiki-owl", "owl", "hunts", "fish", "src-a");
  // The two rejected claims each differ from the current one in one state field, so each field is
  // shown to be enough by itself to keep a claim out.
  archived.lifecycle_state = "archived";
  Claim disputed = SearchWorld::MakeClaim("claim-disputed", "wiki-owl", "owl", "sleeps", "never", "src-a");
  disputed.conflict_state = "suspected";
  w.AddPage(SearchWorld::Page("wiki-owl", "Owls", {"src-a"}), {current, archived, disputed});
  // The title matches the query, but a page without claims has nothing to show and yields no
  // block, not even one made of its title.
  w.AddPage(SearchWorld::Page("wiki-owl-empty", "Owl sightings", {"src-a"}), {});
  w.Commit();
  AssembleContextResult r = MustAssemble(w, Assemble("owl"));
  std::vector<std::string> ids;
  for (const ContextBlock& b : r.blocks) ids.push_back(b.object_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claim-current"}));
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0].object_type, "claim");
  // The title comes from the page while the id, type and content come from the claim, whose
  // subject, predicate and object are joined by spaces.
  EXPECT_EQ(r.blocks[0].title, "Owls");
  EXPECT_EQ(r.blocks[0].content, "owl hunts mice");
  EXPECT_EQ(r.blocks[0].source_id, "src-a");
  EXPECT_EQ(r.blocks[0].evidence_id, "ev-src-a");
  // The claim's entries carry the stored claim's hash.
  auto stored = w.store().Get("claim", "claim-current");
  ASSERT_TRUE(stored);
  // Entries 0 and 1 are the retrieved and policy_eligible stages of the only block. Both hash the
  // stored claim rather than the page that was hit.
  EXPECT_EQ((*r.receipt.entries)[0].content_hash, stored->object_hash);
  EXPECT_EQ((*r.receipt.entries)[1].content_hash, stored->object_hash);
}

// A claim whose subject or predicate the library wrote itself (a source's sentence, a
// person's edit, what a deletion left) is shown with those words in the interface's
// language; the content the model receives, and the receipt hashes, keeps the stored
// bytes. A claim all of whose words someone wrote shows its content as it is.
TEST(ContextAssembly, AClaimsFixedWordsAreShownInTheInterfacesLanguageAndSentAsStored) {
  SetsWorld w;
  w.AddSource("src-a");
  // The claims cover a fixed predicate (claim-source, claim-user), a fixed subject and predicate
  // together (claim-kept) and no fixed words at all (claim-own).
  w.AddPage(SearchWorld::Page("wiki-deploy", "Deploy steps", {"src-a"}),
            {SearchWorld::MakeClaim("claim-source", "wiki-deploy", "Deploy steps", "原文陈述", "build the image", "src-a"),
             SearchWorld::MakeClaim("claim-user", "wiki-deploy", "Deploy steps", "用户陈述", "start the unit", "src-a"),
             SearchWorld::MakeClaim("claim-kept", "wiki-deploy", "保留陈述", "内容", "keep the logs", "src-a"),
             SearchWorld::MakeClaim("claim-own", "wiki-deploy", "Deploy steps", "需要", "a green build", "src-a")});
  w.Commit();
  struct Case {
    const i18n::Messages& language;
    // Listed in the order of the ids and sent arrays below. An empty string means the shown words
    // equal the content: that holds for claim-own in every language, and for all four in
    // Simplified Chinese because the stored words are already in it.
    std::vector<std::string> shown;
  } cases[] = {
      {i18n::English(),
       {"Deploy steps — in the source: build the image", "Deploy steps — in your words: start the unit",
        "Kept claim — content: keep the logs", ""}},
      {i18n::SimplifiedChinese(), {"", "", "", ""}},
      {i18n::TraditionalChinese(),
       {"Deploy steps 原文陳述 build the image", "Deploy steps 使用者陳述 start the unit", "保留陳述 內容 keep the logs", ""}},
  };
  const std::string ids[] = {"claim-source", "claim-user", "claim-kept", "claim-own"};
  const std::string sent[] = {"Deploy steps 原文陈述 build the image", "Deploy steps 用户陈述 start the unit",
                              "保留陈述 内容 keep the logs", "Deploy steps 需要 a green build"};
  for (const Case& c : cases) {
    // Only the interface language changes between rounds; the store does not. The content sent
    // must therefore be identical in all three while the shown text varies.
    i18n::testing::ScopedInterface in(c.language);
    AssembleContextResult r = MustAssemble(w, Assemble("deploy"));
    ASSERT_EQ(r.blocks.size(), 4u);
    ASSERT_TRUE(r.receipt.entries);
    for (size_t i = 0; i < 4; ++i) {
      const ContextBlock* b = BlockOf(r, ids[i]);
      ASSERT_TRUE(b) << ids[i];
      EXPECT_EQ(b->content, sent[i]);
      EXPECT_EQ(b->shown_content, c.shown[i]) << ids[i];
      for (const ReceiptEntry& e : *r.receipt.entries) {
        if (e.object_id == ids[i] && e.stage == "assembled") {
          // The receipt has to hold the bytes the model receives, so the language on screen must
          // not reach the assembled entry.
          EXPECT_EQ(e.content, sent[i]);
        }
      }
    }
    // Left out of the record when it says what the content says.
    const Json j = *BlockOf(r, "claim-own");
    // An absent key tells a reader of the record to fall back on the content, so it is omitted
    // rather than written as an empty string.
    EXPECT_FALSE(j.contains("shownContent")) << j;
  }

  // Cut by the budget, the words shown stop about where those sent do.
  i18n::testing::ScopedInterface in(i18n::English());
  AssembleContextRequest tight = Assemble("image");  // only the source's sentence holds it
  tight.max_tokens = 4;
  AssembleContextResult cut = MustAssemble(w, tight);
  ASSERT_EQ(cut.blocks.size(), 1u);
  EXPECT_EQ(cut.blocks[0].content, truncateToEstimatedTokens("Deploy steps 原文陈述 build the image", 4));
  // The shown text is cut from its own full wording with the same limit of four tokens. It is not
  // a translation of the cut content, so the two need not end at the same word.
  EXPECT_EQ(cut.blocks[0].shown_content, truncateToEstimatedTokens("Deploy steps — in the source: build the image", 4));
}

// Only the conflict id is filled in, since that is what tells two notices apart when responses are
// merged.
WikiConflictNotice Notice(std::string id) {
  WikiConflictNotice n;
  n.conflict_id = std::move(id);
  return n;
}

KnowledgeSet BranchSet(std::string project, std::string scope, std::vector<std::string> exclude,
                       std::vector<std::string> sources) {
  KnowledgeSet s;
  s.project_id = std::move(project);
  s.retrieval_scope = std::move(scope);
  s.exclude = std::move(exclude);
  s.source_ids = std::move(sources);
  return s;
}

// The lexical score is set to half the score so that a merged hit reveals which response its
// component scores came from. The item takes the object's id by default; one filter case overrides
// it.
SearchHit Hit(std::string id, double score, std::vector<std::string> reasons, std::string excerpt,
              std::vector<std::string> sources = {}) {
  SearchHit h;
  h.object_id = std::move(id);
  h.object_type = "knowledge_item";
  h.item.id = h.object_id;
  h.item.source_ids = std::move(sources);
  h.score = score;
  h.lexical_score = score / 2;
  h.reasons = std::move(reasons);
  h.excerpt = std::move(excerpt);
  return h;
}

TEST(ContextAssembly, MergingKeepsOneHitPerObjectWithTheBetterScoreAndEveryReason) {
  SearchResponse a, b;
  // Both responses hold item-1, the weaker copy here and the stronger in b. The stray spaces in "
  // src-b " and " x" are deliberate, to show that values are trimmed before they are compared.
  a.hits = {Hit("item-1", 1.0, {"标题命中"}, "low", {"src-a"}), Hit("item-2", 2.0, {"正文"}, "two", {" src-b "})};
  a.plan.candidate_count = 3;
  a.plan.expanded_terms = {"owl", " x"};
  a.plan.next_cursor = "c1";
  a.plan.watermark_sequence = 9;
  a.conflict_notices = {Notice("cf-1")};
  b.hits = {Hit("item-1", 3.0, {"知识集", "标题命中"}, "high", {"src-a"}), Hit("item-0", 2.0, {"r"}, "zero")};
  b.plan.candidate_count = 4;
  b.plan.truncated = true;
  b.plan.expanded_terms = {"x", "y"};
  b.conflict_notices = {Notice("cf-1"), Notice("cf-2")};
  const SearchResponse parts[] = {a, b};
  SearchResponse m = mergeContextSearchResponses(parts);
  ASSERT_EQ(m.hits.size(), 3u);
  EXPECT_EQ(m.hits[0].object_id, "item-1");
  EXPECT_EQ(m.hits[0].score, 3.0);
  // 1.5 is half of 3.0, so the component scores travel with the winning hit instead of being
  // maximised or added one by one.
  EXPECT_EQ(m.hits[0].lexical_score, 1.5);
  EXPECT_EQ(m.hits[0].excerpt, "high");
  // Reasons keep the order in which they were first met: the one from a, then the new one from b,
  // with the repeated one dropped.
  EXPECT_EQ(m.hits[0].reasons, (std::vector<std::string>{"标题命中", "知识集"}));
  EXPECT_EQ(m.hits[1].object_id, "item-0");  // equal scores in id order
  EXPECT_EQ(m.hits[2].object_id, "item-2");
  // Candidates are simply added, 3 + 4, so an object found by both searches counts twice here. The
  // matched and returned counts below are taken from the merged hits and count it once.
  EXPECT_EQ(m.plan.candidate_count, 7);
  EXPECT_EQ(m.plan.expanded_terms, (std::vector<std::string>{"owl", "x", "y"}));
  EXPECT_TRUE(m.plan.truncated);
  EXPECT_TRUE(m.plan.next_cursor.empty());
  EXPECT_EQ(m.plan.matched_count, 3);
  EXPECT_EQ(m.plan.returned_count, 3);
  // Distinct sources over the merged hits: src-a, shared by both copies of item-1, and src-b. The
  // hit item-0 names none.
  EXPECT_EQ(m.plan.source_count, 2);
  EXPECT_EQ(m.plan.watermark_sequence, 9u);
  EXPECT_EQ(m.conflict_notices.size(), 2u);
  EXPECT_TRUE(mergeContextSearchResponses({}).hits.empty());
}

TEST(ContextAssembly, FilteringToASetKeepsItsObjectsAndOnlyItsClaimsOfOtherPages) {
  SearchResponse r;
  r.hits = {Hit("item-in", 1, {}, ""), Hit("item-out", 1, {}, "")};
  SearchHit page_in = Hit("wiki-in", 1, {}, ""), page_out = Hit("wiki-out", 1, {}, ""),
            page_none = Hit("wiki-none", 1, {}, "");
  for (SearchHit* p : {&page_in, &page_out, &page_none}) p->object_type = "wiki_page";
  // claim-x is not among the set's claims, yet it stays, because a page that is itself in the set
  // keeps its claims untouched.
  page_in.claim_ids = {"claim-x"};
  // This page is outside the set, so only its claims in the set remain. The result follows the
  // page's order, not the set's, and the repeated claim-b appears once: b, a, b, c becomes b, a.
  page_out.claim_ids = {"claim-b", "claim-a", "claim-b", "claim-c"};
  page_none.claim_ids = {"claim-c"};
  SearchHit by_item = Hit("wiki-linked", 1, {}, "");
  by_item.object_type = "wiki_page";
  // The hit's own id is not in the set but its item's id is, and that is enough to keep it.
  by_item.item.id = "item-linked";
  r.hits.insert(r.hits.end(), {page_in, page_out, page_none, by_item});
  r.plan.next_cursor = "more";
  KnowledgeSet set;
  set.materialized_object_ids = {"item-in", " wiki-in ", "item-linked"};
  set.materialized_claim_ids = {"claim-a", "claim-b", ""};
  SearchResponse f = filterSearchResponseToKnowledgeSet(r, set);
  std::vector<std::string> ids;
  for (const SearchHit& h : f.hits) ids.push_back(h.object_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"item-in", "wiki-in", "wiki-out", "wiki-linked"}));
  EXPECT_EQ(f.hits[1].claim_ids, (std::vector<std::string>{"claim-x"}));
  EXPECT_EQ(f.hits[2].claim_ids, (std::vector<std::string>{"claim-b", "claim-a"}));
  // Six hits went in. item-out is dropped as an outside object, and wiki-none because none of its
  // claims belong to the set.
  EXPECT_EQ(f.plan.returned_count, 4);
  EXPECT_TRUE(f.plan.truncated);
}

TEST(ContextAssembly, EachBranchSearchesWithItsOwnSetsSourcesExclusionsAndScope) {
  SearchRequest regular;
  regular.query = "owl";
  regular.scope = "current_project";
  regular.project_id = "proj-1";
  // No expected result below contains src-regular: a branch takes its sources from the set alone,
  // even when the set has none. Exclusions work the other way and are the trimmed union of both
  // sides.
  regular.source_ids = {"src-regular"};
  regular.exclude_terms = {"fish", " mice"};
  regular.limit = 7;
  regular.cursor = "c";
  struct Case {
    const char* name;
    KnowledgeSet set;
    std::vector<std::string> sources, exclude;
    std::string scope, project;
  } cases[] = {
      {"project set without scope", BranchSet("proj-2", "", {"mice", "rats"}, {" src-a", "src-a", "src-b"}),
       {"src-a", "src-b"},
       {"fish", "mice", "rats"},
       "current_project",
       "proj-2"},
      {"set over all knowledge", BranchSet("proj-2", "all_knowledge", {}, {}), {}, {"fish", "mice"},
       "all_knowledge", ""},
      {"set of sources", BranchSet("", "selected_sources", {}, {"src-c"}), {"src-c"},
       {"fish", "mice"}, "selected_sources", ""},
  };
  for (const Case& c : cases) {
    SearchRequest got = contextBranchSearchRequest(regular, c.set);
    EXPECT_EQ(got.source_ids, c.sources) << c.name;
    EXPECT_EQ(got.exclude_terms, c.exclude) << c.name;
    EXPECT_EQ(got.scope, c.scope) << c.name;
    // A branch over all knowledge drops the project even though its set names proj-2. A set with
    // no scope of its own takes the regular scope, current_project, but applies it to its own
    // project rather than to proj-1.
    EXPECT_EQ(got.project_id, c.project) << c.name;
    EXPECT_EQ(got.query, "owl") << c.name;
    EXPECT_EQ(got.limit, 7) << c.name;
    EXPECT_EQ(got.cursor, "c") << c.name;
  }
}

// Kestrel knowledge in two projects and a set over each.
struct BranchWorld {
  SetsWorld w;
  std::string set_mine, set_other, set_free;
  BranchWorld() {
    w.AddSource("src-1");
    w.AddSource("src-2");
    KnowledgeItem mine = SearchWorld::Item("item-mine", "Kestrel mine", "kestrel over the field", {"src-1"});
    mine.project_ids = {"proj-1"};
    KnowledgeItem other = SearchWorld::Item("item-other", "Kestrel other", "kestrel at the coast", {"src-2"});
    other.project_ids = {"proj-2"};
    w.Add("knowledge_item", mine);
    w.Add("knowledge_item", other);
    // The items are committed before the sets are evaluated, so that evaluation finds them.
    w.Commit();
    set_mine = Ready({.name = "mine", .project_id = "proj-1", .query = "kestrel"});
    set_other = Ready({.name = "other", .project_id = "proj-2", .query = "kestrel"});
    // This set has no project, and its query matches only the proj-2 item. It can therefore bring
    // that item into a search made for another project.
    set_free = Ready({.name = "free", .query = "coast"});
  }
  // Saves a set and evaluates it to completion, since a set that is not ready makes assembly fail.
  // A failure prints the state reached or the error.
  std::string Ready(govern::KnowledgeSetRequest r) {
    KnowledgeSet set = w.Save(std::move(r));
    auto done = w.Evaluate(set.id);
    EXPECT_TRUE(done && done->evaluation_state == "complete") << (done ? done->evaluation_state : done.error().Text());
    return set.id;
  }
};

TEST(ContextAssembly, SetBranchesAddTheirOwnHitsAndAreRefusedForAnotherProject) {
  BranchWorld b;
  SetsWorld& w = b.w;
  AssembleContextRequest r = Assemble("kestrel", "current_project");
  r.search.project_id = "proj-1";
  AssembleContextResult plain = MustAssemble(w, r);
  ASSERT_EQ(plain.blocks.size(), 1u);
  EXPECT_EQ(plain.blocks[0].object_id, "item-mine");
  EXPECT_TRUE(plain.plan.explanation.find("知识集") == std::string::npos);

  // set_free is named twice, once padded with spaces. Ids are trimmed and repeats removed, so two
  // branches run and the plan lists two sets.
  r.knowledge_set_id = " " + b.set_free + " ";
  r.knowledge_set_ids = {b.set_mine, b.set_free};
  r.search.query = "kestrel coast";
  AssembleContextResult both = MustAssemble(w, r);
  std::vector<std::string> ids;
  for (const ContextBlock& blk : both.blocks) ids.push_back(blk.object_id);
  // item-other lies in proj-2, outside the regular search for proj-1, so it shows that the branch
  // of set_free contributed.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "item-other"), ids.end());
  EXPECT_EQ(both.plan.knowledge_set_ids, (std::vector<std::string>{b.set_mine, b.set_free}));
  EXPECT_EQ(both.receipt.knowledge_set_ids, both.plan.knowledge_set_ids);
  // The single id is kept on the receipt exactly as requested, spaces included, while the list
  // holds the cleaned ids.
  EXPECT_EQ(both.receipt.knowledge_set_id, r.knowledge_set_id);
  EXPECT_NE(both.plan.explanation.find("补充 2 个"), std::string::npos) << both.plan.explanation;
  EXPECT_EQ(both.plan.matched_count, both.plan.returned_count);
  EXPECT_TRUE(both.plan.next_cursor.empty());

  const uint64_t before = w.store().Status().sequence;
  struct Case {
    std::string destination, search_project;
    // In turn: one foreign set beside an acceptable one, a project's set with no project
    // requested, and a search project that differs from the set's once trimmed. A single
    // unsuitable set refuses the whole request.
    std::vector<std::string> sets;
  } refused[] = {{"proj-1", "", {b.set_free, b.set_other}}, {"", "", {b.set_mine}}, {"", " proj-2 ", {b.set_mine}}};
  for (const Case& c : refused) {
    AssembleContextRequest bad = Assemble("kestrel");
    bad.destination_project_id = c.destination;
    bad.search.project_id = c.search_project;
    bad.knowledge_set_ids = c.sets;
    auto got = AssembleContext(Context::Background(), w.service(), bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "knowledge set does not belong to the requested project");
  }
  // A refused request leaves no receipt or event behind.
  EXPECT_EQ(w.store().Status().sequence, before);

  AssembleContextRequest free = Assemble("coast");
  // A set without a project is accepted for any destination, even one no item belongs to.
  free.destination_project_id = "proj-9";
  free.knowledge_set_ids = {b.set_free};
  EXPECT_TRUE(AssembleContext(Context::Background(), w.service(), free));

  // A set that is no longer current is refused through its readiness.
  w.AddItem("item-late", "Late kestrel", "kestrel again", {"src-1"});
  w.Commit();
  auto stale = AssembleContext(Context::Background(), w.service(), free);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(),
            "knowledge set/" + b.set_free + " is stale; wait for background organization to complete");
}

TEST(ContextAssembly, TheReceiptListsThreeEntriesPerBlockAndTheEventCountsThem) {
  SetsWorld w;
  AddSpeakers(w);
  const uint64_t before = w.store().Status().sequence;
  AssembleContextResult none = MustAssemble(w, Assemble("nothing-matches-zzz"));
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_TRUE(none.receipt.id.empty());
  EXPECT_EQ(none.used_tokens, 0);
  EXPECT_EQ(w.store().Status().sequence, before);

  AssembleContextRequest r = Assemble("falcon");
  r.destination_project_id = " proj-7 ";
  r.trusted_origin = "desktop";
  AssembleContextResult got = MustAssemble(w, r);
  ASSERT_EQ(got.blocks.size(), 4u);
  ContextReceipt stored;
  ASSERT_TRUE(w.store().Get("context_receipt", got.receipt.id, &stored));
  EXPECT_EQ(stored, got.receipt);
  // The receipt records the sequence the search ran at, which is one less than that of the commit
  // that stores it.
  EXPECT_EQ(stored.commit_sequence, before);
  EXPECT_EQ(stored.project_id, "proj-7");
  EXPECT_EQ(stored.query, "falcon");
  EXPECT_EQ(stored.retrieval_scope, "all_knowledge");
  EXPECT_EQ(stored.trusted_origin, "desktop");
  ASSERT_EQ(stored.entries->size(), 12u);
  for (size_t i = 0; i < got.blocks.size(); ++i) {
    const ContextBlock& blk = got.blocks[i];
    // Entries come in groups of three per block, in block order: block 0 has entries 0 to 2 and
    // block 3 has entries 9 to 11.
    const ReceiptEntry* e = &(*stored.entries)[3 * i];
    auto item = w.store().Get("knowledge_item", blk.object_id);
    ASSERT_TRUE(item);
    EXPECT_EQ(e[0].stage, "retrieved");
    EXPECT_EQ(e[0].content_hash, item->object_hash);
    EXPECT_TRUE(e[0].content.empty());
    EXPECT_EQ(e[1].stage, "policy_eligible");
    EXPECT_EQ(e[1].content_hash, item->object_hash);
    EXPECT_EQ(e[1].reason, "来源读取与索引授权仍有效");
    EXPECT_EQ(e[2].stage, "assembled");
    EXPECT_EQ(e[2].content, blk.content);
    // The first two stages hash the stored object, this one the exact text sent. For a marked or
    // cut block the two differ, so a later comparison must use the hash of the right stage.
    EXPECT_EQ(e[2].content_hash, hashBytes(blk.content));
    EXPECT_EQ(e[2].reason, "进入本次上下文");
    EXPECT_EQ(e[2].speaker_roles, blk.speaker_roles);
  }
  KnowledgeEvent event;
  // The event's id is derived from the receipt's, so it can be found without a search.
  ASSERT_TRUE(w.store().Get("knowledge_event", stableID("event", {"query", stored.id}), &event));
  EXPECT_EQ(event.kind, "query");
  EXPECT_EQ(event.summary, "为新会话检索并装配 4 项知识");
  EXPECT_EQ(event.receipt_id, stored.id);
  EXPECT_EQ(event.object_ids.size(), 4u);
  // Receipt and event together move the sequence by one, so neither can be stored without the
  // other.
  EXPECT_EQ(w.store().Status().sequence, before + 1);
  // Repeating the same request gives a new receipt. This call commits as well, so it has to come
  // after the sequence check.
  EXPECT_NE(MustAssemble(w, r).receipt.id, got.receipt.id);
}

TEST(ContextAssembly, AnAssembledReceiptGoesThroughPreparationSubmissionAndCitation) {
  SetsWorld w;
  AddSpeakers(w);
  AssembleContextRequest r = Assemble("falcon dives");
  r.max_tokens = 6;
  AssembleContextResult got = MustAssemble(w, r);
  ASSERT_FALSE(got.blocks.empty());
  // The small budget decides how many blocks fit, so the number is taken from the result and the
  // expected stages are built from it.
  const size_t blocks = got.blocks.size();
  govern::AuthorizeContextRequest prepare{
      .receipt_id = got.receipt.id, .provider = "openai", .model = "gpt-5", .purpose = "chat", .display = ""};
  auto prepared = govern::PrepareContextDispatch(Context::Background(), w.service(), prepare);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_NE(prepared->input.find(got.blocks[0].content), std::string::npos);
  std::string handed;
  govern::SubmitPreparedContextRequest submit{.receipt_id = got.receipt.id,
                                              .policy_decision_id = prepared->decision.id,
                                              .request_id = "req-1",
                                              .provider = "openai",
                                              .model = "gpt-5",
                                              .purpose = "chat",
                                              .session_path = r.session_path,
                                              .display = prepared->display,
                                              .input = prepared->input};
  // The callback does the actual handing over. Copying the input inside it lets the case confirm
  // that it ran.
  auto sent = govern::SubmitPreparedContext(
      Context::Background(), w.service(),
      [&]() -> Error {
        handed = prepared->input;
        return {};
      },
      submit);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(handed, prepared->input);
  auto cited = govern::RecordContextCited(Context::Background(), w.service(),
                                          {.receipt_id = got.receipt.id,
                                           .object_ids = {got.blocks[0].object_id},
                                           .response_id = "resp-1"});
  ASSERT_TRUE(cited) << cited.error().Text();
  // The receipt is read again because submission and citation add entries to the stored one;
  // got.receipt still shows it as it was at assembly.
  auto stored = govern::GetContextReceipt(w.service(), got.receipt.id);
  ASSERT_TRUE(stored);
  std::vector<std::string> stages;
  for (const ReceiptEntry& e : *stored->entries) stages.push_back(e.stage);
  std::vector<std::string> want;
  for (size_t i = 0; i < blocks; ++i) want.insert(want.end(), {"retrieved", "policy_eligible", "assembled"});
  // Later stages are appended after all the assembly entries, not slotted in beside their block.
  // Two blocks would give six assembly entries, two sent and one cited, nine in all.
  for (size_t i = 0; i < blocks; ++i) want.push_back("sent");
  want.push_back("cited");
  EXPECT_EQ(stages, want);
  EXPECT_EQ(stored->entries->back().object_id, got.blocks[0].object_id);
}

}  // namespace
}  // namespace kestrune::knowledge::search
