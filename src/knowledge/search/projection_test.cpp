// The persistent search projection over a real store: the signature and watermark
// through real commits and purges, the files a search must not use (and then reads
// everything and rewrites), redaction through the classifier hook (windows included),
// the file's form and mode, candidates narrowed by the file, the same answer with a
// current projection as with a full pass, and searches that survive a failed write.
#include "knowledge/search/projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/search/terms.h"

namespace kestrune::knowledge::search {
namespace {

namespace fs = std::filesystem;
using testing::HitIDs;
using testing::kSearchSecret;
using testing::kSearchWeakSecret;
using testing::Query;
using testing::SearchWorld;
using testing::WorldOptions;
using testing::WorldTime;
using Strings = std::vector<std::string>;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
Json ReadProjectionJson(SearchWorld& w) {
  auto j = ParseJson(ReadAll(w.ProjectionPath()));
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : Json();
}
std::string Signature(SearchWorld& w) { return searchProjectionSignature(w.service()).value_or("error"); }
uint64_t Watermark(SearchWorld& w) { return searchProjectionWatermark(w.service()).value_or(~uint64_t{0}); }

void Purge(SearchWorld& w, std::string_view type, std::string_view id) {
  auto m = NewPurge(type, id);
  ASSERT_TRUE(m) << m.error().Text();
  CommitRequest request;
  request.reason = "purge";
  request.mutations = {*m};
  auto r = w.store().Commit(Context::Background(), request);
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(SearchProjection, SignatureAndWatermarkFollowTheSearchableTypes) {
  SearchWorld bare(WorldOptions{.classifier = true, .schema = false});
  EXPECT_EQ(Signature(bare), hashBytes(""));
  EXPECT_EQ(Watermark(bare), 0u);

  SearchWorld w;
  std::string sig = Signature(w);
  uint64_t mark = Watermark(w);
  EXPECT_NE(sig, hashBytes(""));
  EXPECT_GT(mark, 0u);

  w.Add("knowledge_event", knowledge::testing::ValidKnowledgeEvent("event-1"));
  w.Commit();
  WikiLintReport lint = knowledge::testing::ValidWikiLintReport("lint-1");
  lint.schema_id = std::string(kBuiltInKnowledgeSchemaID);
  w.Add("wiki_lint_report", lint);
  w.Commit();
  EXPECT_EQ(Signature(w), sig);
  EXPECT_EQ(Watermark(w), mark);

  w.Add("alias_rule", knowledge::testing::ValidAliasRule("alias-1"));
  w.Commit();
  EXPECT_NE(Signature(w), sig);
  EXPECT_GT(Watermark(w), mark);
  sig = Signature(w);
  mark = Watermark(w);

  w.AddSource("s1");
  w.AddPage(SearchWorld::Page("p-1", "tide", {"s1"}), {SearchWorld::MakeClaim("c-1", "p-1", "t", "is", "high", "s1")});
  w.Commit();
  EXPECT_NE(Signature(w), sig);
  EXPECT_GT(Watermark(w), mark);

  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"nothing-1"}, "verified"));
  w.Commit();
  const uint64_t after_job = Watermark(w);
  EXPECT_GT(after_job, mark);

  // A purge moves the watermark only when it removes the object of the highest sequence.
  sig = Signature(w);
  Purge(w, "alias_rule", "alias-1");
  EXPECT_NE(Signature(w), sig);
  EXPECT_EQ(Watermark(w), after_job);
  Purge(w, "deletion_job", "deletion-1");
  EXPECT_LT(Watermark(w), after_job);
}

// The signature and watermark of each state, made from what the commits since the last
// one asked for changed, are those of the state's whole listing: ids that begin others
// (in byte order, also beyond ASCII), items added, changed again unchanged and purged
// (the newest among them too), several types in one commit, commits of other types,
// and runs of commits between two asks.
TEST(SearchProjection, TheSignatureOfEachStateIsThatOfItsWholeListing) {
  SearchWorld w;
  w.AddSource("s1");
  w.AddSource("s2");
  w.Commit();
  auto whole = [&]() -> std::pair<std::string, uint64_t> {
    auto pointers = w.store().ListPointers(searchableObjectTypes());
    EXPECT_TRUE(pointers) << pointers.error().Text();
    std::string text;
    uint64_t mark = 0;
    for (const ObjectPointer& p : *pointers) {
      text += p.type + '\0' + p.id + '\0' + p.object_hash + '\n';
      mark = std::max(mark, p.sequence);
    }
    return {hashBytes(text), mark};
  };
  const Strings ids = {"k", "k-1", "k-10", "k-2", "k-é", "k-éa", "ka", "kz", "k-中", "k-"};
  std::mt19937 rng(236);
  std::set<std::string> live;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string& id = ids[rng() % ids.size()];
    switch (rng() % 6) {
      case 0:
      case 1:
        w.Add("knowledge_item", SearchWorld::Item(id, "Note " + id, "body " + std::to_string(step), {"s1"}));
        w.Commit();
        live.insert(id);
        break;
      case 2:  // the same values again
        if (!live.contains(id)) break;
        w.Add("knowledge_item", SearchWorld::Item(id, "Note " + id, "again", {"s1"}));
        w.Commit();
        w.Add("knowledge_item", SearchWorld::Item(id, "Note " + id, "again", {"s1"}));
        w.Commit();
        break;
      case 3:
        if (!live.contains(id)) break;
        Purge(w, "knowledge_item", id);
        live.erase(id);
        break;
      case 4:  // a source and an item in one commit, with an event of another type
        w.AddSource("src-" + std::to_string(step));
        w.Add("knowledge_item",
              SearchWorld::Item(id, "Both " + id, "with its source", {"src-" + std::to_string(step)}));
        w.Add("knowledge_event", knowledge::testing::ValidKnowledgeEvent("event-" + std::to_string(step)));
        w.Commit();
        live.insert(id);
        break;
      case 5:
        w.Add("knowledge_event",
              knowledge::testing::ValidKnowledgeEvent("event-only-" + std::to_string(step)));
        w.Commit();
        break;
    }
    if (rng() % 3 == 0) continue;  // asked after the next commits, which it follows all at once
    const auto [signature, mark] = whole();
    EXPECT_EQ(Signature(w), signature);
    EXPECT_EQ(Watermark(w), mark);
  }
  // The newest purged: the watermark falls back to the one before.
  w.Add("knowledge_item", SearchWorld::Item("k-last", "Last", "the newest", {"s2"}));
  w.Commit();
  ASSERT_EQ(Watermark(w), whole().second);
  Purge(w, "knowledge_item", "k-last");
  EXPECT_EQ(Signature(w), whole().first);
  EXPECT_EQ(Watermark(w), whole().second);
}

// One world with a written projection per case; the case spoils the file, the search
// must read everything, still find the item and leave a usable file behind.
TEST(SearchProjection, AFileThatCannotServeIsNotUsed) {
  struct Case {
    std::string name;
    std::function<void(SearchWorld&)> spoil;
  };
  const Case cases[] = {
      {"no file", [](SearchWorld& w) { fs::remove(w.ProjectionPath()); }},
      {"version 2",
       [](SearchWorld& w) {
         std::string bytes = ReadAll(w.ProjectionPath());
         WriteAll(w.ProjectionPath(), strings::Replace(bytes, "\"version\":3", "\"version\":2", 1));
         SearchIndexStatus status = ReadSearchIndexStatus(w.service());
         EXPECT_EQ(status.version, 2);
         EXPECT_FALSE(status.current);
       }},
      {"another signature",
       [](SearchWorld& w) {
         std::string bytes = ReadAll(w.ProjectionPath());
         WriteAll(w.ProjectionPath(), strings::Replace(bytes, Signature(w), hashBytes("other"), 1));
       }},
      {"undecodable", [](SearchWorld& w) { WriteAll(w.ProjectionPath(), "{\"version\":3,\"documents\":[{"); }},
      {"sparse file over the bound",
       [](SearchWorld& w) {
         ASSERT_EQ(::truncate(w.ProjectionPath().c_str(), kMaxSearchProjectionBytes + 1), 0);
       }},
      {"symbolic link in its place",
       [](SearchWorld& w) {
         const std::string copy = w.state_dir() + "/elsewhere.json";
         fs::copy_file(w.ProjectionPath(), copy);
         fs::remove(w.ProjectionPath());
         fs::create_symlink(copy, w.ProjectionPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchWorld w;
    w.AddSource("s1");
    w.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean notes", {"s1"}));
    w.Commit();
    w.MustRun(Query("ocean"));
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    ASSERT_TRUE(persistentSearchCandidates(w.service(), "ocean", Strings{"ocean"}).usable);
    c.spoil(w);
    SearchCandidates candidates = persistentSearchCandidates(w.service(), "ocean", Strings{"ocean"});
    EXPECT_FALSE(candidates.usable);
    EXPECT_EQ(candidates.signature, Signature(w));
    EXPECT_EQ(HitIDs(w.MustRun(Query("ocean"))), Strings{"i-1"});
    SearchIndexStatus status = ReadSearchIndexStatus(w.service());
    EXPECT_TRUE(status.current);
    EXPECT_EQ(status.document_count, 1);
    EXPECT_FALSE(fs::is_symlink(w.ProjectionPath()));
  }
}

TEST(SearchProjection, RedactsProtectedSpansBeforeWriting) {
  SearchWorld w;
  std::vector<std::string> seen;
  w.service().byteClearObserver = [&](std::string_view b) { seen.emplace_back(b); };
  w.AddSource("s1");
  w.AddSource("s2");
  w.Add("knowledge_item", SearchWorld::Item("i-secret", "key", "use " + kSearchSecret + " here", {"s1"}));
  w.Add("knowledge_item", SearchWorld::Item("i-weak", "weak", "maybe " + kSearchWeakSecret, {"s2"}));
  w.Commit();
  w.MustRun(Query("key"));
  const Json index = ReadProjectionJson(w);
  ASSERT_EQ(index["documents"].size(), 2u);
  const Json& secret = index["documents"][0];
  const Json& weak = index["documents"][1];
  EXPECT_EQ(secret["objectId"], "i-secret");
  const std::string text = secret["searchText"].get<std::string>();
  EXPECT_EQ(text.find(kSearchSecret), std::string::npos);
  EXPECT_NE(text.find("use [受保护内容] here"), std::string::npos);
  EXPECT_EQ(secret["objectHash"], "");
  EXPECT_EQ(secret["tokens"].get<Strings>(), uniqueStrings(tokenize(text)));
  EXPECT_NE(weak["searchText"].get<std::string>().find(kSearchWeakSecret), std::string::npos);
  EXPECT_EQ(weak["objectHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(ReadAll(w.ProjectionPath()).find(kSearchSecret), std::string::npos);
  // The redaction's own buffers went to the observer before they were zeroed.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const std::string& b) { return b.find(kSearchSecret) != std::string::npos; }));
  EXPECT_EQ(kProtectedPlaceholder.size(), 17u);
}

// A text longer than the classifier reads at once is screened in windows: a key just
// after the first MiB and one across the end of the second window are both redacted,
// although the classifier (like the vault's) gives nothing for the whole text.
TEST(SearchProjection, RedactsLongTextsInWindows) {
  SearchWorld w;
  w.AddSource("s1");
  const std::string title = "big";
  const size_t body_at = title.size() + 2;  // title, line feed, empty summary, line feed
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 64) body[i] = ' ';
  auto put = [&](size_t text_offset) { body.replace(text_offset - body_at, kSearchSecret.size(), kSearchSecret); };
  put((size_t{1} << 20) + 3);
  const std::vector<capture::protectedWindow> windows = capture::protectedScreenWindows(std::string(body.size() + 64, 'x'));
  ASSERT_GE(windows.size(), 3u);
  put(windows[1].end - 10);
  w.Add("knowledge_item", SearchWorld::Item("i-big", title, body, {"s1"}));
  w.Commit();
  w.MustRun(Query("big"));
  const std::string file = ReadAll(w.ProjectionPath());
  EXPECT_EQ(file.find(kSearchSecret), std::string::npos);
  const Json index = ReadProjectionJson(w);
  const std::string text = index["documents"][0]["searchText"].get<std::string>();
  EXPECT_EQ(strings::Count(text, kProtectedPlaceholder), 2u);
  EXPECT_EQ(index["documents"][0]["objectHash"], "");
}

TEST(SearchProjection, TheFileIsCompactPrivateAndSorted) {
  SearchWorld empty;
  empty.MustRun(Query("ocean"));
  EXPECT_EQ(ReadAll(empty.ProjectionPath()),
            "{\"version\":3,\"signature\":\"" + Signature(empty) + "\",\"documents\":[]}");

  SearchWorld w;
  w.AddSource("s1");
  w.AddSource("s2");
  w.Add("knowledge_item", SearchWorld::Item("i-b", "b", "ocean", {"s2"}));
  w.Add("knowledge_item", SearchWorld::Item("i-a", "a", "ocean", {"s2"}));
  w.AddPage(SearchWorld::Page("p-1", "tide", {"s1"}), {SearchWorld::MakeClaim("c-1", "p-1", "t", "is", "high", "s1")});
  w.Commit();
  w.MustRun(Query("ocean"));
  const std::string bytes = ReadAll(w.ProjectionPath());
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  const Json index = ReadProjectionJson(w);
  Strings order;
  for (const Json& d : index["documents"]) order.push_back(d["objectType"].get<std::string>() + "/" + d["objectId"].get<std::string>());
  EXPECT_EQ(order, (Strings{"knowledge_item/i-a", "knowledge_item/i-b", "wiki_page/p-1"}));
  EXPECT_EQ(index["documents"][2]["linkedItemId"], "p-1");
  EXPECT_EQ(index["documents"][0]["linkedItemId"], "i-a");
  struct stat file {}, dir{};
  ASSERT_EQ(::stat(w.ProjectionPath().c_str(), &file), 0);
  ASSERT_EQ(::stat(fs::path(w.ProjectionPath()).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
  EXPECT_FALSE(fs::exists(w.ProjectionPath()));
  EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
}

// A text written as it is and one redacted, in one file: each record's text is the
// one its document was made from, escaped as JSON escapes it, whatever it holds.
TEST(SearchProjection, EachTextIsWrittenWhole) {
  SearchWorld w;
  w.AddSource("s1");
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"i-quotes", "ocean \"quoted\" ,\"searchText\":\"\" and \\ back\\slash \\"},
      {"i-control", std::string("ocean tab\there\nline \x01\x1f end")},
      {"i-han", "ocean 海洋资料，\u2028 \U0001F30A"},
      {"i-empty-looking", ",\"searchText\":\"\""},
      {"i-secret", "ocean key " + kSearchSecret + " \"quoted\""},
  };
  for (const auto& [id, body] : bodies) w.Add("knowledge_item", SearchWorld::Item(id, "title " + id, body, {"s1"}));
  w.Commit();
  w.MustRun(Query("ocean"));
  const Json index = ReadProjectionJson(w);
  ASSERT_EQ(index["documents"].size(), bodies.size());
  for (const Json& d : index["documents"]) {
    const std::string id = d["objectId"].get<std::string>();
    const std::string text = d["searchText"].get<std::string>();
    const auto body = std::find_if(bodies.begin(), bodies.end(), [&](const auto& b) { return b.first == id; });
    ASSERT_NE(body, bodies.end()) << id;
    EXPECT_EQ(d["tokens"].get<Strings>(), uniqueStrings(tokenize(text))) << id;
    if (id == "i-secret") {
      EXPECT_EQ(text.find(kSearchSecret), std::string::npos);
      EXPECT_NE(text.find("[受保护内容] \"quoted\""), std::string::npos);
      EXPECT_EQ(d["objectHash"], "");
    } else {
      EXPECT_NE(text.find(strings::ToLower(body->second)), std::string::npos) << id;
      EXPECT_EQ(d["objectHash"].get<std::string>().size(), 64u) << id;
    }
  }
  // The projection now current finds through its lists what the texts hold.
  Strings found = HitIDs(w.MustRun(Query("quoted")));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Strings{"i-quotes", "i-secret"}));
  EXPECT_TRUE(ReadSearchIndexStatus(w.service()).current);
}

// A full pass over several batches of documents screens their texts one at a time,
// in the order of the file it writes, whatever threads make the rest of it.
TEST(SearchProjection, AFullPassScreensOneTextAtATimeInTheFilesOrder) {
  SearchWorld w;
  w.AddSource("s1");
  std::mt19937 rng(236);
  std::vector<int> ids(300);
  for (int i = 0; i < 300; ++i) ids[static_cast<size_t>(i)] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int i : ids) {
    std::string body = Sprintf("ocean %d tide", i);
    for (int words = 0; words < 40; ++words) body += Sprintf(" w%d", static_cast<int>(rng() % 500));
    if (i % 37 == 0) body += " key " + kSearchSecret;
    if (i == 150) body += std::string(300 << 10, 'x');  // a long text, made ready on its own
    w.Add("knowledge_item", SearchWorld::Item(Sprintf("i-%03d", i), Sprintf("title %d", i), body, {"s1"}));
  }
  w.Commit();

  auto store = OpenForStateDir(w.state_dir());
  ASSERT_TRUE(store) << store.error().Text();
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = [inner = testing::SearchClassifier(), &mu, &seen, &inside,
                                   &most_inside](std::string_view text) {
    const int now = ++inside;
    int most = most_inside.load();
    while (now > most && !most_inside.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard lock(mu);
      seen.emplace_back(text);
    }
    auto spans = inner(text);
    --inside;
    return spans;
  };
  auto service = NewService(std::move(*store), std::move(hooks));
  ASSERT_TRUE(service) << service.error().Text();
  auto got = Search(**service, Query("ocean"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(most_inside.load(), 1) << "texts screened at once";

  const Json index = ReadProjectionJson(w);
  ASSERT_EQ(index["documents"].size(), 300u);
  ASSERT_EQ(seen.size(), 300u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const Json& d = index["documents"][i];
    EXPECT_EQ(d["objectId"], Sprintf("i-%03d", static_cast<int>(i)));
    const std::string text = d["searchText"].get<std::string>();
    EXPECT_EQ(d["tokens"].get<Strings>(), uniqueStrings(tokenize(text))) << i;
    if (i % 37 == 0) {
      EXPECT_NE(seen[i].find(kSearchSecret), std::string::npos) << i;
      EXPECT_EQ(text.find(kSearchSecret), std::string::npos) << i;
    } else {
      EXPECT_EQ(seen[i], text) << "the text screened in the file's place " << i;
    }
  }
}

TEST(SearchProjection, NoClassifierNoFile) {
  SearchWorld w(WorldOptions{.classifier = false, .schema = true});
  w.AddSource("s1");
  w.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean", {"s1"}));
  w.Commit();
  EXPECT_EQ(HitIDs(w.MustRun(Query("ocean"))), Strings{"i-1"});
  EXPECT_EQ(HitIDs(w.MustRun(Query("ocean"))), Strings{"i-1"});
  EXPECT_FALSE(fs::exists(w.ProjectionPath()));
  EXPECT_FALSE(ReadSearchIndexStatus(w.service()).current);
}

TEST(SearchProjection, CandidatesComeFromTheFile) {
  SearchWorld w;
  w.AddSource("s1");
  w.AddSource("s2");
  w.Add("knowledge_item", SearchWorld::Item("i-linked", "unrelated", "nothing here", {"s1"}));
  w.Add("knowledge_item", SearchWorld::Item("i-other", "other", "plain words", {"s2"}));
  w.AddPage(SearchWorld::Page("p-1", "ocean page", {"s1"}),
            {SearchWorld::MakeClaim("c-1", "p-1", "ocean", "is", "deep", "s1")});
  w.Commit();
  w.MustRun(Query("ocean"));
  // The projection holds the visible documents: the page stands for i-linked.
  SearchCandidates page = persistentSearchCandidates(w.service(), "ocean", Strings{"ocean"});
  ASSERT_TRUE(page.usable);
  EXPECT_EQ(page.ids["wiki_page"], (Strings{"p-1"}));
  EXPECT_EQ(page.ids["knowledge_item"], (Strings{"i-linked"}));

  SearchCandidates every = persistentSearchCandidates(w.service(), "zzz", Strings{"zzz", "   "});
  EXPECT_EQ(every.ids["knowledge_item"], (Strings{"i-linked", "i-other"}));

  SearchCandidates none = persistentSearchCandidates(w.service(), "volcano", Strings{"volcano"});
  ASSERT_TRUE(none.usable);
  EXPECT_TRUE(none.ids["wiki_page"].empty());
  EXPECT_TRUE(none.ids["knowledge_item"].empty());
  EXPECT_TRUE(loadSearchObjects(w.service(), "knowledge_item", none)->empty());
  EXPECT_TRUE(loadSearchObjects(w.service(), "wiki_page", none)->empty());
  SearchResponse nothing = w.MustRun(Query("volcano"));
  EXPECT_TRUE(nothing.hits.empty());
  EXPECT_EQ(nothing.plan.candidate_count, 0);
}

// A generated store without protected spans: 40 items over two lineages and six pages
// of three claims, in Chinese and English.
void AddGeneratedKnowledge(SearchWorld& w) {
  const char* words[] = {"ocean", "海洋", "rocket", "火箭", "tide", "知识库", "retrieval", "marine", "卫星", "notes"};
  for (int s = 0; s < 4; ++s) w.AddSource(Sprintf("s%d", s), {"read", "index"}, Sprintf("lin-%d", s % 2));
  for (int i = 0; i < 40; ++i) {
    std::string body = Sprintf("%s %s about %s", words[i % 10], words[(i * 3) % 10], words[(i * 7) % 10]);
    KnowledgeItem item = SearchWorld::Item(Sprintf("i-%02d", i), Sprintf("%s %d", words[(i * 5) % 10], i), body,
                                           {Sprintf("s%d", 2 + i % 2)}, WorldTime(1 + i % 20));
    item.tags = {words[(i + 1) % 10]};
    item.project_ids = {i % 3 == 0 ? "proj-1" : "proj-2"};
    w.Add("knowledge_item", item);
  }
  for (int p = 0; p < 6; ++p) {
    std::vector<Claim> claims;
    for (int c = 0; c < 3; ++c) {
      claims.push_back(SearchWorld::MakeClaim(Sprintf("c-%d-%d", p, c), "", words[(p + c) % 10], "is",
                                              words[(p * 2 + c) % 10], Sprintf("s%d", p % 2)));
    }
    w.AddPage(SearchWorld::Page(Sprintf("p-%d", p), Sprintf("page %s", words[p]), {Sprintf("s%d", p % 2)}), claims);
  }
  w.Commit();
}

// Which documents of the file a query can match, as first written: an exact token, a
// token equal under case folding, a term inside the text, or a close shingle overlap.
std::map<std::string, std::set<std::string>> ReferenceCandidates(const Json& index, const std::string& primary,
                                                                 const Strings& expanded) {
  const Strings query_tokens = tokenize(strings::Join(expanded, " "));
  std::map<std::string, std::set<std::string>> out{{"wiki_page", {}}, {"knowledge_item", {}}};
  for (const Json& doc : index["documents"]) {
    const Strings tokens = doc["tokens"].get<Strings>();
    const std::string text = doc["searchText"].get<std::string>();
    bool match = false;
    for (const std::string& t : query_tokens) {
      match = match || std::find(tokens.begin(), tokens.end(), strings::Trimmed(t)) != tokens.end() ||
              capture::containsFold(tokens, t);
    }
    for (const std::string& term : expanded) {
      const std::string lowered = lowerTrimmed(term);
      match = match || lowered.empty() || strings::Contains(text, lowered);
    }
    match = match || shingleSimilarity(primary, text) >= 0.18;
    if (!match) continue;
    const std::string id = doc["objectId"].get<std::string>();
    out[doc["objectType"].get<std::string>()].insert(id);
    const std::string linked = doc.value("linkedItemId", "");
    if (!linked.empty() && linked != id) out["knowledge_item"].insert(linked);
  }
  return out;
}

// The file's candidates are those of the predicate as first written, for the queries
// of the tables and for random ones over their words, case-folded forms, fragments and
// near misses.
TEST(SearchProjection, CandidatesAreThoseOfTheFirstPredicate) {
  SearchWorld w;
  AddGeneratedKnowledge(w);
  w.MustRun(Query("ocean"));
  const Json index = ReadProjectionJson(w);
  ASSERT_EQ(index["documents"].size(), 46u);
  std::vector<std::pair<std::string, Strings>> queries = {
      {"ocean", {"ocean", "海洋", "marine", "sea"}},
      {"OCEAN", {"OCEAN"}},
      {"note\u017F", {"note\u017F"}},  // long s folds to s: the token "notes"
      {"zq", {"zq", "note\u017F"}},      // the same by the token alone
      {"\u212Aid", {"\u212Aid"}},      // Kelvin sign lower-cases to k
      {"etrie", {"etrie"}},          // inside "retrieval" only
      {"oceen tid", {"oceen tid"}},  // shingles alone
      {"知识", {"知识", "知识库"}},
      {"zzz", {"zzz", "  "}},
      {"", {}},
  };
  const std::string pieces[] = {"ocean", "Ocean", "OCE", "海", "洋", "火箭", "rocket", "tide", "ti", "知识库", "retr",
                                "marine", "卫星", "notes", "NOTES", "page", " ", "is", "about", "1", "2", "\u212A", "note\u017F", "\u017F"};
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), count(1, 4);
  for (int i = 0; i < 200; ++i) {
    auto text = [&] {
      std::string t;
      for (size_t n = count(rng); n > 0; --n) t += pieces[pick(rng)];
      return t;
    };
    Strings expanded{text()};
    for (size_t n = count(rng) - 1; n > 0; --n) expanded.push_back(text());
    // Half of them with a primary text of their own, so that a term can match only
    // by its tokens or as a substring, not through the primary's shingles.
    queries.emplace_back(i % 2 ? expanded[0] : text(), expanded);
  }
  for (const auto& [primary, expanded] : queries) {
    SCOPED_TRACE(primary);
    SearchCandidates got = persistentSearchCandidates(w.service(), primary, expanded);
    ASSERT_TRUE(got.usable);
    const auto want = ReferenceCandidates(index, primary, expanded);
    // In id order, each once: the reference's sets as lists.
    for (const char* type : {"wiki_page", "knowledge_item"}) {
      EXPECT_EQ(got.ids[type], Strings(want.at(type).begin(), want.at(type).end())) << type;
    }
  }
}

// Each query answered by a full pass and then from the file it wrote finds the same
// hits with the same reasons and plan. The scores may differ: corpus statistics cover
// the candidates only, and the file narrows them to the documents that can match.
TEST(SearchProjection, TheCurrentProjectionFindsWhatTheFullPassFinds) {
  SearchWorld w;
  AddGeneratedKnowledge(w);
  for (std::string q : {"ocean", "海洋资料 排除火箭", "知识库 retrieval", "tide notes", "all notes", "page 卫星"}) {
    SCOPED_TRACE(q);
    SearchRequest r = Query(q);
    r.project_id = "proj-1";
    r.limit = 500;
    fs::remove(w.ProjectionPath());
    auto full = w.MustRun(r);
    ASSERT_TRUE(persistentSearchCandidates(w.service(), q, Strings{q}).usable);
    auto current = w.MustRun(r);
    EXPECT_FALSE(full.hits.empty());
    auto summary = [](const SearchResponse& resp) {
      std::vector<std::pair<std::string, Strings>> out;
      for (const SearchHit& h : resp.hits) out.emplace_back(h.object_id + "/" + h.item.id, h.reasons);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(summary(full), summary(current));
    SearchPlan a = full.plan, b = current.plan;
    EXPECT_GE(a.candidate_count, b.candidate_count);
    a.candidate_count = b.candidate_count = 0;
    EXPECT_EQ(MustMarshal(Json(a)), MustMarshal(Json(b)));
  }
}

// The documented difference: with a current projection candidates are chosen on the
// redacted text, so a match only inside a protected span is found by the full pass alone.
TEST(SearchProjection, AMatchInsideAProtectedSpanIsFoundByTheFullPassOnly) {
  SearchWorld w;
  w.AddSource("s1");
  w.Add("knowledge_item", SearchWorld::Item("i-1", "credentials", "the key " + kSearchSecret, {"s1"}));
  w.Commit();
  const std::string q = kSearchSecret.substr(8);  // "4f9qz7lm2xw8rt6yp3vb", one token of the secret
  EXPECT_EQ(HitIDs(w.MustRun(Query(q))), Strings{"i-1"});
  EXPECT_TRUE(ReadSearchIndexStatus(w.service()).current);
  EXPECT_TRUE(w.MustRun(Query(q)).hits.empty());
}

// A document the projection holds redacted is still scored on its own text, whose
// shingles the searches of a current projection keep with it: the same hits and
// scores as the full pass gave, search after search.
TEST(SearchProjection, ARedactedDocumentScoresAsInTheFullPass) {
  SearchWorld w;
  w.AddSource("s1");
  w.Add("knowledge_item", SearchWorld::Item("i-1", "credentials", "the ocean key " + kSearchSecret, {"s1"}));
  w.Add("knowledge_item", SearchWorld::Item("i-2", "tides", "ocean tides and the key to them", {"s1"}));
  w.Commit();
  SearchResponse full = w.MustRun(Query("ocean key"));
  ASSERT_EQ(full.hits.size(), 2u);
  ASSERT_GT(full.hits[0].semantic_score, 0);
  full.plan.candidate_count = 0;
  for (int i = 0; i < 2; ++i) {
    SearchResponse held = w.MustRun(Query("ocean key"));
    EXPECT_TRUE(ReadSearchIndexStatus(w.service()).current);
    held.plan.candidate_count = 0;
    EXPECT_EQ(MustMarshal(Json(held)), MustMarshal(Json(full))) << "search " << i;
  }
}

// A write that fails leaves the answer as it is: a directory stands in the file's place.
TEST(SearchProjection, AFailedWriteLeavesTheAnswer) {
  SearchWorld w;
  w.AddSource("s1");
  w.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean", {"s1"}));
  w.Commit();
  fs::create_directories(w.ProjectionPath() + "/inside");
  auto first = w.MustRun(Query("ocean"));
  auto second = w.MustRun(Query("ocean"));
  EXPECT_EQ(HitIDs(first), Strings{"i-1"});
  EXPECT_EQ(MustMarshal(Json(first)), MustMarshal(Json(second)));
  EXPECT_FALSE(ReadSearchIndexStatus(w.service()).current);
}

}  // namespace
}  // namespace kestrune::knowledge::search
