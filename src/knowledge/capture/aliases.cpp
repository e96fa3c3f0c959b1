/*
 * Saves user alias rules and turns the stored ones into term groups. A save first converts the
 * request to its storable text and gathers its terms, then runs one or more passes; each pass
 * reads the store's sequence, lists the rules, checks them for a conflict and commits against that
 * sequence. A pass hands nothing to the next, so a retry judges the rules afresh. Reading lists
 * the same rules and lays the active ones over a copy of the built-in groups.
 */
#include "knowledge/capture/aliases.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/capture/intent.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {

namespace {

constexpr auto kAliasRuleRequestFields = json::Fields(
    json::Field{"id", &AliasRuleRequest::id, json::Omit::kEmpty},
    json::Field{"canonical", &AliasRuleRequest::canonical},
    json::Field{"aliases", &AliasRuleRequest::aliases}, json::Field{"active", &AliasRuleRequest::active});

std::vector<std::string> AliasTermsOf(const AliasRule& rule) {
  return rule.aliases.value_or(std::vector<std::string>{});
}

// The first term of terms that an active rule of another canonical term governs, as
// the refusal; rules are visited in canonical order, the terms in their order.
Error AliasConflict(std::span<const AliasRule> rules, std::string_view id, std::string_view canonical,
                    std::span<const std::string> terms) {
  for (const AliasRule& rule : rules) {
    // Skipping the rule's own id lets a save replace its stored form without conflicting with
    // itself. An inactive rule holds no claim on its terms.
    if (!rule.active || rule.id == id) continue;
    if (strings::EqualFold(rule.canonical, canonical)) continue;
    const std::vector<std::string> governed = AliasTermsOf(rule);
    // The terms include the canonical one, so that is checked too. If active rule "部署" holds
    // {"deploy", "部署"}, saving canonical "deploy" with alias "release" passes "release" and is
    // refused at "deploy".
    for (const std::string& term : terms) {
      if (containsFold(governed, term)) {
        return Errorf("alias %q is already governed by %q; resolve the conflict before reassigning it", term,
                      rule.canonical);
      }
    }
  }
  return {};
}

// One pass of a save: read the head, list and check, then commit onto exactly that
// head, so a commit that lands in between fails it with kErrCommitStale.
Result<AliasRule> SaveAliasRuleOnce(Service& service, const Context& ctx, const AliasRuleRequest& request,
                                    const std::string& canonical, const std::vector<std::string>& terms,
                                    const Clock& clock) {
  Store& store = service.store();
  // Read before the listing: a rule committed between the two then makes this number out of date
  // and the commit fails. In the reverse order that rule would go unseen by the check.
  const uint64_t observed = store.Status().sequence;
  std::vector<AliasRule> rules = TRY(ListAliasRules(service));
  std::string id = strings::Trimmed(request.id);
  if (id.empty()) id = aliasRuleID(canonical);
  // Runs whatever request.active says, so an inactive rule is refused a governed term as well.
  TRY(AliasConflict(rules, id, canonical, terms));

  const Time now = utcNow(clock);
  AliasRule stored;
  std::optional<Time> created_at;
  // Not found is the normal case of a new rule. Another error ends the save, because going on
  // would replace a stored rule and reset its creation time.
  if (auto got = store.Get("alias_rule", id, &stored)) {
    created_at = stored.created_at;
  } else if (!isNotFound(got.error())) {
    return Fail(got.error());
  }
  AliasRule rule;
  rule.id = id;
  rule.canonical = canonical;
  rule.aliases = terms;
  rule.active = request.active;
  rule.created_by = "user";
  rule.created_at = created_at.value_or(now);
  rule.updated_at = now;
  Mutation mutation = TRY(NewUpsert("alias_rule", rule.id, rule));

  CommitRequest commit;
  commit.operation_id = stableID("op", {"save-alias", rule.id, FormatRFC3339Nano(now)});
  commit.reason = std::string(kAliasRuleReason);
  commit.mutations.push_back(std::move(mutation));
  // An empty store (head 0) cannot be named as an expectation: 0 means none.
  commit.expected_sequence = observed;
  TRY(store.Commit(ctx, commit));
  return rule;
}

}  // namespace

KESTRUNE_JSON_RECORD(AliasRuleRequest, kAliasRuleRequestFields, "AliasRuleRequest")
KESTRUNE_WIRE_REQUEST(AliasRuleRequest, kAliasRuleRequestFields, "AliasRuleRequest");

const AliasGroups& topicSynonymGroups() {
  // C++ initialises a local static once even when several threads make the first call together.
  static const AliasGroups groups = {
      {"海洋", {"海洋", "海域", "海水", "ocean", "marine", "sea"}},
      {"航天", {"航天", "宇航", "火箭", "卫星", "space", "aerospace", "rocket", "satellite"}},
      {"人工智能", {"人工智能", "ai", "machine learning", "机器学习"}},
      {"知识库", {"知识库", "knowledge base", "rag", "retrieval"}},
  };
  return groups;
}

bool containsFold(std::span<const std::string> list, std::string_view text) {
  const std::string_view want = strings::TrimSpace(text);
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return strings::EqualFold(strings::TrimSpace(entry), want);
  });
}

std::string aliasRuleID(std::string_view canonical) {
  return stableID("alias", {normalizeText(canonical)});
}

Result<std::vector<AliasRule>> ListAliasRules(Service& service) {
  std::vector<AliasRule> rules = TRY(listDecoded<AliasRule>(service.store(), "alias_rule"));
  // Rules of equal canonical term but different ids keep their listing order, and the last active
  // one decides the group in activeAliases.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const AliasRule& a, const AliasRule& b) { return a.canonical < b.canonical; });
  return rules;
}

Result<AliasRule> SaveAliasRule(Service& service, const Context& ctx, const AliasRuleRequest& request) {
  return SaveAliasRule(service, ctx, request, service.clock());
}

Result<AliasRule> SaveAliasRule(Service& service, const Context& ctx, const AliasRuleRequest& request,
                                const Clock& clock) {
  // Bytes that are not UTF-8 take the form they are stored in (U+FFFD each) first, so
  // the id, the checks and the rule returned all see the stored terms.
  AliasRuleRequest valid{.id = validRequestText(request.id),
                         .canonical = validRequestText(request.canonical),
                         .aliases = {},
                         .active = request.active};
  for (const std::string& alias : request.aliases) valid.aliases.push_back(validRequestText(alias));
  const std::string canonical = strings::Trimmed(valid.canonical);
  // Aliases {"deploy"} under "部署" give {"deploy", "部署"}, two terms; {"部署"} alone gives one and is
  // refused below.
  const std::vector<std::string> terms = uniqueStrings(valid.aliases, std::vector<std::string>{canonical});
  if (canonical.empty() || terms.size() < 2) {
    return Fail(Error::New("alias rule requires a canonical term and at least one distinct alias"));
  }
  for (int attempt = 1;; ++attempt) {
    auto saved = SaveAliasRuleOnce(service, ctx, valid, canonical, terms, clock);
    // Another pass helps only against a moved head; a conflict or other error is returned at once.
    // The last attempt returns its result even when stale.
    if (saved || attempt >= kAliasSaveAttempts || !saved.error().Is(kErrCommitStale)) return saved;
  }
}

AliasGroups activeAliases(Service& service) {
  AliasGroups groups = topicSynonymGroups();
  auto rules = ListAliasRules(service);
  if (!rules) return groups;
  for (const AliasRule& rule : *rules) {
    if (!rule.active) continue;
    // Replaces the group, without merging: a rule "航天" with alias "spaceflight" leaves
    // {"spaceflight", "航天"}, and "rocket" no longer belongs to it.
    groups[rule.canonical] = uniqueStrings(AliasTermsOf(rule), std::vector<std::string>{rule.canonical});
  }
  return groups;
}

}  // namespace kestrune::knowledge::capture
