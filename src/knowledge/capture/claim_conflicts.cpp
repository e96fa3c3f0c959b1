/*
 * Finds pairs of claims that give different values while their projects, qualifiers and validity
 * periods meet, and that either state the same subject and predicate or share a high-impact kind.
 * Claims are reduced to normalized forms, an index narrows the list to possible partners, and a
 * pair test gives the verdict from which a conflict record is built. The plain detection sets
 * incoming claims against stored ones; the change-set detection runs that first and then compares
 * the batch with itself. Incoming claims are marked in place, while stored ones are copied and
 * returned as upserts for the caller to commit.
 */
#include "knowledge/capture/claim_conflicts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::capture {

namespace {

// The key is a view and must point at text that lives as long as the program, as the literals
// below do. It ends up in the conflict's scope key.
struct HighImpactKind {
  std::string_view key;
  std::unique_ptr<RE2> pattern;
};

// Compiled once; only read afterwards.
const std::array<HighImpactKind, 4>& highImpactKinds() {
  static const std::array<HighImpactKind, 4> kinds = [] {
    auto make = [](std::string_view key, const char* expr) {
      return HighImpactKind{key, std::make_unique<RE2>(expr)};
    };
    // The position in this list is the kind's bit in the mask, and the earliest shared kind names
    // the conflict. A text may match several: "due date" sets bit 0 for deadline and bit 1 for
    // date, giving mask 3.
    return std::array<HighImpactKind, 4>{
        make("deadline", R"((?i)(截止|期限|交付|上线|deadline|due date|launch date))"),
        make("date", R"((?i)(日期|时间|\d{4}[-/年]\d{1,2}|\d{1,2}月\d{1,2}日|date))"),
        make("value",
             R"((?i)(预算|金额|价格|成本|数量|比例|百分比|\d+(?:\.\d+)?%|budget|price|cost|amount))"),
        make("version", R"((?i)(版本|型号|v\d+(?:\.\d+)*|version|release))"),
    };
  }();
  return kinds;
}

// The bit of each high-impact kind that the claim's text matches.
unsigned highImpactMask(const Claim& c) {
  // The blanks keep the end of one part and the start of the next from forming a match together.
  // The text is the claim's own, not the normalized one.
  const std::string text = c.subject + " " + c.predicate + " " + c.value;
  unsigned mask = 0;
  const auto& kinds = highImpactKinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (RE2::PartialMatch(text, *kinds[i].pattern)) mask |= 1u << i;
  }
  return mask;
}

// Returns the key of the lowest bit set in both masks, or an empty view. Masks 3 and 6 share only
// bit 1, so the key is "date".
std::string_view sharedKey(unsigned a, unsigned b) {
  const unsigned both = a & b;
  const auto& kinds = highImpactKinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    if ((both & (1u << i)) != 0) return kinds[i].key;
  }
  return {};
}

// What the pair tests read of one claim, worked out once per detection.
struct NormalClaim {
  std::string subject, predicate, value;
  std::map<std::string, std::string> qualifiers;
  unsigned high_impact = 0;
};

NormalClaim normalClaim(const Claim& c) {
  NormalClaim n{
      normalizeText(c.subject), normalizeText(c.predicate), normalizeText(c.value), {}, highImpactMask(c)};
  // Only the values are normalized; the keys are compared exactly as stored.
  for (const auto& [k, v] : c.qualifiers) n.qualifiers.emplace(k, normalizeText(v));
  return n;
}

// Claims without projects overlap only with each other: none against p1 is false, p1 and p2
// against p2 is true.
bool projectsOverlap(const Claim& a, const Claim& b) {
  if (a.project_ids.empty() || b.project_ids.empty()) return a.project_ids.empty() && b.project_ids.empty();
  for (const std::string& p : a.project_ids) {
    if (std::find(b.project_ids.begin(), b.project_ids.end(), p) != b.project_ids.end()) return true;
  }
  return false;
}

// Only a key that both sides carry can separate them. A claim with region "eu" agrees with one
// that names no region, and disagrees with one that says "us".
bool qualifiersAgree(const std::map<std::string, std::string>& a,
                     const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end() && it->second != v) return false;
  }
  return true;
}

bool scopesOverlap(const Claim& a, const NormalClaim& na, const Claim& b, const NormalClaim& nb) {
  return projectsOverlap(a, b) && qualifiersAgree(na.qualifiers, nb.qualifiers);
}

bool liveClaim(const Claim& c) {
  return c.lifecycle_state == "active" && c.validity_state != "superseded";
}

// The key may be filled even when the statement is the same; the reason and scope key then follow
// same_statement.
struct PairVerdict {
  bool conflicts = false;
  bool same_statement = false;
  std::string_view key;
};

// Equal values end the test at once, and so do scopes or periods that do not meet, each with an
// empty verdict. Two claims on different subjects still conflict if, say, both speak of a deadline
// and give different values.
PairVerdict testPair(const Claim& first, const NormalClaim& nf, const Claim& second, const NormalClaim& ns) {
  PairVerdict v;
  if (nf.value == ns.value) return v;
  if (!scopesOverlap(first, nf, second, ns) || !claimValidityOverlaps(first, second)) return v;
  v.same_statement = nf.subject == ns.subject && nf.predicate == ns.predicate;
  v.key = sharedKey(nf.high_impact, ns.high_impact);
  v.conflicts = v.same_statement || !v.key.empty();
  return v;
}

ClaimConflict buildConflict(const Claim& first, const Claim& second, const PairVerdict& verdict,
                            std::string_view same_page_reason, std::string_view same_statement_reason,
                            std::string_view key_reason, const Time& now) {
  // Sorted so that the pair gets one id whichever claim comes first. conflictPairID builds the
  // same id, and the two must stay in step or a stored conflict would not be recognized.
  std::vector<std::string> ids{first.id, second.id};
  std::sort(ids.begin(), ids.end());
  ClaimConflict c;
  c.id = stableID("claim-conflict", {ids[0] + ":" + ids[1]});
  c.claim_ids = ids;
  c.evidence_ids = uniqueStrings(first.evidence_ids, second.evidence_ids);
  c.scope_key = strings::Join(uniqueStrings(first.project_ids, second.project_ids), ":");
  if (verdict.same_statement) {
    c.reason = first.page_id == second.page_id ? same_page_reason : same_statement_reason;
  } else {
    // The kind is appended to the joined projects: p1 with deadline gives "p1:deadline", and a
    // pair without projects gives ":deadline".
    c.reason = key_reason;
    c.scope_key += ":";
    c.scope_key += verdict.key;
  }
  c.state = "suspected";
  c.created_at = now;
  c.updated_at = now;
  return c;
}

// Which claims of a list can conflict with a given one at all: a pair conflicts only
// when it states the same subject and predicate or shares a high-impact kind, so the
// list is indexed by both and a claim is tested against those claims alone, in list
// order, as a scan of the whole list would meet them.
class ConflictCandidates {
 public:
  // Indexes have to be added in ascending order, because For returns a statement list on its own
  // without sorting it.
  void Add(size_t index, const NormalClaim& n) {
    by_statement_[statementKey(n)].push_back(index);
    for (size_t bit = 0; bit < by_kind_.size(); ++bit) {
      if ((n.high_impact & (1u << bit)) != 0) by_kind_[bit].push_back(index);
    }
  }
  // The indexes that may conflict with n, ascending and each once.
  const std::vector<size_t>& For(const NormalClaim& n) {
    // The result is a shared buffer that the next call overwrites, so a caller must finish with
    // one list before asking for another.
    out_.clear();
    if (auto it = by_statement_.find(statementKey(n)); it != by_statement_.end()) {
      out_.insert(out_.end(), it->second.begin(), it->second.end());
    }
    bool merged = false;
    for (size_t bit = 0; bit < by_kind_.size(); ++bit) {
      if ((n.high_impact & (1u << bit)) == 0 || by_kind_[bit].empty()) continue;
      out_.insert(out_.end(), by_kind_[bit].begin(), by_kind_[bit].end());
      merged = true;
    }
    // Only joined lists can be out of order or hold repeats: statement list 2, 5 and kind list 1,
    // 5 become 1, 2, 5.
    if (merged) {
      std::sort(out_.begin(), out_.end());
      out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    }
    return out_;
  }

 private:
  // Length-prefixed, so that no two pairs of texts share a key.
  static std::string statementKey(const NormalClaim& n) {
    // Without the length, "ab" with "c" and "a" with "bc" would both read "abc"; with it they are
    // "2:abc" and "1:abc".
    std::string key = std::to_string(n.subject.size());
    key += ':';
    key += n.subject;
    key += n.predicate;
    return key;
  }
  std::unordered_map<std::string, std::vector<size_t>> by_statement_;
  // One list per high-impact kind, indexed by its mask bit, so the size has to follow the number
  // of kinds.
  std::array<std::vector<size_t>, 4> by_kind_;
  std::vector<size_t> out_;
};

std::string conflictPairID(const Claim& a, const Claim& b) {
  return a.id < b.id ? stableID("claim-conflict", {a.id + ":" + b.id})
                     : stableID("claim-conflict", {b.id + ":" + a.id});
}

}  // namespace

bool claimScopesOverlap(const Claim& a, const Claim& b) {
  return scopesOverlap(a, normalClaim(a), b, normalClaim(b));
}

// A missing bound is open on that side. Only an end strictly before the other's start separates
// two claims, so one that ends at the very moment the other begins still overlaps it.
bool claimValidityOverlaps(const Claim& a, const Claim& b) {
  if (a.valid_to && b.valid_from && a.valid_to->Before(*b.valid_from)) return false;
  if (b.valid_to && a.valid_from && b.valid_to->Before(*a.valid_from)) return false;
  return true;
}

std::string sharedHighImpactConflictKey(const Claim& a, const Claim& b) {
  return std::string(sharedKey(highImpactMask(a), highImpactMask(b)));
}

// Loads the stored claims and hands them on; a caller that already holds the list can use the
// other form and spare the read.
Result<ClaimConflictDetection> detectClaimConflicts(Service& service, std::span<Claim> claims,
                                                    const Time& now) {
  const std::vector<Claim> stored = TRY(listDecoded<Claim>(service.store(), "claim"));
  return detectClaimConflictsAmong(service, stored, claims, now);
}

Result<ClaimConflictDetection> detectClaimConflictsAmong(Service& service, std::span<const Claim> stored,
                                                         std::span<Claim> claims, const Time& now) {
  std::vector<ClaimConflict> stored_conflicts =
      TRY(listDecoded<ClaimConflict>(service.store(), "claim_conflict"));
  const auto conflicts_by_id = indexByID<ClaimConflict>(stored_conflicts);

  // Only live stored claims can conflict; their comparison forms are made once.
  std::vector<NormalClaim> normal(stored.size());
  ConflictCandidates candidates;
  for (size_t i = 0; i < stored.size(); ++i) {
    // A skipped claim leaves an empty form in its slot, so that positions in normal and stored
    // keep matching.
    if (!liveClaim(stored[i])) continue;
    normal[i] = normalClaim(stored[i]);
    candidates.Add(i, normal[i]);
  }

  ClaimConflictDetection out;
  // Holds one changed copy per stored claim however many incoming claims it conflicts with, and
  // yields the updates in id order.
  std::map<std::string, Claim> marked;
  for (Claim& claim : claims) {
    const NormalClaim nc = normalClaim(claim);
    for (size_t i : candidates.For(nc)) {
      const Claim& old = stored[i];
      // A stored claim with the same id is the earlier state of the incoming one, not a rival.
      if (old.id == claim.id) continue;
      const PairVerdict verdict = testPair(old, normal[i], claim, nc);
      if (!verdict.conflicts) continue;
      auto known = conflicts_by_id.find(conflictPairID(old, claim));
      // A pair already settled stays settled. The skip comes before any marking, so neither claim
      // is touched and nothing is counted.
      if (known != conflicts_by_id.end() && known->second.state == "resolved") continue;
      claim.conflict_state = "suspected";
      // A stored claim in any other conflict state keeps it and gets no update.
      if ((old.conflict_state == "clear" || old.conflict_state == "resolved") && !marked.contains(old.id)) {
        Claim copy = old;
        copy.conflict_state = "suspected";
        copy.updated_at = now;
        marked.emplace(copy.id, std::move(copy));
      }
      if (known != conflicts_by_id.end()) {
        // A known conflict is passed on as stored, which keeps its reason and creation time.
        out.conflicts.push_back(known->second);
      } else {
        out.conflicts.push_back(buildConflict(
            old, claim, verdict, i18n::Say(i18n::text::kConflictNewVersionReason), i18n::Say(i18n::text::kConflictSameSubjectReason),
            i18n::Say(i18n::text::kConflictKeyValueReason), now));
      }
      ++out.count;
    }
  }
  for (const auto& [id, copy] : marked) out.updates.push_back(TRY(NewUpsert("claim", id, copy)));
  return out;
}

Result<ClaimConflictDetection> detectAIChangeSetClaimConflicts(Service& service, std::span<Claim> claims,
                                                               const Time& now) {
  const std::vector<Claim> stored = TRY(listDecoded<Claim>(service.store(), "claim"));
  return detectAIChangeSetClaimConflictsAmong(service, stored, claims, now);
}

Result<ClaimConflictDetection> detectAIChangeSetClaimConflictsAmong(Service& service, std::span<const Claim> stored,
                                                                    std::span<Claim> claims, const Time& now) {
  // Runs first and may already mark claims of the batch. That does not sway the comparison below,
  // since liveClaim does not read the conflict state.
  ClaimConflictDetection out = TRY(detectClaimConflictsAmong(service, stored, claims, now));
  std::vector<NormalClaim> normal;
  normal.reserve(claims.size());
  ConflictCandidates candidates;
  for (size_t i = 0; i < claims.size(); ++i) {
    normal.push_back(normalClaim(claims[i]));
    // Every claim is indexed, live or not, to keep the positions equal to those in claims; the
    // pair loop leaves out the ones that are not live.
    candidates.Add(i, normal.back());
  }
  for (size_t i = 0; i < claims.size(); ++i) {
    const std::vector<size_t>& later = candidates.For(normal[i]);
    // Starting past i takes each pair once and never a claim with itself: for i = 2 and candidates
    // 0, 2, 3 only 3 is left. The search relies on the ascending order of the list.
    for (auto it = std::upper_bound(later.begin(), later.end(), i); it != later.end(); ++it) {
      const size_t j = *it;
      Claim& a = claims[i];
      Claim& b = claims[j];
      if (a.id == b.id || !liveClaim(a) || !liveClaim(b)) continue;
      const PairVerdict verdict = testPair(a, normal[i], b, normal[j]);
      if (!verdict.conflicts) continue;
      // Both are references into the caller's span, so the marks reach the claims about to be
      // saved.
      a.conflict_state = "suspected";
      b.conflict_state = "suspected";
      out.conflicts.push_back(buildConflict(a, b, verdict, i18n::Say(i18n::text::kConflictBatchReason),
                                            i18n::Say(i18n::text::kConflictBatchSubjectReason),
                                            i18n::Say(i18n::text::kConflictBatchKeyValueReason), now));
      ++out.count;
    }
  }
  return out;
}

}  // namespace kestrune::knowledge::capture
