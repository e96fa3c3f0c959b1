/*
 * Loads the knowledge store into one LintInput, hashes it, and derives the report's id from the
 * schema id and that hash. RunWikiLint looks the id up first, so the rules run just for input that
 * has no report yet; then findings, score, report and event are built in memory and handed to one
 * commit. The rules share a LintIndex whose keys and pointers borrow from the LintInput, so that
 * input must outlive the index and stay unchanged while the rules run. The rules append to one
 * list, which lintFindings sorts at the end.
 */
#include "knowledge/search/lint.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "knowledge/text_quality.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// The rules' texts, as the user reads them, in the language of the moment the check runs.
struct LintRuleText {
  // Becomes the finding's rule_id and goes into its id, so renaming a rule gives its findings new
  // ids.
  std::string_view rule;
  // Spelling matters: anything but "error" and "warning" ranks lowest and is counted as
  // information in LintNewReport.
  std::string_view severity;
  // The texts are held by pointer because the rules are constants, while the language is known
  // only when LintFinding calls Say.
  const i18n::Text* title;
  const i18n::Text* explanation;  // none: the finding says its own
  const i18n::Text* action;
};

constexpr LintRuleText kLintUnreadablePDF{"unreadable_pdf_text", "error", &i18n::text::kLintPdfTitle,
                                          &i18n::text::kLintPdfWhy, &i18n::text::kLintPdfDo};
constexpr LintRuleText kLintSchemaDrift{"schema_drift", "warning", &i18n::text::kLintSchemaTitle,
                                        &i18n::text::kLintSchemaWhy, &i18n::text::kLintSchemaDo};
constexpr LintRuleText kLintMissingSummary{"missing_summary", "warning", &i18n::text::kLintSummaryTitle,
                                           &i18n::text::kLintSummaryWhy, &i18n::text::kLintSummaryDo};
constexpr LintRuleText kLintOrphanPage{"orphan_page", "warning", &i18n::text::kLintOrphanTitle,
                                       &i18n::text::kLintOrphanWhy, &i18n::text::kLintOrphanDo};
constexpr LintRuleText kLintStaleSource{"stale_source", "warning", &i18n::text::kLintStaleTitle,
                                        &i18n::text::kLintStaleWhy, &i18n::text::kLintStaleDo};
// Shares its rule id with the claim rule below; the object id and the related source keep the
// finding ids apart.
constexpr LintRuleText kLintPageMissingEvidence{"missing_evidence", "error", &i18n::text::kLintPageEvidenceTitle,
                                                &i18n::text::kLintPageEvidenceWhy, &i18n::text::kLintPageEvidenceDo};
constexpr LintRuleText kLintClaimMissingEvidence{"missing_evidence", "error", &i18n::text::kLintClaimEvidenceTitle,
                                                 &i18n::text::kLintClaimEvidenceWhy,
                                                 &i18n::text::kLintClaimEvidenceDo};
// Has no standard explanation: lintFindings passes the conflict's own reason, and an empty reason
// leaves the explanation empty.
constexpr LintRuleText kLintUnresolvedConflict{"unresolved_conflict", "error", &i18n::text::kLintConflictTitle,
                                               nullptr, &i18n::text::kLintConflictDo};
// The explanation is a pattern with a place for the topic. LintCrossLinks fills it with SayF and
// passes the result; without that the finding would carry the raw pattern.
constexpr LintRuleText kLintCrossLink{"missing_cross_link", "info", &i18n::text::kLintCrossLinkTitle,
                                      &i18n::text::kLintCrossLinkWhyFmt, &i18n::text::kLintCrossLinkDo};

constexpr std::string_view kLintReason = "run deterministic Orvel Knowledge wiki lint";

// A passed explanation wins over the rule's standard one; an empty one falls back to it.
WikiLintFinding LintFinding(const LintRuleText& rule, std::string_view object_id,
                            const std::vector<std::string>& related = {}, std::string_view explanation = {}) {
  const std::string_view standard = rule.explanation ? i18n::Say(*rule.explanation) : std::string_view();
  return newLintFinding(rule.rule, rule.severity, object_id, related, i18n::Say(*rule.title),
                        explanation.empty() ? standard : explanation, i18n::Say(*rule.action));
}

// What the rules look up: sources by id, each source's latest snapshot time, and
// the relations that count (every one not rejected).
struct LintIndex {
  // The first source wins when two carry the same id, since emplace leaves an existing entry
  // alone.
  std::unordered_map<std::string_view, const Source*> sources;
  std::unordered_map<std::string_view, Time> latest_snapshot;
  // Counts relation ends per object id, whatever kind of object that is. LintPage asks only
  // whether an id is present.
  std::unordered_map<std::string_view, int64_t> links;
  // Pairs are kept as stored, from then to; Joined makes up for the direction.
  std::set<std::pair<std::string_view, std::string_view>> directed;

  explicit LintIndex(const LintInput& in) {
    for (const Source& s : in.sources) sources.emplace(s.id, &s);
    for (const Snapshot& snap : in.snapshots) {
      // Keeps the later time whatever the order of the snapshots: days 1, 3, 2 end at 3. An equal
      // time changes nothing.
      auto [it, added] = latest_snapshot.emplace(snap.source_id, snap.observed_at);
      if (!added && snap.observed_at.After(it->second)) it->second = snap.observed_at;
    }
    for (const Relation& r : in.relations) {
      // Skipping here keeps a rejected relation out of both links and directed, so the orphan and
      // cross-link rules agree on what counts.
      if (r.state == "rejected") continue;
      ++links[r.from_id];
      ++links[r.to_id];
      directed.emplace(r.from_id, r.to_id);
    }
  }
  bool Joined(std::string_view a, std::string_view b) const {
    return directed.contains({a, b}) || directed.contains({b, a});
  }
};

// Reports an unreliable PDF source only when it is authorised for both "read" and "index"; one of
// the two is not enough.
void LintUnreadablePDFs(const LintInput& in, const LintIndex& index, std::vector<WikiLintFinding>& out) {
  for (const auto& [source_id, assessment] : unreliablePDFSourceIDs(in.sources, in.snapshots)) {
    auto it = index.sources.find(source_id);
    if (it == index.sources.end()) continue;
    const std::vector<std::string>& ops = it->second->authorized_ops;
    if (containsOperation(ops, "read") && containsOperation(ops, "index")) {
      out.push_back(LintFinding(kLintUnreadablePDF, source_id));
    }
  }
}

// Expects an active page; the caller filters. The checks are independent, so one page can give
// several findings.
void LintPage(const LintInput& in, const LintIndex& index, const WikiPage& page,
              std::vector<WikiLintFinding>& out) {
  // The empty id is tested on its own, so a page without a schema is reported even if the current
  // schema's id were empty too.
  if (page.schema_id.empty() || page.schema_id != in.schema.id) out.push_back(LintFinding(kLintSchemaDrift, page.id));
  if (strings::Trimmed(page.summary).empty()) out.push_back(LintFinding(kLintMissingSummary, page.id));
  // One finding covers both causes, so a page with neither sources nor relations is reported once.
  if (page.source_ids.empty() || !index.links.contains(page.id)) {
    out.push_back(LintFinding(kLintOrphanPage, page.id, page.source_ids));
  }
  for (const std::string& source_id : page.source_ids) {
    if (!index.sources.contains(source_id)) {
      out.push_back(LintFinding(kLintPageMissingEvidence, page.id, {source_id}));
      // Without this, a snapshot left behind by a missing source could add a stale finding for the
      // same id.
      continue;
    }
    auto snap = index.latest_snapshot.find(source_id);
    // Strictly later: a snapshot observed at the very time of the page's update is not stale, and
    // a source without snapshots never is.
    if (snap != index.latest_snapshot.end() && snap->second.After(page.updated_at)) {
      out.push_back(LintFinding(kLintStaleSource, page.id, {source_id}));
    }
  }
}

// Pages sharing a topic (a normalised tag) that no counted relation joins. Each page
// is paired only with its next three in byte order per topic, so a topic of n pages
// costs fewer than 3n findings; a pair is reported once, under its first topic.
void LintCrossLinks(const LintInput& in, const LintIndex& index, std::vector<WikiLintFinding>& out) {
  // Ordered, because the topic visited first names the pair in the explanation: pages sharing
  // "tides" and "harbour" are reported under "harbour".
  std::map<std::string, std::vector<std::string_view>> topics;
  for (const WikiPage& page : in.pages) {
    if (page.lifecycle_state != "active") continue;
    for (const std::string& tag : uniqueStrings(page.tags)) {
      // A tag that normalises to nothing forms no topic. Tags that differ only before normalising,
      // such as "harbour" and "Harbour", add the page twice, which the unique step below undoes so
      // that no page meets itself.
      if (std::string topic = normalizeText(tag); !topic.empty()) topics[std::move(topic)].push_back(page.id);
    }
  }
  std::set<std::pair<std::string_view, std::string_view>> reported;
  for (auto& [topic, ids] : topics) {
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Five pages give 3 + 3 + 2 + 1 = 9 pairs; the first and the fifth are never compared.
      for (size_t j = i + 1; j < ids.size() && j <= i + 3; ++j) {
        // The ids are sorted, so a pair has the same form under each topic it shares and the set
        // recognises it again.
        if (index.Joined(ids[i], ids[j]) || !reported.emplace(ids[i], ids[j]).second) continue;
        out.push_back(LintFinding(kLintCrossLink, ids[i], {std::string(ids[j])}, i18n::SayF(*kLintCrossLink.explanation, topic)));
      }
    }
  }
}

// Appends the compact JSON of the list, sorted stably by id, under key.
template <class T>
Error LintHashList(Sha256Hasher& hasher, std::string_view key, const std::vector<T>& list) {
  // Sorting pointers avoids copying the records and leaves the caller's list as it is. Records
  // with equal ids keep their input order.
  std::vector<const T*> sorted;
  sorted.reserve(list.size());
  for (const T& v : list) sorted.push_back(&v);
  std::ranges::stable_sort(sorted, [](const T* a, const T* b) { return a->id < b->id; });
  // The leading comma means a member must already have been written; lintInputHash writes the
  // schema first.
  hasher.Update(",\"");
  hasher.Update(key);
  hasher.Update("\":[");
  for (size_t i = 0; i < sorted.size(); ++i) {
    // A failed encoding leaves the hasher half fed, but lintInputHash returns the error too, so no
    // digest comes of it.
    std::string payload = TRY(EncodePayload(*sorted[i]));
    if (i > 0) hasher.Update(",");
    hasher.Update(payload);
  }
  hasher.Update("]");
  return {};
}

// The race is recognised by the end of the error's text, so this string must follow the store's
// wording; otherwise a lost race is returned as a plain failure.
bool LintLostCommitRace(const Error& err) {
  return err.Text().ends_with("was already committed with a different manifest");
}

Result<WikiLintReport> LintStoredReport(Store& store, const std::string& id) {
  WikiLintReport report;
  TRY(store.Get("wiki_lint_report", id, &report));
  return report;
}

Result<LintInput> LintRead(const Context& ctx, Service& service) {
  LintInput in;
  // Comes first and may write: an empty store gets its schema here, and the report id needs that
  // schema's id.
  in.schema = TRY(service.EnsureKnowledgeSchema(ctx));
  Store& store = service.store();
  in.pages = TRY(listDecoded<WikiPage>(store, "wiki_page"));
  // No rule looks at revisions. They are read for the hash, so a new revision alone leads to a new
  // report.
  in.revisions = TRY(listDecoded<WikiRevision>(store, "wiki_revision"));
  in.claims = TRY(listDecoded<Claim>(store, "claim"));
  in.sources = TRY(listDecoded<Source>(store, "source"));
  in.snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  in.relations = TRY(listDecoded<Relation>(store, "relation"));
  in.conflicts = TRY(listDecoded<ClaimConflict>(store, "claim_conflict"));
  return in;
}

WikiLintReport LintNewReport(const LintInput& in, std::string id, std::string input_hash,
                             std::vector<WikiLintFinding> findings, const Time& now) {
  WikiLintReport r;
  r.id = std::move(id);
  r.schema_id = in.schema.id;
  r.input_hash = std::move(input_hash);
  // Counts what was read, including inactive pages and claims that the rules pass over.
  r.pages_scanned = static_cast<int64_t>(in.pages.size());
  r.claims_scanned = static_cast<int64_t>(in.claims.size());
  r.sources_scanned = static_cast<int64_t>(in.sources.size());
  for (const WikiLintFinding& f : findings) {
    if (f.severity == "error") ++r.errors;
    else if (f.severity == "warning") ++r.warnings;
    else ++r.information;
  }
  LintHealth health = lintHealth(r.errors, r.warnings, r.information);
  r.health_score = health.score;
  r.status = std::move(health.status);
  // Moved after the loop above, which still needs the severities.
  r.findings = std::move(findings);
  r.created_at = now;
  return r;
}

// The event's id follows from the report's id and its time is the report's own. One error, two
// warnings and four infos give a score of 71 and a count of 3, as infos are left out.
KnowledgeEvent LintEvent(const WikiLintReport& r) {
  KnowledgeEvent e;
  e.id = stableID("event", {"lint", r.id});
  e.kind = "lint";
  e.summary = i18n::SayF(i18n::text::kLintDoneFmt, r.health_score, r.errors + r.warnings);
  e.object_ids = {r.id};
  e.schema_id = r.schema_id;
  e.created_at = r.created_at;
  return e;
}

}  // namespace

int lintSeverityRank(std::string_view severity) {
  if (severity == "error") return 3;
  if (severity == "warning") return 2;
  return 1;
}

WikiLintFinding newLintFinding(std::string_view rule_id, std::string_view severity, std::string_view object_id,
                               const std::vector<std::string>& related_ids, std::string_view title,
                               std::string_view explanation, std::string_view action) {
  WikiLintFinding f;
  // Must come before the id is computed, so that " src-gone " and "src-gone" name the same
  // finding.
  f.related_ids = uniqueStrings(related_ids);
  // The texts stay out of the id, which therefore does not change with the interface language.
  f.id = stableID("lint-finding", {rule_id, object_id, strings::Join(f.related_ids, ":")});
  f.rule_id = std::string(rule_id);
  f.severity = std::string(severity);
  f.object_id = std::string(object_id);
  f.title = std::string(title);
  f.explanation = std::string(explanation);
  f.action = std::string(action);
  return f;
}

std::vector<WikiLintFinding> lintFindings(const LintInput& in) {
  LintIndex index(in);
  std::vector<WikiLintFinding> out;
  LintUnreadablePDFs(in, index, out);
  for (const WikiPage& page : in.pages)
    if (page.lifecycle_state == "active") LintPage(in, index, page, out);
  for (const Claim& c : in.claims) {
    if (c.lifecycle_state == "active" && c.assertion_state != "user_authored" && c.evidence_ids.empty()) {
      out.push_back(LintFinding(kLintClaimMissingEvidence, c.id));
    }
  }
  for (const ClaimConflict& c : in.conflicts) {
    if (c.state == "resolved") continue;
    // An absent claim list is treated as an empty one.
    out.push_back(LintFinding(kLintUnresolvedConflict, c.id, c.claim_ids.value_or(std::vector<std::string>{}), c.reason));
  }
  LintCrossLinks(in, index, out);
  std::ranges::stable_sort(out, [](const WikiLintFinding& a, const WikiLintFinding& b) {
    int ra = lintSeverityRank(a.severity), rb = lintSeverityRank(b.severity);
    return ra != rb ? ra > rb : a.id < b.id;
  });
  return out;
}

Result<std::string> lintInputHash(const LintInput& in) {
  Sha256Hasher hasher;
  // With the version in the hash, raising kLintRuleVersion makes the next run write a new report
  // even over unchanged knowledge.
  hasher.Update(Sprintf("{\"ruleVersion\":%d,\"schema\":", kLintRuleVersion));
  hasher.Update(TRY(EncodePayload(in.schema)));
  TRY(LintHashList(hasher, "pages", in.pages));
  TRY(LintHashList(hasher, "revisions", in.revisions));
  TRY(LintHashList(hasher, "claims", in.claims));
  TRY(LintHashList(hasher, "sources", in.sources));
  TRY(LintHashList(hasher, "snapshots", in.snapshots));
  TRY(LintHashList(hasher, "relations", in.relations));
  TRY(LintHashList(hasher, "conflicts", in.conflicts));
  hasher.Update("}");
  return hasher.SumHex();
}

LintHealth lintHealth(int64_t errors, int64_t warnings, int64_t information) {
  LintHealth h;
  // Seven errors would give 100 - 105 = -5, held at 0.
  h.score = std::max<int64_t>(0, 100 - 15 * errors - 5 * warnings - information);
  // Tested first, so warnings alone can be critical: seven leave 65, while six leave 70 and mean
  // attention.
  if (errors > 0 || h.score < 70) h.status = "critical";
  else if (warnings > 0 || information > 0) h.status = "attention";
  else h.status = "healthy";
  return h;
}

Result<WikiLintReport> RunWikiLint(const Context& ctx, Service& service) {
  LintInput in = TRY(LintRead(ctx, service));
  std::string input_hash = TRY(lintInputHash(in));
  std::string id = stableID("lint", {in.schema.id, input_hash});
  // A hit ends the run before any rule is evaluated. Only "not found" leads on to a new report;
  // another read error is returned.
  if (auto stored = LintStoredReport(service.store(), id)) return stored;
  else if (!isNotFound(stored.error())) return Fail(stored.error());

  // The clock is not part of the hash, so created_at tells when this input was first linted, not
  // when it was last asked for.
  WikiLintReport report = LintNewReport(in, id, input_hash, lintFindings(in), utcNow(service.clock()));
  KnowledgeEvent event = LintEvent(report);
  std::vector<CommitValue> entries;
  entries.push_back(TRY(MakeCommitValue("wiki_lint_report", report.id, report)));
  entries.push_back(TRY(MakeCommitValue("knowledge_event", event.id, event)));
  // Runs over the same input arrive at the same operation id, though their reports may differ in
  // created_at. That is how the loser of a race is noticed below.
  const std::string op = stableID("op", {"wiki-lint", in.schema.id, input_hash});
  if (auto committed = commitValues(ctx, service.store(), op, kLintReason, entries); !committed) {
    // A run over the same input committed first; its report is the answer.
    if (LintLostCommitRace(committed.error())) return LintStoredReport(service.store(), id);
    return Fail(committed.error());
  }
  return report;
}

Result<WikiLintReport> LatestWikiLintReport(Service& service) {
  std::vector<WikiLintReport> reports = TRY(listDecoded<WikiLintReport>(service.store(), "wiki_lint_report"));
  // Needed before reports[0] is read below.
  if (reports.empty()) return Fail(kErrObjectNotFound);
  size_t latest = 0;
  // Strictly later replaces, so the first of equal times stays. The smaller id wins a tie because
  // the list comes in id order.
  for (size_t i = 1; i < reports.size(); ++i)
    if (reports[i].created_at.After(reports[latest].created_at)) latest = i;
  return std::move(reports[latest]);
}

}  // namespace kestrune::knowledge::search
