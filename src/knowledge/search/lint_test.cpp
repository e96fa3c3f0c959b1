// Wiki lint: the score table, every rule with its texts, the cross-link pairing, the
// input hash against the whole document's bytes, and the stored report on a real
// store (reused while the input is unchanged, renewed when it changes).
#include "knowledge/search/lint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "knowledge/schema.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/validation_fixtures.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsLint =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using knowledge::testing::WorldTime;
using testing::SearchWorld;

// The rows stand on both sides of the limit of 70: six warnings leave 100 - 30 = 70 and stay at
// attention, seven leave 65 and turn critical, and 30 against 31 infos do the same with 70 and 69.
// Seven errors would fall below zero and are held at 0. A single error is critical even at 85.
TEST(LintHealth, ScoreAndStatusFollowTheCounts) {
  struct Case {
    int64_t errors, warnings, information, score;
    std::string status;
  } cases[] = {
      {0, 0, 0, 100, "healthy"},  {0, 7, 0, 65, "critical"},  {0, 6, 0, 70, "attention"},
      {0, 0, 30, 70, "attention"}, {0, 0, 31, 69, "critical"}, {7, 0, 0, 0, "critical"},
      {1, 0, 0, 85, "critical"},  {0, 0, 1, 99, "attention"},
  };
  for (const Case& c : cases) {
    LintHealth h = lintHealth(c.errors, c.warnings, c.information);
    EXPECT_EQ(h.score, c.score) << c.errors << "/" << c.warnings << "/" << c.information;
    EXPECT_EQ(h.status, c.status) << c.errors << "/" << c.warnings << "/" << c.information;
  }
}

// A small wiki in memory: sources "src-a" (clean) and pages that lint finds nothing
// wrong with unless a test changes them.
struct LintFixture {
  LintInput in;

  // Sets up the schema id that Page copies and one source whose snapshot, at WorldTime(1), is
  // older than the pages' WorldTime(2), so no page starts out stale.
  LintFixture() {
    in.schema.id = std::string(kBuiltInKnowledgeSchemaID);
    in.sources.push_back(knowledge::testing::WorldSource("src-a"));
    in.snapshots.push_back(knowledge::testing::WorldSnapshot("snap-a", "src-a"));
    in.snapshots.back().observed_at = WorldTime(1);
  }
  // An active, summarised page of the current schema over src-a, linked by a relation.
  WikiPage& Page(const std::string& id, std::vector<std::string> tags = {}) {
    // Each field that a page rule checks gets a value that passes, so a test breaks just the one
    // it is about.
    WikiPage p = knowledge::testing::ValidWikiPage(id);
    p.schema_id = in.schema.id;
    p.summary = "summary of " + id;
    p.source_ids = {"src-a"};
    p.tags = std::move(tags);
    p.updated_at = WorldTime(2);
    in.pages.push_back(std::move(p));
    // Without this relation the page would be reported as an orphan. It joins the page to its
    // source, not to other pages, so pages sharing a tag still give a cross-link finding.
    Relate("rel-src-" + id, id, "src-a");
    // The reference points into in.pages, so a later Page call may move the element away. Tests
    // finish changing one page before they add the next.
    return in.pages.back();
  }
  // The default state counts as a relation; "rejected" makes one that LintIndex skips. The
  // returned reference is good until the next relation is added.
  Relation& Relate(const std::string& id, const std::string& from, const std::string& to, std::string state = "confirmed") {
    Relation r = knowledge::testing::ValidRelation(id);
    r.from_id = from;
    r.to_id = to;
    r.state = std::move(state);
    in.relations.push_back(std::move(r));
    return in.relations.back();
  }
  // Runs the whole lint again on each call, so it sees the input as it is at that moment, and
  // keeps the order lintFindings gives.
  std::vector<WikiLintFinding> Of(std::string_view rule) const {
    std::vector<WikiLintFinding> out;
    for (const WikiLintFinding& f : lintFindings(in))
      if (f.rule_id == rule) out.push_back(f);
    return out;
  }
};

// The tags differ because a shared one would give a cross-link finding. The cases below that
// expect exactly one finding, or none, rest on this fixture adding nothing of its own.
TEST(LintFindings, ACleanWikiHasNone) {
  LintFixture fx;
  fx.Page("page-1", {"harbour"});
  fx.Page("page-2", {"tides"});
  EXPECT_TRUE(lintFindings(fx.in).empty());
}

// One case per rule: the object, the related ids and the exact texts it carries.
TEST(LintFindings, EveryRuleWithItsTexts) {
  struct Case {
    std::string name;
    // Changes a clean fixture so that one rule, and no other, has something to say.
    std::function<void(LintFixture&)> arrange;
    std::string rule, severity, object;
    std::vector<std::string> related;
    std::string title, explanation, action;
  } cases[] = {
      {"unreadable pdf",
       [](LintFixture& fx) {
         // Both operations are needed: with "read" alone the same source goes unreported, as a
         // case further down shows.
         fx.in.sources.push_back(knowledge::testing::WorldSource("src-pdf", {"read", "index"}, "pdf"));
         // One letter followed by five U+FFFD replacement characters is enough for the text to be
         // judged unreliable.
         fx.in.snapshots.push_back(knowledge::testing::WorldSnapshot("snap-pdf", "src-pdf", "x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"));
       },
       "unreadable_pdf_text", "error", "src-pdf", {}, "PDF 文字解析异常",
       "该 PDF 的内嵌字体映射无法可靠还原原文，现有文字不会进入检索或发送给模型。",
       "停用来源，并使用 OCR 或可复制文本版本重新导入"},
      {"schema drift", [](LintFixture& fx) { fx.Page("page-1").schema_id = "knowledge-schema-old"; },
       "schema_drift", "warning", "page-1", {}, "知识页需要升级整理规则", "该页面没有记录当前版本的自动编纂规范。",
       "按当前规则重新整理"},
      {"schema never recorded", [](LintFixture& fx) { fx.Page("page-1").schema_id.clear(); }, "schema_drift",
       "warning", "page-1", {}, "知识页需要升级整理规则", "该页面没有记录当前版本的自动编纂规范。",
       "按当前规则重新整理"},
      {"missing summary", [](LintFixture& fx) { fx.Page("page-1").summary = " \n "; }, "missing_summary", "warning",
       "page-1", {}, "知识页缺少摘要", "缺少摘要会降低浏览和检索解释的清晰度。", "生成或补充摘要"},
      {"orphan without relations",
       [](LintFixture& fx) {
         fx.Page("page-1");
         // Also drops the relation that Page added. The page keeps its source, which is why the
         // expected related ids hold "src-a".
         fx.in.relations.clear();
       },
       "orphan_page", "warning", "page-1", {"src-a"}, "知识页缺少可追溯关系",
       "页面没有形成来源、实体、陈述或跨页连接。", "检查来源与关系"},
      {"orphan without sources", [](LintFixture& fx) { fx.Page("page-1").source_ids.clear(); }, "orphan_page",
       "warning", "page-1", {}, "知识页缺少可追溯关系", "页面没有形成来源、实体、陈述或跨页连接。",
       "检查来源与关系"},
      {"stale source", [](LintFixture& fx) { fx.Page("page-1").updated_at = WorldTime(1, 9); }, "stale_source",
       "warning", "page-1", {"src-a"}, "来源有更新尚未整理", "来源更新时间晚于当前知识页版本。", "重新整理此知识页"},
      {"missing page source", [](LintFixture& fx) { fx.Page("page-1").source_ids = {"src-a", " src-gone "}; },
       "missing_evidence", "error", "page-1", {"src-gone"}, "知识页来源不可用", "页面引用的来源已经不存在或不可读取。",
       "恢复来源或归档页面"},
      {"claim without evidence",
       [](LintFixture& fx) {
         // The fixture's claim is active and not user-authored, so removing its evidence is all
         // the rule needs.
         Claim c = knowledge::testing::ValidClaim("claim-1", "page-1");
         c.evidence_ids.clear();
         fx.in.claims.push_back(c);
       },
       "missing_evidence", "error", "claim-1", {}, "陈述缺少精确证据",
       "非用户直接创作的陈述没有 EvidenceSpan，不能安全进入上下文。", "补充证据或移入待处理"},
      {"unresolved conflict",
       [](LintFixture& fx) {
         ClaimConflict c = knowledge::testing::ValidClaimConflict("conflict-1");
         // The reason is the user's own text and must come back unchanged as the explanation.
         c.reason = "两处记录的开放时间不同";
         fx.in.conflicts.push_back(c);
       },
       "unresolved_conflict", "error", "conflict-1", {"claim-1", "claim-2"}, "存在未解决的陈述冲突",
       "两处记录的开放时间不同", "比较双方证据并裁决"},
      {"cross link",
       [](LintFixture& fx) {
         // Case, inner spaces and the leading space differ, yet both tags normalise to "harbour
         // tides". Adding page-b first shows that the finding goes to the smaller id and not to
         // the page added first.
         fx.Page("page-b", {"Harbour  Tides"});
         fx.Page("page-a", {" harbour tides"});
       },
       "missing_cross_link", "info", "page-a", {"page-b"}, "发现可能需要连接的知识页",
       "两个页面共享主题“harbour tides”，但目前没有可解释关系。", "查看后确认关系"},
  };
  for (const Case& c : cases) {
    LintFixture fx;
    c.arrange(fx);
    std::vector<WikiLintFinding> all = lintFindings(fx.in);
    // Stops the test when the count is wrong, since all[0] is read next; it also shows that the
    // arrangement set off no second rule.
    ASSERT_EQ(all.size(), 1u) << c.name;
    const WikiLintFinding& f = all[0];
    EXPECT_EQ(f.rule_id, c.rule) << c.name;
    EXPECT_EQ(f.severity, c.severity) << c.name;
    EXPECT_EQ(f.object_id, c.object) << c.name;
    EXPECT_EQ(f.related_ids, c.related) << c.name;
    EXPECT_EQ(f.title, c.title) << c.name;
    EXPECT_EQ(f.explanation, c.explanation) << c.name;
    EXPECT_EQ(f.action, c.action) << c.name;
    // Rebuilt from the expected related ids, so it also proves that the id is made from the
    // trimmed form, "src-gone" and not " src-gone ".
    EXPECT_EQ(f.id, stableID("lint-finding", {c.rule, c.object, strings::Join(c.related, ":")})) << c.name;
  }
}

// A finding reads in the interface's language of the moment
// the check ran; what the user wrote (a conflict's own reason, a topic) stays as written.
TEST(LintFindings, TheTextsFollowTheInterfaceLanguage) {
  struct Case {
    const i18n::Messages& language;
    std::string summary_title, summary_action, cross_link_why;
  } cases[] = {
      {i18n::English(), "The page has no summary", "Write or generate a summary",
       "Both pages share the topic “harbour tides” but nothing explains how they relate."},
      {i18n::TraditionalChinese(), "知識頁缺少摘要", "生成或補充摘要",
       "兩個頁面共享主題「harbour tides」，但目前沒有可解釋關係。"},
  };
  for (const Case& c : cases) {
    // Has to be alive while lintFindings runs, because the texts are chosen there and stored in
    // the finding as plain strings.
    i18n::testing::ScopedInterface language(c.language);
    LintFixture missing;
    missing.Page("page-1").summary = "";
    std::vector<WikiLintFinding> found = lintFindings(missing.in);
    ASSERT_EQ(found.size(), 1u) << c.summary_title;
    EXPECT_EQ(found[0].title, c.summary_title);
    EXPECT_EQ(found[0].action, c.summary_action);

    // A fresh fixture, so the missing summary above does not add a second finding.
    LintFixture linked;
    linked.Page("page-b", {"Harbour  Tides"});
    linked.Page("page-a", {" harbour tides"});
    // The topic shows in its normalised form in both languages; only the sentence around it is
    // translated.
    found = lintFindings(linked.in);
    ASSERT_EQ(found.size(), 1u) << c.cross_link_why;
    EXPECT_EQ(found[0].explanation, c.cross_link_why);
  }
}

// What the rules leave alone, each in a wiki that would otherwise be clean.
TEST(LintFindings, WhatIsNeverReported) {
  struct Case {
    std::string name;
    std::function<void(LintFixture&)> arrange;
  } cases[] = {
      {"unreliable pdf not authorised for indexing",
       [](LintFixture& fx) {
         // "index" is left out, and that alone keeps the finding away: the text is the same as in
         // the reported case.
         fx.in.sources.push_back(knowledge::testing::WorldSource("src-pdf", {"read"}, "pdf"));
         fx.in.snapshots.push_back(knowledge::testing::WorldSnapshot("snap-pdf", "src-pdf", "x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"));
       }},
      {"inactive pages",
       [](LintFixture& fx) {
         // These pages lack a summary, a schema, a known source and relations, and they share a
         // tag, so each page rule but staleness would have a reason to report them. Only the
         // lifecycle state holds the findings back.
         for (std::string state : {"archived", "trashed", "draft"}) {
           WikiPage& p = fx.Page("page-" + state, {"harbour"});
           p.lifecycle_state = state;
           p.summary.clear();
           p.schema_id.clear();
           p.source_ids = {"src-gone"};
         }
         fx.in.relations.clear();
       }},
      {"inactive page joins no cross link",
       [](LintFixture& fx) {
         fx.Page("page-1", {"harbour"});
         // The archived page never enters the topic, which leaves page-1 without a partner.
         fx.Page("page-2", {"harbour"}).lifecycle_state = "archived";
       }},
      {"user-authored claim without evidence",
       [](LintFixture& fx) {
         Claim c = knowledge::testing::ValidClaim("claim-1", "page-1");
         c.evidence_ids.clear();
         // The evidence is gone as in the reported case; the assertion state is the only
         // difference.
         c.assertion_state = "user_authored";
         fx.in.claims.push_back(c);
       }},
      {"inactive claim without evidence",
       [](LintFixture& fx) {
         Claim c = knowledge::testing::ValidClaim("claim-1", "page-1");
         c.evidence_ids.clear();
         // Here the claim stays a non-user one, so the lifecycle state is what exempts it.
         c.lifecycle_state = "archived";
         fx.in.claims.push_back(c);
       }},
      {"resolved conflict",
       [](LintFixture& fx) {
         ClaimConflict c = knowledge::testing::ValidClaimConflict("conflict-1");
         c.state = "resolved";
         fx.in.conflicts.push_back(c);
       }},
      {"source without snapshots is never stale",
       [](LintFixture& fx) {
         // With no snapshot there is no time to compare, so even an early updated_at gives no
         // finding.
         fx.in.snapshots.clear();
         fx.Page("page-1").updated_at = WorldTime(1, 1);
       }},
      {"pages joined by a relation in either direction",
       [](LintFixture& fx) {
         fx.Page("page-1", {"harbour"});
         fx.Page("page-2", {"harbour"});
         // The pair is looked up as (page-1, page-2), so this reversed relation is found by the
         // second lookup in Joined.
         fx.Relate("rel-pages", "page-2", "page-1");
       }},
  };
  for (const Case& c : cases) {
    LintFixture fx;
    c.arrange(fx);
    std::vector<WikiLintFinding> all = lintFindings(fx.in);
    // The check for an empty list keeps the message from reading all[0] when there is none.
    EXPECT_TRUE(all.empty()) << c.name << ": " << (all.empty() ? "" : all[0].rule_id + " " + all[0].object_id);
  }
}

TEST(LintFindings, ARejectedRelationCountsForNothing) {
  LintFixture fx;
  fx.Page("page-1", {"harbour"});
  fx.Page("page-2", {"harbour"});
  // Drops the relations to src-a as well, so the rejected one is the only relation left. Were it
  // counted, neither page would be an orphan and the pair would be joined.
  fx.in.relations.clear();
  fx.Relate("rel-1", "page-1", "page-2", "rejected");
  std::vector<WikiLintFinding> orphans = fx.Of("orphan_page");
  ASSERT_EQ(orphans.size(), 2u);
  std::vector<WikiLintFinding> links = fx.Of("missing_cross_link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].object_id, "page-1");
  EXPECT_EQ(links[0].related_ids, std::vector<std::string>{"page-2"});
}

TEST(LintFindings, EachPageMeetsItsNextThreeOfATopic) {
  // Both tags normalise to one topic, so each page enters it twice. If the duplicates stayed, a
  // page would meet itself and use up places meant for its neighbours.
  LintFixture fx;
  // Added out of order: the pairing follows the byte order of the ids.
  for (int i : {4, 2, 5, 1, 3}) fx.Page("page-" + std::to_string(i), {"harbour", "Harbour"});
  std::vector<std::pair<std::string, std::string>> pairs;
  // A cross-link finding carries exactly one related id, the larger of the two; at() throws if it
  // is missing.
  for (const WikiLintFinding& f : fx.Of("missing_cross_link")) pairs.emplace_back(f.object_id, f.related_ids.at(0));
  // Findings of equal severity come ordered by finding id, which need not follow the page ids, so
  // the pairs are sorted before comparing.
  std::ranges::sort(pairs);
  std::vector<std::pair<std::string, std::string>> want;
  // Page 1 stops at page 4 and never meets page 5. The later pages have fewer neighbours left,
  // which gives 3 + 3 + 2 + 1 = 9 pairs.
  for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}}) {
    want.emplace_back("page-" + std::to_string(a), "page-" + std::to_string(b));
  }
  EXPECT_EQ(pairs, want);
}

TEST(LintFindings, APairSharingTopicsIsReportedOnceUnderTheFirstTopic) {
  LintFixture fx;
  // The tags stand in opposite order on the two pages, so the reported topic cannot come from the
  // order of either list; "harbour" wins as the smaller in byte order.
  fx.Page("page-1", {"tides", "harbour"});
  fx.Page("page-2", {"harbour", "tides"});
  std::vector<WikiLintFinding> links = fx.Of("missing_cross_link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].explanation, "两个页面共享主题“harbour”，但目前没有可解释关系。");
}

TEST(LintFindings, SortedBySeverityThenID) {
  LintFixture fx;
  WikiPage& p = fx.Page("page-1", {"harbour"});
  p.summary.clear();
  p.schema_id.clear();
  p.source_ids = {"src-a", "src-gone", "src-lost"};
  // p must not be used from here on, as adding this page may move the elements of in.pages.
  fx.Page("page-2", {"harbour"});
  fx.in.conflicts.push_back(knowledge::testing::ValidClaimConflict("conflict-1"));
  std::vector<WikiLintFinding> all = lintFindings(fx.in);
  // Three errors (two missing sources and the conflict), two warnings (schema and summary) and one
  // cross-link info. There is no orphan finding, because page-1 still has sources and its
  // relation.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::ranges::is_sorted(all, [](const WikiLintFinding& a, const WikiLintFinding& b) {
    int ra = lintSeverityRank(a.severity), rb = lintSeverityRank(b.severity);
    return ra != rb ? ra > rb : a.id < b.id;
  }));
  // The six findings hold a single info, so the last place is certain, while which error comes
  // first depends on the ids.
  EXPECT_EQ(all.front().severity, "error");
  EXPECT_EQ(all.back().rule_id, "missing_cross_link");
  EXPECT_EQ(lintSeverityRank("error"), 3);
  EXPECT_EQ(lintSeverityRank("warning"), 2);
  // An unknown severity ranks with "info" and is not refused.
  EXPECT_EQ(lintSeverityRank("notice"), 1);
}

TEST(LintInputHash, IsTheDigestOfTheWholeDocumentsCompactJSON) {
  LintFixture fx;
  // The characters <, > and & would expose a difference in escaping between the two ways of
  // encoding. Adding page-2 before page-1 makes the sort by id matter.
  fx.Page("page-2", {"<harbour> & tides"});
  fx.Page("page-1");
  fx.in.claims.push_back(knowledge::testing::ValidClaim("claim-1", "page-1"));
  fx.in.conflicts.push_back(knowledge::testing::ValidClaimConflict("conflict-1"));
  fx.in.revisions.push_back(knowledge::testing::ValidWikiRevision("rev-1", "page-1"));
  // Takes the list by value, so the fixture keeps its own order and lintInputHash still has
  // something to sort.
  auto sorted = [](auto list) {
    std::ranges::stable_sort(list, {}, &std::ranges::range_value_t<decltype(list)>::id);
    Json out = Json::array();
    for (const auto& v : list) out.push_back(Json(v));
    return out;
  };
  // The members stand in the order lintInputHash writes them, since the digest depends on the
  // bytes. The version is a plain 2, so raising kLintRuleVersion fails this test until the number
  // here follows.
  Json doc = {{"ruleVersion", 2},
              {"schema", Json(fx.in.schema)},
              {"pages", sorted(fx.in.pages)},
              {"revisions", sorted(fx.in.revisions)},
              {"claims", sorted(fx.in.claims)},
              {"sources", sorted(fx.in.sources)},
              {"snapshots", sorted(fx.in.snapshots)},
              {"relations", sorted(fx.in.relations)},
              {"conflicts", sorted(fx.in.conflicts)}};
  auto hash = lintInputHash(fx.in);
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_EQ(*hash, hashBytes(MustMarshal(doc)));

  // The order of the lists read does not matter; their content does.
  LintInput reversed = fx.in;
  std::ranges::reverse(reversed.pages);
  // The fallbacks here and below are chosen so that a failed hash fails the test: an empty string
  // cannot equal the digest, and *hash cannot differ from itself.
  EXPECT_EQ(lintInputHash(reversed).value_or(""), *hash);
  reversed.claims[0].value = "changed";
  EXPECT_NE(lintInputHash(reversed).value_or(*hash), *hash);
}

class LintStoreTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so this one has to stay declared ahead of world_.
  FakeClock clock_{WorldTime(10)};  // outlives the service
  // Starts without a schema, so a test can watch the first run install it; tests that need one
  // earlier call EnsureKnowledgeSchema themselves.
  SearchWorld world_{{.schema = false}};
  void SetUp() override { world_.service().setClock(clock_); }
  // On an error it records the failure and returns an empty report, so the test goes on without
  // reading a value that is not there.
  WikiLintReport MustRun() {
    auto r = RunWikiLint(Context::Background(), world_.service());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : WikiLintReport{};
  }
  // A failed listing gives -1, which matches no expected count.
  int64_t Count(std::string_view type) {
    auto list = world_.store().List(type);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? static_cast<int64_t>(list->size()) : -1;
  }
};

TEST_F(LintStoreTest, AnEmptyStoreGetsTheSchemaAndAHealthyReport) {
  // Asked before the first run, while the store holds no report.
  EXPECT_EQ(LatestWikiLintReport(world_.service()).error().Text(), "knowledge object not found");
  WikiLintReport r = MustRun();
  EXPECT_EQ(r.schema_id, kBuiltInKnowledgeSchemaID);
  EXPECT_EQ(Count("knowledge_schema"), 1);
  EXPECT_EQ(r.health_score, 100);
  EXPECT_EQ(r.status, "healthy");
  // None of these counts can be negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(r.pages_scanned + r.claims_scanned + r.sources_scanned + r.errors + r.warnings + r.information, 0);
  EXPECT_EQ(r.created_at, WorldTime(10));
  EXPECT_EQ(r.id, stableID("lint", {r.schema_id, r.input_hash}));
  auto stored = world_.store().Get("wiki_lint_report", r.id);
  ASSERT_TRUE(stored) << stored.error().Text();
  // An empty list of findings is left out of the stored JSON altogether.
  EXPECT_EQ(stored->value.find("\"findings\""), std::string::npos) << stored->value;
  // The operation is found under an id rebuilt from the schema and the input hash, which a second
  // run over the same input would use too.
  EXPECT_EQ(world_.store().OperationResult(stableID("op", {"wiki-lint", r.schema_id, r.input_hash})).has_value(), true);
}

TEST_F(LintStoreTest, TheSameInputGivesTheSameReportAndAChangedClaimANewOne) {
  ASSERT_TRUE(world_.service().EnsureKnowledgeSchema(Context::Background()));
  world_.AddSource("src-a");
  WikiPage page = SearchWorld::Page("page-1", "Harbour", {"src-a"});
  page.summary = "";
  // Were it active, the empty summary would be reported; the loop over the findings below relies
  // on that.
  page.lifecycle_state = "archived";  // scanned, never reported
  world_.AddPage(page, {SearchWorld::MakeClaim("claim-1", "page-1", "harbour", "opens", "at six", "src-a")});
  WikiPage second = SearchWorld::Page("page-2", "Tides", {"src-a"});
  world_.AddPage(second, {});
  world_.Commit();

  WikiLintReport first = MustRun();
  // The archived page is counted although no rule examines it.
  EXPECT_EQ(first.pages_scanned, 2);
  EXPECT_EQ(first.claims_scanned, 1);
  EXPECT_EQ(first.sources_scanned, 1);
  for (const WikiLintFinding& f : first.findings) EXPECT_NE(f.object_id, "page-1") << f.rule_id;
  KnowledgeEvent event;
  ASSERT_TRUE(world_.store().Get("knowledge_event", stableID("event", {"lint", first.id}), &event));
  EXPECT_EQ(event.kind, "lint");
  // The second number adds errors and warnings; infos are not part of it.
  EXPECT_EQ(event.summary, Sprintf("知识健康检查完成：%d 分，%d 项需要关注", first.health_score,
                                   first.errors + first.warnings));
  EXPECT_EQ(event.object_ids, std::vector<std::string>{first.id});
  EXPECT_EQ(event.schema_id, first.schema_id);
  EXPECT_EQ(event.created_at, first.created_at);

  // Later, with nothing the lint reads changed (an item and a receipt are not read):
  // the stored report, nothing written.
  clock_.Set(WorldTime(11));
  world_.Add("knowledge_item", SearchWorld::Item("knowledge-1", "Harbour", "opens at six", {"src-a"}));
  world_.Add("context_receipt", knowledge::testing::ValidContextReceipt("receipt-1"));
  world_.Commit();
  // Read after the commit above, so an equal number later means that the run itself wrote nothing.
  const uint64_t sequence = world_.store().Status().sequence;
  WikiLintReport again = MustRun();
  // Equality covers created_at, so the report still carries the earlier time although the clock
  // has moved on.
  EXPECT_EQ(again, first);
  EXPECT_EQ(world_.store().Status().sequence, sequence);

  // The same claim id with another value: the number of claims stays the same, and the changed
  // content alone must alter the hash.
  Claim edited = SearchWorld::MakeClaim("claim-1", "page-1", "harbour", "opens", "at seven", "src-a");
  world_.Add("claim", edited);
  world_.Commit();
  WikiLintReport renewed = MustRun();
  EXPECT_NE(renewed.id, first.id);
  EXPECT_EQ(renewed.created_at, WorldTime(11));
  // The first report stays stored beside the new one, and the later created_at makes the new one
  // the latest.
  EXPECT_EQ(Count("wiki_lint_report"), 2);
  EXPECT_EQ(LatestWikiLintReport(world_.service())->id, renewed.id);
}

TEST_F(LintStoreTest, TheLatestReportIsTheNewestWithTheSmallerIDOnATie) {
  ASSERT_TRUE(world_.service().EnsureKnowledgeSchema(Context::Background()));
  auto report = [](std::string id, Time at) {
    WikiLintReport r = knowledge::testing::ValidWikiLintReport(std::move(id));
    r.schema_id = std::string(kBuiltInKnowledgeSchemaID);
    r.created_at = at;
    return r;
  };
  // The newest of the three is neither the first nor the last by id or by order of adding, so
  // taking either end of the list would fail.
  world_.Add("wiki_lint_report", report("lint-c", WorldTime(3)));
  world_.Add("wiki_lint_report", report("lint-b", WorldTime(5)));
  world_.Add("wiki_lint_report", report("lint-a", WorldTime(4)));
  world_.Commit();
  EXPECT_EQ(LatestWikiLintReport(world_.service())->id, "lint-b");
  // Now three reports share WorldTime(5). "lint-d" sorts after "lint-b" and must not replace it,
  // while "lint-0" sorts before both, as digits come before letters, and wins although it was
  // added last.
  world_.Add("wiki_lint_report", report("lint-d", WorldTime(5)));
  world_.Add("wiki_lint_report", report("lint-0", WorldTime(5)));
  world_.Commit();
  EXPECT_EQ(LatestWikiLintReport(world_.service())->id, "lint-0");
}

}  // namespace
}  // namespace kestrune::knowledge::search
