/*
 * Reads the memory graph through a chain of filters and grows it through three in-place helpers.
 * usableNodes works on copies with decayed confidence and ranks them, and usableSubgraphNodes
 * takes its seeds from the top of that ranking and walks the edges outward. The append and upsert
 * helpers drop incomplete input silently, so callers get no sign that nothing was written. Nothing
 * is kept between calls; the caller owns the vectors and supplies the clock.
 */
#include "memorycompiler/graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "base/strings.h"

namespace kestrune::memorycompiler::detail {

double decayedConfidence(const Time& now, const MemoryNode& node) {
  if (node.truth_locked || node.timestamp.IsZero()) return node.confidence;
  double hours = std::chrono::duration<double, std::ratio<3600>>(now.Sub(node.timestamp)).count();
  double age_days = hours / 24;
  if (age_days <= 0) return node.confidence;
  // Whole weeks make the decay a staircase: at 15 days, floor(15 / 7) = 2, so 0.9 becomes 0.9 *
  // 0.9025 = 0.81225.
  auto weeks = static_cast<int64_t>(std::floor(age_days / 7));
  return node.confidence * std::pow(0.95, static_cast<double>(weeks));
}

std::vector<MemoryNode> usableNodes(const std::vector<MemoryNode>& nodes, const Time& now) {
  std::vector<MemoryNode> out;
  for (const MemoryNode& n : nodes) {
    if (n.quality == kQualityNoise || n.quality == kQualityCorrupted) continue;
    MemoryNode copy = n;
    // The copy carries the decayed value but its old timestamp, so storing these results back into
    // the graph would decay them a second time on the next read.
    copy.confidence = decayedConfidence(now, n);
    if (copy.confidence >= 0.2 || copy.truth_locked) out.push_back(std::move(copy));
  }
  std::stable_sort(out.begin(), out.end(), [](const MemoryNode& a, const MemoryNode& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.timestamp.Equal(b.timestamp)) return a.id < b.id;
    return a.timestamp.After(b.timestamp);
  });
  return out;
}

bool traversableRelation(std::string_view relation) {
  return relation == "causes" || relation == "supports" || relation == "depends_on" || relation == "derived_from";
}

std::vector<MemoryNode> usableSubgraphNodes(const std::vector<MemoryNode>& nodes, const std::vector<MemoryEdge>& edges,
                                            const Time& now) {
  constexpr size_t kSeeds = 5;
  constexpr size_t kMaxSelected = 12;
  std::vector<MemoryNode> usable = usableNodes(nodes, now);
  if (usable.empty()) return {};
  std::set<std::string> known;
  for (const MemoryNode& n : usable) known.insert(n.id);
  std::set<std::string> selected;
  std::deque<std::string> queue;
  for (size_t i = 0; i < usable.size() && i < kSeeds; ++i) {
    if (selected.insert(usable[i].id).second) queue.push_back(usable[i].id);
  }
  while (!queue.empty() && selected.size() < kMaxSelected) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    for (const MemoryEdge& e : edges) {
      if (selected.size() >= kMaxSelected) break;
      if (!traversableRelation(e.relation)) continue;
      std::string neighbour;
      // Edges are followed both ways, so a walk can go from a cause to its effect and back up to
      // other causes.
      if (e.from == id) {
        neighbour = e.to;
      } else if (e.to == id) {
        neighbour = e.from;
      } else {
        continue;
      }
      // The known check keeps the walk from passing through filtered nodes or ids that have no
      // node; the selected check stops cycles.
      if (neighbour.empty() || selected.contains(neighbour) || !known.contains(neighbour)) continue;
      selected.insert(neighbour);
      queue.push_back(neighbour);
    }
  }
  std::vector<MemoryNode> out;
  for (MemoryNode& n : usable) {
    if (selected.contains(n.id)) out.push_back(std::move(n));
  }
  return out;
}

void appendEdge(std::vector<MemoryEdge>& edges, MemoryEdge edge) {
  if (edge.from.empty() || edge.to.empty() || edge.relation.empty()) return;
  if (std::find(edges.begin(), edges.end(), edge) != edges.end()) return;
  edges.push_back(std::move(edge));
}

void upsertNode(std::vector<MemoryNode>& nodes, MemoryNode node) {
  if (node.id.empty()) return;
  for (MemoryNode& existing : nodes) {
    if (existing.id != node.id) continue;
    // A locked match still ends the search, so the new node is discarded and not appended as a
    // duplicate id.
    if (!existing.truth_locked) existing = std::move(node);
    return;
  }
  nodes.push_back(std::move(node));
}

void appendConstraint(std::vector<Constraint>& constraints, std::string_view type, std::string_view text,
                      std::string_view source) {
  // Trimming comes before the comparison, so texts that differ just in outer whitespace do not
  // count as different.
  Constraint c{std::string(strings::TrimSpace(type)), std::string(strings::TrimSpace(text)), std::string(source)};
  if (c.type.empty() || c.text.empty()) return;
  if (std::find(constraints.begin(), constraints.end(), c) != constraints.end()) return;
  constraints.push_back(std::move(c));
}

}  // namespace kestrune::memorycompiler::detail
