// The text primitives of search, one table per function: Latin and Han tokens, code
// points that Unicode 15.0 leaves unassigned, shingles, BM25 against a hand-computed
// value, the metadata score's reasons, the excerpt window, query expansion through the
// built-in groups, exclusions and the term test; capture's folded membership and
// exclusion split with the cases search relies on.
#include "knowledge/search/terms.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <map>
#include <random>
#include <set>

#include "base/strings.h"
#include "knowledge/capture/intent.h"
#include "knowledge/search/documents.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsTerms =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using Strings = std::vector<std::string>;

TEST(SearchTerms, Tokenize) {
  struct Case {
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"知识库", {"知", "识", "库", "知识", "识库"}},
      {"AI知识", {"ai", "知", "识", "知识"}},
      {"a 5 ok", {"5", "ok"}},
      {"C++", {}},
      {"库", {"库"}},
      {"カタカナ 한국어", {"カタカナ", "한국어"}},
      {"Ünïcode ΣΟΦΙΑ", {"ünïcode", "σοφια"}},
      // U+0378 is unassigned; U+1C89 (a Cyrillic letter) and U+2EBF0 (a Han
      // ideograph) were assigned after 15.0: each ends the word or the Han run.
      {"ab\u0378cd", {"ab", "cd"}},
      {"ab\u1C89cd", {"ab", "cd"}},
      {"知\U0002EBF0识", {"知", "识"}},
      {"海洋ocean2024年", {"海", "洋", "海洋", "ocean2024", "年"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

// The tokenizer as first written, one lower-cased code point at a time through the
// rune classes: the fast paths of tokenize must give exactly its tokens.
std::vector<std::string> TermsReferenceTokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word, han;
  size_t word_runes = 0;
  bool first_digit = false;
  std::vector<size_t> starts;
  auto end_word = [&] {
    if (word_runes >= 2 || (word_runes == 1 && first_digit)) tokens.push_back(word);
    word.clear();
    word_runes = 0;
  };
  auto end_han = [&] {
    const size_t n = starts.size();
    if (n == 0) return;
    starts.push_back(han.size());
    for (size_t i = 0; i < n; ++i) tokens.push_back(han.substr(starts[i], starts[i + 1] - starts[i]));
    for (size_t i = 0; i + 1 < n; ++i) tokens.push_back(han.substr(starts[i], starts[i + 2] - starts[i]));
    han.clear();
    starts.clear();
  };
  for (size_t i = 0; i < text.size();) {
    strings::DecodedRune d = strings::DecodeRune(text, i);
    i += d.size;
    const char32_t r = strings::ToLowerRune(d.rune);
    if (isHanRune(r)) {
      end_word();
      starts.push_back(han.size());
      strings::AppendRune(han, r);
      continue;
    }
    bool wordy = false;
    if (r < strings::kRuneSelf) {
      wordy = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    } else if (strings::IsLetter(r) || strings::IsDigit(r)) {
      UVersionInfo age;
      u_charAge(static_cast<UChar32>(r), age);
      wordy = !(age[0] == 0 && age[1] == 0) && (age[0] < 15 || (age[0] == 15 && age[1] == 0));
    }
    if (wordy) {
      end_han();
      if (word_runes++ == 0) first_digit = strings::IsDigit(r);
      strings::AppendRune(word, r);
    } else {
      end_word();
      end_han();
    }
  }
  end_word();
  end_han();
  return tokens;
}

// Random texts over the pieces where the tokenizer's paths part: ASCII of both cases,
// both large Han blocks and the rarer Han code points, kana, Hangul, capitals that
// lower-case into ASCII, digits of other scripts, unassigned and later code points,
// invalid and truncated bytes, and white space of several kinds.
std::string TermsRandomText(std::mt19937& rng) {
  static const char* const pieces[] = {
      "a", "Z", "q", "7", "0", " ", "\t", ",", "+", "_", "知", "识", "库", "\u3400", "\u4DBF", "\u9FFF",
      "\U00020000", "\U0002EBF0", "\uF900", "\u3007", "\u2E80", "カ", "タ", "한", "국", "Σ", "Ü", "\u212A",
      "\u0130", "\u0663", "\u0378", "\u1C89", "\uFF21", "\u216B", "\u00B2", "\u00A0", "\u3000", "\xFF",
      "\xE4\xB8", "\xF0\x9F", "\U0001F600", "ß", "\u01C5"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), length(0, 24);
  std::string out;
  for (size_t n = length(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

TEST(SearchTerms, TokenizeMatchesTheRuneByRuneTokenizer) {
  std::mt19937 rng(158);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = TermsRandomText(rng);
    ASSERT_EQ(tokenize(text), TermsReferenceTokenize(text)) << testing::PrintToString(text);
  }
}

TEST(SearchTerms, ShingleQueryIsShingleSimilarity) {
  std::mt19937 rng(160);
  const std::string fixed[] = {"ocean", "海洋 ocean", "a", "", "知识库", "AB c"};
  for (int i = 0; i < 3000; ++i) {
    const std::string a = i < 600 ? fixed[i % std::size(fixed)] : TermsRandomText(rng);
    const std::string b = TermsRandomText(rng) + (i % 3 == 0 ? a : "");
    // Exactly the same double, not merely a close one: candidates are cut at a threshold.
    ASSERT_EQ(ShingleQuery(a).Similarity(b), shingleSimilarity(a, b))
        << testing::PrintToString(a) << " / " << testing::PrintToString(b);
    // And from b's shingles kept (b as a search text: lower-cased), over 16 KiB too.
    const std::string lowered = strings::ToLower(i % 50 == 0 ? std::string(17 << 10, 'x') + b : b);
    ASSERT_EQ(ShingleQuery(a).SimilarityToKeys(pairShingleKeys(lowered, false)), shingleSimilarity(a, lowered))
        << testing::PrintToString(a) << " / " << testing::PrintToString(lowered);
  }
}

// The keys of runeShingles(text, 2) made one code point at a time, lower-cased first
// when asked: what pairShingleKeys must give, sorted and distinct.
std::vector<uint64_t> TermsReferencePairKeys(std::string_view text, bool lower) {
  std::set<uint64_t> keys;
  bool have_prev = false;
  char32_t prev = 0;
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    i += d.size;
    const char32_t r = lower ? strings::ToLowerRune(d.rune) : d.rune;
    if (strings::IsSpace(r)) continue;
    if (have_prev) keys.insert((static_cast<uint64_t>(prev) << 32) | r);
    prev = r;
    have_prev = true;
  }
  return {keys.begin(), keys.end()};
}

TEST(SearchTerms, PairShingleKeysAreEveryPairOfCodePointsInOrder) {
  // ASCII pairs beside pairs with a wider code point on either side (their keys fall
  // between and after the ASCII ones), a run of one pair, capitals that lower into
  // ASCII (the Kelvin sign) and out of it, and invalid bytes.
  const std::string fixed[] = {"",   "a",  "ab", "a b", "aaaaaaaaab", "\u212Aelvin", "AbC \u0130x", "a\xFF" "b",
                               "z\u77E5a", "\u77E5\u8BC6\u5E93 \u77E5\u8BC6", "\x7F\u0080\x7F", "----==----",
                               std::string("a\0b", 3)};
  std::mt19937 rng(236);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = i < 2 * static_cast<int>(std::size(fixed))
                                 ? fixed[static_cast<size_t>(i) % std::size(fixed)]
                                 : TermsRandomText(rng) + TermsRandomText(rng);
    const bool lower = i % 2 == 1;
    ASSERT_EQ(pairShingleKeys(text, lower), TermsReferencePairKeys(text, lower))
        << testing::PrintToString(text) << (lower ? " lowered" : "");
  }
}

// tokenize(text) tallied one token after another: the count, and each distinct token
// with its count in the order it first comes.
TalliedTokens TermsWholeTally(std::string_view text) {
  TalliedTokens out;
  const std::vector<std::string> tokens = tokenize(text);
  out.token_count = static_cast<int64_t>(tokens.size());
  std::map<std::string, size_t> at;
  for (const std::string& t : tokens) {
    auto [it, added] = at.try_emplace(t, out.distinct.size());
    if (added) out.distinct.emplace_back(t, 0);
    ++out.distinct[it->second].second;
  }
  return out;
}

// A long text's work shared out in pieces on several threads (its tokens tallied and
// handed over piece by piece, its shingles) comes to exactly what the whole text
// gives: over Latin and Han prose with a word, a number and a Han run standing across
// a piece's nominal end (the cut moves past them), white space and punctuation at the
// cuts (a shingle across one pairs the code points on either side), a piece of
// nothing but white space, code points of several bytes, and random texts; each cut
// at piece sizes from one byte up.
TEST(SearchTerms, ALongTextInPiecesComesToTheWholeTextsTokensAndShingles) {
  std::vector<std::string> texts = {
      "The tide turns at the Harbour wall, 潮水转向。OCEAN2024 知识库 ... reef",
      "abcdefghijklmnopqrstuvwxyz 海洋城市海洋城市海洋城市 0123456789 ÜNÏCODE σοφια",
      "a" + std::string(40, ' ') + "b\n\n\t知" + std::string(9, '\n') + "识,,,,库",
      "潮水 " + std::string(70, 'x') + " 转向 " + std::string(33, '7') + ".",
  };
  std::string prose;
  const std::string words[] = {"Ocean", "tide", "海洋", "城市", "reef", "2024", "Σοφία", "storm,", "知识库。", "—", "  "};
  std::mt19937 rng(258);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  while (prose.size() < (size_t{20} << 10)) prose += words[pick(rng)] + (prose.size() % 5 == 0 ? "\n" : " ");
  texts.push_back(prose);
  const size_t fixed = texts.size();
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int n = 0; n < 8; ++n) text += TermsRandomText(rng);
    texts.push_back(strings::ToValidUTF8(text, "?"));
  }
  size_t crossed_tokens = 0, crossed_shingles = 0;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    const TalliedTokens whole = TermsWholeTally(text);
    const std::vector<uint64_t> whole_shingles = pairShingleKeys(text, false);
    for (const size_t piece_bytes : {size_t{1}, size_t{3}, size_t{8}, size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)) + " in pieces of " + std::to_string(piece_bytes));
      const std::vector<size_t> ends = tokenPieceEnds(text, piece_bytes);
      ASSERT_FALSE(ends.empty());
      ASSERT_EQ(ends.back(), text.size());
      std::vector<uint64_t> piece_shingles;
      for (size_t p = 0; p < ends.size(); ++p) {
        const size_t from = p == 0 ? 0 : ends[p - 1];
        ASSERT_LT(from, std::max<size_t>(ends[p], 1));
        if (t < fixed && ends[p] > from + piece_bytes) ++crossed_tokens;
        const std::vector<uint64_t> own = pairShingleKeys(text.substr(from, ends[p] - from), false);
        piece_shingles.insert(piece_shingles.end(), own.begin(), own.end());
      }
      std::sort(piece_shingles.begin(), piece_shingles.end());
      piece_shingles.erase(std::unique(piece_shingles.begin(), piece_shingles.end()), piece_shingles.end());
      if (t < fixed && piece_shingles != whole_shingles) ++crossed_shingles;

      std::vector<std::vector<std::string>> handed(ends.size());
      const TalliedTokens got = tallyTokens(text, ends, 4, [&](size_t piece, std::string_view token) {
        handed[piece].emplace_back(token);
      });
      EXPECT_EQ(got.token_count, whole.token_count);
      EXPECT_EQ(got.distinct, whole.distinct);
      std::vector<std::string> in_order;
      for (const std::vector<std::string>& piece : handed) in_order.insert(in_order.end(), piece.begin(), piece.end());
      EXPECT_EQ(in_order, tokenize(text));
      EXPECT_EQ(pairShingleKeys(text, ends, 4), whole_shingles);
    }
  }
  // The fixed texts did put tokens across nominal ends and shingles across cuts.
  EXPECT_GT(crossed_tokens, 0u);
  EXPECT_GT(crossed_shingles, 0u);
}

// A long item's document, its text tokenized in pieces, holds the count of every
// token and the number of tokens its whole search text gives.
TEST(SearchTerms, ALongDocumentTextCountsItsTokensAsTheWholeText) {
  std::string body;
  const std::string words[] = {"Ocean", "tide", "海洋城市", "reef2024", "Harbour,", "知识库。", "storm"};
  std::mt19937 rng(2580);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  while (body.size() < (size_t{600} << 10)) body += words[pick(rng)] + (body.size() % 9 == 0 ? "\n" : " ");
  KnowledgeItem item;
  item.id = "k-long";
  item.title = "Long Notes";
  item.body = body;
  const searchDocument doc = makeSearchDocument("knowledge_item", nullptr, {}, {}, {}, {}, item, StoredObject{});
  ASSERT_TRUE(doc.text);
  ASSERT_TRUE(doc.text->lowered_keeps_tokens);
  // Lowered in pieces, the body is the whole body lowered.
  EXPECT_NE(doc.text->search_text->find(strings::ToLower(body)), std::string::npos);
  const TalliedTokens whole = TermsWholeTally(*doc.text->search_text);
  EXPECT_EQ(doc.text->token_count, whole.token_count);
  ASSERT_GT(whole.distinct.size(), 7u);
  for (const auto& [token, n] : whole.distinct) EXPECT_EQ(doc.text->Count(searchTokenID(token)), n) << token;
}

TEST(SearchTerms, ShingleSimilarity) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"ab", "ab", 1}, {"a", "abc", 0}, {"abc", "a", 0}, {"a b", "ab", 1}, {"AB", "ab", 1}, {"ab", "cd", 0},
      // {ab, bc} against {ab, bd}: one shared of two each.
      {"abc", "abd", 0.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(shingleSimilarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  EXPECT_EQ(runeShingles("知 识库", 2), (std::set<std::string>{"知识", "识库"}));
}

TEST(SearchTerms, BM25) {
  const TokenFrequencies doc = {{"ocean", 2}, {"notes", 1}};
  const std::unordered_map<std::string, int64_t> df = {{"ocean", 1}, {"notes", 3}};
  const double once = bm25(Strings{"ocean"}, doc, 10, df, 4, 5);
  EXPECT_NEAR(once, 1.3092716752271865, 1e-12);
  EXPECT_DOUBLE_EQ(bm25(Strings{"ocean", "ocean", "ocean"}, doc, 10, df, 4, 5), once);
  EXPECT_EQ(bm25(Strings{"rocket"}, doc, 10, df, 4, 5), 0);
  EXPECT_EQ(bm25(Strings{"ocean"}, doc, 10, df, 0, 5), 0);
  EXPECT_EQ(bm25(Strings{"ocean"}, doc, 0, df, 4, 5), 0);
  EXPECT_GT(bm25(Strings{"ocean", "notes"}, doc, 10, df, 4, 5), once);
}

TEST(SearchTerms, ScoreMetadata) {
  searchDocument doc;
  doc.metadata = "ocean notes proj-1 field notes /tmp/n.md file";
  doc.item.project_ids = {"proj-1"};
  doc.item.assertion_state = "user_authored";
  doc.item.support_state = "multi_lineage";
  SearchRequest request;
  request.project_id = "proj-1";
  MetadataScore all = scoreMetadata(Strings{"Ocean", "field", "rocket"}, request, doc);
  EXPECT_DOUBLE_EQ(all.score, 4.6);
  EXPECT_EQ(all.reasons, (Strings{"标签或来源匹配", "属于当前项目", "用户确认内容", "多来源支持"}));
  MetadataScore none = scoreMetadata(Strings{"rocket"}, request, doc);
  EXPECT_DOUBLE_EQ(none.score, 2.6);
  EXPECT_EQ(none.reasons, (Strings{"属于当前项目", "用户确认内容", "多来源支持"}));
  doc.item.assertion_state = "extracted";
  doc.item.support_state = "single_lineage";
  EXPECT_EQ(scoreMetadata(Strings{"ocean"}, SearchRequest{}, doc).reasons, Strings{"标签或来源匹配"});
}

TEST(SearchTerms, MetadataMatchesQuery) {
  EXPECT_TRUE(metadataMatchesQuery(Strings{" Ocean "}, "deep ocean notes"));
  EXPECT_FALSE(metadataMatchesQuery(Strings{"  "}, "deep ocean notes"));
  EXPECT_FALSE(metadataMatchesQuery(Strings{}, "deep ocean notes"));
}

TEST(SearchTerms, ExcerptForQuery) {
  const std::string a300(300, 'a');
  const std::string b200(200, 'b');
  const std::string long_text = "  " + a300 + "ocean" + b200 + " ";
  std::string want = "…" + std::string(73, 'a') + "ocean" + std::string(142, 'b') + "…";
  EXPECT_EQ(excerptForQuery(long_text, Strings{"ocean"}, 220), want);

  struct Case {
    std::string text;
    Strings terms;
    size_t max;
    std::string want;
  };
  const std::string han220 = [] {
    std::string s;
    for (int i = 0; i < 220; ++i) s += "海";
    return s;
  }();
  const Case cases[] = {
      {" " + han220 + " ", {"ocean"}, 220, han220},
      {"abcdef", {"zz"}, 3, "abc…"},
      {"xxOCEANyyyy", {"ocean"}, 6, "xxOCEA…"},
      {"xxxxxxOCEAN", {"ocean"}, 6, "…xxOCEA…"},
      {"OCEANxxxxxxx", {"ocean"}, 6, "OCEANx…"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerptForQuery(c.text, c.terms, c.max), c.want) << c.text;
}

// The window is cut from the text by rune wherever the term lies: far into a long
// text, past the first part lowered, in a term found only after a shorter one that
// starts later, behind runes whose lower case takes more or fewer bytes, deep in
// text without case, beside bytes that are not UTF-8, and in a long text that holds
// no term.
TEST(SearchTerms, ExcerptForQueryInLongAndMixedText) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, text;
    Strings terms;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"far in", std::string(6000, 'a') + "OCEAN" + std::string(300, 'b'), {"ocean"}, 30,
       "…" + std::string(10, 'a') + "OCEAN" + std::string(15, 'b') + "…"},
      {"earlier term across the first part's end",
       std::string(4091, 'x') + "OCEANIC" + std::string(500, 'y'), {"an", "oceanic"}, 30,
       "…" + std::string(10, 'x') + "OCEANIC" + std::string(13, 'y') + "…"},
      {"a term before a longer one it starts", std::string(10, 'x') + "OCEAN" + std::string(20, 'y') + "OCEANIC" +
       std::string(20, 'z'), {"oceanic", "ocean"}, 9, "…xxxOCEANy…"},
      {"at the very end", std::string(5000, 'a') + "OCEAN", {"ocean"}, 10, "…aaaOCEAN"},
      // The Kelvin sign lowers to one byte, Ⱥ to three.
      {"lower case of another size", times("\u212A", 50) + "OCEAN" + times("\u023A", 50), {"ocean"}, 20,
       "…" + times("\u212A", 6) + "OCEAN" + times("\u023A", 9) + "…"},
      {"found in the lower case", "abc" + times("\u212A", 2) + std::string(20, 'z'), {"kk"}, 6,
       "…bc\u212A\u212Azz…"},
      {"beside invalid bytes", std::string(10, 'a') + "\xff" + "OCEAN" + std::string(30, 'b'), {"ocean"}, 10,
       "…aa\uFFFDOCEANbb…"},
      {"deep in CJK text", times("海", 5000) + "网络" + times("口", 100), {"网络"}, 9, "…海海海网络口口口口…"},
      {"fullwidth capitals lowered", times("海", 20) + "ＯＣＥＡＮ" + times("海", 20), {"ｏｃｅａｎ"}, 9,
       "…海海海ＯＣＥＡＮ海…"},
      {"no term in a long text", times("\u00E9", 10000), {"zz"}, 5, times("\u00E9", 5) + "…"},
      {"invalid bytes and no term", "\xff\xfe" + std::string(20, 'q'), {"zz"}, 3, "\uFFFD\uFFFDq…"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerptForQuery(c.text, c.terms, c.max), c.want) << c.name;
}

TEST(SearchTerms, ExpandQuery) {
  const capture::AliasGroups& groups = capture::topicSynonymGroups();
  EXPECT_EQ(expandQuery("深海探测", groups), Strings{"深海探测"});
  EXPECT_EQ(expandQuery(" 海洋 ocean ", groups),
            (Strings{"海洋 ocean", "海洋", "海域", "海水", "ocean", "marine", "sea"}));
  struct Case {
    std::string query;
    std::string fired;  // a member that must be among the terms
  };
  const Case cases[] = {{"research", "海域"}, {"email", "机器学习"}, {"RAG pipelines", "knowledge base"}};
  for (const Case& c : cases) {
    Strings got = expandQuery(c.query, groups);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.query);
    EXPECT_NE(std::find(got.begin(), got.end(), c.fired), got.end()) << c.query;
  }
  capture::AliasGroups mine = groups;
  mine["部署"] = {"deploy", "部署"};
  EXPECT_EQ(expandQuery("deploy now", mine), (Strings{"deploy now", "deploy", "部署"}));
  EXPECT_EQ(expandTermGroups(Strings{"火箭", "rocket"}, groups),
            (Strings{"火箭", "航天", "宇航", "卫星", "space", "aerospace", "rocket", "satellite"}));
  EXPECT_EQ(matchedAliasTerms("海洋资料", groups), (Strings{"海洋", "海域", "海水", "ocean", "marine", "sea"}));
  EXPECT_EQ(matchedAliasTerms("深海探测", groups), Strings{});
}

TEST(SearchTerms, SplitNaturalLanguageExclusions) {
  struct Case {
    std::string query;
    std::string remaining;
    Strings terms;
  };
  const Case cases[] = {
      {"关于航天的资料，排除火箭。", "关于航天的资料", {"火箭"}},
      {"rockets except spacex, nasa", "rockets", {"spacex, nasa"}},
      {"no exceptions please", "no", {"ions please"}},
      {"海洋资料 排除火箭", "海洋资料", {"火箭"}},
      {"排除火箭", "", {"火箭"}},
      {"  plain query ", "plain query", {}},
  };
  for (const Case& c : cases) {
    capture::NaturalLanguageExclusions got = capture::splitNaturalLanguageExclusions(c.query);
    EXPECT_EQ(got.remaining, c.remaining) << c.query;
    EXPECT_EQ(got.terms, c.terms) << c.query;
  }
}

TEST(SearchTerms, MatchesSearchTerms) {
  struct Case {
    std::string text;
    Strings terms;
    bool want;
  };
  const Case cases[] = {
      {"research notes", {"sea"}, false},
      {"the sea shore", {"sea"}, true},
      {"a knowledge base entry", {"Knowledge Base"}, true},
      {"knowledge\tbase", {"knowledge base"}, false},
      {"火箭发射记录", {"火箭"}, true},
      {"rocket launch", {" ROCKET "}, true},
      {"rocket launch", {}, false},
      {"rocket launch", {"  "}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesSearchTerms(c.text, tokenize(c.text), c.terms), c.want) << c.text;
  }
}

TEST(SearchTerms, ContainsFold) {
  struct Case {
    Strings list;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {{"  Ocean "}, "ocean", true}, {{}, "", false}, {{"oceans"}, "ocean", false}, {{"ΣΟΦΙΑ"}, " σοφια", true},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::containsFold(c.list, c.value), c.want) << c.value;
}

}  // namespace
}  // namespace kestrune::knowledge::search
