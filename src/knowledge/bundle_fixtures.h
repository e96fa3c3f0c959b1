// A small, consistent knowledge base holding one or more objects of every exported
// type and one runtime record, and a stand-in for the protected-content detector that
// finds one marker text; shared by the bundle tests and the bundle fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::testing {

// The text the stand-in detector takes for a secret, and the one it fails on.
inline constexpr std::string_view kBundleSecretMarker = "sk-planted-secret-7Q";
inline constexpr std::string_view kBundleDetectorFailMarker = "detector-cannot-read-this";

// Spans for every occurrence of the marker; fails on the other marker. Shows its
// copy of the text to the observer and wipes it, as the real detector does.
inline Result<std::vector<SensitiveSpan>> BundleMarkerDetector(std::string_view text,
                                                               const ByteClearObserver& observer) {
  std::string copy(text);
  std::vector<SensitiveSpan> spans;
  for (size_t at = copy.find(kBundleSecretMarker); at != std::string::npos;
       at = copy.find(kBundleSecretMarker, at + 1)) {
    const auto start = static_cast<int64_t>(at);
    spans.push_back({"api_key", start, start + static_cast<int64_t>(kBundleSecretMarker.size()), 0.99, "marker"});
  }
  const bool unreadable = copy.find(kBundleDetectorFailMarker) != std::string::npos;
  clearOwnedBytes(observer, copy);
  if (unreadable) return Fail(Error::New("invalid protected-knowledge request"));
  return spans;
}

inline ServiceHooks BundleHooks() {
  ServiceHooks hooks;
  hooks.protected_spans = BundleMarkerDetector;
  return hooks;
}

template <class T>
void BundleAddValue(std::vector<CommitValue>& out, std::string_view type, const T& v) {
  auto value = MakeCommitValue(type, v.id, v);
  if (value) out.push_back(std::move(*value));
}

// The world, as one commit's values: 19 canonical objects of the 17 exported types,
// and one migration journal, which never travels. Its source counts 2 protected spans.
inline std::vector<CommitValue> BundleWorldValues() {
  std::vector<CommitValue> out;
  Source source = ValidSource("source-1");
  source.managed_asset.reset();
  source.superseded_managed_asset_ids.clear();
  source.authorized_ops = {"read", "index"};
  source.protected_span_count = 2;
  BundleAddValue(out, "source", source);
  BundleAddValue(out, "snapshot", ValidSnapshot());
  BundleAddValue(out, "evidence_span", ValidEvidenceSpan());
  BundleAddValue(out, "knowledge_item", ValidKnowledgeItem());
  BundleAddValue(out, "wiki_revision", ValidWikiRevision());
  BundleAddValue(out, "wiki_page", ValidWikiPage());
  BundleAddValue(out, "claim", ValidClaim("claim-1"));
  BundleAddValue(out, "claim", ValidClaim("claim-2"));
  BundleAddValue(out, "entity", ValidEntity());
  BundleAddValue(out, "relation", ValidRelation());
  BundleAddValue(out, "derivation_run", ValidDerivationRun());
  BundleAddValue(out, "claim_conflict", ValidClaimConflict());
  BundleAddValue(out, "alias_rule", ValidAliasRule());
  BundleAddValue(out, "knowledge_schema", ValidKnowledgeSchema());
  BundleAddValue(out, "knowledge_event", ValidKnowledgeEvent("event-1"));
  BundleAddValue(out, "knowledge_event", ValidKnowledgeEvent("event-2"));
  BundleAddValue(out, "wiki_lint_report", ValidWikiLintReport());
  BundleAddValue(out, "knowledge_set", ValidKnowledgeSet());
  BundleAddValue(out, "candidate", ValidCandidate());
  BundleAddValue(out, "migration_journal", ValidMigrationJournal());
  return out;
}

inline constexpr size_t kBundleWorldCanonical = 19;

}  // namespace kestrune::knowledge::testing
