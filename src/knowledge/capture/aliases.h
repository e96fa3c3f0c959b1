// Alias rules: the user's statements that several terms mean one canonical term,
// stored as "alias_rule" objects, and the term groups with which knowledge search
// widens a query (the built-in topic synonym groups with the active rules over them).
//
//   capture::AliasRuleRequest request;
//   request.canonical = "部署";
//   request.aliases = {"deploy"};
//   request.active = true;
//   auto rule = TRY(capture::SaveAliasRule(service, ctx, request));
//   auto groups = capture::activeAliases(service);  // "部署" -> {"deploy", "部署"}
//
// A term belongs to at most one active rule (apart from rules whose canonical terms
// differ only in letter case). Saves take no service lock: a save commits only onto
// the store state its conflict check read, and starts over when another commit
// landed in between, so two saves at once cannot both claim one term.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

// The reason recorded in the commit manifest of every save.
inline constexpr std::string_view kAliasRuleReason = "save user-governed knowledge alias";
// Saves of one request in all, when the store keeps moving on between check and commit.
inline constexpr int kAliasSaveAttempts = 3;

// What the user asks to save; never stored.
struct AliasRuleRequest {
  std::string id;  // empty: the id derived from the canonical term
  std::string canonical;
  std::vector<std::string> aliases;
  bool active = false;

  bool operator==(const AliasRuleRequest&) const = default;
};
void to_json(Json& j, const AliasRuleRequest& v);
Error FromJson(const Json& j, AliasRuleRequest* out);

// Term groups by their key: the key is the group's canonical term.
using AliasGroups = std::map<std::string, std::vector<std::string>, std::less<>>;

// The built-in topic synonym groups, filled once and only read afterwards; each key
// is also the first term of its group.
const AliasGroups& topicSynonymGroups();

// Whether some entry of list, trimmed, equals text, trimmed, ignoring letter case
// (simple Unicode case folding).
bool containsFold(std::span<const std::string> list, std::string_view text);

// The id a rule without an explicit id gets: "alias-" and 32 hex digits over the
// comparison form of the canonical term, so spacing and case land on one rule.
std::string aliasRuleID(std::string_view canonical);

// Every stored rule, active or not, sorted stably by canonical term in byte order.
Result<std::vector<AliasRule>> ListAliasRules(Service& service);

// Saves the rule the request describes (a new one, or the stored one of the same id
// replaced, keeping its creation time) in one commit and returns it. Refused, writing
// nothing: a blank canonical term or no alias distinct from it, and a term that
// another active rule with another canonical term governs. A save that keeps finding
// the store moved on fails after kAliasSaveAttempts with kErrCommitStale. Bytes of
// the request that are not UTF-8 are taken as U+FFFD, the form they are stored in.
// Times come from the service's clock, or from the clock given.
Result<AliasRule> SaveAliasRule(Service& service, const Context& ctx, const AliasRuleRequest& request);
Result<AliasRule> SaveAliasRule(Service& service, const Context& ctx, const AliasRuleRequest& request,
                                const Clock& clock);

// The built-in groups with every active rule set over them (a rule replaces the group
// of its exact canonical term). A failed listing gives the built-in groups alone.
AliasGroups activeAliases(Service& service);

}  // namespace kestrune::knowledge::capture
