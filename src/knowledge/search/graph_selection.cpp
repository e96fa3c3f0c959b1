/*
 * Turns a request into scored node ids by one of three routes, tried in order: an explicit centre,
 * a query, the newest pages and items. Each route first puts seed scores into a GraphSelection and
 * then, except for the newest seeds at detail 0, lets expandGraphNeighborhood add or raise the
 * nodes around them. Scores share one scale across the routes, so scoreOrder can rank seeds and
 * neighbours together. The code keeps no state between calls and expects query text to be
 * normalised before it is scored.
 */
#include "knowledge/search/graph_selection.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/search/graph_layout.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::search {

namespace {

// Twice the 500 of an exact text match; a neighbour one hop away over an edge of confidence 1 gets
// 40.
constexpr double kGraphCenterScore = 1000;
constexpr size_t kGraphQuerySeeds = 24;
constexpr int64_t kGraphShallowDepth = 2;
constexpr size_t kGraphDefaultSeeds = 180;

std::string GraphNodeText(const GraphNode& n) {
  std::vector<std::string> parts = {n.label, n.subtitle, n.description};
  parts.insert(parts.end(), n.tags.begin(), n.tags.end());
  return normalizeText(strings::Join(parts, " "));
}

GraphSelection GraphSelectByQuery(const GraphNodes& nodes, std::span<const GraphEdge> edges,
                                  const GraphRequest& request, const std::string& q) {
  GraphSelection sel;
  for (const auto& [id, node] : nodes)
    if (double s = graphTextScore(q, node); s > 0) sel.scores.emplace(id, s);
  // The order is fixed before any walk, so neighbours scored below never become seeds. Matches
  // past the first 24 keep their text score but are not walked from.
  const std::vector<std::string> order = scoreOrder(sel.scores);
  if (order.empty()) return sel;
  sel.center_id = order.front();
  const int64_t depth = minInt(request.depth, kGraphShallowDepth);
  for (size_t i = 0; i < order.size() && i < kGraphQuerySeeds; ++i)
    expandGraphNeighborhood(sel.scores, order[i], depth, edges);
  return sel;
}

GraphSelection GraphSelectNewest(const GraphNodes& nodes, std::span<const GraphEdge> edges,
                                 const GraphRequest& request) {
  struct Newest {
    std::string_view id;
    Time at;
  };
  std::vector<Newest> newest;
  for (const auto& [id, node] : nodes)
    if (node.type == "wiki" || node.type == "knowledge") newest.push_back({id, graphNodeTime(node)});
  // Being stable, the sort leaves nodes of equal time in the order in which nodes was iterated.
  std::ranges::stable_sort(newest, [](const Newest& a, const Newest& b) { return a.at.After(b.at); });
  // Detail 0 keeps every page and item as a seed; other levels keep the newest 180.
  if (request.detail != 0 && newest.size() > kGraphDefaultSeeds) newest.resize(kGraphDefaultSeeds);

  GraphSelection sel;
  // The score falls with rank: 100, 50, 33.3 and so on, down to 100 / 180 for the last of 180
  // seeds.
  for (size_t j = 0; j < newest.size(); ++j) sel.scores.emplace(newest[j].id, 100.0 / static_cast<double>(j + 1));
  if (!newest.empty()) sel.center_id = std::string(newest.front().id);
  if (request.detail == 0) return sel;
  const GraphScores seeds = sel.scores;  // the walks raise scores; the seeds stay those before them
  // Only the sources mode can go two hops; the others take one, whatever depth was asked for.
  const int64_t depth = request.mode == "sources" ? minInt(request.depth, kGraphShallowDepth) : 1;
  // Looping over sel.scores itself would also meet the ids that the walks insert and walk on from
  // those.
  for (const auto& [id, score] : seeds) expandGraphNeighborhood(sel.scores, id, depth, edges);
  return sel;
}

}  // namespace

int64_t minInt(int64_t a, int64_t b) { return a < b ? a : b; }

std::vector<std::string> scoreOrder(const GraphScores& scores) {
  // The views point into the keys of scores; the ids are copied only into the result.
  std::vector<std::pair<std::string_view, double>> ranked(scores.begin(), scores.end());
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& [id, score] : ranked) out.emplace_back(id);
  return out;
}

void expandGraphNeighborhood(GraphScores& scores, std::string_view start, int64_t depth,
                             std::span<const GraphEdge> edges) {
  std::unordered_set<std::string_view> frontier{start}, seen{start};
  for (int64_t hop = 1; hop <= depth && !frontier.empty(); ++hop) {
    std::unordered_set<std::string_view> next;
    for (const GraphEdge& e : edges) {
      std::string_view neighbour;
      if (frontier.contains(e.from_id)) neighbour = e.to_id;
      else if (frontier.contains(e.to_id)) neighbour = e.from_id;
      else continue;
      // Only the edge just crossed counts, not the whole path: confidence 1 gives 40 at hop 1 and
      // 26.7 at hop 2, and confidence 0 counts as 0.2, giving 8 at hop 1.
      const double score = (80.0 / static_cast<double>(hop + 1)) * std::max(0.2, e.confidence);
      auto it = scores.find(neighbour);
      if (it == scores.end()) scores.emplace(std::string(neighbour), score);
      else it->second = std::max(it->second, score);
      // Scoring comes before this check, so a node seen earlier can still be raised by a better
      // edge, yet it joins a frontier only once and cycles end.
      if (seen.insert(neighbour).second) next.insert(neighbour);
    }
    frontier = std::move(next);
  }
}

double graphTextScore(std::string_view q, const GraphNode& node) {
  const std::string text = GraphNodeText(node);
  if (text.empty()) return 0;
  if (text == q) return 500;
  if (text.find(q) != std::string::npos) {
    // Shorter texts score higher, as the match fills more of them: 18 characters give 264.4. The
    // most possible is 340, still below an exact match.
    return 260 + 80.0 / static_cast<double>(std::max<size_t>(1, strings::RuneCount(text)));
  }
  int64_t tags = 0;
  for (const std::string& tag : node.tags)
    if (std::string t = normalizeText(tag); !t.empty() && q.find(t) != std::string_view::npos) ++tags;
  if (tags > 0) return 150 + 28.0 * static_cast<double>(tags);
  const std::vector<std::string> words = strings::Fields(q);
  int64_t hits = 0;
  for (const std::string& w : words) hits += text.find(w) != std::string::npos ? 1 : 0;
  // A hit means there is at least one word, so the division is never by zero. Words match as
  // substrings: "tide" hits "tides".
  if (hits > 0) return 80.0 * static_cast<double>(hits) / static_cast<double>(words.size());
  return 0;
}

Result<GraphSelection> selectGraphObjects(const GraphNodes& nodes, std::span<const GraphEdge> edges,
                                          const GraphRequest& request) {
  const std::string center = strings::Trimmed(request.center_id);
  if (!center.empty()) {
    // An unknown centre fails even when the request also has a query; there is no fallback.
    if (!nodes.contains(center)) return Fail(kErrObjectNotFound);
    GraphSelection sel;
    sel.scores.emplace(center, kGraphCenterScore);
    sel.center_id = center;
    expandGraphNeighborhood(sel.scores, center, request.depth, edges);
    return sel;
  }
  if (const std::string q = normalizeText(request.query); !q.empty()) return GraphSelectByQuery(nodes, edges, request, q);
  return GraphSelectNewest(nodes, edges, request);
}

}  // namespace kestrune::knowledge::search
