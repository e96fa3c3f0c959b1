// The search projection held in memory: its token and shingle indexes pick exactly the
// documents that testing each document of the file picks, and a search answers the
// same whether the projection was just read, held from before, or missing, damaged or
// outdated (a full pass then, as without a held one); a projection too large for its
// file is held all the same, answering as the file would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/helpers.h"
#include "knowledge/search/documents.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/schema.h"
#include "knowledge/search/terms.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchWorld;

// Latin and Han texts, words that hold other words, a page and items of one source.
void HeldWorld(SearchWorld& w) {
  w.AddSource("s1");
  w.AddSource("s2");
  w.AddSource("s3");
  w.AddSource("s4");
  w.Add("knowledge_item", SearchWorld::Item("k1", "Ocean currents", "The oceans move heat around the planet.", {"s1"}));
  w.Add("knowledge_item", SearchWorld::Item("k2", "城市数据", "城市交通数据每天更新，海洋数据每周更新。", {"s2"}));
  w.Add("knowledge_item",
        SearchWorld::Item("k3", "Deploy notes", "Deploy with make release; the deploy-script runs tests.", {"s3"}));
  w.Add("knowledge_item", SearchWorld::Item("k4", "Garden", "Tomatoes need sun. 花园 needs water too.", {"s3"}));
  w.AddPage(SearchWorld::Page("p1", "River history", {"s4"}),
            {SearchWorld::MakeClaim("c1", "p1", "River", "flows to", "the ocean near the old city", "s4"),
             SearchWorld::MakeClaim("c2", "p1", "河流", "流向", "海洋和城市", "s4")});
  w.Commit();
}

std::string HeldDump(const Result<SearchResponse>& r) {
  if (!r) return "error: " + r.error().Text();
  return Json(*r).dump();
}

const std::vector<std::string>& HeldQueries() {
  static const std::vector<std::string> queries = {
      "ocean",         "OCEAN",           "oceans",       "cean",       "海洋",        "数据",
      "城",            "a",               "river notes",  "deploy-script", "make release", "deploy -script",
      "garden water",  "ocean currents heat", "河流 流向", "zzz nothing", "海洋 不要城市", "all ocean",
  };
  return queries;
}

TEST(HeldProjection, ItsIndexesPickWhatTestingEachDocumentPicks) {
  SearchWorld w;
  HeldWorld(w);
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  capture::AliasGroups groups = capture::activeAliases(w.service());
  groups["海洋"] = {"ocean", "sea"};
  for (const std::string& q : HeldQueries()) {
    SCOPED_TRACE(q);
    for (const std::vector<std::string>& expanded :
         {std::vector<std::string>{q}, expandQuery(q, groups), std::vector<std::string>{q, ""}}) {
      const SearchCandidates got = persistentSearchCandidates(w.service(), q, expanded);
      ASSERT_TRUE(got.usable);
      std::set<std::pair<std::string, std::string>> picked;
      for (const auto& [type, ids] : got.ids) {
        for (const std::string& id : ids) picked.emplace(type, id);
      }
      EXPECT_EQ(picked, projectionCandidatesByScan(bytes, q, expanded));
    }
  }
}

// Candidates are handed back in id order (byte order) also once commits have added
// documents at the end of the held projection, out of that order: ids that share a
// prefix, ids with letters beyond ASCII, and an item only a page links to, which is
// placed among the documents' ids.
TEST(HeldProjection, CandidatesComeInIdOrderAfterCommitsAddDocumentsOutOfIt) {
  SearchWorld w;
  for (const char* s : {"s1", "s2", "s4"}) w.AddSource(s);
  const std::vector<std::string> ids = {"k", "k-1", "k-10", "k-2", "k-e", "k-é", "k-z", "kz", "k-中", "k-éa", "ka"};
  for (size_t i = 0; i < ids.size(); ++i) {
    w.Add("knowledge_item", SearchWorld::Item(ids[i], "Ocean " + std::to_string(i),
                                              "ocean river notes " + std::to_string(i) + " 海洋", {i % 2 ? "s1" : "s2"}));
  }
  w.Add("knowledge_item", SearchWorld::Item("k-ä", "Linked", "the item a page stands for", {"s4"}));
  w.AddPage(SearchWorld::Page("p1", "River history", {"s4"}),
            {SearchWorld::MakeClaim("c1", "p1", "River", "flows to", "the ocean river notes", "s4")});
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file, in id order
  const std::vector<std::string> queries = {"ocean", "river notes", "ocean river notes 3", "海洋", "notes 1"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Changed items go to the end of the held documents, in no id order.
    for (const std::string& id : {std::string("k-é"), std::string("k"), std::string("k-10"), ids[static_cast<size_t>(round)]}) {
      w.Add("knowledge_item", SearchWorld::Item(id, "Ocean again " + std::to_string(round),
                                                "ocean river notes changed " + std::to_string(round), {"s2"}));
    }
    w.Commit();
    ASSERT_TRUE(w.Run(Query("warm up")));
    const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    std::string held;
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const std::vector<std::string> expanded = {q};
      const SearchCandidates got = persistentSearchCandidates(w.service(), q, expanded);
      ASSERT_TRUE(got.usable);
      std::set<std::pair<std::string, std::string>> picked;
      for (const auto& [type, list] : got.ids) {
        EXPECT_TRUE(std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end())
            << type << ": " << ::testing::PrintToString(list);
        for (const std::string& id : list) picked.emplace(type, id);
      }
      EXPECT_EQ(picked, projectionCandidatesByScan(bytes, q, expanded));
      EXPECT_TRUE(picked.contains({"knowledge_item", "k-ä"}) || !picked.contains({"wiki_page", "p1"}));
      held += HeldDump(w.Run(Query(q))) + "\n";
    }
    // A fresh full pass over the same state answers alike.
    ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
    std::string fresh;
    for (const std::string& q : queries) fresh += HeldDump(w.Run(Query(q))) + "\n";
    EXPECT_EQ(fresh, held);
  }
}

TEST(HeldProjection, ASearchAnswersAlikeHeldReadAgainMissingDamagedAndStale) {
  SearchWorld w;
  HeldWorld(w);
  ASSERT_TRUE(capture::SaveAliasRule(w.service(), Context::Background(),
                                     {.id = "", .canonical = "海洋", .aliases = {"ocean"}, .active = true}));
  std::vector<SearchRequest> requests;
  for (const std::string& q : HeldQueries()) requests.push_back(Query(q));
  SearchRequest paged = Query("ocean");
  paged.limit = 1;
  requests.push_back(paged);
  paged.cursor = "1";
  requests.push_back(paged);
  SearchRequest excluded = Query("ocean");
  excluded.exclude_terms = {"city"};
  requests.push_back(excluded);
  SearchRequest scoped = Query("ocean", "selected_sources");
  scoped.source_ids = {"s1"};
  requests.push_back(scoped);
  SearchRequest project = Query("数据", "current_project");
  project.project_id = "proj-1";
  requests.push_back(project);

  // What a full pass answers (no file), and what the projection it writes answers.
  auto full_pass = [&](const SearchRequest& r) {
    EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
    return HeldDump(w.Run(r));
  };
  int told_apart = 0;
  for (const SearchRequest& r : requests) {
    SCOPED_TRACE(r.query + " " + r.cursor);
    const std::string missing = full_pass(r);
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    const std::string read = HeldDump(w.Run(r));  // the file read and held
    told_apart += missing != read ? 1 : 0;
    EXPECT_EQ(HeldDump(w.Run(r)), read) << "held";
    // The same bytes written anew make another file: read again, the same answer.
    const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", bytes);
    ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
    EXPECT_EQ(HeldDump(w.Run(r)), read) << "read again";
    // A damaged file serves nothing, whatever is held: a full pass.
    fileutil::testing::WriteFileOrDie(w.ProjectionPath(), bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(HeldDump(w.Run(r)), missing) << "damaged";
    EXPECT_EQ(HeldDump(w.Run(r)), read) << "rewritten by that pass";
    EXPECT_EQ(full_pass(r), missing) << "missing";
  }
  // A full pass counts every visible document as a candidate, the projection only
  // those it picks: the rows above would see a held projection wrongly served.
  EXPECT_GT(told_apart, 0);

  // A commit outdates what is held: the next search answers for the new state, as the
  // projection a full pass over it makes answers.
  ASSERT_TRUE(w.Run(Query("ocean")));
  ASSERT_TRUE(w.Run(Query("ocean")));
  w.Add("knowledge_item", SearchWorld::Item("k5", "Sea ocean", "Another ocean note.", {"s1"}));
  w.Commit();
  const std::string stale = HeldDump(w.Run(Query("ocean")));
  EXPECT_NE(stale.find("\"k5\""), std::string::npos) << stale;
  EXPECT_NE(full_pass(Query("ocean")), stale) << "the projection followed the commit";
  EXPECT_EQ(HeldDump(w.Run(Query("ocean"))), stale);

  // A commit between the search's two watermarks fails it, held projection or not.
  ASSERT_TRUE(w.Run(Query("ocean")));
  auto changed = searchWithHook(w.service(), Query("ocean"), [&] {
    w.Add("knowledge_item", SearchWorld::Item("k6", "Ocean six", "More ocean.", {"s2"}));
    w.Commit();
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), kErrSearchCorpusChanged.Text());
}

// A hit of an item shares its body with what the searches hold of the item rather
// than copying it (a body can run to megabytes), and still writes, and reads back, the
// item as it was saved: body and all, in the item's own key order. Whether the search
// makes a full pass, reads the projection's file or holds it.
TEST(HeldProjection, AHitSharesItsItemsBodyAndWritesTheItemAsSaved) {
  SearchWorld w;
  HeldWorld(w);
  std::string long_body = "Ocean log.";
  while (long_body.size() < (size_t{1} << 20)) long_body += " The tide turns at the harbour wall, 潮水转向。";
  w.Add("knowledge_item", SearchWorld::Item("k9", "Ocean log", long_body, {"s2"}));
  w.Commit();
  ASSERT_FALSE(purgeManagedSearchProjection(w.service()));

  std::map<std::string, std::shared_ptr<const std::string>> last;
  for (const char* pass : {"full pass", "file read", "held", "held again"}) {
    SCOPED_TRACE(pass);
    const SearchResponse got = w.MustRun(Query("ocean"));
    std::map<std::string, std::shared_ptr<const std::string>> items;
    for (const SearchHit& hit : got.hits) {
      if (hit.object_type != "knowledge_item") continue;
      SCOPED_TRACE(hit.object_id);
      KnowledgeItem saved;
      ASSERT_TRUE(w.store().Get("knowledge_item", hit.object_id, &saved));
      EXPECT_EQ(hit.Body(), saved.body);
      const Json j = Json(hit);
      EXPECT_EQ(j.at("item").dump(), Json(saved).dump());
      SearchHit back;
      ASSERT_FALSE(FromJson(j, &back));
      EXPECT_EQ(back.Body(), saved.body);
      EXPECT_EQ(Json(back).dump(), j.dump());
      if (hit.held_body) {
        EXPECT_EQ(hit.item.body, "") << "a copy beside the shared body";
      }
      items[hit.object_id] = hit.held_body;
    }
    ASSERT_TRUE(items.contains("k1") && items.contains("k9")) << items.size();
    if (std::string_view(pass) == "held again") {
      for (const auto& [id, body] : items) {
        ASSERT_TRUE(body) << id;
        EXPECT_EQ(body, last.at(id)) << id << ": the body copied again";
      }
    }
    last = items;
  }
}

// A Latin term is picked inside words of any script, beside Han text, digits, letters
// that fold to Latin ones, combining marks and one-letter words, as testing each
// document's text for it picks it.
TEST(HeldProjection, ALatinTermInsideAWordOfAnyScriptIsPickedAsTestingEachTextPicksIt) {
  SearchWorld w;
  w.AddSource("t1");
  const std::vector<std::string> texts = {
      "caféocean naïveté über-sea x2ocean3",
      "海洋ocean城市 seaside",
      "İstanbul \u212Aelvin oceanİ",
      "o c e a n spaced, oc-ean split, oce\u0301an",
      "ｏｃｅａｎ fullwidth and a b single letters ab",
      "j q 7 alone",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    w.Add("knowledge_item", SearchWorld::Item("t" + std::to_string(i), "Text", texts[i], {"t1"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  size_t picked_any = 0;
  for (const std::string q : {"ocean", "cean", "sea", "stanbul", "elvin", "kelvin", "ce", "ab", "ve", "e", "2oc",
                              "an3", "oce", "ｏｃｅａｎ", "fé", "ocean城", "q", "j", "7"}) {
    SCOPED_TRACE(q);
    const std::vector<std::string> expanded = {q};
    const SearchCandidates got = persistentSearchCandidates(w.service(), q, expanded);
    ASSERT_TRUE(got.usable);
    std::set<std::pair<std::string, std::string>> picked;
    for (const auto& [type, ids] : got.ids) {
      for (const std::string& id : ids) picked.emplace(type, id);
    }
    EXPECT_EQ(picked, projectionCandidatesByScan(bytes, q, expanded));
    picked_any += picked.size();
  }
  EXPECT_GT(picked_any, 20u);
}

// The keys holding a term are found through their runs of letters: words of one to
// nine letters and digits drawn from a few (so that runs are shared by many keys),
// beside Han text and words of other scripts, and every piece of two to seven of them
// as a term, alone and inside a phrase, are picked as testing each document picks them;
// so again after a commit adds words the projection had no key for.
TEST(HeldProjection, ATermIsPickedThroughTheRunsOfItsKeysAsTestingEachTextPicksIt) {
  SearchWorld w;
  w.AddSource("r1");
  std::mt19937 rng(254);
  auto word = [&] {
    static const char kLetters[] = "abcde19";
    std::string out;
    for (size_t n = 1 + rng() % 9; n > 0; --n) out += kLetters[rng() % 7];
    return out;
  };
  std::vector<std::string> words;
  auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      words.push_back(word());
      out += words.back() + (i % 5 == 0 ? "海洋" : i % 7 == 0 ? "-é" : " ");
    }
    return out;
  };
  for (int i = 0; i < 30; ++i) {
    w.Add("knowledge_item", SearchWorld::Item("r" + std::to_string(i), "Runs", text(12), {"r1"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  auto check = [&](size_t first_word) {
    const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    std::set<std::string> terms = {"zz", "ax", "abcdeab", "e1", "9", "海洋a"};
    for (size_t i = first_word; i < words.size(); ++i) {
      const std::string& wd = words[i];
      for (size_t len = 2; len <= 7 && len <= wd.size(); ++len) terms.insert(wd.substr(rng() % (wd.size() - len + 1), len));
    }
    size_t picked_any = 0;
    for (const std::string& term : terms) {
      for (const std::vector<std::string>& expanded :
           {std::vector<std::string>{term}, std::vector<std::string>{term + " " + words[first_word]}}) {
        SCOPED_TRACE(expanded.front());
        const SearchCandidates got = persistentSearchCandidates(w.service(), expanded.front(), expanded);
        ASSERT_TRUE(got.usable);
        std::set<std::pair<std::string, std::string>> picked;
        for (const auto& [type, ids] : got.ids) {
          for (const std::string& id : ids) picked.emplace(type, id);
        }
        EXPECT_EQ(picked, projectionCandidatesByScan(bytes, expanded.front(), expanded));
        picked_any += picked.size();
      }
    }
    EXPECT_GT(picked_any, terms.size());
  };
  check(0);
  // New words in a changed item and a new one: the held projection follows the commit
  // with keys it did not have.
  const size_t first_new = words.size();
  w.Add("knowledge_item", SearchWorld::Item("r3", "Runs again", text(12) + " eeeeeeeee 1d1d1d1", {"r1"}));
  w.Add("knowledge_item", SearchWorld::Item("r99", "Runs new", text(12), {"r1"}));
  words.push_back("eeeeeeeee");
  words.push_back("1d1d1d1");
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  check(first_new);
}

// A file's texts need not be lower-cased, as the store's own are: a term its tokens
// hold (the tokenizer lowers the letters it keeps) is picked only where the text holds
// it byte for byte, as testing each text picks it, whatever letters or code points
// lowering turned into the token's.
TEST(HeldProjection, ATextNotLowerCasedIsPickedForATermOnlyWhereItsBytesHoldIt) {
  SearchWorld w;
  w.AddSource("u1");
  const std::vector<std::string> texts = {
      "OCEAN liner in capitals",      "Ocean Sea begins with capitals", "ocean lower cased, Sea in capitals",
      "\u212Aelvin kelvin scale",     "\u212Aelvin alone",               "\u0130stanbul and istanbul",
      "\u0130stanbul alone",          "plain seaside ocean",            "x2OCEAN3 mixed run",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    w.Add("knowledge_item", SearchWorld::Item("u" + std::to_string(i), "Text", "body " + std::to_string(i), {"u1"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  auto parsed = ParseJson(fileutil::testing::ReadFileOrDie(w.ProjectionPath()));
  ASSERT_TRUE(parsed);
  size_t replaced = 0;
  for (Json& doc : (*parsed)["documents"]) {
    const std::string id = doc["objectId"].get<std::string>();
    if (doc["objectType"].get<std::string>() != "knowledge_item" || id.size() < 2 || id[0] != 'u') continue;
    const std::string& text = texts.at(static_cast<size_t>(std::stoi(id.substr(1))));
    std::vector<std::string> tokens;
    for (const std::string& t : tokenize(text)) {
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    }
    doc["searchText"] = text;
    doc["tokens"] = tokens;
    ++replaced;
  }
  ASSERT_EQ(replaced, texts.size());
  const std::string bytes = parsed->dump();
  fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", bytes);
  ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
  size_t picked_any = 0;
  for (const std::string q : {"ocean", "cean", "sea", "kelvin", "elvin", "stanbul", "istanbul", "2ocean", "capitals"}) {
    SCOPED_TRACE(q);
    const std::vector<std::string> expanded = {q};
    const SearchCandidates got = persistentSearchCandidates(w.service(), q, expanded);
    ASSERT_TRUE(got.usable);
    std::set<std::pair<std::string, std::string>> picked;
    for (const auto& [type, ids] : got.ids) {
      for (const std::string& id : ids) picked.emplace(type, id);
    }
    EXPECT_EQ(picked, projectionCandidatesByScan(bytes, q, expanded));
    picked_any += picked.size();
  }
  EXPECT_GT(picked_any, 10u);
}

// The file is read document by document: any text that decodes to the same index
// serves alike (members in another order, white space, members it does not know, a
// second list of documents standing for the first), and one with a document of the
// wrong shape serves nothing, as a whole decoding would reject it.
TEST(HeldProjection, TheFileReadDocumentByDocumentTakesWhatAWholeDecodingTakes) {
  SearchWorld w;
  HeldWorld(w);
  const SearchRequest request = Query("ocean");
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  const std::string read = HeldDump(w.Run(request));
  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
  const std::string missing = HeldDump(w.Run(request));  // a full pass, which writes the file again
  ASSERT_EQ(fileutil::testing::ReadFileOrDie(w.ProjectionPath()), bytes);
  ASSERT_NE(missing, read);  // the rows below can tell the two apart

  auto parsed = ParseJson(bytes);
  ASSERT_TRUE(parsed);
  Json reordered = Json::object();
  reordered["documents"] = (*parsed)["documents"];
  reordered["unknown"] = Json::array({1, Json::object({{"documents", 5}})});
  reordered["signature"] = (*parsed)["signature"];
  reordered["version"] = (*parsed)["version"];
  Json wrong_shape = *parsed;
  wrong_shape["documents"].insert(wrong_shape["documents"].begin(), Json::object({{"objectId", 5}}));
  // Served, a file answers as the one written, or, holding no documents, picks none;
  // not served, the search is a full pass.
  enum class Answer { kAsWritten, kNoCandidates, kFullPass };
  struct Case {
    const char* name;
    std::string text;
    Answer want;
  } cases[] = {
      {"as written", bytes, Answer::kAsWritten},
      {"members reordered, spaced, with one unknown", reordered.dump(2), Answer::kAsWritten},
      {"a second list standing for an empty first", "{\"documents\":[]," + bytes.substr(1), Answer::kAsWritten},
      {"an empty second list standing for the first", bytes.substr(0, bytes.size() - 1) + ",\"documents\":[]}",
       Answer::kNoCandidates},
      {"documents null after them", bytes.substr(0, bytes.size() - 1) + ",\"documents\":null}", Answer::kNoCandidates},
      {"a document of the wrong shape", wrong_shape.dump(), Answer::kFullPass},
      {"trailing bytes", bytes + "x", Answer::kFullPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", c.text);
    ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
    const Result<SearchResponse> got = w.Run(request);
    switch (c.want) {
      case Answer::kAsWritten:
        EXPECT_EQ(HeldDump(got), read);
        break;
      case Answer::kNoCandidates:
        ASSERT_TRUE(got);
        EXPECT_EQ(got->plan.candidate_count, 0);
        EXPECT_TRUE(got->hits.empty());
        break;
      case Answer::kFullPass:
        EXPECT_EQ(HeldDump(got), missing);
        break;
    }
  }
}

// The writer encodes its documents one by one: the file is still one whole index, its
// documents in type and id order with their members in the file's order, read back as
// current, for no documents as for several.
TEST(HeldProjection, TheFileWrittenDocumentByDocumentIsOneWholeIndex) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "no documents" : "documents");
    SearchWorld w;
    if (empty) {
      w.AddSource("s1");
      w.Commit();
    } else {
      HeldWorld(w);
    }
    ASSERT_TRUE(w.Run(Query("warm up")));
    const SearchIndexStatus status = ReadSearchIndexStatus(w.service());
    ASSERT_TRUE(status.current);
    const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    ASSERT_TRUE(bytes.starts_with("{\"version\":3,\"signature\":\"" + status.signature + "\",\"documents\":["))
        << bytes.substr(0, 200);
    ASSERT_TRUE(bytes.ends_with("]}"));
    const Json parsed = Json::parse(bytes);
    ASSERT_EQ(parsed.size(), 3u);
    const Json& docs = parsed.at("documents");
    ASSERT_EQ(static_cast<int64_t>(docs.size()), status.document_count);
    EXPECT_EQ(docs.empty(), empty);
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Json& d : docs) keys.emplace_back(d.at("objectType").get<std::string>(), d.at("objectId").get<std::string>());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    if (!empty) {
      EXPECT_NE(bytes.find("\"documents\":[{\"objectId\":"), std::string::npos);
      EXPECT_NE(bytes.find("},{\"objectId\":"), std::string::npos);
    }
  }
}

// Restores the writer's size limit however the test ends.
struct ProjectionLimitForTest {
  explicit ProjectionLimitForTest(int64_t bytes) { setSearchProjectionWriteLimitForTesting(bytes); }
  ~ProjectionLimitForTest() { setSearchProjectionWriteLimitForTesting(0); }
};

TEST(HeldProjection, OneTooLargeForItsFileIsHeldAndAnswersAsTheFileWould) {
  SearchWorld w;
  HeldWorld(w);
  std::vector<SearchRequest> requests;
  for (const std::string& q : HeldQueries()) requests.push_back(Query(q));
  SearchRequest paged = Query("ocean");
  paged.limit = 1;
  paged.cursor = "1";
  requests.push_back(paged);
  SearchRequest excluded = Query("ocean");
  excluded.exclude_terms = {"city"};
  requests.push_back(excluded);
  // What a full pass answers and what the file it writes answers, at the usual limit.
  std::vector<std::string> full, from_file;
  for (const SearchRequest& r : requests) {
    EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
    full.push_back(HeldDump(w.Run(r)));
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    from_file.push_back(HeldDump(w.Run(r)));
  }

  const SearchIndexStatus with_file = ReadSearchIndexStatus(w.service());
  ASSERT_TRUE(with_file.current);
  ProjectionLimitForTest tiny(1);
  EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
  EXPECT_EQ(HeldDump(w.Run(requests[0])), full[0]) << "the first search is a full pass";
  EXPECT_FALSE(std::filesystem::exists(w.ProjectionPath())) << "an encoding over the limit is not written";
  // The status says what the searches use: the projection held without its file is
  // current, with the documents the file would have held.
  {
    const SearchIndexStatus held = ReadSearchIndexStatus(w.service());
    EXPECT_TRUE(held.current);
    EXPECT_EQ(held.version, kSearchProjectionVersion);
    EXPECT_EQ(held.signature, with_file.signature);
    EXPECT_EQ(held.document_count, with_file.document_count);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].query + " " + requests[i].cursor);
    EXPECT_EQ(HeldDump(w.Run(requests[i])), from_file[i]) << "held without its file";
  }
  EXPECT_FALSE(std::filesystem::exists(w.ProjectionPath()));

  // A commit reaches it as it reaches a file: the search after it finds the new item,
  // and so does the next.
  w.Add("knowledge_item", SearchWorld::Item("k5", "Sea ocean", "Another ocean note.", {"s1"}));
  w.Commit();
  // Until a search follows the commit, the held projection is of the state before it.
  {
    const SearchIndexStatus stale = ReadSearchIndexStatus(w.service());
    EXPECT_FALSE(stale.current);
    EXPECT_EQ(stale.signature, with_file.signature);
    EXPECT_NE(stale.signature, *searchProjectionSignature(w.service()));
    EXPECT_EQ(stale.document_count, with_file.document_count);
  }
  const std::string after_commit = HeldDump(w.Run(Query("ocean")));
  EXPECT_NE(after_commit.find("\"k5\""), std::string::npos) << after_commit;
  const std::string held_again = HeldDump(w.Run(Query("ocean")));
  EXPECT_NE(held_again.find("\"k5\""), std::string::npos) << held_again;
  {
    const SearchIndexStatus followed = ReadSearchIndexStatus(w.service());
    EXPECT_TRUE(followed.current);
    EXPECT_EQ(followed.signature, *searchProjectionSignature(w.service()));
    EXPECT_EQ(followed.document_count, with_file.document_count + 1);
  }
  // A file put in its place is what the status reads, as the searches do.
  fileutil::testing::WriteFileOrDie(w.ProjectionPath(), "{ damaged");
  {
    const SearchIndexStatus damaged = ReadSearchIndexStatus(w.service());
    EXPECT_FALSE(damaged.current);
    EXPECT_EQ(damaged.document_count, 0);
  }
  setSearchProjectionWriteLimitForTesting(0);
  EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
  ASSERT_TRUE(w.Run(Query("ocean")));
  EXPECT_EQ(HeldDump(w.Run(Query("ocean"))), held_again) << "as the file written at the usual limit answers";
}

// A projection too large for its file follows commits as one with a file does: the
// search after each screens the texts of the documents the commit changed alone, and
// answers as the full pass over the same state (made by a damaged file in its place,
// which the pass removes again) answers.
TEST(HeldProjection, OneTooLargeForItsFileFollowsCommitsWithoutAFullPass) {
  auto screened = std::make_shared<std::atomic<int64_t>>(0);
  SearchWorld w({.screened = screened});
  HeldWorld(w);
  ProjectionLimitForTest tiny(1);
  ASSERT_TRUE(w.Run(Query("warm up")));  // the full pass, held without its file
  ASSERT_FALSE(std::filesystem::exists(w.ProjectionPath()));
  const std::vector<std::string> queries = {"ocean", "海洋", "deploy", "river notes", "note", "garden 不要water"};
  auto answers = [&] {
    std::string out;
    for (const std::string& q : queries) out += HeldDump(w.Run(Query(q))) + "\n";
    return out;
  };
  struct Step {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"an item added", [&] { w.Add("knowledge_item", SearchWorld::Item("k5", "Sea ocean", "Another ocean note.", {"s1"})); }},
      {"an item changed",
       [&] { w.Add("knowledge_item", SearchWorld::Item("k1", "Ocean tides", "The oceans rise twice a day.", {"s1"})); }},
      {"a page added",
       [&] {
         w.AddPage(SearchWorld::Page("p2", "Deploy page", {"s3"}),
                   {SearchWorld::MakeClaim("c3", "p2", "Deploy", "uses", "make release notes", "s3")});
       }},
      {"a claim changed",
       [&] { w.Add("claim", SearchWorld::MakeClaim("c1", "p1", "River", "flows to", "the ocean and the harbor", "s4")); }},
      {"a source added", [&] { w.AddSource("s9"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    w.Commit();
    const int64_t before = *screened;
    ASSERT_TRUE(w.Run(Query("warm up")));
    EXPECT_LE(*screened - before, 2) << "a full pass screens every document's text";
    EXPECT_FALSE(std::filesystem::exists(w.ProjectionPath()));
    const std::string followed = answers();
    fileutil::testing::WriteFileOrDie(w.ProjectionPath(), "{ damaged");
    const int64_t before_pass = *screened;
    ASSERT_TRUE(w.Run(Query("warm up")));
    EXPECT_GE(*screened - before_pass, 5) << "the damaged file makes a full pass";
    EXPECT_FALSE(std::filesystem::exists(w.ProjectionPath())) << "an encoding over the limit is not written";
    EXPECT_EQ(answers(), followed);
  }
}

// The index of the token keys' runs of three (and pairs) follows each commit with the
// keys the commit's documents add, in layers, instead of being made again whole: after
// every commit of a table (items added, changed and purged, a page, a claim, sources
// added and changed, a PDF snapshot added and purged), in a projection with its file and
// in one too large for it, every run of letters of every word met so far finds through
// the followed index exactly the keys one made whole finds, and the candidates are those
// testing each document of the file picks. Words of one to nine letters, some with a
// letter beyond ASCII that splits their runs, beside Han words that take key places of
// their own. Each commit indexes only about the keys it adds, far fewer than all keys.
TEST(HeldProjection, AfterEachCommitTheFollowedKeyIndexFindsWhatOneMadeWholeFinds) {
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "with its file" : "too large for its file");
    std::optional<ProjectionLimitForTest> tiny;
    if (!with_file) tiny.emplace(1);
    SearchWorld w;
    for (const char* s : {"s1", "s2", "s3", "s4"}) w.AddSource(s);
    w.AddSource("pdf1", {"read", "index"}, "", "pdf", "scanned text");
    std::mt19937 rng(with_file ? 255 : 256);
    std::vector<std::string> words;
    auto text = [&](int n) {
      static const std::vector<std::string> kLetters = {"a", "b", "c", "d", "e", "1", "9", "é"};
      static const std::vector<std::string> kHan = {"海洋", "城市", "河流数据", "库"};
      std::string out;
      for (int i = 0; i < n; ++i) {
        std::string word;
        for (size_t len = 1 + rng() % 9; len > 0; --len) word += kLetters[rng() % kLetters.size()];
        words.push_back(word);
        out += word + (i % 4 == 0 ? kHan[rng() % kHan.size()] : " ");
      }
      return out;
    };
    for (int i = 0; i < 40; ++i) {
      w.Add("knowledge_item", SearchWorld::Item("r" + std::to_string(i), "Runs", text(12), {i % 2 ? "s1" : "s2"}));
    }
    w.Add("knowledge_item", SearchWorld::Item("rp", "Scanned", text(6), {"pdf1"}));
    w.AddPage(SearchWorld::Page("p1", "Runs page", {"s4"}),
              {SearchWorld::MakeClaim("c1", "p1", "Runs", "hold", text(6), "s4")});
    w.Commit();
    ASSERT_TRUE(w.Run(Query("warm up")));  // the full pass
    ASSERT_TRUE(w.Run(Query("warm up")));  // the first search of the held projection makes its index whole

    // The runs of two or more of [a-z0-9] in the words met so far, and a few no key holds.
    auto terms = [&] {
      std::set<std::string> out = {"zz", "ax", "abcdeab", "e1e1e1e1", "99"};
      for (const std::string& word : words) {
        std::vector<std::string> runs;
        std::string run;
        for (char c : word + " ") {
          if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            run += c;
            continue;
          }
          if (run.size() >= 2) runs.push_back(run);
          run.clear();
        }
        for (const std::string& r : runs) {
          for (size_t len = 2; len <= r.size() && len <= 7; ++len) {
            out.insert(r.substr(rng() % (r.size() - len + 1), len));
          }
        }
      }
      return out;
    };
    struct Step {
      std::string name;
      std::function<void()> apply;
      bool commits = false;  // commits itself
    };
    auto purge = [&](const std::string& type, const std::string& id) {
      CommitRequest req;
      req.reason = "search test purge";
      req.mutations.push_back({.action = std::string(kMutationPurge), .type = type, .id = id, .value = ""});
      ASSERT_TRUE(w.store().Commit(Context::Background(), req));
    };
    const std::vector<Step> steps = {
        {"an item added", [&] { w.Add("knowledge_item", SearchWorld::Item("r99", "Runs new", text(8), {"s1"})); }},
        {"an item changed", [&] { w.Add("knowledge_item", SearchWorld::Item("r3", "Runs again", text(8), {"s2"})); }},
        {"an item purged", [&] { purge("knowledge_item", "r99"); }, true},
        {"a page added",
         [&] {
           w.AddPage(SearchWorld::Page("p2", "Second page", {"s3"}),
                     {SearchWorld::MakeClaim("c2", "p2", "Page", "holds", text(6), "s3")});
         }},
        {"a claim changed", [&] { w.Add("claim", SearchWorld::MakeClaim("c1", "p1", "Runs", "hold", text(6), "s4")); }},
        {"a source added", [&] { w.AddSource("s9"); }},
        {"a source changed",
         [&] {
           Source s = knowledge::testing::WorldSource("s1", {"read", "index"}, "file");
           s.lineage_id = "lineage-s1";
           s.title = "Source renamed " + text(2);
           w.Add("source", s);
         }},
        {"a PDF snapshot added",
         [&] {
           Snapshot snap = knowledge::testing::WorldSnapshot("snap-pdf1-new", "pdf1", "scan \x01\x02\x03 unreadable");
           snap.version = 10;
           w.Add("snapshot", snap);
         }},
        {"a PDF snapshot purged", [&] { purge("snapshot", "snap-pdf1-new"); }, true},
        {"items added with Han and new runs",
         [&] {
           w.Add("knowledge_item", SearchWorld::Item("r1", "Runs", text(10) + " 新的词 9e9e9e9e9", {"s1"}));
           words.push_back("9e9e9e9e9");
           w.Add("knowledge_item", SearchWorld::Item("r100", "Runs", text(10), {"s3"}));
         }},
    };
    uint64_t indexed_by_commits = 0;
    size_t most_layers = 0;
    size_t keys = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.apply();
      if (!step.commits) w.Commit();
      const uint64_t indexed_before = heldTokenKeysIndexedForTesting();
      ASSERT_TRUE(w.Run(Query("warm up")));  // follows the commit
      const uint64_t indexed = heldTokenKeysIndexedForTesting() - indexed_before;
      indexed_by_commits += indexed;
      const SearchIndexStatus status = ReadSearchIndexStatus(w.service());
      EXPECT_TRUE(status.current);
      EXPECT_EQ(std::filesystem::exists(w.ProjectionPath()), with_file);
      const std::string bytes = with_file ? fileutil::testing::ReadFileOrDie(w.ProjectionPath()) : "";
      const std::set<std::string> term_set = terms();
      const std::vector<std::string> all_terms(term_set.begin(), term_set.end());
      const std::optional<HeldTokenKeysHolding> got = heldTokenKeysHoldingForTesting(w.service(), all_terms);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->followed.size(), all_terms.size());
      ASSERT_EQ(got->rebuilt.size(), all_terms.size());
      most_layers = std::max(most_layers, got->layers);
      keys = got->keys;
      size_t found_any = 0;
      for (size_t t = 0; t < all_terms.size(); ++t) {
        const std::string& term = all_terms[t];
        SCOPED_TRACE(term);
        EXPECT_EQ(got->followed[t], got->rebuilt[t]);
        found_any += got->followed[t].size();
        // The candidates of every seventh term, as testing each document picks them.
        if (with_file && t % 7 == 0) {
          const std::vector<std::string> expanded = {term};
          const SearchCandidates picked = persistentSearchCandidates(w.service(), term, expanded);
          ASSERT_TRUE(picked.usable);
          std::set<std::pair<std::string, std::string>> ids;
          for (const auto& [type, of_type] : picked.ids) {
            for (const std::string& id : of_type) ids.emplace(type, id);
          }
          EXPECT_EQ(ids, projectionCandidatesByScan(bytes, term, expanded));
        }
      }
      EXPECT_GT(found_any, words.size());
      EXPECT_LT(indexed * 4, keys) << "a commit indexes the keys it adds, not every key";
    }
    EXPECT_GE(most_layers, 2u) << "the commits were followed, not passed over whole";
    EXPECT_LT(indexed_by_commits, keys) << "the commits together index fewer keys than one whole index";
  }
}

// The answers of a service opened on a copy of w's store as it is now, which holds
// nothing from earlier searches (a store of its own): the copy's projection file is
// current when w's is.
std::vector<std::string> AnswersOfACopy(SearchWorld& w, const std::vector<SearchRequest>& requests) {
  fileutil::testing::TempDir copy;
  std::filesystem::copy(w.state_dir(), copy.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  auto store = OpenForStateDir(copy.path());
  EXPECT_TRUE(store) << store.error().Text();
  if (!store) return {};
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = testing::SearchClassifier();
  auto service = NewService(std::move(*store), std::move(hooks));
  EXPECT_TRUE(service) << service.error().Text();
  if (!service) return {};
  EXPECT_TRUE(ReadSearchIndexStatus(**service).current);
  std::vector<std::string> out;
  for (const SearchRequest& r : requests) out.push_back(HeldDump(Search(**service, r)));
  return out;
}

// The projection a search took its candidates from stays as it was while later commits
// are followed into copies of it, which share the lists they leave alone with it: the
// documents and counts its token lists give for every word, old and new, are the same
// after each of a run of commits (words added to lists it holds and keys it lacks, items
// changed, added and purged) as when it was taken.
TEST(HeldProjection, CandidatesTakenBeforeCommitsKeepTheirListsAsTheSearchesFollowThem) {
  SearchWorld w;
  for (const char* s : {"s1", "s2"}) w.AddSource(s);
  std::mt19937 rng(236);
  std::vector<std::string> words;
  auto text = [&](int n) {
    static const std::vector<std::string> kLetters = {"a", "b", "c", "d", "e", "f"};
    std::string out;
    for (int i = 0; i < n; ++i) {
      // Most words again from those met, so that a commit adds to lists held before.
      std::string word;
      if (!words.empty() && rng() % 3 != 0) {
        word = words[rng() % words.size()];
      } else {
        for (size_t len = 2 + rng() % 6; len > 0; --len) word += kLetters[rng() % kLetters.size()];
        words.push_back(word);
      }
      out += word + " ";
    }
    return out;
  };
  for (int i = 0; i < 60; ++i) {
    w.Add("knowledge_item", SearchWorld::Item("k" + std::to_string(i), "Lists", text(20), {i % 2 ? "s1" : "s2"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // the full pass
  using Counts = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Taken {
    SearchCandidates candidates;
    uint32_t places = 0;
    std::map<std::string, Counts> counts;  // of each word met by then and later
  };
  auto counts_of = [](const SearchCandidates& c, const std::string& word) {
    Counts out;
    EXPECT_TRUE(c.EachTokenCount(word, [&](uint32_t place, uint32_t count) { out.emplace_back(place, count); }));
    return out;
  };
  std::vector<std::string> every_word;
  std::vector<Taken> taken;
  auto take = [&] {
    Taken& t = taken.emplace_back();
    const std::vector<std::string> expanded = {"lists"};
    t.candidates = persistentSearchCandidates(w.service(), "lists", expanded);
    ASSERT_TRUE(t.candidates.usable);
    t.places = t.candidates.places;
    for (const std::string& word : words) t.counts.emplace(word, counts_of(t.candidates, word));
  };
  take();
  for (int step = 0; step < 30; ++step) {
    SCOPED_TRACE(step);
    const std::string id = "k" + std::to_string(step % 7 == 6 ? 100 + step : step);
    if (step % 5 == 4) {
      CommitRequest req;
      req.reason = "search test purge";
      req.mutations.push_back(
          {.action = std::string(kMutationPurge), .type = "knowledge_item", .id = "k" + std::to_string(step), .value = ""});
      ASSERT_TRUE(w.store().Commit(Context::Background(), req));
    } else {
      w.Add("knowledge_item", SearchWorld::Item(id, "Lists again", text(24), {"s1"}));
      w.Commit();
    }
    ASSERT_TRUE(w.Run(Query("lists")));  // follows the commit
    every_word.assign(words.begin(), words.end());
    every_word.push_back("lists");
    every_word.push_back("again");
    for (Taken& t : taken) {
      EXPECT_EQ(t.candidates.places, t.places);
      for (const std::string& word : every_word) {
        const Counts now = counts_of(t.candidates, word);
        auto [it, first] = t.counts.emplace(word, now);
        if (!first) {
          ASSERT_EQ(now, it->second) << word;
        }
      }
    }
    take();
  }
  // The commits were followed, not passed over whole: the newest projection holds the
  // places of the first one's documents and those the commits added after them.
  EXPECT_GT(taken.back().places, taken.front().places);
}

// Hundreds of items held, each found again by id among the others: the searches that
// find them held answer, scores and order and all, as the same searches of a store
// that held nothing, and as they answered when they held them first.
TEST(HeldProjection, ManyHeldItemsAnswerAsAStoreThatHeldNothing) {
  SearchWorld w;
  const std::vector<std::string> words = {"ocean", "tide", "current", "harbor", "reef",   "delta",  "海洋",
                                          "城市",  "river", "salt",    "wave",   "storm", "数据",   "atlas"};
  std::mt19937 rng(236);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1), length(3, 40);
  constexpr int kSources = 30;
  for (int s = 0; s < kSources; ++s) w.AddSource("s" + std::to_string(s));
  for (int i = 0; i < 400; ++i) {
    std::string title = words[pick(rng)] + " " + words[pick(rng)] + " " + std::to_string(i);
    std::string body;
    for (size_t n = length(rng); n > 0; --n) body += words[pick(rng)] + (n % 7 == 0 ? ". " : " ");
    KnowledgeItem k = SearchWorld::Item("k" + std::to_string(1000 + i), std::move(title), std::move(body),
                                        {"s" + std::to_string(i % kSources)});
    if (i % 17 == 0) k.conflict_state = "suspected";
    if (i % 5 == 0) k.assertion_state = "user_confirmed";
    if (i % 7 == 0) k.support_state = "multi_lineage";
    if (i % 3 == 0) k.tags = {words[pick(rng)]};
    w.Add("knowledge_item", k);
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // the full pass that writes the projection
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  std::vector<SearchRequest> requests;
  for (const std::string q : {"ocean", "Tide current", "海洋", "城市数据", "reef 不要storm", "atlas 12", "delta"}) {
    SearchRequest r = Query(q);
    r.limit = 500;
    requests.push_back(r);
  }
  SearchRequest conflicted = Query("harbor wave");
  conflicted.include_conflicted = true;
  requests.push_back(conflicted);
  SearchRequest paged = Query("river salt");
  paged.cursor = "5";
  requests.push_back(paged);
  // Most of the items are found, each held once and then found among the others.
  ASSERT_GT(w.MustRun(requests[0]).hits.size(), 100u);
  std::vector<std::string> first, again;
  for (const SearchRequest& r : requests) first.push_back(HeldDump(w.Run(r)));
  for (const SearchRequest& r : requests) again.push_back(HeldDump(w.Run(r)));
  const std::vector<std::string> fresh = AnswersOfACopy(w, requests);
  ASSERT_EQ(fresh.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].query);
    EXPECT_EQ(first[i].rfind("error", 0), std::string::npos) << first[i];
    EXPECT_EQ(first[i], again[i]);
    EXPECT_EQ(again[i], fresh[i]);
  }
}

// A full pass reads and prepares its items, and encodes and prepares its documents for
// the projection, a batch at a time on a few threads, the long ones (a quarter of a
// megabyte and more) on its own thread beside them, each put in place in id order:
// over items long and short, some hidden, some left to a page, one with a protected
// span, in batches of every length, it answers as the file it writes answers in a
// store that held nothing, and as the projection held without a file; each record of
// the file is its own item's text and tokens; and of two items that cannot be read,
// the search fails as it fails for the first of them alone.
TEST(HeldProjection, AFullPassOfManyLongAndShortItemsAnswersAsItsFileDoes) {
  SearchWorld w;
  const std::vector<std::string> words = {"ocean", "tide", "reef", "storm", "harbor", "海洋", "城市", "salt"};
  std::mt19937 rng(257);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1), length(3, 60);
  constexpr int kSources = 12;
  for (int s = 0; s < kSources; ++s) w.AddSource("s" + std::to_string(s));
  w.AddSource("s-page");
  w.AddPage(SearchWorld::Page("p1", "Harbor page", {"s-page"}),
            {SearchWorld::MakeClaim("c1", "p1", "Harbor", "holds", "ocean salt and reef storms", "s-page")});
  constexpr int kItems = 160;
  auto long_item = [](int i) { return i == 5 || i == 42 || i == 130; };
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    std::string body;
    if (long_item(i)) {
      // Long: its word of its own at the end, past every batch's share of bytes.
      while (body.size() < (size_t{300} << 10)) body += words[pick(rng)] + (body.size() % 7 == 0 ? ". " : " ");
      body += "longmark" + std::to_string(i);
    } else {
      for (size_t n = length(rng); n > 0; --n) body += words[pick(rng)] + (n % 5 == 0 ? "。" : " ");
    }
    if (i == 11) body += " key " + testing::kSearchSecret;
    KnowledgeItem k = SearchWorld::Item(Sprintf("k%04d", i), "Note mark" + std::to_string(i), std::move(body),
                                        {i % 53 == 9 ? "s-page" : "s" + std::to_string(i % kSources)});
    if (i % 41 == 2) k.lifecycle_state = "archived";
    if (i % 6 == 0) k.tags = {words[pick(rng)]};
    ids.push_back(k.id);
    w.Add("knowledge_item", k);
  }
  w.Commit();
  std::vector<SearchRequest> requests;
  for (const std::string q : {"ocean", "longmark42", "longmark130", "mark17", "海洋 城市", "reef 不要storm", "harbor",
                              "tide salt"}) {
    SearchRequest r = Query(q);
    r.limit = 300;
    requests.push_back(r);
  }
  SearchRequest paged = Query("storm");
  paged.cursor = "7";
  requests.push_back(paged);
  // Each answered by a full pass (whose statistics are of every document), then by the
  // projection it left (whose are of the candidates), here, in a store that held
  // nothing and read the file, and held without a file.
  std::vector<std::string> full, again, held;
  for (const SearchRequest& r : requests) {
    ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
    full.push_back(HeldDump(w.Run(r)));
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    held.push_back(HeldDump(w.Run(r)));
  }
  // A full pass whose texts were prepared before answers as the first.
  for (const SearchRequest& r : requests) {
    ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
    again.push_back(HeldDump(w.Run(r)));
  }
  const std::vector<std::string> fresh = AnswersOfACopy(w, requests);
  ASSERT_EQ(fresh.size(), requests.size());

  // The file: one record for each shown item and the page, in order, each the text of
  // its own item with that text's tokens.
  const Json file = Json::parse(fileutil::testing::ReadFileOrDie(w.ProjectionPath()));
  const Json& docs = file.at("documents");
  size_t items = 0;
  for (const Json& d : docs) {
    const std::string id = d.at("objectId").get<std::string>();
    const std::string text = d.at("searchText").get<std::string>();
    EXPECT_EQ(d.at("tokens").get<std::vector<std::string>>(), uniqueStrings(tokenize(text))) << id;
    if (d.at("objectType").get<std::string>() != "knowledge_item") continue;
    ++items;
    const int i = std::stoi(id.substr(1));
    EXPECT_TRUE(text.starts_with("note mark" + std::to_string(i) + "\n")) << id << ": " << text.substr(0, 40);
    EXPECT_EQ(d.at("objectHash").get<std::string>().empty(), i == 11) << id;
    if (long_item(i)) {
      EXPECT_NE(text.find("longmark" + std::to_string(i)), std::string::npos) << id;
    }
  }
  int shown = 0;
  for (int i = 0; i < kItems; ++i) shown += i % 41 != 2 && i % 53 != 9 ? 1 : 0;
  EXPECT_EQ(items, static_cast<size_t>(shown));

  std::vector<std::string> without_file;
  {
    ProjectionLimitForTest tiny(1);
    ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
    EXPECT_EQ(HeldDump(w.Run(requests[0])), full[0]);
    for (const SearchRequest& r : requests) without_file.push_back(HeldDump(w.Run(r)));
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].query);
    EXPECT_EQ(full[i].rfind("error", 0), std::string::npos) << full[i];
    EXPECT_EQ(full[i], again[i]);
    EXPECT_EQ(held[i], fresh[i]);
    EXPECT_EQ(held[i], without_file[i]);
  }
  // Each item's own word finds it first, the long ones' past their batch's bytes.
  for (const auto& [at, id] : std::vector<std::pair<size_t, std::string>>{{1, "k0042"}, {2, "k0130"}, {3, "k0017"}}) {
    const Json hits = Json::parse(full[at]).at("hits");
    ASSERT_FALSE(hits.empty()) << requests[at].query;
    EXPECT_EQ(hits[0].at("objectId").get<std::string>(), id) << requests[at].query;
  }
  // A full pass again, with no projection held without a file, to read the items below.
  fileutil::testing::WriteFileOrDie(w.ProjectionPath(), "{ damaged");
  ASSERT_TRUE(w.Run(Query("warm up")));

  // Two items that cannot be read, in one batch and in two.
  auto damage = [&](const std::string& id) {
    auto pointer = w.store().Pointer("knowledge_item", id);
    EXPECT_TRUE(pointer) << pointer.error().Text();
    const std::string path = w.store().objectPath(pointer->object_hash);
    std::string bytes = fileutil::testing::ReadFileOrDie(path);
    fileutil::testing::WriteFileOrDie(path, "{\"damaged\":true}");
    return std::make_pair(path, bytes);
  };
  auto fails_with = [&]() {
    EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
    auto r = w.Run(Query("ocean"));
    EXPECT_FALSE(r) << "a damaged item is not searched over";
    return r ? std::string() : r.error().Text();
  };
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {"k0040", "k0045"}, {"k0005", "k0150"}, {"k0030", "k0042"}}) {
    SCOPED_TRACE(first + " " + second);
    const auto a = damage(first);
    const std::string alone = fails_with();
    const auto b = damage(second);
    EXPECT_EQ(fails_with(), alone);
    fileutil::testing::WriteFileOrDie(a.first, a.second);
    const std::string second_alone = fails_with();
    EXPECT_NE(second_alone, alone);
    fileutil::testing::WriteFileOrDie(b.first, b.second);
  }
  ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
  EXPECT_EQ(HeldDump(w.Run(requests[0])), full[0]) << "as before, once the items read again";
}

// A search keeps, for the store's state, what each candidate is judged and scored by
// (whether it is hidden, its source, its metadata, its text): a change to anything
// that goes into it, even one that leaves the item itself as it was, is searched as a
// store that never held anything answers, and shows.
TEST(HeldProjection, AfterAChangeASearchAnswersAsAStoreThatHeldNothing) {
  struct Change {
    std::string name;
    std::function<void(SearchWorld&)> apply;
    SearchRequest shows;            // a request whose answer shows the change
    std::string shown, not_shown;   // in that answer's dump after the change
  };
  auto source = [](const std::string& id, std::vector<std::string> ops, std::string title) {
    Source s = knowledge::testing::WorldSource(id, std::move(ops), "file");
    s.lineage_id = "lineage-" + id;
    s.title = std::move(title);
    s.location = "/notes/" + id + ".md";
    return s;
  };
  const std::vector<Change> changes = {
      {"a source retitled", [&](SearchWorld& w) { w.Add("source", source("s1", {"read", "index"}, "Tidal atlas")); },
       Query("ocean"), "Tidal atlas", "Source s1"},
      {"a source no longer to be indexed", [&](SearchWorld& w) { w.Add("source", source("s3", {"read"}, "Source s3")); },
       Query("deploy"), "\"matchedCount\":0", "\"objectId\":\"k3\""},
      {"an item in conflict",
       [&](SearchWorld& w) {
         KnowledgeItem k = SearchWorld::Item("k1", "Ocean currents", "The oceans move heat around the planet.", {"s1"});
         k.conflict_state = "suspected";
         w.Add("knowledge_item", k);
       },
       Query("ocean currents heat"), "\"blockedCount\":1", "\"objectId\":\"k1\""},
  };
  std::vector<SearchRequest> requests;
  for (const std::string& q : HeldQueries()) requests.push_back(Query(q));
  SearchRequest conflicted = Query("ocean currents heat");
  conflicted.include_conflicted = true;
  requests.push_back(conflicted);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    SearchWorld w;
    HeldWorld(w);
    // Every candidate held for the state before the change.
    for (int round = 0; round < 2; ++round) {
      for (const SearchRequest& r : requests) ASSERT_TRUE(w.Run(r)) << r.query;
    }
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    change.apply(w);
    w.Commit();
    ASSERT_TRUE(w.Run(Query("warm up")));  // the full pass that writes the new projection
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    std::vector<std::string> answers;
    for (const SearchRequest& r : requests) answers.push_back(HeldDump(w.Run(r)));
    const std::vector<std::string> fresh = AnswersOfACopy(w, requests);
    ASSERT_EQ(fresh.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(answers[i], fresh[i]) << requests[i].query;
    const std::string shows = HeldDump(w.Run(change.shows));
    EXPECT_NE(shows.find(change.shown), std::string::npos) << shows;
    EXPECT_EQ(shows.find(change.not_shown), std::string::npos) << shows;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search

namespace kestrune::knowledge::search {
namespace {

// After each commit of a generated sequence, the projection the searches follow the
// store with answers as the one a fresh full pass makes, and its file holds the same
// bytes as the file that pass writes. Commits that change no document (new sources
// with their snapshots and spans, spans alone, alias rules) carry the held projection
// on without screening a text; the others screen only the texts of the documents they
// change (a PDF source's after its snapshot is added or purged, a source's items, the
// pages beside an item), never every document's as a full pass does.
TEST(HeldProjection, EachCommitLeavesTheProjectionAFullPassWouldMake) {
  for (const bool with_page : {true, false}) {
    SCOPED_TRACE(with_page ? "a page in the store" : "no page");
    auto screened = std::make_shared<std::atomic<int64_t>>(0);
    SearchWorld w({.screened = screened});
    if (with_page) {
      HeldWorld(w);
    } else {
      for (const char* s : {"s1", "s2", "s3"}) w.AddSource(s);
      w.Add("knowledge_item", SearchWorld::Item("k1", "Ocean currents", "The oceans move heat around.", {"s1"}));
      w.Add("knowledge_item", SearchWorld::Item("k2", "城市数据", "城市交通数据每天更新，海洋数据每周更新。", {"s2"}));
      w.Add("knowledge_item", SearchWorld::Item("k3", "Deploy notes", "Deploy with make release.", {"s3"}));
      w.Commit();
    }
    w.AddSource("pdf1", {"read", "index"}, "", "pdf", "scanned text");
    w.Add("knowledge_item", SearchWorld::Item("kp", "Scanned ocean", "An ocean in a scan.", {"pdf1"}));
    w.Commit();
    const std::vector<std::string> queries = {"ocean", "海洋", "deploy", "source", "river notes", "note"};
    auto answers = [&] {
      std::string out;
      for (const std::string& q : queries) out += HeldDump(w.Run(Query(q))) + "\n";
      return out;
    };
    ASSERT_TRUE(w.Run(Query("warm up")));
    std::mt19937 rng(with_page ? 236 : 237);
    std::vector<std::pair<std::string, std::string>> added_items;  // with its source
    std::vector<std::string> pdf_snapshots;
    // The pages there, each with its first claim and that claim's source.
    struct PageOf {
      std::string id, claim, source;
    };
    std::vector<PageOf> pages;
    if (with_page) pages.push_back({"p1", "c1", "s4"});
    // An item's own document and those of the pages of its source, which stand for the
    // last item of it.
    auto item_and_pages = [&](const std::string& source) {
      return 1 + std::count_if(pages.begin(), pages.end(), [&](const PageOf& p) { return p.source == source; });
    };
    bool next_schema = false;
    std::string job;  // the deletion job whose barrier stands
    std::set<int> kinds_carried;
    for (int step = 0; step < 80; ++step) {
      // Pages are hidden while a newer schema stands: it goes again at the next step.
      // The first steps are an item added to a page's source (whose last item the page
      // stands for) and a deletion job barring a page's source.
      const int kind = next_schema ? 10 : step == 0 ? 8 : step == 1 ? 3 : step == 2 ? 11 : static_cast<int>(rng() % 13);
      const std::string n = std::to_string(step);
      SCOPED_TRACE("step " + n + " kind " + std::to_string(kind));
      int64_t own = 0;  // the texts the commit's own documents screen when carried on
      bool committed = false;
      switch (kind) {
        case 0:  // a file captured: its source, snapshot and span
          w.AddSource("new" + n);
          break;
        case 1: {  // a span alone, of a source there
          Snapshot snap = knowledge::testing::WorldSnapshot("snap-s1", "s1", "hello world");
          w.Add("evidence_span", knowledge::testing::WorldSpan("ev-extra" + n, snap));
          break;
        }
        case 2:
          ASSERT_TRUE(capture::SaveAliasRule(w.service(), Context::Background(),
                                             {.id = "", .canonical = "海洋" + n, .aliases = {"ocean" + n}, .active = true}));
          committed = true;
          break;
        case 3: {  // an item added, on a source there (maybe a page's) or one added with it
          const std::string source = step % 3 == 0 ? "s2" : step % 3 == 1 ? "s3" : "with" + n;
          if (source.starts_with("with")) w.AddSource(source);
          KnowledgeItem item = SearchWorld::Item("kn" + n, "Ocean " + n, "ocean note " + n, {source});
          if (step % 3 == 0) item.conflict_state = "suspected";
          if (step % 5 == 0) item.lifecycle_state = "archived";  // hidden
          w.Add("knowledge_item", item);
          added_items.push_back({item.id, source});
          own = item_and_pages(source);
          break;
        }
        case 4: {  // a PDF source's new snapshot may change its text's quality: its item's document
          // The newest, its text unreadable at every other one: the item hidden, then shown again.
          Snapshot snap = knowledge::testing::WorldSnapshot(
              "snap-pdf1-" + n, "pdf1", pdf_snapshots.size() % 2 == 0 ? "scan \x01\x02\x03 " + n : "scan " + n);
          snap.version = 10 + step;
          w.Add("snapshot", snap);
          pdf_snapshots.push_back("snap-pdf1-" + n);
          own = 1;
          break;
        }
        case 5: {  // a source changed: its documents' metadata, or their visibility
          Source s = knowledge::testing::WorldSource("s1", step % 6 == 1 ? std::vector<std::string>{"read"}
                                                                         : std::vector<std::string>{"read", "index"},
                                                     "file");
          s.lineage_id = "lineage-s1";
          s.title = "Source s1 renamed " + n;
          s.location = "/notes/s1.md";
          w.Add("source", s);
          own = 1;  // k1's
          break;
        }
        case 6: {  // an item changed (its text, or hidden, or shown again)
          KnowledgeItem item = SearchWorld::Item("k1", "Ocean currents " + n, "The oceans move heat, step " + n, {"s1"});
          if (step % 4 == 0) item.lifecycle_state = "archived";
          w.Add("knowledge_item", item);
          own = 1;
          break;
        }
        case 8: {  // a page added over a source items have (which it then stands for), or one changed
          if (step % 2 == 0 || pages.empty()) {
            const std::string source = step % 4 == 0 ? "s3" : "s2";
            w.AddPage(SearchWorld::Page("pg" + n, "Page " + n, {source}),
                      {SearchWorld::MakeClaim("cg" + n, "pg" + n, "Deploy", "uses", "make release " + n, source)});
            pages.push_back({"pg" + n, "cg" + n, source});
          } else {
            const PageOf& page = pages[step % pages.size()];
            std::vector<Claim> claims = {
                SearchWorld::MakeClaim(page.claim, page.id, "River " + n, "flows to", "the ocean " + n, page.source)};
            if (page.id == "p1") claims.push_back(SearchWorld::MakeClaim("c2", "p1", "河流", "流向", "海洋和城市", "s4"));
            w.AddPage(SearchWorld::Page(page.id, "Page renamed " + n, {page.source}), claims);
          }
          own = 1;
          break;
        }
        case 9: {  // a claim changed: its page's text, or its page hidden when it was its only usable claim
          if (pages.empty()) {
            w.AddSource("new" + n);
            break;
          }
          const PageOf& page = pages[step % pages.size()];
          Claim c = SearchWorld::MakeClaim(page.claim, page.id, "Claim " + n, "says", "ocean " + n, page.source);
          if (step % 3 == 0) c.lifecycle_state = "archived";
          w.Add("claim", c);
          own = 1;
          break;
        }
        case 10: {  // a newer schema, which every page of the older one leaves, then gone again
          if (next_schema) {
            CommitRequest purge;
            purge.reason = "search test purge";
            purge.mutations.push_back(
                {.action = std::string(kMutationPurge), .type = "knowledge_schema", .id = "schema-next", .value = ""});
            ASSERT_TRUE(w.store().Commit(Context::Background(), purge));
            committed = true;
          } else {
            KnowledgeSchema next = BuiltInKnowledgeSchema();
            next.id = "schema-next";
            next.version += 1;
            w.Add("knowledge_schema", next);
          }
          next_schema = !next_schema;
          own = static_cast<int64_t>(pages.size());
          break;
        }
        case 11: {  // a deletion job bars an item or sources, then is done with them
          const std::vector<std::vector<std::string>> barred = {{"s3"}, {"k2"}, {"s4", "k1"}};
          if (job.empty()) {
            job = "deletion-" + n;
            w.Add("deletion_job", knowledge::testing::WorldJob(job, barred[step % 3], "planned"));
          } else {
            w.Add("deletion_job", knowledge::testing::WorldJob(job, {"done"}, "verified"));
            job.clear();
          }
          own = 2;  // p1 and k1 at most: the items of s3 are left to its page
          break;
        }
        case 12: {  // a PDF snapshot purged: which source it was of is gone with it, so every PDF source's documents
          if (pdf_snapshots.empty()) {
            w.AddSource("new" + n);
            break;
          }
          CommitRequest purge;
          purge.reason = "search test purge";
          purge.mutations.push_back(
              {.action = std::string(kMutationPurge), .type = "snapshot", .id = pdf_snapshots.back(), .value = ""});
          pdf_snapshots.pop_back();
          ASSERT_TRUE(w.store().Commit(Context::Background(), purge));
          committed = true;
          own = 1;  // kp's
          break;
        }
        case 7: {  // an item purged
          if (added_items.empty()) {
            w.AddSource("new" + n);
            break;
          }
          CommitRequest purge;
          purge.reason = "search test purge";
          purge.mutations.push_back(
              {.action = std::string(kMutationPurge), .type = "knowledge_item", .id = added_items.back().first, .value = ""});
          own = item_and_pages(added_items.back().second) - 1;
          added_items.pop_back();
          ASSERT_TRUE(w.store().Commit(Context::Background(), purge));
          committed = true;
          break;
        }
      }
      if (!committed) w.Commit();
      const int64_t screened_before = *screened;
      ASSERT_TRUE(w.Run(Query("warm up")));  // the held projection followed
      const int64_t screened_now = *screened - screened_before;
      const std::string followed = answers();
      ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
      const int64_t documents = ReadSearchIndexStatus(w.service()).document_count;
      EXPECT_LE(screened_now, own) << "a full pass screens every document's text";
      kinds_carried.insert(kind);
      const std::string followed_file = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
      const int64_t followed_count = documents;
      // A fresh full pass over the same state, which writes the file again, and the
      // answers of the projection it made.
      ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
      ASSERT_TRUE(w.Run(Query("warm up")));
      EXPECT_EQ(answers(), followed);
      EXPECT_EQ(fileutil::testing::ReadFileOrDie(w.ProjectionPath()), followed_file);
      EXPECT_EQ(ReadSearchIndexStatus(w.service()).document_count, followed_count);
      if (step % 2 == 1) {
        // The same bytes as another file, read as a process that opens the store reads
        // it: the next commit follows what it holds as well.
        fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", followed_file);
        ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
        const int64_t screened_read = *screened;
        ASSERT_TRUE(w.Run(Query("warm up")));
        EXPECT_EQ(*screened, screened_read) << "the file was read, not written again";
      }
    }
    EXPECT_EQ(kinds_carried.size(), 13u) << "every kind of commit followed";
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search

namespace kestrune::knowledge::search {
namespace {

// The file as its writer writes it is read a piece at a time: texts whose characters
// are the file's own syntax (quotes, back slashes, braces and brackets, also where a
// piece of the reading ends) are read back as they were written, and a search over the
// file read again answers as the projection held when it was written.
TEST(HeldProjection, TextsMadeOfTheFilesOwnSyntaxAreReadBackAsWritten) {
  SearchWorld w;
  w.AddSource("s1");
  const std::vector<std::string> bodies = {
      "ocean \"quoted\" {brace} [bracket] back\\slash \\\"both\\\" end",
      "ocean }]}\",\"objectId\":\"fake\" 海洋 {{{[[[",
      "ocean " + std::string(1 << 20, '}') + " tail",  // across the pieces the file is read in
      "ocean \\\\\\\\\" \\u0041 \t tab",
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    w.Add("knowledge_item", SearchWorld::Item("k" + std::to_string(i), "Syntax " + std::to_string(i), bodies[i], {"s1"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file, and holds what it wrote
  const std::vector<std::string> queries = {"ocean", "quoted", "brace", "fake", "海洋", "tail", "tab"};
  std::string held;
  for (const std::string& q : queries) held += HeldDump(w.Run(Query(q))) + "\n";
  // The same bytes as another file: read again.
  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", bytes);
  ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
  std::string read;
  for (const std::string& q : queries) read += HeldDump(w.Run(Query(q))) + "\n";
  EXPECT_EQ(read, held);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(w.ProjectionPath()), bytes);  // served, not written again
  EXPECT_EQ(ReadSearchIndexStatus(w.service()).document_count, static_cast<int64_t>(bodies.size()));
}

// Texts long enough to be held in blocks (a few hundred kilobytes each), of words drawn
// from a few letters between spaces, line breaks, hyphens and Han text, with words
// repeated: every piece of them as a term (inside words, across separators and across
// the places a text is cut into blocks) is picked as testing each text picks it, read
// back from the file too; and after a commit changes the words of one phrase, that
// phrase is picked where the new text holds it and nowhere else.
TEST(HeldProjection, APhraseInALongTextIsPickedAsTestingEachTextPicksIt) {
  SearchWorld w;
  w.AddSource("l1");
  std::mt19937 rng(255);
  auto word = [&] {
    // No n, i, h, l or z, which the changed phrase is made of; enough letters that no
    // long text is close to a short term by its shingles alone.
    static const char kLetters[] = "abcdefgjkmopqrst19";
    std::string out;
    for (size_t n = 6 + rng() % 5; n > 0; --n) out += kLetters[rng() % 18];
    return out;
  };
  static const std::vector<std::string> kBetween = {" ", " ", " ", "\n", "-", ", ", "海洋", " 网络 ", "\n\n"};
  auto long_text = [&](size_t bytes) {
    std::string out, last;
    while (out.size() < bytes) {
      std::string wd = rng() % 8 == 0 && !last.empty() ? last : word();  // repeated tokens
      out += wd + kBetween[rng() % kBetween.size()];
      last = std::move(wd);
    }
    return out;
  };
  // The phrase a commit changes, inside words on both sides, in the middle of a text.
  const std::string marked = "zni halanz";
  std::vector<std::string> bodies = {long_text(140 << 10), long_text(200 << 10), long_text(130 << 10),
                                     "short text ab de 海洋 zni halanz"};
  bodies[0].insert(bodies[0].size() / 2, " " + marked + " ");
  for (size_t i = 0; i < bodies.size(); ++i) {
    w.Add("knowledge_item", SearchWorld::Item("l" + std::to_string(i), "Long", bodies[i], {"l1"}));
  }
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file, and holds what it wrote
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);

  // Pieces of the texts, none splitting a Han character: at random, and across each
  // place a text is cut (the first byte past each 32 KiB that ends a word), from inside
  // the word before it to inside the word after, which no other word of the text holds.
  // Words are six letters or more, so a piece of a word is no token of its own.
  auto piece = [&](const std::string& text, size_t at, size_t len) {
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    size_t end = std::min(text.size(), at + len);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return strings::Trimmed(text.substr(at, end - at));
  };
  std::set<std::string> terms = {"ni halan", "ni halanz", "zni halanz", "ni-halanz", "ab 海洋", "海洋ab", "de\nab",
                                 "ab de ab", "1 网络 a", "ab\n\nc"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& text = bodies[i];
    for (size_t cut = 0;;) {
      cut = std::min(text.size(), cut + (32 << 10));
      auto ends_word = [](unsigned char c) { return c < 0x80 && !std::isalnum(c); };
      while (cut < text.size() && !ends_word(static_cast<unsigned char>(text[cut]))) ++cut;
      if (cut + 16 >= text.size()) break;
      for (size_t back : {2, 7}) terms.insert(piece(text, cut - back, back + 4));
      terms.insert(piece(text, cut - 30, 60));
    }
    for (int n = 0; n < 4; ++n) terms.insert(piece(text, rng() % (text.size() - 32), 3 + rng() % 20));
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    size_t picked_any = 0;
    for (const std::string& term : terms) {
      if (term.empty()) continue;
      SCOPED_TRACE(term);
      const std::vector<std::string> expanded = {term};
      const SearchCandidates got = persistentSearchCandidates(w.service(), term, expanded);
      ASSERT_TRUE(got.usable);
      std::set<std::pair<std::string, std::string>> picked;
      for (const auto& [type, ids] : got.ids) {
        for (const std::string& id : ids) picked.emplace(type, id);
      }
      EXPECT_EQ(picked, projectionCandidatesByScan(bytes, term, expanded));
      picked_any += picked.size();
    }
    EXPECT_GT(picked_any, terms.size());
  };
  auto picks_long = [&](const std::string& term) {
    const std::vector<std::string> expanded = {term};
    const SearchCandidates got = persistentSearchCandidates(w.service(), term, expanded);
    const auto& ids = got.ids.at("knowledge_item");
    return std::find(ids.begin(), ids.end(), "l0") != ids.end();
  };
  check("held as written");
  EXPECT_TRUE(picks_long("ni halan"));
  EXPECT_FALSE(picks_long("ni-halan"));
  // The same bytes as another file: read again, the long texts cut into blocks as they
  // are read.
  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  fileutil::testing::WriteFileOrDie(w.ProjectionPath() + ".new", bytes);
  ASSERT_EQ(::rename((w.ProjectionPath() + ".new").c_str(), w.ProjectionPath().c_str()), 0);
  check("read again");

  // The phrase's words changed in the long text: its separator, and a word of it.
  std::string changed = bodies[0];
  changed.replace(changed.find(marked), marked.size(), "zni-halanz zni halbnz");
  w.Add("knowledge_item", SearchWorld::Item("l0", "Long", changed, {"l1"}));
  w.Commit();
  ASSERT_TRUE(w.Run(Query("warm up")));
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  terms.insert({"ni-halanz", "ni halbn", "zni halbnz"});
  check("after the commit");
  EXPECT_FALSE(picks_long("ni halan"));
  EXPECT_TRUE(picks_long("ni-halan"));
  EXPECT_TRUE(picks_long("ni halbn"));
}

}  // namespace
}  // namespace kestrune::knowledge::search

namespace kestrune::knowledge::search {
namespace {

// After each commit of a sequence, the searches answer as a store that held nothing
// answers, while what the commit left as it was is carried on from the items held
// for the state before instead of read and made again: whatever changed (an item,
// its source, a PDF source's text quality) is held afresh, so
// an item the change hides is hidden and one it shows again is shown.
TEST(HeldProjection, ItemsCarriedOnAcrossCommitsAreHiddenAndShownAsHeldAfresh) {
  struct Step {
    std::string name;
    std::function<void(SearchWorld&)> apply;
    std::string query;           // whose answer shows the change
    std::string shown, not_shown;  // in that answer's dump
  };
  auto purge = [](SearchWorld& w, const std::string& type, const std::string& id) {
    CommitRequest request;
    request.reason = "search test purge";
    request.mutations.push_back({.action = std::string(kMutationPurge), .type = type, .id = id, .value = ""});
    ASSERT_TRUE(w.store().Commit(Context::Background(), request));
  };
  const std::vector<Step> steps = {
      {"an item changed",
       [](SearchWorld& w) {
         w.Add("knowledge_item", SearchWorld::Item("k1", "Ocean currents", "The oceans move salt around.", {"s1"}));
         w.Commit();
       },
       "ocean salt", "\"objectId\":\"k1\"", "move heat"},
      {"its source changed",
       [](SearchWorld& w) {
         Source s = knowledge::testing::WorldSource("s1", {"read", "index"}, "file");
         s.lineage_id = "lineage-s1";
         s.title = "Tidal atlas";
         s.location = "/notes/s1.md";
         w.Add("source", s);
         w.Commit();
       },
       "ocean", "Tidal atlas", "Source s1"},
      {"an item made protected",
       [](SearchWorld& w) {
         w.Add("knowledge_item", SearchWorld::Item("k4", "Garden", "Tomatoes need sun, key " + testing::kSearchSecret,
                                                   {"s3"}));
         w.Commit();
       },
       "garden tomatoes", "", ""},
      {"a source marked unreliable",
       [](SearchWorld& w) {
         Snapshot snap = knowledge::testing::WorldSnapshot("snap-pdf1-2", "pdf1", "scan \x01\x02\x03 again");
         snap.version = 10;
         w.Add("snapshot", snap);
         w.Commit();
       },
       "scanned ocean", "", "\"objectId\":\"kp\""},
      {"the source reliable again",
       [&](SearchWorld& w) { purge(w, "snapshot", "snap-pdf1-2"); },
       "scanned ocean", "\"objectId\":\"kp\"", ""},
      {"an item removed",
       [&](SearchWorld& w) { purge(w, "knowledge_item", "k4"); },
       "garden", "", "\"objectId\":\"k4\""},
  };
  SearchWorld w;
  HeldWorld(w);
  w.AddSource("pdf1", {"read", "index"}, "", "pdf", "scanned text");
  w.Add("knowledge_item", SearchWorld::Item("kp", "Scanned ocean", "An ocean in a scan.", {"pdf1"}));
  w.Add("knowledge_item", SearchWorld::Item("k5", "Harbor", "The harbor of the old city.", {"s2"}));
  w.Add("knowledge_item", SearchWorld::Item("k6", "Harbor tides", "Tides at the harbor, ocean side.", {"s1"}));
  w.Commit();
  std::vector<SearchRequest> requests;
  for (const std::string& q : HeldQueries()) requests.push_back(Query(q));
  for (const Step& step : steps) requests.push_back(Query(step.query));
  for (const std::string q : {"harbor", "scan", "tides", "source", "notes"}) requests.push_back(Query(q));
  SearchRequest conflicted = Query("ocean");
  conflicted.include_conflicted = true;
  conflicted.limit = 100;
  requests.push_back(conflicted);
  ASSERT_TRUE(w.Run(Query("warm up")));
  for (const SearchRequest& r : requests) ASSERT_TRUE(w.Run(r)) << r.query;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(w);
    ASSERT_TRUE(w.Run(Query("warm up")));
    ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
    std::vector<std::string> answers;
    for (const SearchRequest& r : requests) answers.push_back(HeldDump(w.Run(r)));
    // Some of what was held is carried on, never all of it: the change is held afresh.
    std::optional<HeldSearchWorldCounts> counts = heldSearchWorldCountsForTesting(w.service());
    ASSERT_TRUE(counts);
    EXPECT_GT(counts->carried, 0u);
    // The world before the snapshot's purge held only what its searches found, all of
    // which the purge leaves as it was.
    if (step.name == "the source reliable again") {
      EXPECT_LE(counts->carried, counts->previous);
    } else {
      EXPECT_LT(counts->carried, counts->previous);
    }
    EXPECT_LE(counts->carried, counts->items);
    const std::vector<std::string> fresh = AnswersOfACopy(w, requests);
    ASSERT_EQ(fresh.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(answers[i].rfind("error", 0), std::string::npos) << answers[i];
      EXPECT_EQ(answers[i], fresh[i]) << requests[i].query;
    }
    const std::string shows = HeldDump(w.Run(Query(step.query)));
    if (!step.shown.empty()) {
      EXPECT_NE(shows.find(step.shown), std::string::npos) << shows;
    }
    if (!step.not_shown.empty()) {
      EXPECT_EQ(shows.find(step.not_shown), std::string::npos) << shows;
    }
  }
}

// A text that shares only shingles with a short query is picked while its own
// shingles are few enough for its similarity to reach the threshold: texts of each
// count about the last that reaches it are picked as testing each text picks them,
// and a long text picked for the query's word keeps the similarity a full pass gives
// it, as every hit does.
TEST(HeldProjection, ATextCloseByItsShinglesAloneIsPickedUpToTheLastCountThatReachesIt) {
  SearchWorld w;
  w.AddSource("s1");
  // Distinct Han runes, each pair of them a shingle of its own.
  auto han = [](int from, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) strings::AppendRune(out, static_cast<char32_t>(0x4E00 + from + i));
    return out;
  };
  // "to on" holds both shingles of "ton" but not the word.
  for (int k = 30; k <= 50; ++k) {
    w.Add("knowledge_item", SearchWorld::Item(Sprintf("near-%02d", k), "x", "to on " + han(k * 100, k), {"s1"}));
  }
  w.Add("knowledge_item", SearchWorld::Item("long", "x", "ton " + han(9000, 400), {"s1"}));
  w.Commit();
  auto hits = [&](const Result<SearchResponse>& r) {
    if (!r) return "error: " + r.error().Text();
    // The lexical scores read the statistics of the candidates, which a full pass
    // takes to be every document: the similarity reads the text alone.
    std::string out;
    for (const SearchHit& h : r->hits) out += Sprintf("%s %.17g\n", h.item.id, h.semantic_score);
    return out;
  };
  SearchRequest all = Query("ton");
  all.limit = kMaxSearchLimit;
  ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
  const std::string full_pass = hits(w.Run(all));  // writes the file
  ASSERT_TRUE(ReadSearchIndexStatus(w.service()).current);
  EXPECT_EQ(hits(w.Run(all)), full_pass);
  EXPECT_EQ(hits(w.Run(all)), full_pass) << "held";

  const std::string bytes = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
  const std::vector<std::string> expanded = {"ton"};
  const SearchCandidates got = persistentSearchCandidates(w.service(), "ton", expanded);
  ASSERT_TRUE(got.usable);
  std::set<std::pair<std::string, std::string>> picked;
  for (const auto& [type, ids] : got.ids) {
    for (const std::string& id : ids) picked.emplace(type, id);
  }
  EXPECT_EQ(picked, projectionCandidatesByScan(bytes, "ton", expanded));
  // The counts run past the last one picked: both sides of it are here.
  EXPECT_TRUE(picked.contains({"knowledge_item", "near-30"}));
  EXPECT_FALSE(picked.contains({"knowledge_item", "near-50"}));
  EXPECT_TRUE(picked.contains({"knowledge_item", "long"}));
  // The long text is picked for the word and shares both of the query's shingles.
  EXPECT_NE(full_pass.find("long "), std::string::npos) << full_pass;
  EXPECT_EQ(full_pass.find("long 0\n"), std::string::npos) << full_pass;
}

// A search that followed commits in its held projection answers before the file is
// written again; whoever comes next to the file or to the held projection finds the
// write landed: the status counts the new documents under the store's signature, a
// removal (a deletion's) is not undone by a write landing after it, and the next
// search takes its candidates from the projection the write left.
TEST(HeldProjection, WhatComesAfterASearchThatFollowedACommitFindsItsFileWritten) {
  struct Reader {
    const char* name;
    std::function<void(SearchWorld&, size_t documents)> check;
  };
  const std::vector<Reader> readers = {
      {"status",
       [](SearchWorld& w, size_t documents) {
         const SearchIndexStatus status = ReadSearchIndexStatus(w.service());
         EXPECT_TRUE(status.current);
         EXPECT_EQ(status.signature, *searchProjectionSignature(w.service()));
         EXPECT_EQ(status.document_count, static_cast<int64_t>(documents));
       }},
      {"removal",
       [](SearchWorld& w, size_t) {
         const std::string file = w.store().Root() + "/projections/search-index-v3.json";
         ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
         EXPECT_FALSE(std::filesystem::exists(file));
         awaitSearchProjectionWrites(w.service());
         EXPECT_FALSE(std::filesystem::exists(file));
         EXPECT_FALSE(ReadSearchIndexStatus(w.service()).current);
       }},
      {"the file",
       [](SearchWorld& w, size_t documents) {
         auto parsed = ParseJson(fileutil::testing::ReadFileOrDie(w.ProjectionPath()));
         ASSERT_TRUE(parsed);
         EXPECT_EQ((*parsed)["signature"], *searchProjectionSignature(w.service()));
         EXPECT_EQ((*parsed)["documents"].size(), documents);
       }},
      {"the next search",
       [](SearchWorld& w, size_t) {
         const std::vector<std::string> expanded = {"ocean"};
         const SearchCandidates got = persistentSearchCandidates(w.service(), "ocean", expanded);
         EXPECT_TRUE(got.usable);
         EXPECT_EQ(got.signature, *searchProjectionSignature(w.service()));
         EXPECT_TRUE(ReadSearchIndexStatus(w.service()).current);
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    SearchWorld w;
    HeldWorld(w);
    ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
    size_t documents = 5;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // A changed item and a new one: documents the rewrite drops and adds.
      w.Add("knowledge_item", SearchWorld::Item("k1", "Ocean currents " + std::to_string(round),
                                                "The oceans move heat, round " + std::to_string(round), {"s1"}));
      w.Add("knowledge_item", SearchWorld::Item("kn" + std::to_string(round), "Ocean note",
                                                "another ocean note " + std::to_string(round), {"s2"}));
      w.Commit();
      ++documents;
      const SearchResponse answer = w.MustRun(Query("ocean"));
      EXPECT_NE(Json(answer).dump().find("Ocean currents " + std::to_string(round)), std::string::npos);
      reader.check(w, documents);
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
