/*
 * Compares every pair of wiki pages by title and tags and turns the best matches into inferred
 * edges. Each page becomes a weighted feature map; features and tags that occur too often are then
 * dropped, which needs the counts over all kept pages first. A pair is scored by one merge walk
 * over two key-sorted lists, from which both the Jaccard and the shared-feature score are taken,
 * and a rare common tag can lift the result. Candidates are sorted strongest first and accepted
 * greedily until a page has its four edges. The public score functions apply the same formulas to
 * whole feature maps, without dropping common features.
 */
#include "knowledge/search/graph_wiki_edges.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/terms.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

constexpr double kCommonFeatureShare = 0.12;
constexpr int64_t kCommonFeatureFloor = 8;
constexpr double kWikiPairThreshold = 0.34;
constexpr int kWikiEdgesPerPage = 4;
constexpr double kWikiTagScore = 0.78;
constexpr size_t kSharedFeatureKeys = 3;
constexpr double kSharedFeatureRatio = 0.12;

// Han characters are letters too in Unicode; without the exclusion a word would swallow the Han
// text that follows it.
bool WikiEdgeWordRune(char32_t r) { return !isHanRune(r) && (strings::IsLetter(r) || strings::IsDigit(r)); }

std::string WikiEdgeEncode(std::span<const char32_t> runes) {
  std::string out;
  for (char32_t r : runes) strings::AppendRune(out, r);
  return out;
}

// One page as the pair scoring sees it: its features as a sorted list (merged in
// one walk per pair) and the sum of their weights.
struct WikiEdgePage {
  // Borrowed from the caller's span, which must outlive the scoring.
  const WikiPage* page;
  std::vector<std::pair<std::string, double>> features;
  double total = 0;
  std::vector<std::string> rare_tags;  // normalised, sorted, carried by no more entries than the cap
};

// Both lists must be sorted: the walk always moves past the smaller tag and stops at the first
// equal pair.
bool WikiEdgeShareRareTag(const WikiEdgePage& a, const WikiEdgePage& b) {
  auto ia = a.rare_tags.begin();
  auto ib = b.rare_tags.begin();
  while (ia != a.rare_tags.end() && ib != b.rare_tags.end()) {
    if (*ia == *ib) return true;
    *ia < *ib ? ++ia : ++ib;
  }
  return false;
}

// The sums of one merge walk of two sorted feature lists.
struct WikiEdgeOverlap {
  size_t shared = 0;
  double min_sum = 0;  // over the shared keys
  double max_sum = 0;  // over a's keys, plus b's weights where a lacks the key
};

// A template so that it takes both the feature maps and the sorted vectors; either way the keys
// must be ascending and unique. For {k1: 1, k2: 4} and {k2: 2.5, k3: 1} it gives shared 1, min_sum
// 2.5 and max_sum 1 + 4 + 1 = 6, a Jaccard score of 0.42.
template <class A, class B>
WikiEdgeOverlap WikiEdgeWalk(const A& a, const B& b) {
  WikiEdgeOverlap o;
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      o.max_sum += ia->second;
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      o.max_sum += ib->second;
      ++ib;
    } else {
      ++o.shared;
      o.min_sum += std::min(ia->second, ib->second);
      o.max_sum += std::max(ia->second, ib->second);
      ++ia;
      ++ib;
    }
  }
  return o;
}

double WikiEdgeJaccard(const WikiEdgeOverlap& o, bool either_empty) {
  if (either_empty || o.max_sum == 0) return 0;
  return o.min_sum / o.max_sum;
}

double WikiEdgeShared(const WikiEdgeOverlap& o, double total_a, double total_b) {
  if (o.shared < kSharedFeatureKeys || total_a == 0 || total_b == 0) return 0;
  // Dividing by the lighter page lets a short title match a long one: a min_sum of 3 with totals 5
  // and 10 gives 0.6 and a score of 0.66. The zero totals were ruled out above.
  const double r = o.min_sum / std::min(total_a, total_b);
  return r < kSharedFeatureRatio ? 0 : 0.45 + 0.35 * std::min(1.0, r);
}

double WikiEdgeTotal(const GraphFeatures& f) {
  double sum = 0;
  for (const auto& [key, weight] : f) sum += weight;
  return sum;
}

struct WikiEdgeCandidate {
  const WikiPage* left;
  const WikiPage* right;
  double score;
};

GraphEdge WikiEdgeOf(const WikiEdgeCandidate& c) {
  GraphEdge e;
  // The pair is ordered by id before it gets here, so the same two pages give the same edge id
  // whatever order they came in.
  e.id = stableID("edge", {c.left->id, "related_to", c.right->id});
  e.from_id = c.left->id;
  e.to_id = c.right->id;
  e.type = "related_to";
  e.label = std::string(i18n::Say(i18n::text::kRelationRelatedTopic));
  // Maps the score to a confidence: 0.34 gives 0.669, a rare tag's 0.78 gives 0.823, and 1 reaches
  // the limit of 0.9.
  e.confidence = std::min(0.9, 0.55 + 0.35 * c.score);
  e.state = "inferred";
  // The edge dates from the later page, as it could not exist before both did.
  e.created_at = c.left->created_at.After(c.right->created_at) ? c.left->created_at : c.right->created_at;
  e.directed = false;
  return e;
}

}  // namespace

GraphFeatures graphTextFeatures(std::string_view text) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    strings::DecodedRune d = strings::DecodeRune(text, i);
    runes.push_back(strings::ToLowerRune(d.rune));
    i += d.size;
  }
  GraphFeatures out;
  for (size_t i = 0; i < runes.size();) {
    size_t end = i + 1;
    if (isHanRune(runes[i])) {
      while (end < runes.size() && isHanRune(runes[end])) ++end;
      // A run of four characters gives three pairs and two triples; a single Han character gives
      // nothing. Assigning 1 rather than adding keeps repeats from gaining weight.
      for (size_t width : {2, 3}) {
        for (size_t s = i; s + width <= end; ++s) out["han:" + WikiEdgeEncode({runes.data() + s, width})] = 1;
      }
    } else if (strings::IsLetter(runes[i]) || strings::IsDigit(runes[i])) {
      while (end < runes.size() && WikiEdgeWordRune(runes[end])) ++end;
      std::string word = WikiEdgeEncode({runes.data() + i, end - i});
      if (end - i > 1 && word != "html" && word != "pdf" && word != "markdown") out["word:" + word] = 1;
    }
    // Any other character, such as a space or punctuation, is a run of one that yields no feature.
    i = end;
  }
  return out;
}

GraphFeatures wikiRelationshipFeatures(const WikiPage& page) {
  GraphFeatures out = graphTextFeatures(page.title);
  for (const std::string& tag : page.tags) {
    const std::string t = normalizeText(tag);
    if (t.empty()) continue;
    out["tag:" + t] = 4;
    for (const auto& [key, weight] : graphTextFeatures(t)) {
      double& w = out[key];
      // A word already in the title at 1 rises to 2.5. The tag "tide" alone thus weighs 4 + 2.5 =
      // 6.5 in all.
      w = std::max(w, 2.5);
    }
  }
  return out;
}

double weightedGraphFeatureJaccard(const GraphFeatures& a, const GraphFeatures& b) {
  return WikiEdgeJaccard(WikiEdgeWalk(a, b), a.empty() || b.empty());
}

double sharedGraphFeatureScore(const GraphFeatures& a, const GraphFeatures& b) {
  return WikiEdgeShared(WikiEdgeWalk(a, b), WikiEdgeTotal(a), WikiEdgeTotal(b));
}

double sharedWikiTagScore(std::span<const std::string> x, std::span<const std::string> y,
                          const std::map<std::string, int64_t, std::less<>>& tag_counts, int64_t cap) {
  std::unordered_set<std::string> have;
  for (const std::string& tag : x)
    if (std::string t = normalizeText(tag); !t.empty()) have.insert(std::move(t));
  for (const std::string& tag : y) {
    const std::string t = normalizeText(tag);
    if (t.empty() || !have.contains(t)) continue;
    auto count = tag_counts.find(t);
    // A tag missing from tag_counts passes as rare. A tag over the cap does not end the search, as
    // a later one may still qualify.
    if (count == tag_counts.end() || count->second <= cap) return kWikiTagScore;
  }
  return 0;
}

int64_t maxInt(int64_t a, int64_t b) { return a > b ? a : b; }

std::vector<GraphEdge> projectWikiRelationshipEdges(std::span<const WikiPage> pages,
                                                    const std::unordered_set<std::string>& wiki_node_ids) {
  std::vector<const WikiPage*> kept;
  for (const WikiPage& p : pages)
    if (wiki_node_ids.contains(p.id)) kept.push_back(&p);
  // Sorting by id makes the result independent of the input order and puts the smaller id on the
  // left of each pair.
  std::ranges::stable_sort(kept, [](const WikiPage* a, const WikiPage* b) { return a->id < b->id; });
  const int64_t n = static_cast<int64_t>(kept.size());
  // Of the kept pages only: 50 pages give ceil(6) = 6, so the floor of 8 holds; 90 pages give
  // ceil(10.8) = 11.
  const int64_t cap = maxInt(kCommonFeatureFloor, static_cast<int64_t>(std::ceil(kCommonFeatureShare * static_cast<double>(n))));

  std::vector<GraphFeatures> features;
  features.reserve(kept.size());
  std::unordered_map<std::string, int64_t> key_pages;
  std::map<std::string, int64_t, std::less<>> tag_counts;
  for (const WikiPage* p : kept) {
    features.push_back(wikiRelationshipFeatures(*p));
    // Counts each key once per page, since map keys are unique. The tag counts below go by entry,
    // so a page that lists a tag twice adds two.
    for (const auto& [key, weight] : features.back()) ++key_pages[key];
    for (const std::string& tag : p->tags)
      if (std::string t = normalizeText(tag); !t.empty()) ++tag_counts[t];
  }
  std::vector<WikiEdgePage> scored;
  scored.reserve(kept.size());
  // A second pass, because no feature can be judged common until every page has been counted.
  for (size_t i = 0; i < kept.size(); ++i) {
    WikiEdgePage page{kept[i], {}, 0, {}};
    for (auto& [key, weight] : features[i]) {
      if (key_pages[key] > cap) continue;
      page.total += weight;
      // Map order keeps this list sorted by key, as the merge walk requires. The total covers only
      // the features that stay.
      page.features.emplace_back(key, weight);
    }
    for (const std::string& tag : kept[i]->tags)
      if (std::string t = normalizeText(tag); !t.empty() && tag_counts[t] <= cap) page.rare_tags.push_back(std::move(t));
    std::ranges::sort(page.rare_tags);
    scored.push_back(std::move(page));
  }

  std::vector<WikiEdgeCandidate> candidates;
  for (size_t i = 0; i < scored.size(); ++i) {
    // Starting at i + 1 takes each pair once and never a page with itself; the work grows with the
    // square of the page count.
    for (size_t j = i + 1; j < scored.size(); ++j) {
      const WikiEdgePage& a = scored[i];
      const WikiEdgePage& b = scored[j];
      const WikiEdgeOverlap o = WikiEdgeWalk(a.features, b.features);
      double score = std::max(WikiEdgeJaccard(o, a.features.empty() || b.features.empty()),
                              WikiEdgeShared(o, a.total, b.total));
      // A rare tag lifts a weaker score to 0.78 but never lowers a stronger one, and is enough by
      // itself to make a candidate.
      if (score < kWikiTagScore && WikiEdgeShareRareTag(a, b)) score = kWikiTagScore;
      if (score >= kWikiPairThreshold) candidates.push_back({a.page, b.page, score});
    }
  }
  // Must come before the degree limit, which hands out places in this order; ids break ties so
  // that equal scores always fall the same way.
  std::ranges::stable_sort(candidates, [](const WikiEdgeCandidate& a, const WikiEdgeCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::pair<std::string_view, std::string_view>(a.left->id, a.right->id) <
           std::pair<std::string_view, std::string_view>(b.left->id, b.right->id);
  });
  std::unordered_map<std::string_view, int> degree;
  std::vector<GraphEdge> out;
  for (const WikiEdgeCandidate& c : candidates) {
    // Both references stay valid when the second lookup inserts, because an unordered_map does not
    // move its elements on rehash.
    int& left = degree[c.left->id];
    int& right = degree[c.right->id];
    // One full page is enough to refuse the pair, and a refused pair uses up no place of the other
    // page, which can still join a weaker candidate.
    if (left >= kWikiEdgesPerPage || right >= kWikiEdgesPerPage) continue;
    ++left;
    ++right;
    out.push_back(WikiEdgeOf(c));
  }
  return out;
}

}  // namespace kestrune::knowledge::search
