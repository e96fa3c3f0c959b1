// A user's edit of a wiki page, its restore and the lifecycle change, over a real
// store: every record one edit writes, the claim rules of the body, the refusals
// (required fields, a taken title, secrets, a page being deleted) that write
// nothing, and an edit whose read-back fails after its commit.
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsWikiEdit =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::kWikiEditTime;
using testing::Strings;
using testing::WikiWorld;
using testing::WorldTime;

const std::string kWikiEditBody = "Tides rise twice a day. The moon pulls the sea.";

// Page p-1 "Tides" over s1 in project proj-A with one active claim c-old.
class WikiEditTest : public ::testing::Test {
 protected:
  WikiEditTest() {
    w.AddSource("s1", "The moon pulls water.");
    WikiPage p = WikiWorld::Page("p-1", "Tides", {"s1"}, WorldTime(3));
    p.project_ids = {"proj-A"};
    p.entity_ids = {};
    w.AddPage(p, {WikiWorld::PageClaim("c-old", "p-1", "moon", "pulls", "the moon pulls water", "s1")});
    w.Commit();
  }
  std::string EditSource() { return stableID("source", {"user-wiki-edit", "p-1"}); }
  std::string SnapshotOf(std::string_view body) { return stableID("snapshot", {EditSource(), hashBytes(body)}); }
  Result<WikiPageDetail> Edit(std::string title, std::string body, Strings tags = {}, std::string change = "") {
    return UpdateWikiPage(Context::Background(), w.service(),
                          {.page_id = "p-1", .title = std::move(title), .summary = "", .body = std::move(body),
                           .tags = std::move(tags), .change_summary = std::move(change)});
  }
  WikiWorld w;
};

TEST_F(WikiEditTest, OneEditWritesTheEvidencedRevisionAndEveryRecordOfIt) {
  const std::string source_id = EditSource();
  const std::string snap_id = SnapshotOf(kWikiEditBody);
  const std::string rev_id = stableID("revision", {"p-1", "user", snap_id, "2"});
  const uint64_t before = w.Sequence();
  WikiPageDetail d = w.MustEdit({.page_id = " p-1 ", .title = " New Tides ", .summary = "", .body = kWikiEditBody + "\n",
                                 .tags = {" sea", "sea", "", "moon"}, .change_summary = ""});
  EXPECT_EQ(w.Sequence(), before + 1);
  const Time now = kWikiEditTime;

  Source src = w.MustLoad<Source>("source", source_id);
  EXPECT_EQ(src.lineage_id, stableID("lineage", {"user-wiki-edit", "p-1"}));
  EXPECT_EQ(src.type, "manual");
  EXPECT_EQ(src.title, "用户编辑：New Tides");
  EXPECT_EQ(src.location, "kestrune://knowledge/wiki/p-1");
  EXPECT_EQ(src.authorized_ops, (Strings{"read", "index"}));
  EXPECT_EQ(src.created_at, now);
  EXPECT_EQ(src.updated_at, now);

  Snapshot snap = w.MustLoad<Snapshot>("snapshot", snap_id);
  EXPECT_EQ(snap.source_id, source_id);
  EXPECT_EQ(snap.content, kWikiEditBody);
  EXPECT_EQ(snap.content_hash, hashBytes(kWikiEditBody));
  EXPECT_EQ(snap.mime, "text/markdown");
  EXPECT_EQ(snap.observed_at, now);
  EXPECT_EQ(snap.version, 1);

  struct Sentence {
    std::string text;
    int64_t start, end;
  };
  const Sentence sentences[] = {{"Tides rise twice a day.", 0, 23}, {"The moon pulls the sea.", 24, 47}};
  Strings evidence_ids, claim_ids;
  for (const Sentence& s : sentences) {
    const std::string ev_id = stableID("evidence", {snap_id, Sprintf("%d:%d", s.start, s.end)});
    EvidenceSpan e = w.MustLoad<EvidenceSpan>("evidence_span", ev_id);
    EXPECT_EQ(e.snapshot_id, snap_id);
    EXPECT_EQ(e.structure_path, "wiki/body");
    EXPECT_EQ(e.start, s.start);
    EXPECT_EQ(e.end, s.end);
    EXPECT_EQ(e.line_start, 1);
    EXPECT_EQ(e.line_end, 1);
    EXPECT_EQ(e.speaker_role, "user");
    EXPECT_EQ(e.span_hash, hashBytes(s.text));
    const std::string claim_id = stableID("claim", {"p-1", rev_id, normalizeText(s.text)});
    Claim c = w.MustLoad<Claim>("claim", claim_id);
    EXPECT_EQ(c.page_id, "p-1");
    EXPECT_EQ(c.subject, "New Tides");
    EXPECT_EQ(c.predicate, "用户陈述");
    EXPECT_EQ(c.value, s.text);
    EXPECT_EQ(c.project_ids, Strings{"proj-A"});
    EXPECT_EQ(c.source_ids, Strings{source_id});
    EXPECT_EQ(c.evidence_ids, Strings{ev_id});
    EXPECT_EQ(c.speaker_roles, Strings{"user"});
    EXPECT_EQ(c.assertion_state + c.support_state + c.conflict_state + c.validity_state + c.lifecycle_state,
              "user_authoredsingle_lineageclearcurrentactive");
    EXPECT_EQ(c.created_at, now);
    EXPECT_EQ(c.updated_at, now);
    evidence_ids.push_back(ev_id);
    claim_ids.push_back(claim_id);
  }

  WikiRevision rev = w.MustLoad<WikiRevision>("wiki_revision", rev_id);
  EXPECT_EQ(rev.page_id, "p-1");
  EXPECT_EQ(rev.parent_revision_id, "rev-p-1");
  EXPECT_EQ(rev.revision, 2);
  EXPECT_EQ(rev.title, "New Tides");
  EXPECT_EQ(rev.body, kWikiEditBody);
  EXPECT_EQ(rev.summary, kWikiEditBody);
  EXPECT_EQ(rev.tags, (Strings{"sea", "moon"}));
  EXPECT_EQ(rev.source_ids, (Strings{"s1", source_id}));
  EXPECT_EQ(rev.evidence_ids, evidence_ids);
  EXPECT_EQ(rev.schema_id, kBuiltInKnowledgeSchemaID);
  EXPECT_EQ(rev.compiler_mode, "user_edit");
  EXPECT_EQ(rev.editor, "user");
  EXPECT_EQ(rev.change_summary, "用户编辑 Wiki");
  EXPECT_EQ(rev.created_at, now);

  WikiPage page = w.MustLoad<WikiPage>("wiki_page", "p-1");
  EXPECT_EQ(page.title, "New Tides");
  EXPECT_EQ(page.slug, capture::wikiSlug("New Tides", "p-1"));
  EXPECT_EQ(page.body, kWikiEditBody);
  EXPECT_EQ(page.current_revision_id, rev_id);
  EXPECT_EQ(page.source_ids, rev.source_ids);
  EXPECT_EQ(page.claim_ids, claim_ids);
  EXPECT_EQ(page.assertion_state, "user_authored");
  EXPECT_EQ(page.management_mode, "user_curated");
  EXPECT_EQ(page.schema_id, kBuiltInKnowledgeSchemaID);
  EXPECT_EQ(page.project_ids, Strings{"proj-A"});
  EXPECT_EQ(page.page_kind, "topic");
  EXPECT_EQ(page.lifecycle_state, "active");
  EXPECT_EQ(page.created_at, knowledge::testing::kFixtureT1);
  EXPECT_EQ(page.updated_at, now);

  Claim old = w.MustLoad<Claim>("claim", "c-old");
  EXPECT_EQ(old.lifecycle_state, "archived");
  EXPECT_EQ(old.validity_state, "superseded");
  EXPECT_EQ(old.superseded_by, claim_ids[1]);  // "the moon pulls the sea" shares most words
  EXPECT_EQ(old.updated_at, now);

  struct Rel {
    std::string from, type, to;
    Strings evidence;
  };
  const Rel relations[] = {{"p-1", "has_revision", rev_id, {}},
                           {"p-1", "contains_claim", claim_ids[0], {}},
                           {"p-1", "contains_claim", claim_ids[1], {}},
                           {"p-1", "derived_from", source_id, evidence_ids},
                           {rev_id, "supersedes_revision", "rev-p-1", {}}};
  for (const Rel& r : relations) {
    Relation got = w.MustLoad<Relation>("relation", stableID("relation", {r.from, r.type, r.to}));
    EXPECT_EQ(got.from_id, r.from);
    EXPECT_EQ(got.to_id, r.to);
    EXPECT_EQ(got.evidence_ids, r.evidence) << r.type;
    EXPECT_EQ(got.confidence, 1);
    EXPECT_EQ(got.state, "confirmed");
    EXPECT_EQ(got.created_at, now);
  }
  KnowledgeEvent ev = w.MustLoad<KnowledgeEvent>("knowledge_event", stableID("event", {"user-edit", "p-1", rev_id}));
  EXPECT_EQ(ev.kind, "user_edited");
  EXPECT_EQ(ev.summary, "用户核验并修订知识内容");
  EXPECT_EQ(ev.object_ids, (Strings{"p-1", rev_id}));
  EXPECT_EQ(ev.source_ids, rev.source_ids);
  EXPECT_EQ(ev.schema_id, kBuiltInKnowledgeSchemaID);
  EXPECT_EQ(ev.created_at, now);
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"wiki-update", "p-1", rev_id})));

  // What came back is the page as read now.
  EXPECT_EQ(d.page, page);
  EXPECT_EQ(d.revision, rev);
  EXPECT_EQ(d.usable_projection.usable_claim_ids.size(), 2u);
}

TEST_F(WikiEditTest, TheBodyDecidesTheClaims) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += Sprintf("Sentence number %d holds.\n", i);
  struct Case {
    const char* name;
    std::string body;
    Strings values;  // empty: only the count is checked
    size_t count;
  };
  const Case cases[] = {
      {"forty sentences give the first 32", forty, {}, 32},
      {"a short body is one whole claim", "ok", {"ok"}, 1},
      {"a repeated sentence counts once", "Tides rise. tides   RISE. The moon pulls.", {"Tides rise.", "The moon pulls."}, 2},
      {"short pieces are no sentences", "a. b. ok?", {"a. b. ok?"}, 1},
  };
  int edit = 0;
  for (const Case& c : cases) {
    w.clock().Advance(std::chrono::seconds(1));
    auto got = Edit(Sprintf("Tides %d", ++edit), c.body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->claims.size(), c.count) << c.name;
    EXPECT_EQ(got->revision.evidence_ids.size(), c.count) << c.name;
    EXPECT_EQ(got->page.claim_ids.size(), c.count) << c.name;
    if (!c.values.empty()) {
      Strings values;
      for (const Claim& cl : got->claims) values.push_back(cl.value);
      EXPECT_EQ(values, c.values) << c.name;
    }
  }
  // The whole-body claim: two-part id, one span from 0 to the body's length.
  auto ok = Edit("Tides ok", "ok");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->claims.size(), 1u);
  EXPECT_EQ(ok->claims[0].id, stableID("claim", {"p-1", ok->revision.id}));
  EvidenceSpan span = w.MustLoad<EvidenceSpan>("evidence_span", ok->revision.evidence_ids.at(0));
  EXPECT_EQ(span.id, stableID("evidence", {SnapshotOf("ok"), "0:2"}));
  EXPECT_EQ(span.start, 0);
  EXPECT_EQ(span.end, 2);
  EXPECT_EQ(span.span_hash, hashBytes("ok"));
}

TEST_F(WikiEditTest, TheSameBodyAgainReusesItsSnapshotAndSupersedesTheEarlierClaims) {
  WikiPageDetail first = w.MustEdit({.page_id = "p-1", .title = "Tides", .summary = "", .body = kWikiEditBody,
                                     .tags = {}, .change_summary = ""});
  const Snapshot stored = w.MustLoad<Snapshot>("snapshot", SnapshotOf(kWikiEditBody));
  const Source first_source = w.MustLoad<Source>("source", EditSource());
  w.clock().Advance(std::chrono::minutes(5));
  WikiPageDetail other = w.MustEdit({.page_id = "p-1", .title = "Tides", .summary = "", .body = "Another body here.",
                                     .tags = {}, .change_summary = ""});
  EXPECT_EQ(w.MustLoad<Snapshot>("snapshot", SnapshotOf("Another body here.")).version, 2);
  w.clock().Advance(std::chrono::minutes(5));
  WikiPageDetail again = w.MustEdit({.page_id = "p-1", .title = "Tides", .summary = "", .body = kWikiEditBody,
                                     .tags = {}, .change_summary = ""});
  EXPECT_EQ(again.revision.revision, 4);
  EXPECT_EQ(w.MustLoad<Snapshot>("snapshot", SnapshotOf(kWikiEditBody)), stored);  // byte for byte, version 1
  const Source source = w.MustLoad<Source>("source", EditSource());
  EXPECT_EQ(source.created_at, first_source.created_at);
  EXPECT_EQ(source.updated_at, kWikiEditTime.Add(std::chrono::minutes(10)));
  for (const Claim& c : first.claims) {
    Claim now = w.MustLoad<Claim>("claim", c.id);
    EXPECT_EQ(std::find(again.page.claim_ids.begin(), again.page.claim_ids.end(), c.id), again.page.claim_ids.end())
        << "the same body gives new claims";
    EXPECT_EQ(now.lifecycle_state, "archived");
  }
  Claim retired = w.MustLoad<Claim>("claim", other.claims.at(0).id);
  EXPECT_EQ(retired.lifecycle_state, "archived");
  EXPECT_EQ(retired.validity_state, "superseded");
  EXPECT_FALSE(retired.superseded_by.empty());
  for (const std::string& id : again.page.claim_ids) EXPECT_EQ(w.MustLoad<Claim>("claim", id).lifecycle_state, "active");
}

TEST_F(WikiEditTest, RefusalsWriteNothing) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
                          "VJTUt9Us8cKjMzEfYyjiWA4R4\n-----END PRIVATE KEY-----";
  const std::string key = "sk-proj-" + std::string(24, 'x');
  WikiPage taken = WikiWorld::Page("p-taken", "Ocean  Notes", {"s1"});
  w.AddPage(taken);
  WikiPage trashed = WikiWorld::Page("p-trash", "Old Notes", {"s1"});
  trashed.lifecycle_state = "trashed";
  w.AddPage(trashed);
  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-9", {"p-taken"}));
  w.Commit();
  struct Case {
    const char* name;
    UpdateWikiPageRequest request;
    std::string error;
  };
  auto req = [](std::string page, std::string title, std::string body, Strings tags = {}, std::string summary = "",
                std::string change = "") {
    return UpdateWikiPageRequest{.page_id = std::move(page), .title = std::move(title), .summary = std::move(summary),
                                 .body = std::move(body), .tags = std::move(tags), .change_summary = std::move(change)};
  };
  const std::string protected_text = kErrWikiEditProtected.Text();
  const Case cases[] = {
      {"blank page id", req("  ", "T", "Body."), "wiki update requires pageId, title, and body"},
      {"blank title", req("p-1", " \n", "Body."), "wiki update requires pageId, title, and body"},
      {"blank body", req("p-1", "T", "\t"), "wiki update requires pageId, title, and body"},
      {"unknown page", req("p-none", "T", "Body."), "knowledge object not found"},
      {"a page id that is a path", req("../p-1", "T", "Body."), "knowledge identifier \"../p-1\" contains unsafe characters"},
      {"a page id with a separator", req("p-1/../p-2", "T", "Body."),
       "knowledge identifier \"p-1/../p-2\" contains unsafe characters"},
      {"title of another page", req("p-1", "ocean notes", "Body."), kErrWikiTitleTaken.Text()},
      {"api key in the body", req("p-1", "T", "Use OPENAI=" + key + " here."), protected_text},
      {"private key in the title", req("p-1", pem, "Body text."), protected_text},
      {"password in a tag", req("p-1", "T", "Body text.", {"ok", "password = hunter22"}), protected_text},
      {"password in the summary", req("p-1", "T", "Body text.", {}, "密码是hunter22"), protected_text},
      {"api key in the change note", req("p-1", "T", "Body text.", {}, "", key), protected_text},
      {"text that cannot be screened", req("p-1", "T", "Body \xff\xfe text."), protected_text},
      {"page behind a barrier", req("p-taken", "Fresh", "Body."),
       "knowledge object p-taken is behind an active deletion barrier"},
  };
  const uint64_t before = w.Sequence();
  for (const Case& c : cases) {
    auto got = UpdateWikiPage(Context::Background(), w.service(), c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(w.Sequence(), before);
  EXPECT_TRUE(isNotFound(w.store().Get("source", EditSource()).error()));
  // A title held only by a trashed page is free; a change of the page's own title in case is too.
  auto renamed = Edit("old  NOTES", "Body text.");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  ASSERT_TRUE(Edit("OLD notes", "Body text again."));
}

TEST(WikiEditScreening, WithoutTheVaultsClassifierEveryEditIsRefused) {
  WikiWorld w;
  w.AddSource("s1");
  w.AddPage(WikiWorld::Page("p-1", "Tides", {"s1"}));
  w.Commit();
  auto store = OpenForStateDir(w.state_dir());
  ASSERT_TRUE(store);
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = nullptr;
  auto bare = NewService(std::move(*store), std::move(hooks));
  ASSERT_TRUE(bare);
  const uint64_t before = w.Sequence();
  auto got = UpdateWikiPage(Context::Background(), **bare,
                            {.page_id = "p-1", .title = "Tides", .summary = "", .body = "Plain text.", .tags = {},
                             .change_summary = ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "protected vault is unavailable");
  EXPECT_EQ(w.Sequence(), before);
}

TEST_F(WikiEditTest, AnEditWhosePageCannotBeReadBackStaysCommittedOnce) {
  w.AddSource("s-read", "Read only.", {"read"});
  WikiPage p = WikiWorld::Page("p-2", "Shared", {"s1", "s-read"});
  w.AddPage(p);
  w.Commit();
  const uint64_t before = w.Sequence();
  auto got = UpdateWikiPage(Context::Background(), w.service(),
                            {.page_id = "p-2", .title = "Shared", .summary = "", .body = "Edited body.", .tags = {},
                             .change_summary = ""});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrWikiEditCommitted));
  EXPECT_EQ(got.error().Text(), "Wiki page p-2 is not authorized for reading\nwiki edit was committed; reload the page");
  EXPECT_EQ(w.Sequence(), before + 1);
  WikiPage stored = w.MustLoad<WikiPage>("wiki_page", "p-2");
  EXPECT_EQ(w.MustLoad<WikiRevision>("wiki_revision", stored.current_revision_id).revision, 2);
}

TEST_F(WikiEditTest, AnEditWithACancelledContextWritesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const uint64_t before = w.Sequence();
  auto got = UpdateWikiPage(ctx, w.service(), {.page_id = "p-1", .title = "Tides", .summary = "", .body = kWikiEditBody,
                                               .tags = {}, .change_summary = ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(w.Sequence(), before);
}

TEST_F(WikiEditTest, RestoreEditsThePageBackToOneOfItsRevisions) {
  for (int i = 2; i <= 5; ++i) {
    w.clock().Advance(std::chrono::seconds(1));
    w.MustEdit({.page_id = "p-1", .title = Sprintf("Tides v%d", i), .summary = Sprintf("Summary %d", i),
                .body = Sprintf("Body of version %d.", i), .tags = {Sprintf("t%d", i)}, .change_summary = ""});
  }
  WikiPageDetail now = w.MustGet("p-1");
  ASSERT_EQ(now.revision.revision, 5);
  const WikiRevision& second = now.revisions.at(3);
  ASSERT_EQ(second.revision, 2);
  w.clock().Advance(std::chrono::seconds(1));
  auto restored = RestoreWikiRevision(Context::Background(), w.service(), " p-1 ", " " + second.id + " ");
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->revision.revision, 6);
  EXPECT_EQ(restored->revision.parent_revision_id, now.revision.id);
  EXPECT_EQ(restored->revision.title, "Tides v2");
  EXPECT_EQ(restored->revision.summary, "Summary 2");
  EXPECT_EQ(restored->revision.body, "Body of version 2.");
  EXPECT_EQ(restored->revision.tags, Strings{"t2"});
  EXPECT_EQ(restored->revision.change_summary, "恢复第 2 版内容");

  w.AddSource("s2");
  w.AddPage(WikiWorld::Page("p-other", "Other", {"s2"}));
  w.Commit();
  const uint64_t before = w.Sequence();
  auto foreign = RestoreWikiRevision(Context::Background(), w.service(), "p-1", "rev-p-other");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "revision does not belong to wiki page");
  auto missing = RestoreWikiRevision(Context::Background(), w.service(), "p-1", "rev-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(w.Sequence(), before);
}

TEST(WikiLifecycleTime, SpellsTheUpdateTimeAsTheOperationIdNeedsIt) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time::Date(2026, 3, 10, 9, 30, 0, 0), "2026-03-10 09:30:00 +0000 UTC"},
      {Time::Date(2026, 3, 10, 9, 30, 5, 120'000'000), "2026-03-10 09:30:05.12 +0000 UTC"},
      {Time::Date(2026, 12, 31, 23, 59, 59, 1), "2026-12-31 23:59:59.000000001 +0000 UTC"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600), "2026-01-02 02:04:05 +0000 UTC"},  // shown in UTC
  };
  for (const Case& c : cases) EXPECT_EQ(wikiLifecycleTimeText(c.t), c.want);
}

TEST_F(WikiEditTest, LifecycleTakesExactlyTheThreeStatesAndCommitsEachChange) {
  const uint64_t before = w.Sequence();
  for (const char* bad : {"draft", "Archived", " active", "purged", ""}) {
    auto got = SetWikiLifecycle(Context::Background(), w.service(), "p-1", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "unsupported wiki lifecycle " + Quote(bad));
  }
  EXPECT_EQ(w.Sequence(), before);
  w.clock().Set(Time::Date(2026, 3, 10, 9, 30, 5, 120'000'000));
  auto archived = SetWikiLifecycle(Context::Background(), w.service(), " p-1 ", "archived");
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ(archived->lifecycle_state, "archived");
  EXPECT_EQ(*archived, w.MustLoad<WikiPage>("wiki_page", "p-1"));
  EXPECT_TRUE(w.store().OperationResult(
      stableID("op", {"wiki-lifecycle", "p-1", "archived", "2026-03-10 09:30:05.12 +0000 UTC"})));
  w.clock().Advance(std::chrono::seconds(1));
  auto again = SetWikiLifecycle(Context::Background(), w.service(), "p-1", "archived");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.Sequence(), before + 2);
  EXPECT_EQ(again->updated_at, Time::Date(2026, 3, 10, 9, 30, 6, 120'000'000));

  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-2", {"p-1"}));
  w.Commit();
  auto blocked = SetWikiLifecycle(Context::Background(), w.service(), "p-1", "active");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "knowledge object p-1 is behind an active deletion barrier");
}

// Another writer changes the page between this operation's read and its commit (the
// edit time is taken in between): that change stays, and this one is refused with
// the store's precondition error, writing nothing.
TEST_F(WikiEditTest, AChangeInBetweenRefusesTheEditAndTheLifecycleChange) {
  auto other = testing::OpenWikiService(w.state_dir());
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* name;
    std::function<Error(Service&)> run;
  };
  const Case cases[] = {
      {"edit", [](Service& s) {
         return UpdateWikiPage(Context::Background(), s, {.page_id = "p-1", .title = "Mine", .summary = "",
                                                          .body = "My body.", .tags = {}, .change_summary = ""})
             .error();
       }},
      {"lifecycle", [](Service& s) { return SetWikiLifecycle(Context::Background(), s, "p-1", "trashed").error(); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    testing::HookClock clock(kWikiEditTime.Add(std::chrono::hours(++round)), [&] {
      auto theirs = UpdateWikiPage(Context::Background(), *other,
                                   {.page_id = "p-1", .title = Sprintf("Theirs %d", round), .summary = "",
                                    .body = Sprintf("Their body %d.", round), .tags = {}, .change_summary = ""});
      EXPECT_TRUE(theirs) << theirs.error().Text();
    });
    w.service().setClock(clock);
    const uint64_t before = w.Sequence();
    Error err = c.run(w.service());
    w.service().setClock(w.clock());
    EXPECT_EQ(err.Text(), "knowledge object precondition failed") << c.name;
    EXPECT_EQ(w.Sequence(), before + 1) << c.name << ": only their edit landed";
    WikiPage page = w.MustLoad<WikiPage>("wiki_page", "p-1");
    EXPECT_EQ(page.title, Sprintf("Theirs %d", round)) << c.name;
    EXPECT_EQ(page.lifecycle_state, "active") << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
