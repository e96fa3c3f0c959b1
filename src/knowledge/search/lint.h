// Wiki lint: the knowledge base's deterministic health check. It reads the wiki and
// what the wiki stands on (pages, revisions, claims, sources, snapshots, relations,
// claim conflicts and the active schema), turns what needs attention into findings
// with a score, and stores the result as an immutable report named by a hash of all
// it read, so the same knowledge always gives the same stored report.
//
//   WikiLintReport report = TRY(search::RunWikiLint(ctx, service));
//   auto latest = search::LatestWikiLintReport(service);  // not found before the first run
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// Raised whenever a rule or its texts change, so older reports read as outdated.
inline constexpr int64_t kLintRuleVersion = 2;

// Everything lint reads; the lists in any order.
struct LintInput {
  KnowledgeSchema schema;
  std::vector<WikiPage> pages;
  std::vector<WikiRevision> revisions;
  std::vector<Claim> claims;
  std::vector<Source> sources;
  std::vector<Snapshot> snapshots;
  std::vector<Relation> relations;
  std::vector<ClaimConflict> conflicts;
};

// "error" 3, "warning" 2, anything else 1.
int lintSeverityRank(std::string_view severity);

// The finding of one rule; its id is derived from the rule, the object and the
// related ids (trimmed, distinct, in order), which the finding keeps in that form.
WikiLintFinding newLintFinding(std::string_view rule_id, std::string_view severity, std::string_view object_id,
                               const std::vector<std::string>& related_ids, std::string_view title,
                               std::string_view explanation, std::string_view action);

// The findings of input, by severity (highest first) and then id.
std::vector<WikiLintFinding> lintFindings(const LintInput& input);

// The lower-case hex SHA-256 of the compact JSON of the lint input document (rule
// version, schema, then each list sorted by id), hashed record by record so the
// encoded document is never held whole. Fails only when a record cannot be encoded.
Result<std::string> lintInputHash(const LintInput& input);

struct LintHealth {
  int64_t score = 100;
  std::string status;  // "healthy", "attention" or "critical"
};
// 100 less 15 per error, 5 per warning and 1 per info, never below 0; critical with
// an error or below 70, attention with any other finding.
LintHealth lintHealth(int64_t errors, int64_t warnings, int64_t information);

// Lints the store: installs the built-in schema when none is stored, and returns the
// stored report of the same schema and input when there is one (writing nothing),
// else commits a new report with its "lint" event. On error nothing is written.
Result<WikiLintReport> RunWikiLint(const Context& ctx, Service& service);

// The report with the latest "createdAt" (the smaller id on a tie); the store's
// not-found error when none is stored.
Result<WikiLintReport> LatestWikiLintReport(Service& service);

}  // namespace kestrune::knowledge::search
