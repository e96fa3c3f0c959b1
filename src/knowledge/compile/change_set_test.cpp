/*
 * Checks the parsing, validation and encoding of change sets by taking one valid JSON document,
 * changing a single thing and comparing the exact error text, or "ok". The builders at the top
 * make the manifest and the document, which have to agree with each other, and ParseOutcome turns
 * a parse into a string and also round-trips whatever is accepted. Tables of cases go through
 * RunChangeSetCases, which gives each case its own copy of the document. Because the errors are
 * compared as text, many cases also fix which rule is reported first. The last tests cover the
 * text helpers, the encoded bytes and the mapping from error text to code.
 */
#include "knowledge/compile/change_set.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"

namespace kestrune::knowledge::compile {
namespace {

// Two confirmed sources and a third unit from a source outside them, whose evidence
// is therefore outside the boundary.
CompilationInputManifest ChangeSetManifest() {
  CompilationInputManifest m;
  // Padded and blank ids are deliberate: the coverage below says "src-a", so the parser has to
  // trim the manifest before it compares.
  m.source_ids = {" src-a ", "src-b", ""};
  auto unit = [](std::string source, std::vector<std::string> evidence) {
    CompilationSourceInput in;
    in.source_id = std::move(source);
    in.evidence_ids = std::move(evidence);
    return in;
  };
  // The unit of "src-x" still counts toward the three units a coverage may claim, although its
  // evidence "ev-9" may not be cited.
  m.inputs = std::vector<CompilationSourceInput>{unit("src-a", {"ev-1", " ev-2"}),
                                                 unit("src-b", {"ev-3", ""}), unit("src-x", {"ev-9"})};
  return m;
}

Json ChangeSetPage(std::string title) {
  // The block cites claim index 0, the one claim of the page, so a case that removes the claims
  // must remove the index too. Both pages rest on "ev-1".
  return Json{
      {"action", "create"},
      {"pageKind", "topic"},
      {"title", title},
      {"summary", "About " + title},
      {"blocks",
       Json::array({Json{{"kind", "paragraph"}, {"text", title + " is first."}, {"claimIndexes", {0}}}})},
      {"claims",
       Json::array(
           {Json{{"subject", title}, {"predicate", "is"}, {"value", "first"}, {"evidenceIds", {"ev-1"}}}})}};
}

Json ChangeSetDoc() {
  // Valid as it stands against ChangeSetManifest. The relation is the one place that cites "ev-3",
  // and its titles are those of the two pages, so cases that rename a page or narrow the evidence
  // often have to clear it.
  return Json{
      {"pages", Json::array({ChangeSetPage("Alpha"), ChangeSetPage("Beta")})},
      {"relations",
       Json::array({Json{
           {"fromTitle", "Alpha"}, {"type", "mentions"}, {"toTitle", "Beta"}, {"evidenceIds", {"ev-3"}}}})},
      {"coverage", Json{{"sourceIds", {"src-a", "src-b"}},
                        {"evidenceIds", {"ev-1", "ev-2", "ev-3"}},
                        {"processedUnits", 3},
                        {"totalUnits", 3},
                        {"failedUnits", Json::array()}}}};
}

std::string ChangeSetText(const Json& doc) {
  return Marshal(doc).value();
}

// The error text of parsing raw, or "ok"; an accepted change set must also
// re-encode to text that parses to itself.
std::string ParseOutcome(std::string_view raw, const CompilationInputManifest& m = ChangeSetManifest()) {
  Result<AIWikiChangeSet> got = ParseAIWikiChangeSet(raw, m);
  if (!got) return got.error().Text();
  // Three separate promises are checked on accepted input: the encoded text parses under the same
  // manifest, it gives an equal value, and encoding that value again gives the same bytes.
  const std::string again = EncodeAIWikiChangeSet(*got).value();
  Result<AIWikiChangeSet> reparsed = ParseAIWikiChangeSet(again, m);
  if (!reparsed) return "re-parse failed: " + reparsed.error().Text();
  if (!(*reparsed == *got)) return "re-parse differs: " + again;
  if (EncodeAIWikiChangeSet(*reparsed).value() != again) return "re-encoding differs: " + again;
  return "ok";
}

// The name is shown when a case fails, mutate edits a fresh valid document, and want is the full
// outcome, not a prefix.
struct ChangeSetCase {
  std::string name;
  std::function<void(Json&)> mutate;
  std::string want;
};

void RunChangeSetCases(const std::vector<ChangeSetCase>& cases,
                       const CompilationInputManifest& m = ChangeSetManifest()) {
  for (const ChangeSetCase& c : cases) {
    Json doc = ChangeSetDoc();
    SCOPED_TRACE(c.name);
    // A mutation that treats the Json as the wrong type throws. Catching it here marks that one
    // case as failed, with the document it reached, and lets the remaining cases run.
    try {
      c.mutate(doc);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what() << " in " << doc.dump();
      continue;
    }
    EXPECT_EQ(ParseOutcome(ChangeSetText(doc), m), c.want);
  }
}

// Returns a reference into doc, so an assignment through it changes the document itself. Adding to
// the page list may move the pages and leave an earlier reference dangling.
Json& ChangeSetPageOf(Json& doc, size_t i = 0) {
  return doc["pages"][i];
}
Json& ChangeSetClaim(Json& doc) {
  return ChangeSetPageOf(doc)["claims"][0];
}
Json& ChangeSetBlock(Json& doc) {
  return ChangeSetPageOf(doc)["blocks"][0];
}

TEST(AIWikiChangeSetParse, SizeAndTrailingData) {
  const std::string base = ChangeSetText(ChangeSetDoc());
  // Trailing spaces count toward the size. The text is padded to exactly the limit and accepted,
  // and one more space is refused although the JSON is the same.
  std::string exact = base + std::string(kMaxAIWikiAnswerBytes - base.size(), ' ');
  EXPECT_EQ(ParseOutcome(exact), "ok");
  EXPECT_EQ(ParseOutcome(exact + " "), "AI Wiki change set has invalid size");
  EXPECT_EQ(ParseOutcome(""), "AI Wiki change set has invalid size");
  EXPECT_EQ(ParseOutcome(base + " \n\t\r\n"), "ok");
  // A second complete value is reported as trailing JSON, whereas bytes that form no token are
  // reported as a failure to decode the trailing data.
  EXPECT_EQ(ParseOutcome(base + "\n" + base), "AI Wiki change set contains trailing JSON");
  EXPECT_EQ(ParseOutcome(base + " 1"), "AI Wiki change set contains trailing JSON");
  // Only JSON's own white space ends the answer; a no-break space is a stray byte.
  EXPECT_TRUE(ParseOutcome(base + "\xC2\xA0").starts_with("decode trailing AI Wiki data: "));
  EXPECT_TRUE(ParseOutcome(base + "\n```").starts_with("decode trailing AI Wiki data: json: syntax error"))
      << ParseOutcome(base + "\n```");
  // A fence before the value fails in the first decode, and so carries a different prefix from the
  // fence after it.
  EXPECT_TRUE(ParseOutcome("```json\n" + base).starts_with("decode AI Wiki change set: json: syntax error"));
  EXPECT_TRUE(ParseOutcome(base.substr(0, base.size() - 1)).starts_with("decode AI Wiki change set: "));
  EXPECT_TRUE(ParseOutcome("[]").starts_with("decode AI Wiki change set: "));
}

TEST(AIWikiChangeSetParse, DecodingIsStrictAtEveryLevel) {
  // Just the prefix is compared: it shows that the decoder refused the text before any rule on
  // content was reached.
  const std::string refused = "decode AI Wiki change set: ";
  struct Case {
    std::string name;
    std::function<void(Json&)> mutate;
  };
  // The first six cases add one unknown key at each level of the document, since every record is
  // checked against its own table.
  const std::vector<Case> cases = {
      {"change set key", [](Json& d) { d["id"] = "x"; }},
      {"page key", [](Json& d) { ChangeSetPageOf(d)["id"] = "wiki-1"; }},
      {"block key", [](Json& d) { ChangeSetBlock(d)["id"] = "b"; }},
      {"claim key", [](Json& d) { ChangeSetClaim(d)["confidence"] = 1; }},
      {"relation key", [](Json& d) { d["relations"][0]["id"] = "r"; }},
      {"coverage key", [](Json& d) { d["coverage"]["skipped"] = 0; }},
      {"key in other case",
       [](Json& d) {
         // The value moves to "Title" and the old key goes, so nothing but the letter case is
         // wrong.
         ChangeSetPageOf(d)["Title"] = ChangeSetPageOf(d)["title"];
         ChangeSetPageOf(d).erase("title");
       }},
      {"claim index 1.5", [](Json& d) { ChangeSetBlock(d)["claimIndexes"] = {1.5}; }},
      {"units beyond 64 bits", [](Json& d) { d["coverage"]["totalUnits"] = 18446744073709551615ull; }},
      {"text as number", [](Json& d) { ChangeSetPageOf(d)["title"] = 7; }},
      {"qualifier value as number",
       [](Json& d) {
         // The double braces build an object, {"k": 1}; the names of qualifiers are free but their
         // values must be strings.
         ChangeSetClaim(d)["qualifiers"] = {{"k", 1}};
       }},
      {"bad time", [](Json& d) { ChangeSetClaim(d)["validFrom"] = "yesterday"; }},
  };
  for (const Case& c : cases) {
    Json doc = ChangeSetDoc();
    c.mutate(doc);
    const std::string got = ParseOutcome(ChangeSetText(doc));
    EXPECT_TRUE(got.starts_with(refused)) << c.name << ": " << got;
  }
  // Repeated keys cannot be built in a Json object, so they are written out.
  std::string text = ChangeSetText(ChangeSetDoc());
  // The +1 skips the opening brace of the first page, which the new text supplies again. The page
  // then starts {"title":"Alpha","action":... and meets its own "title" later. Both copies hold
  // the same value, and the repeat is refused all the same.
  const std::string repeated_page =
      Sprintf("{\"title\":\"Alpha\",%s", text.substr(text.find("{\"action\"") + 1));
  EXPECT_TRUE(ParseOutcome(text.substr(0, text.find("{\"action\"")) + repeated_page).starts_with(refused));
  Json qualifiers = ChangeSetDoc();
  // "id" is refused as a key of a page, block or claim but is fine here, where names are free.
  ChangeSetClaim(qualifiers)["qualifiers"] = {{"Any Key", "v"}, {"id", "w"}};
  std::string q = ChangeSetText(qualifiers);
  EXPECT_EQ(ParseOutcome(q), "ok");
  // 8 is the length of "id":"w" with its quotes, so the pair is replaced by itself and a second
  // "id".
  q.replace(q.find("\"id\":\"w\""), 8, "\"id\":\"w\",\"id\":\"z\"");
  EXPECT_TRUE(ParseOutcome(q).starts_with(refused)) << q;
}

TEST(AIWikiChangeSetParse, PageAndRelationCounts) {
  // The relations are all alike, which shows that repeated relations are accepted and that their
  // number alone is tested.
  auto with = [](size_t pages, size_t relations) {
    Json doc = ChangeSetDoc();
    doc["pages"] = Json::array();
    for (size_t i = 0; i < pages; ++i) doc["pages"].push_back(ChangeSetPage(Sprintf("Page %d", i)));
    doc["relations"] = Json::array();
    for (size_t i = 0; i < relations; ++i)
      doc["relations"].push_back(Json{
          {"fromTitle", "Page 0"}, {"type", "mentions"}, {"toTitle", "Page 1"}, {"evidenceIds", {"ev-1"}}});
    return ParseOutcome(ChangeSetText(doc));
  };
  const std::string refused = "AI Wiki change set has invalid page or relation count";
  // 32 pages and 256 relations are the largest accepted counts. No relation at all is allowed, as
  // other tests show, but no page is not.
  EXPECT_EQ(with(32, 256), "ok");
  EXPECT_EQ(with(33, 0), refused);
  EXPECT_EQ(with(0, 0), refused);
  EXPECT_EQ(with(2, 257), refused);
  Json doc = ChangeSetDoc();
  // Null decodes as a missing list, so it reaches the count rule and gets the same message as an
  // empty list instead of a decode error.
  doc["pages"] = nullptr;
  EXPECT_EQ(ParseOutcome(ChangeSetText(doc)), refused);
}

TEST(AIWikiChangeSetParse, ManifestWithoutInputsOrSourcesRefusesAll) {
  const std::string refused = "AI Wiki change set requires a non-empty confirmed input manifest";
  CompilationInputManifest no_inputs = ChangeSetManifest();
  // Inputs that are absent and inputs that are present but empty are different values of the
  // optional; both are refused.
  no_inputs.inputs.reset();
  EXPECT_EQ(ParseOutcome(ChangeSetText(ChangeSetDoc()), no_inputs), refused);
  no_inputs.inputs = std::vector<CompilationSourceInput>{};
  EXPECT_EQ(ParseOutcome(ChangeSetText(ChangeSetDoc()), no_inputs), refused);
  CompilationInputManifest blank_sources = ChangeSetManifest();
  // Blank ids are dropped by trimming, so two of them count as no source.
  blank_sources.source_ids = {" ", ""};
  EXPECT_EQ(ParseOutcome(ChangeSetText(ChangeSetDoc()), blank_sources), refused);
}

// A model is sent one window of the manifest at a time: its coverage is that window,
// inside the manifest, and what it cites lies inside its coverage.
TEST(AIWikiChangeSetParse, CoverageIsAWindowOfTheManifest) {
  const std::string mismatch = "AI Wiki coverage does not match the confirmed manifest";
  const std::string totals = "AI Wiki coverage has invalid unit totals";
  const std::string failed = "AI Wiki coverage has invalid failed units";
  // The return type must be written out: a plain auto would return a copy, and the edits would
  // never reach the document.
  auto cov = [](Json& d) -> Json& { return d["coverage"]; };
  // The window of the first unit: only src-a, whose evidence the claims cite.
  auto first_unit = [&](Json& d) {
    cov(d)["sourceIds"] = {"src-a"};
    cov(d)["evidenceIds"] = {"ev-1", "ev-2"};
    cov(d)["processedUnits"] = 1;
    cov(d)["totalUnits"] = 1;
    // The relation cites "ev-3", which belongs to "src-b" and lies outside this window.
    d["relations"] = Json::array();
  };
  RunChangeSetCases({
      {"repeated and padded sources",
       [&](Json& d) {
         // Order, padding, repeats and blanks do not matter; after trimming, the two sources of
         // the manifest remain.
         cov(d)["sourceIds"] = {" src-b ", "src-a", "src-a", " "};
       },
       "ok"},
      {"a window of one source", first_unit, "ok"},
      {"part of a source's evidence",
       [&](Json& d) {
         // "src-a" is covered but its "ev-2" is left out: a window need not hold all the evidence
         // of its sources.
         cov(d)["evidenceIds"] = {"ev-1", "ev-3"};
         cov(d)["processedUnits"] = 2;
         cov(d)["totalUnits"] = 2;
       },
       "ok"},
      {"no source", [&](Json& d) { cov(d)["sourceIds"] = {" "}; }, mismatch},
      {"added source",
       [&](Json& d) {
         // "src-x" has a unit in the manifest but is not among its source ids, and the ids decide.
         cov(d)["sourceIds"] = {"src-a", "src-b", "src-x"};
       },
       mismatch},
      {"evidence of a source outside",
       [&](Json& d) {
         cov(d)["evidenceIds"] = {"ev-1", "ev-2", "ev-3", "ev-9"};
       },
       mismatch},
      {"evidence of a source it does not cover",
       [&](Json& d) {
         first_unit(d);
         // "ev-3" is in the manifest, yet its source "src-b" is not in this window. The assignment
         // has to follow first_unit, which sets the evidence itself.
         cov(d)["evidenceIds"] = {"ev-1", "ev-3"};
       },
       mismatch},
      {"a claim citing evidence outside the coverage",
       [&](Json& d) {
         // "ev-1" is inside the manifest but no longer inside the coverage, which is what a
         // citation is held against. The coverage as such is valid, so the error comes from the
         // first claim.
         cov(d)["evidenceIds"] = {"ev-2", "ev-3"};
       },
       "AI Wiki page 1: claim 1: evidence is outside the confirmed manifest"},
      {"a relation citing evidence outside the coverage",
       [&](Json& d) {
         // The claims cite "ev-1" and still pass; the relation with "ev-3" is the first thing to
         // fail.
         cov(d)["evidenceIds"] = {"ev-1", "ev-2"};
       },
       "AI Wiki relation 1: evidence is outside the confirmed manifest"},
      {"one failed unit",
       [&](Json& d) {
         // Processed and failed units add up to the total, 2 + 1 = 3. Failed units are indexes
         // from 0, so 2 is the last of three.
         cov(d)["processedUnits"] = 2;
         cov(d)["failedUnits"] = {2};
       },
       "ok"},
      {"failed unit 3",
       [&](Json& d) {
         // The sum is right again, 2 + 1, so the index is the one thing wrong: 3 equals the total
         // and is one too high.
         cov(d)["processedUnits"] = 2;
         cov(d)["failedUnits"] = {3};
       },
       failed},
      {"failed unit -1",
       [&](Json& d) {
         cov(d)["processedUnits"] = 2;
         cov(d)["failedUnits"] = {-1};
       },
       failed},
      {"repeated failed unit",
       [&](Json& d) {
         // 1 processed and two entries make 3, so the totals pass and the repeat itself is caught.
         cov(d)["processedUnits"] = 1;
         cov(d)["failedUnits"] = {1, 1};
       },
       failed},
      {"a failed unit beyond a window's units",
       [&](Json& d) {
         // The bound is the total of the window, not of the manifest: with one unit only index 0
         // exists, although the manifest has three units.
         first_unit(d);
         cov(d)["processedUnits"] = 0;
         cov(d)["failedUnits"] = {1};
       },
       failed},
      {"processed all and one failed", [&](Json& d) { cov(d)["failedUnits"] = {2}; }, totals},
      {"more units than the manifest",
       [&](Json& d) {
         // The numbers agree with each other, 4 of 4, but the manifest holds three units.
         cov(d)["totalUnits"] = 4;
         cov(d)["processedUnits"] = 4;
       },
       totals},
      {"no unit",
       [&](Json& d) {
         // 0 of 0 adds up as well, so a total of zero needs a rule of its own.
         cov(d)["totalUnits"] = 0;
         cov(d)["processedUnits"] = 0;
       },
       totals},
      {"negative processed",
       [&](Json& d) {
         // -1 plus four entries gives 3, so the sum alone would let this pass. The list also
         // repeats 2, and the expected message shows that the totals are judged before the failed
         // units.
         cov(d)["processedUnits"] = -1;
         cov(d)["failedUnits"] = {0, 1, 2, 2};
       },
       totals},
      {"processed above total", [&](Json& d) { cov(d)["processedUnits"] = 4; }, totals},
  });
  // A source of the manifest that gave no unit was never sent, so even the window
  // of the whole manifest leaves it out.
  CompilationInputManifest with_unavailable = ChangeSetManifest();
  // The coverage still names just "src-a" and "src-b" and is accepted: it has to lie inside the
  // manifest, not equal it.
  with_unavailable.source_ids.push_back("src-empty");
  EXPECT_EQ(ParseOutcome(ChangeSetText(ChangeSetDoc()), with_unavailable), "ok");
}

TEST(AIWikiChangeSetParse, PagesFollowEveryRule) {
  auto page = [](const std::string& text) { return "AI Wiki page 1: " + text; };
  const std::string unsafe_page = page("page requires a safe title, summary, and supported kind");
  const std::string block1 = page("block 1 has unsafe or unsupported content");
  const std::string index1 = page("block 1 references an invalid claim index");
  // Makes a page that introduces nothing. The claims go, and with them the claim index of the
  // block, which would point past an empty list. The target page is left unset for the cases to
  // choose, because "unchanged" needs one and "skipped" does not.
  auto unchanged = [](Json& p) {
    p["action"] = "unchanged";
    p["claims"] = Json::array();
    p["blocks"][0].erase("claimIndexes");
  };
  RunChangeSetCases({
      {"duplicate normalised title", [](Json& d) { ChangeSetPageOf(d, 1)["title"] = "  ALPHA "; },
       "AI Wiki change set contains duplicate normalized page title"},
      {"duplicate of a skipped page",
       [&](Json& d) {
         // A skipped page still occupies its title, here compared without regard to case.
         ChangeSetPageOf(d, 1)["title"] = "alpha";
         unchanged(ChangeSetPageOf(d, 1));
         ChangeSetPageOf(d, 1)["action"] = "skipped";
         d["relations"] = Json::array();
       },
       "AI Wiki change set contains duplicate normalized page title"},
      {"spaces inside the title",
       [](Json& d) {
         // Runs of spaces inside a title count as one, so these two are the same page.
         ChangeSetPageOf(d)["title"] = "Two  words";
         ChangeSetPageOf(d, 1)["title"] = "two words";
         d["relations"] = Json::array();
       },
       "AI Wiki change set contains duplicate normalized page title"},
      {"kind note", [](Json& d) { ChangeSetPageOf(d)["pageKind"] = "note"; }, unsafe_page},
      {"kind padded", [](Json& d) { ChangeSetPageOf(d)["pageKind"] = " topic"; }, unsafe_page},
      {"skipped needs a title",
       [&](Json& d) {
         unchanged(ChangeSetPageOf(d));
         ChangeSetPageOf(d)["action"] = "skipped";
         // A blank title is refused for every action, even when the page would not be written.
         ChangeSetPageOf(d)["title"] = " ";
       },
       unsafe_page},
      {"create with target", [](Json& d) { ChangeSetPageOf(d)["targetPageId"] = "wiki-abc"; },
       page("create action cannot target an existing page")},
      {"skipped without target",
       [&](Json& d) {
         unchanged(ChangeSetPageOf(d));
         ChangeSetPageOf(d)["action"] = "skipped";
       },
       "ok"},
      {"skipped with a bad target",
       [&](Json& d) {
         // A skipped page may leave the target out, but a target that is given must be valid.
         unchanged(ChangeSetPageOf(d));
         ChangeSetPageOf(d)["action"] = "skipped";
         ChangeSetPageOf(d)["targetPageId"] = "../x";
       },
       page("skipped action has an invalid target page")},
      {"unchanged without target", [&](Json& d) { unchanged(ChangeSetPageOf(d)); },
       page("unchanged action requires a valid target page")},
      {"update with a bad target",
       [](Json& d) {
         ChangeSetPageOf(d)["action"] = "update";
         ChangeSetPageOf(d)["targetPageId"] = "a/b";
       },
       page("update action requires a valid target page")},
      {"update with target",
       [](Json& d) {
         ChangeSetPageOf(d)["action"] = "update";
         // The padding around the id is trimmed before it is tested.
         ChangeSetPageOf(d)["targetPageId"] = " wiki-a ";
       },
       "ok"},
      {"unknown action", [](Json& d) { ChangeSetPageOf(d)["action"] = "Create\n"; },
       page("unsupported page action \"Create\\n\"")},
      {"unchanged with blocks",
       [&](Json& d) {
         // The blocks of an unchanged page are tolerated; the next case shows that claims are not.
         unchanged(ChangeSetPageOf(d));
         ChangeSetPageOf(d)["targetPageId"] = "wiki-a";
       },
       "ok"},
      {"unchanged with a claim",
       [&](Json& d) {
         unchanged(ChangeSetPageOf(d));
         ChangeSetPageOf(d)["targetPageId"] = "wiki-a";
         // The claims are borrowed from the second page, so they are valid in themselves and only
         // the action makes them wrong.
         ChangeSetPageOf(d)["claims"] = ChangeSetPageOf(d, 1)["claims"];
       },
       page("unchanged or skipped page cannot introduce claims")},
      {"create without blocks", [](Json& d) { ChangeSetPageOf(d)["blocks"] = Json::array(); },
       page("created or updated page requires summary and blocks")},
      {"create without summary", [](Json& d) { ChangeSetPageOf(d)["summary"] = " "; },
       page("created or updated page requires summary and blocks")},
      {"65 blocks",
       [](Json& d) {
         // The page already has one block, so 64 more make 65; the next case adds 63 and lands on
         // the limit of 64.
         for (int i = 0; i < 64; ++i) ChangeSetPageOf(d)["blocks"].push_back(ChangeSetBlock(d));
       },
       page("page exceeds block or claim limit")},
      {"64 blocks",
       [](Json& d) {
         for (int i = 0; i < 63; ++i) ChangeSetPageOf(d)["blocks"].push_back(ChangeSetBlock(d));
       },
       "ok"},
      {"65 claims",
       [](Json& d) {
         // The same limit of 64 holds for claims: 1 + 64 = 65.
         for (int i = 0; i < 64; ++i) ChangeSetPageOf(d)["claims"].push_back(ChangeSetClaim(d));
       },
       page("page exceeds block or claim limit")},
      {"padded Sources heading", [](Json& d) { ChangeSetBlock(d)["heading"] = "  Sources "; }, block1},
      {"Chinese provenance heading", [](Json& d) { ChangeSetBlock(d)["heading"] = "參考來源"; }, block1},
      {"Sources with a colon", [](Json& d) { ChangeSetBlock(d)["heading"] = "Sources:"; }, "ok"},
      {"blank paragraph", [](Json& d) { ChangeSetBlock(d)["text"] = " \n "; }, block1},
      {"kind in capitals", [](Json& d) { ChangeSetBlock(d)["kind"] = "Paragraph"; }, block1},
      {"padded kind", [](Json& d) { ChangeSetBlock(d)["kind"] = " table "; }, "ok"},
      {"index equal to count", [](Json& d) { ChangeSetBlock(d)["claimIndexes"] = {1}; }, index1},
      {"index repeated",
       [](Json& d) {
         // A repeat is refused within one block, while two blocks may each cite the same claim, as
         // a case below shows.
         ChangeSetBlock(d)["claimIndexes"] = {0, 0};
       },
       index1},
      {"negative index", [](Json& d) { ChangeSetBlock(d)["claimIndexes"] = {-1}; }, index1},
      {"two blocks cite one claim",
       [](Json& d) { ChangeSetPageOf(d)["blocks"].push_back(ChangeSetBlock(d)); }, "ok"},
      {"claim without evidence",
       [](Json& d) {
         // Blank ids are dropped first, which leaves the claim with no evidence at all.
         ChangeSetClaim(d)["evidenceIds"] = {" ", ""};
       },
       page("claim 1 is incomplete or unsafe")},
      {"claim with a blank value", [](Json& d) { ChangeSetClaim(d)["value"] = "  "; },
       page("claim 1 is incomplete or unsafe")},
      {"claim evidence outside",
       [](Json& d) {
         // One id outside the boundary is enough, even beside a valid one.
         ChangeSetClaim(d)["evidenceIds"] = {"ev-1", "ev-9"};
       },
       page("claim 1: evidence is outside the confirmed manifest")},
      {"equal validity bounds",
       [](Json& d) {
         // The bounds are compared as instants: 03:04:05 at +02:00 is 01:04:05Z, so the two are
         // equal, and an interval of no length is allowed.
         ChangeSetClaim(d)["validFrom"] = "2026-01-02T03:04:05+02:00";
         ChangeSetClaim(d)["validTo"] = "2026-01-02T01:04:05Z";
       },
       "ok"},
      {"validTo a second earlier",
       [](Json& d) {
         ChangeSetClaim(d)["validFrom"] = "2026-01-02T03:04:05Z";
         ChangeSetClaim(d)["validTo"] = "2026-01-02T03:04:04Z";
       },
       page("claim 1 has an invalid validity interval")},
      {"zero offsets written either way",
       [](Json& d) {
         // Both bounds are the same instant written in different ways. The case also goes through
         // the round trip in ParseOutcome, so the encoded form of each has to parse back to an
         // equal value.
         ChangeSetClaim(d)["validFrom"] = "2026-01-02T03:04:05+00:00";
         ChangeSetClaim(d)["validTo"] = "2026-01-02T03:04:05.000-00:00";
       },
       "ok"},
      {"only validTo", [](Json& d) { ChangeSetClaim(d)["validTo"] = "2026-01-02T03:04:04Z"; }, "ok"},
      {"blank qualifier key",
       [](Json& d) {
         ChangeSetClaim(d)["qualifiers"] = {{" ", "v"}};
       },
       page("claim 1 has an unsafe qualifier")},
      {"unsafe qualifier value",
       [](Json& d) {
         // A carriage return is refused, while a tab or a line feed passes in the summary case
         // below.
         ChangeSetClaim(d)["qualifiers"] = {{"k", "a\rb"}};
       },
       page("claim 1 has an unsafe qualifier")},
      {"unsafe summary", [](Json& d) { ChangeSetPageOf(d)["summary"] = "line\rfeed"; }, unsafe_page},
      {"summary with tab and line feed", [](Json& d) { ChangeSetPageOf(d)["summary"] = "a\tb\nc"; }, "ok"},
      {"identifier in a claim value", [](Json& d) { ChangeSetClaim(d)["value"] = "see evidence-0a1b2c3d"; },
       page("claim 1 is incomplete or unsafe")},
      {"change summary is not tested for safety",
       [](Json& d) { ChangeSetPageOf(d)["changeSummary"] = "from run-abcdefgh12"; }, "ok"},
  });
}

TEST(AIWikiChangeSetParse, RelationsNameTwoPagesWithEvidence) {
  auto rel = [](Json& d) -> Json& { return d["relations"][0]; };
  const std::string invalid = "AI Wiki relation 2 has invalid endpoints, type, or evidence";
  // Appends a copy of the valid relation and changes the copy, so the error must name relation 2:
  // the first one passed and the count starts at 1. The inner lambda captures by value because it
  // is called after this one has returned and change is gone.
  auto second = [&](std::function<void(Json&)> change) {
    return [=](Json& d) {
      d["relations"].push_back(d["relations"][0]);
      change(d["relations"][1]);
    };
  };
  RunChangeSetCases({
      {"normalised titles",
       [&](Json& d) {
         // Titles are matched as pages are, without padding or case. The type is trimmed as well
         // but keeps its case, so "MENTIONS" is refused further down.
         rel(d)["fromTitle"] = " ALPHA ";
         rel(d)["type"] = " part_of ";
       },
       "ok"},
      {"to itself", second([](Json& r) { r["toTitle"] = "alpha"; }), invalid},
      {"to an unknown title", second([](Json& r) { r["toTitle"] = "Gamma"; }), invalid},
      {"type in capitals", second([](Json& r) { r["type"] = "MENTIONS"; }), invalid},
      {"without evidence", second([](Json& r) { r["evidenceIds"] = {" "}; }), invalid},
      {"blank title", second([](Json& r) { r["fromTitle"] = ""; }), invalid},
      {"evidence outside", second([](Json& r) { r["evidenceIds"] = {"ev-9"}; }),
       "AI Wiki relation 2: evidence is outside the confirmed manifest"},
  });
}

TEST(AIWikiChangeSetParse, ReadableContentCountsCodePoints) {
  // Title "Alpha" (5), summary "About Alpha" (11), block text (15), claim "Alpha",
  // "is", "first" (12): 43 characters before the padding.
  auto with_block = [](size_t extra, const std::string& unit) {
    // The padding goes into an extra block of kind "quote" that cites no claim, so nothing but its
    // text adds to the count.
    Json doc = ChangeSetDoc();
    std::string text;
    for (size_t i = 0; i < extra; ++i) text += unit;
    ChangeSetPageOf(doc)["blocks"].push_back(Json{{"kind", "quote"}, {"text", text}});
    return ParseOutcome(ChangeSetText(doc));
  };
  const size_t room = kMaxAIWikiPageCharacters - 43;
  EXPECT_EQ(with_block(room, "x"), "ok");
  EXPECT_EQ(with_block(room + 1, "x"), "AI Wiki page 1: page exceeds readable content limit");
  // This character takes three bytes in UTF-8, so a limit counted in bytes would refuse it long
  // before the limit in code points.
  EXPECT_EQ(with_block(room, "知"), "ok");
  EXPECT_EQ(with_block(room + 1, "知"), "AI Wiki page 1: page exceeds readable content limit");
}

TEST(AIWikiChangeSetText, UnsafeTextAndProvenanceHeadings) {
  struct Case {
    std::string text;
    bool unsafe;
  };
  // An identifier needs one of the known words at the start of a word, a hyphen and at least eight
  // characters: "run-abc1234" has seven and passes, "RUN-ABCD1234" has eight and does not. Some
  // literals are split in two because a hex escape takes every hex digit that follows, and "\x85b"
  // would swallow the b.
  const Case cases[] = {
      {"", false},
      {"see evidence-0a1b2c3d here", true},
      {"run-abc1234", false},
      {"RUN-ABCD1234", true},
      {"Snapshot-x.y_z:w-12", true},
      {"myrun-abcdefgh1", false},
      {"run-abcdefgh\xC3\xA9", true},
      {"(claim-abcdefgh)", true},
      {"a\rb", true},
      {"a\xC2\x85"
       "b",
       true},
      {"a\xE2\x80\xAE"
       "b",
       true},
      {"a\xE2\x81\xA6"
       "b",
       true},
      {"a\x7F", true},
      {"a\tb\nc", false},
      {"a\xE2\x80\xAA"
       "b",
       false},
      {"a\xE2\x80\x8E"
       "b",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unsafeModelText(c.text), c.unsafe) << ::testing::PrintToString(c.text);
  // A heading is forbidden when the whole of it, trimmed and without regard to case, is on the
  // list. The second loop shows that a longer text, a colon at the end or a mere part of an entry
  // does not match.
  for (std::string_view h : {"Sources", " EVIDENCE ", "证据", "參考來源", "Reference"})
    EXPECT_TRUE(forbiddenProvenanceHeading(h)) << h;
  for (std::string_view h : {"", "Sources:", "Source code", "参考"})
    EXPECT_FALSE(forbiddenProvenanceHeading(h)) << h;
  // " a" and "a " become one entry at the place of the first, and the blank disappears.
  EXPECT_EQ(trimUniqueStrings(std::vector<std::string>{" a", "a ", "", "b"}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(AIWikiChangeSetText, GoldenEncoding) {
  Json doc = ChangeSetDoc();
  // The two tags become one after trimming, so the encoded page holds ["t"].
  ChangeSetPageOf(doc)["tags"] = {" t ", "t"};
  ChangeSetBlock(doc)["text"] = "a < b & c\u2028d";
  // Qualifiers come out sorted by key whatever their order here, with capitals before small
  // letters, and the spaces inside " 2 " are kept.
  ChangeSetClaim(doc)["qualifiers"] = {{"zeta", "1"}, {"Alpha", " 2 "}};
  // The fraction loses its trailing zeros, .500 to .5, but the offset is kept and not converted to
  // UTC.
  ChangeSetClaim(doc)["validFrom"] = "2026-01-02T03:04:05.500+05:30";
  // The relation still names this page as its end and is accepted, so a skipped page can be an
  // endpoint.
  ChangeSetPageOf(doc, 1)["action"] = "skipped";
  // One list is null and the other empty, and both are written as null.
  ChangeSetPageOf(doc, 1)["claims"] = nullptr;
  ChangeSetPageOf(doc, 1)["blocks"] = Json::array();
  Result<AIWikiChangeSet> got = ParseAIWikiChangeSet(ChangeSetText(doc), ChangeSetManifest());
  // Stops the test here on failure, since the next step reads the value.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(
      EncodeAIWikiChangeSet(*got).value(),
      R"({"pages":[{"action":"create","pageKind":"topic","title":"Alpha","summary":"About Alpha","tags":["t"],)"
      R"("blocks":[{"kind":"paragraph","text":"a \u003c b \u0026 c\u2028d","claimIndexes":[0]}],)"
      R"("claims":[{"subject":"Alpha","predicate":"is","value":"first","qualifiers":{"Alpha":" 2 ","zeta":"1"},)"
      R"("evidenceIds":["ev-1"],"validFrom":"2026-01-02T03:04:05.5+05:30"}]},)"
      R"({"action":"skipped","pageKind":"topic","title":"Beta","summary":"About Beta","blocks":null,"claims":null}],)"
      R"("relations":[{"fromTitle":"Alpha","type":"mentions","toTitle":"Beta","evidenceIds":["ev-3"]}],)"
      R"("coverage":{"sourceIds":["src-a","src-b"],"evidenceIds":["ev-1","ev-2","ev-3"],"processedUnits":3,)"
      R"("totalUnits":3,"failedUnits":null}})");
  EXPECT_EQ(ParseOutcome(EncodeAIWikiChangeSet(*got).value()), "ok");
}

TEST(AIWikiChangeSetText, ValidationCodesFollowTheWords) {
  const std::string boundary = "evidence_boundary_invalid", limit = "structured_output_limit",
                    invalid = "structured_output_invalid";
  // Each error is made from its words alone, so the code can depend on nothing else, and rewording
  // a message in the parser may change its code. The prefix does not settle it: errors of "AI Wiki
  // page 1" fall under all three codes, depending on what follows.
  const std::pair<std::string, std::string> cases[] = {
      {"AI Wiki change set has invalid size", limit},
      {"decode AI Wiki change set: json: syntax error at offset 0", invalid},
      {"decode trailing AI Wiki data: json: syntax error at offset 1", invalid},
      {"AI Wiki change set contains trailing JSON", invalid},
      {"AI Wiki change set has invalid page or relation count", limit},
      {"AI Wiki change set requires a non-empty confirmed input manifest", boundary},
      {"AI Wiki coverage does not match the confirmed manifest", boundary},
      {"AI Wiki coverage has invalid unit totals", boundary},
      {"AI Wiki coverage has invalid failed units", boundary},
      {"AI Wiki page 1: page requires a safe title, summary, and supported kind", invalid},
      {"AI Wiki change set contains duplicate normalized page title", invalid},
      {"AI Wiki relation 1 has invalid endpoints, type, or evidence", boundary},
      {"AI Wiki relation 1: evidence is outside the confirmed manifest", boundary},
      {"AI Wiki page 1: create action cannot target an existing page", invalid},
      {"AI Wiki page 1: update action requires a valid target page", invalid},
      {"AI Wiki page 1: skipped action has an invalid target page", invalid},
      {"AI Wiki page 1: unsupported page action \"x\"", invalid},
      {"AI Wiki page 1: page exceeds block or claim limit", limit},
      {"AI Wiki page 1: created or updated page requires summary and blocks", invalid},
      {"AI Wiki page 1: unchanged or skipped page cannot introduce claims", invalid},
      {"AI Wiki page 1: block 1 has unsafe or unsupported content", invalid},
      {"AI Wiki page 1: block 1 references an invalid claim index", invalid},
      {"AI Wiki page 1: claim 1 is incomplete or unsafe", invalid},
      {"AI Wiki page 1: claim 1 has an invalid validity interval", invalid},
      {"AI Wiki page 1: claim 1: evidence is outside the confirmed manifest", boundary},
      {"AI Wiki page 1: claim 1 has an unsafe qualifier", invalid},
      {"AI Wiki page 1: page exceeds readable content limit", limit},
  };
  for (const auto& [text, code] : cases)
    EXPECT_EQ(AIWikiChangeSetValidationCode(Error::New(text)), code) << text;
  // The messages are the parser's own: a real failure gives its code.
  Json doc = ChangeSetDoc();
  // The evidence list still holds "ev-3" of "src-b", so the coverage no longer fits its own
  // sources.
  doc["coverage"]["sourceIds"] = {"src-a"};
  EXPECT_EQ(
      AIWikiChangeSetValidationCode(ParseAIWikiChangeSet(ChangeSetText(doc), ChangeSetManifest()).error()),
      boundary);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
