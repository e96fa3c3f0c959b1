#include "knowledge/invariants.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/governance.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"

namespace kestrune::knowledge {
namespace {

// Object id -> payload of one type after the commit's mutations, in ascending id
// order. The ids are views of the view's keys and of the mutations' ids, the payloads
// the view's (kept in InvariantState::owned) or the mutations' own bytes; all of them
// outlive the check.
struct InvariantPayloads {
  using value_type = std::pair<std::string_view, std::string_view>;
  std::vector<value_type> items;

  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  size_t size() const { return items.size(); }
  std::optional<std::string_view> lookup(std::string_view id) const {
    auto it = std::lower_bound(items.begin(), items.end(), id,
                               [](const value_type& e, std::string_view key) { return e.first < key; });
    if (it == items.end() || it->first != id) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view id) const { return lookup(id).has_value(); }
};

// Decoded records by id, held in one block in ascending id order: every record of a
// type stays alive for the whole check, and a node per record would cost as much to
// allocate and walk as the decoding itself.
template <class T>
class InvariantRecords {
 public:
  using value_type = std::pair<std::string_view, T>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void reserve(size_t n) { items_.reserve(n); }
  // ids arrive in ascending order.
  T& append(std::string_view id) { return items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                                                              std::forward_as_tuple())
                                        .second; }
  void pop_back() { items_.pop_back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator find(std::string_view id) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), id,
                               [](const value_type& e, std::string_view key) { return e.first < key; });
    return it != items_.end() && it->first == id ? it : items_.end();
  }
  // Only for ids a reference check has already found.
  const T& at(std::string_view id) const { return find(id)->second; }

 private:
  std::vector<value_type> items_;
};

bool InvariantContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The prospective state and the records the rules read.
struct InvariantState {
  std::vector<std::string> owned;  // the live payloads read from the view, wiped at the end
  std::map<std::string, InvariantPayloads, std::less<>> objects;
  const StoreView* view = nullptr;

  InvariantRecords<Source> sources;
  InvariantRecords<Snapshot> snapshots;
  InvariantRecords<EvidenceSpan> spans;
  InvariantRecords<KnowledgeItem> items;
  InvariantRecords<WikiPage> pages;
  InvariantRecords<WikiRevision> revisions;
  InvariantRecords<Claim> claims;
  InvariantRecords<Entity> entities;
  InvariantRecords<KnowledgeSchema> schemas;
  InvariantRecords<ClaimConflict> conflicts;
  InvariantRecords<PolicyGrant> grants;
  InvariantRecords<PolicyDecision> decisions;
  InvariantRecords<AIRawAudit> audits;
  InvariantRecords<DerivationRun> derivations;
  InvariantRecords<KnowledgeCompilationRun> runs;

  const InvariantPayloads& Of(std::string_view type) const {
    static const InvariantPayloads kNone;
    auto it = objects.find(type);
    return it == objects.end() ? kNone : it->second;
  }
  bool Live(std::string_view type, std::string_view id) const { return Of(type).contains(id); }
  // A payload may hold a secret that is still to be moved into the vault.
  ~InvariantState() {
    for (std::string& payload : owned) {
      if (!payload.empty()) explicit_bzero(payload.data(), payload.size());
    }
  }
  bool GraphEndpoint(std::string_view id) const {
    for (std::string_view type : {"knowledge_item", "wiki_page", "wiki_revision", "claim", "entity", "source"}) {
      if (Live(type, id)) return true;
    }
    return false;
  }
  bool ResolvedConflictLinksClaims(std::string_view a, std::string_view b) const {
    for (const auto& [id, c] : conflicts) {
      if (c.state == "resolved" && c.claim_ids && InvariantContains(*c.claim_ids, a) &&
          InvariantContains(*c.claim_ids, b)) {
        return true;
      }
    }
    return false;
  }
};

Error InvariantBuild(InvariantState& s, const StoreView& view, std::span<const Mutation> mutations,
                     bool allow_immutable_rewrite) {
  s.view = &view;
  size_t total = 0;
  for (const auto& [type, ids] : view.live) total += ids.size();
  s.owned.reserve(total);
  for (std::string_view type : kSupportedObjectTypes.values) {
    InvariantPayloads& payloads = s.objects[std::string(type)];
    auto it = view.live.find(type);
    if (it == view.live.end()) continue;
    payloads.items.reserve(it->second.size());
    for (const auto& [id, hash] : it->second) {
      // Room for every payload was reserved above, so the views into owned stay valid.
      s.owned.push_back(TRY(view.read(type, id, hash)));
      payloads.items.emplace_back(id, s.owned.back());
    }
  }
  // The mutations in order, per type and id: the payload after them, or none once
  // purged. Each starts from the live payload.
  std::map<std::string_view, std::map<std::string_view, std::optional<std::string_view>>> changes;
  for (const Mutation& m : mutations) {
    auto [it, fresh] = changes[m.type].try_emplace(m.id);
    if (fresh) it->second = s.objects[m.type].lookup(m.id);
    if (m.action == kMutationPurge) {
      it->second.reset();
      continue;
    }
    if (it->second && IsImmutableObjectType(m.type) && !allow_immutable_rewrite && *it->second != m.value)
      return Errorf("immutable %s/%s cannot be rewritten", m.type, m.id);
    it->second = m.value;
  }
  for (const auto& [type, changed] : changes) {
    InvariantPayloads& payloads = s.objects[std::string(type)];
    std::vector<InvariantPayloads::value_type> merged;
    merged.reserve(payloads.items.size() + changed.size());
    auto base = payloads.items.begin();
    for (const auto& [id, payload] : changed) {
      for (; base != payloads.items.end() && base->first < id; ++base) merged.push_back(*base);
      if (base != payloads.items.end() && base->first == id) ++base;
      if (payload) merged.emplace_back(id, *payload);
    }
    merged.insert(merged.end(), base, payloads.items.end());
    payloads.items = std::move(merged);
  }
  return {};
}

template <class T>
Error InvariantDecodeMap(const InvariantPayloads& payloads, InvariantRecords<T>& out) {
  out.reserve(payloads.size());
  for (const auto& [id, payload] : payloads) {
    if (Error err = DecodePayload(payload, &out.append(id))) {
      out.pop_back();
      return Errorf("decode object/%s: %w", id, err);
    }
  }
  return {};
}

Error InvariantDecodeAll(InvariantState& s) {
  TRY(InvariantDecodeMap(s.Of("source"), s.sources));
  TRY(InvariantDecodeMap(s.Of("snapshot"), s.snapshots));
  TRY(InvariantDecodeMap(s.Of("evidence_span"), s.spans));
  TRY(InvariantDecodeMap(s.Of("knowledge_item"), s.items));
  TRY(InvariantDecodeMap(s.Of("wiki_page"), s.pages));
  TRY(InvariantDecodeMap(s.Of("wiki_revision"), s.revisions));
  TRY(InvariantDecodeMap(s.Of("claim"), s.claims));
  TRY(InvariantDecodeMap(s.Of("entity"), s.entities));
  TRY(InvariantDecodeMap(s.Of("knowledge_schema"), s.schemas));
  TRY(InvariantDecodeMap(s.Of("claim_conflict"), s.conflicts));
  TRY(InvariantDecodeMap(s.Of("policy_grant"), s.grants));
  TRY(InvariantDecodeMap(s.Of("policy_decision"), s.decisions));
  TRY(InvariantDecodeMap(s.Of("ai_raw_audit"), s.audits));
  TRY(InvariantDecodeMap(s.Of("derivation_run"), s.derivations));
  TRY(InvariantDecodeMap(s.Of("compilation_run"), s.runs));
  return {};
}

// "<subject>/<id> references missing <type>/<ref>" for the first entry of refs that
// names no live object of type.
Error InvariantRefs(const InvariantState& s, std::string_view subject, std::string_view id, std::string_view type,
                    const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) {
    if (!s.Live(type, ref)) return Errorf("%s/%s references missing %s/%s", subject, id, type, ref);
  }
  return {};
}

Error InvariantRef(const InvariantState& s, std::string_view subject, std::string_view id, std::string_view type,
                   std::string_view ref) {
  if (!s.Live(type, ref)) return Errorf("%s/%s references missing %s/%s", subject, id, type, ref);
  return {};
}

Error InvariantOptionalRef(const InvariantState& s, std::string_view subject, std::string_view id,
                           std::string_view type, std::string_view ref) {
  return ref.empty() ? Error() : InvariantRef(s, subject, id, type, ref);
}

const std::vector<std::string>& InvariantList(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kNone;
  return list ? *list : kNone;
}

const std::vector<ReceiptEntry>& InvariantListOf(const std::optional<std::vector<ReceiptEntry>>& list) {
  static const std::vector<ReceiptEntry> kNone;
  return list ? *list : kNone;
}

Error InvariantProvenance(const InvariantState& s) {
  for (const auto& [id, a] : s.audits) TRY(InvariantRef(s, "ai_raw_audit", id, "policy_decision", a.input_policy_decision_id));
  for (const auto& [id, d] : s.derivations) {
    auto it = d.parameters.find("raw_audit_id");
    const std::string_view audit = it == d.parameters.end() ? std::string_view() : strings::TrimSpace(it->second);
    TRY(InvariantOptionalRef(s, "derivation_run", id, "ai_raw_audit", audit));
  }
  for (const auto& [id, r] : s.runs) {
    TRY(InvariantRefs(s, "compilation_run", id, "source", InvariantList(r.source_ids)));
    for (const CompilationSourceInput& in : r.inputs) {
      TRY(InvariantRef(s, "compilation_run", id, "snapshot", in.snapshot_id));
      TRY(InvariantRefs(s, "compilation_run", id, "evidence_span", InvariantList(in.evidence_ids)));
    }
  }
  for (const auto& [id, snap] : s.snapshots) TRY(InvariantRef(s, "snapshot", id, "source", snap.source_id));
  for (const auto& [id, span] : s.spans) {
    TRY(InvariantRef(s, "evidence_span", id, "snapshot", span.snapshot_id));
    const std::string& content = s.snapshots.at(span.snapshot_id).content;
    if (span.start > static_cast<int64_t>(content.size()) || span.end > static_cast<int64_t>(content.size()))
      return Errorf("evidence_span/%s range exceeds snapshot content", id);
    const size_t start = static_cast<size_t>(std::max<int64_t>(span.start, 0));
    const size_t end = static_cast<size_t>(std::max<int64_t>(span.end, span.start));
    if (hashBytes(std::string_view(content).substr(start, end - start)) != span.span_hash)
      return Errorf("evidence_span/%s hash does not match snapshot range", id);
  }
  return {};
}

Error InvariantContent(const InvariantState& s) {
  for (const auto& [id, item] : s.items) {
    TRY(InvariantRefs(s, "knowledge_item", id, "source", item.source_ids));
    TRY(InvariantRefs(s, "knowledge_item", id, "evidence_span", item.evidence_ids));
    if (!item.superseded_by.empty() && !s.Live("knowledge_item", item.superseded_by))
      return Errorf("knowledge_item/%s references missing superseding item/%s", id, item.superseded_by);
    TRY(InvariantOptionalRef(s, "knowledge_item", id, "derivation_run", item.derivation_id));
  }
  for (const auto& [id, page] : s.pages) {
    TRY(InvariantOptionalRef(s, "wiki_page", id, "knowledge_schema", page.schema_id));
    TRY(InvariantRefs(s, "wiki_page", id, "source", page.source_ids));
    auto rev = s.revisions.find(page.current_revision_id);
    if (rev == s.revisions.end() || rev->second.page_id != id)
      return Errorf("wiki_page/%s references invalid current wiki_revision/%s", id, page.current_revision_id);
    for (const std::string& claim : page.claim_ids) {
      auto c = s.claims.find(claim);
      if (c == s.claims.end() || c->second.page_id != id)
        return Errorf("wiki_page/%s references invalid claim/%s", id, claim);
    }
    TRY(InvariantRefs(s, "wiki_page", id, "entity", page.entity_ids));
  }
  for (const auto& [id, rev] : s.revisions) {
    TRY(InvariantOptionalRef(s, "wiki_revision", id, "knowledge_schema", rev.schema_id));
    TRY(InvariantRef(s, "wiki_revision", id, "wiki_page", rev.page_id));
    if (!rev.parent_revision_id.empty()) {
      auto parent = s.revisions.find(rev.parent_revision_id);
      if (parent == s.revisions.end() || parent->second.page_id != rev.page_id ||
          parent->second.revision >= rev.revision) {
        return Errorf("wiki_revision/%s references invalid parent/%s", id, rev.parent_revision_id);
      }
    }
    TRY(InvariantRefs(s, "wiki_revision", id, "source", rev.source_ids));
    TRY(InvariantRefs(s, "wiki_revision", id, "evidence_span", rev.evidence_ids));
    TRY(InvariantOptionalRef(s, "wiki_revision", id, "derivation_run", rev.derivation_id));
  }
  for (const auto& [id, claim] : s.claims) {
    TRY(InvariantRef(s, "claim", id, "wiki_page", claim.page_id));
    TRY(InvariantRefs(s, "claim", id, "source", claim.source_ids));
    TRY(InvariantRefs(s, "claim", id, "evidence_span", claim.evidence_ids));
    TRY(InvariantOptionalRef(s, "claim", id, "derivation_run", claim.derivation_id));
    if (!claim.superseded_by.empty()) {
      auto by = s.claims.find(claim.superseded_by);
      const bool ok = by != s.claims.end() && (by->second.page_id == claim.page_id ||
                                               s.ResolvedConflictLinksClaims(claim.id, by->second.id));
      if (!ok) return Errorf("claim/%s references invalid superseding claim/%s", id, claim.superseded_by);
    }
  }
  for (const auto& [id, e] : s.entities) TRY(InvariantRefs(s, "entity", id, "source", e.source_ids));
  for (const auto& [id, c] : s.conflicts) {
    TRY(InvariantRefs(s, "claim_conflict", id, "claim", InvariantList(c.claim_ids)));
    TRY(InvariantRefs(s, "claim_conflict", id, "evidence_span", InvariantList(c.evidence_ids)));
  }
  return {};
}

template <class T>
Result<T> InvariantDecodeOne(std::string_view type, std::string_view id, std::string_view payload) {
  T v;
  if (Error err = DecodePayload(payload, &v)) return Fail(Errorf("%s/%s: %w", type, id, err));
  return v;
}

Error InvariantGraph(const InvariantState& s) {
  for (const auto& [id, payload] : s.Of("wiki_lint_report")) {
    const WikiLintReport r = TRY(InvariantDecodeOne<WikiLintReport>("wiki_lint_report", id, payload));
    TRY(InvariantRef(s, "wiki_lint_report", id, "knowledge_schema", r.schema_id));
  }
  for (const auto& [id, d] : s.derivations) {
    TRY(InvariantRefs(s, "derivation_run", id, "snapshot", InvariantList(d.input_snapshot_ids)));
    TRY(InvariantRefs(s, "derivation_run", id, "evidence_span", InvariantList(d.evidence_ids)));
  }
  for (const auto& [id, payload] : s.Of("relation")) {
    const Relation r = TRY(InvariantDecodeOne<Relation>("relation", id, payload));
    if (!s.GraphEndpoint(r.from_id) || !s.GraphEndpoint(r.to_id))
      return Errorf("relation/%s references a missing endpoint", id);
    TRY(InvariantRefs(s, "relation", id, "evidence_span", r.evidence_ids));
  }
  for (const auto& [id, payload] : s.Of("knowledge_set")) {
    const KnowledgeSet k = TRY(InvariantDecodeOne<KnowledgeSet>("knowledge_set", id, payload));
    TRY(InvariantRefs(s, "knowledge_set", id, "knowledge_item", k.pinned_item_ids));
    TRY(InvariantRefs(s, "knowledge_set", id, "wiki_page", k.pinned_page_ids));
    TRY(InvariantRefs(s, "knowledge_set", id, "source", k.source_ids));
    for (const std::string& object : k.materialized_object_ids) {
      if (!s.GraphEndpoint(object)) return Errorf("knowledge_set/%s materializes missing object/%s", id, object);
    }
  }
  return {};
}

Error InvariantPolicy(const InvariantState& s) {
  for (const auto& [id, d] : s.decisions) {
    TRY(InvariantRefs(s, "policy_decision", id, "source", d.source_ids));
    TRY(InvariantRefs(s, "policy_decision", id, "evidence_span", d.evidence_ids));
    TRY(InvariantRefs(s, "policy_decision", id, "knowledge_set", d.knowledge_set_ids));
    if (!d.allowed) continue;
    TRY(InvariantRefs(s, "policy_decision", id, "policy_grant", d.grant_ids));
    const bool matched = std::any_of(d.grant_ids.begin(), d.grant_ids.end(),
                                     [&](const std::string& g) { return grantAllows(s.grants.at(g), d); });
    if (!matched) return Errorf("policy_decision/%s has no active matching grant", id);
  }
  return {};
}

Error InvariantReceiptEntries(const InvariantState& s, std::string_view id, const ContextReceipt& r) {
  std::set<std::string_view> sent;
  for (const ReceiptEntry& e : InvariantListOf(r.entries)) {
    if (!s.GraphEndpoint(e.object_id)) return Errorf("context_receipt/%s references missing object/%s", id, e.object_id);
    TRY(InvariantOptionalRef(s, "context_receipt", id, "source", e.source_id));
    TRY(InvariantRefs(s, "context_receipt", id, "source", e.source_ids));
    TRY(InvariantOptionalRef(s, "context_receipt", id, "evidence_span", e.evidence_id));
    TRY(InvariantRefs(s, "context_receipt", id, "evidence_span", e.evidence_ids));
    if (e.stage == "sent") sent.insert(e.object_id);
    if (e.stage == "cited" && !sent.contains(e.object_id))
      return Errorf("context_receipt/%s cited object/%s before it was sent", id, e.object_id);
  }
  return {};
}

Error InvariantReceipts(const InvariantState& s) {
  for (const auto& [id, payload] : s.Of("context_receipt")) {
    const ContextReceipt r = TRY(InvariantDecodeOne<ContextReceipt>("context_receipt", id, payload));
    if (r.commit_sequence > s.view->head_sequence)
      return Errorf("context_receipt/%s references an uncommitted sequence", id);
    TRY(InvariantReceiptEntries(s, id, r));
    const auto& entries = InvariantListOf(r.entries);
    if (std::none_of(entries.begin(), entries.end(), [](const ReceiptEntry& e) { return e.stage == "sent"; }))
      continue;
    const std::string& decision = r.dispatch_decision_id.empty() ? r.policy_decision_id : r.dispatch_decision_id;
    auto d = s.decisions.find(decision);
    if (d == s.decisions.end() || !d->second.allowed || d->second.operation != "send")
      return Errorf("context_receipt/%s sent content without an allow send decision", id);
    auto before = s.view->live.find(std::string_view("policy_decision"));
    if (before == s.view->live.end() || !before->second.contains(decision))
      return Errorf("context_receipt/%s send decision was not committed before dispatch", id);
  }
  return {};
}

}  // namespace

Error validateProspectiveState(const StoreView& view, std::span<const Mutation> mutations,
                               bool allow_immutable_rewrite) {
  InvariantState s;
  TRY(InvariantBuild(s, view, mutations, allow_immutable_rewrite));
  TRY(InvariantDecodeAll(s));
  TRY(InvariantProvenance(s));
  TRY(InvariantContent(s));
  TRY(InvariantGraph(s));
  TRY(InvariantPolicy(s));
  TRY(InvariantReceipts(s));
  return {};
}

bool grantAllows(const PolicyGrant& grant, const PolicyDecision& decision) {
  if (!activeAt(grant, decision.decided_at, decision.epoch)) return false;
  if (!grant.operations || !InvariantContains(*grant.operations, decision.operation)) return false;
  if (!grant.provider.empty() && !strings::EqualFold(grant.provider, decision.provider)) return false;
  if (!grant.model.empty() && !strings::EqualFold(grant.model, decision.model)) return false;
  if (!grant.purpose.empty() && grant.purpose != decision.purpose) return false;
  if (!grant.project_ids.empty() && !InvariantContains(grant.project_ids, decision.project_id)) return false;
  for (const std::string& source : decision.source_ids) {
    if (!grant.source_ids.empty() && !InvariantContains(grant.source_ids, source)) return false;
  }
  return true;
}

}  // namespace kestrune::knowledge
