/*
 * Finds three kinds of drift in a state that is handed in by value and returned changed: heavily
 * used strategies, faded memory nodes, and tool results that disagree. applyDriftControl runs the
 * checks, demotes nodes and adds edges on the way, and fills the report. Contradictions rest on
 * toolResultPolarity, which turns a node's text into a subject and a sign. driftRiskNotes later
 * words such a report as short notes.
 */
#include "memorycompiler/drift.h"

#include "base/strings.h"
#include "memorycompiler/graph.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/ranking.h"
#include "memorycompiler/strategies.h"

namespace kestrune::memorycompiler::detail {

DriftResult applyDriftControl(const Time& now, std::string_view trace_id, State state) {
  DriftReport report;
  report.trace_id = std::string(trace_id);
  report.created_at = now;
  state.strategies = ensureBuiltInStrategies(std::move(state.strategies));

  std::vector<std::string> overused;
  for (const Strategy& s : state.strategies) {
    // Both tests must hold: with 4 samples a strategy is not reported, whatever its decay.
    if (s.Samples() >= 5 && strategyUsageDecay(s.Samples()) < 0.65) overused.push_back(s.id);
  }
  std::vector<std::string> stale;
  for (MemoryNode& n : state.nodes) {
    // Truth-locked nodes keep their quality however old they are, and corrupted ones must not be
    // raised to noise.
    if (n.truth_locked || n.quality == kQualityCorrupted) continue;
    if (decayedConfidence(now, n) < 0.2) {
      n.quality = std::string(kQualityNoise);
      stale.push_back(n.id);
    }
  }
  // Demoted nodes still take part here, because the conflict test leaves out corrupted nodes but
  // not noise.
  MemoryConflicts conflicts = detectMemoryConflicts(state.nodes);
  for (MemoryEdge& e : conflicts.edges) appendEdge(state.edges, std::move(e));
  // Trims from the front after the new edges are in, so the last 600 entries stay: with 610 edges
  // the first 10 go.
  if (state.edges.size() > 600) state.edges.erase(state.edges.begin(), state.edges.end() - 600);

  report.overused_strategies = canonicalLimited(overused, 10);
  report.stale_memory_nodes = canonicalLimited(stale, 10);
  report.conflicting_facts = canonicalLimited(conflicts.conflicts, 10);
  return {std::move(state), std::move(report)};
}

Polarity toolResultPolarity(std::string_view content) {
  std::string_view text = strings::TrimSpace(content);
  Polarity p;
  // "bash succeeded" gives subject "bash" and positive; "bash failed: exit 1" gives "bash" and
  // negative. Other text leaves the subject empty, and so found stays false.
  if (auto cut = strings::CutSuffix(text, " succeeded"); cut.found) {
    p.subject = std::string(strings::TrimSpace(cut.rest));
    p.positive = true;
  } else if (auto parts = strings::Cut(text, " failed:"); parts.found) {
    p.subject = std::string(strings::TrimSpace(parts.before));
  }
  p.found = !p.subject.empty();
  return p;
}

bool factsContradict(const MemoryNode& a, const MemoryNode& b) {
  if (a.id == b.id || a.quality == kQualityCorrupted || b.quality == kQualityCorrupted) return false;
  Polarity pa = toolResultPolarity(a.content);
  Polarity pb = toolResultPolarity(b.content);
  return pa.found && pb.found && pa.subject == pb.subject && pa.positive != pb.positive;
}

MemoryConflicts detectMemoryConflicts(const std::vector<MemoryNode>& nodes) {
  constexpr size_t kMaxConflicts = 25;
  MemoryConflicts out;
  // The pairwise test of factsContradict, with each node's polarity read once.
  std::vector<Polarity> polarity;
  polarity.reserve(nodes.size());
  for (const MemoryNode& n : nodes) polarity.push_back(toolResultPolarity(n.content));
  // Must stay in step with factsContradict, which applies the same rule to two single nodes.
  auto contradict = [&](size_t i, size_t j) {
    const MemoryNode& a = nodes[i];
    const MemoryNode& b = nodes[j];
    if (a.id == b.id || a.quality == kQualityCorrupted || b.quality == kQualityCorrupted) return false;
    return polarity[i].found && polarity[j].found && polarity[i].subject == polarity[j].subject &&
           polarity[i].positive != polarity[j].positive;
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Skips the whole inner pass for a node that is no tool result, which keeps the quadratic
    // search short.
    if (!polarity[i].found) continue;
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      if (!contradict(i, j)) continue;
      out.conflicts.push_back(nodes[i].id + " contradicts " + nodes[j].id);
      appendEdge(out.edges, {nodes[i].id, nodes[j].id, "contradicts"});
      if (out.conflicts.size() >= kMaxConflicts) return out;
    }
  }
  return out;
}

std::vector<std::string> driftRiskNotes(const DriftReport& report) {
  // Notes are gathered by kind, strategies first, before the joint limit of 6 is applied.
  if (!hasDrift(report)) return {};
  std::vector<std::string> notes;
  for (const std::string& s : report.overused_strategies) notes.push_back("drift control: reduce overused strategy " + s);
  for (const std::string& s : report.stale_memory_nodes) notes.push_back("drift control: ignore stale memory " + s);
  for (const std::string& s : report.conflicting_facts) notes.push_back("drift control: resolve memory conflict " + s);
  return canonicalLimited(notes, 6);
}

}  // namespace kestrune::memorycompiler::detail
