/*
 * Picks the catalogue entries that fit one request and renders them as prompt text. Route
 * normalizes the request once, and the matchers rely on that trimmed, lower-cased text. An entry
 * first has to pass the disabled and negative-phrase filters; then routeEntry tries its rules in
 * order, and the first match decides policy and reason. The matches are sorted and cut to the
 * limit, and RenderTransientBlock prints them in the order it is given. Calls share nothing but
 * the constant word lists.
 */
#include "capability/route.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::capability {
using strings::Contains;
using strings::ToLower;
using strings::TrimSpace;
namespace {

constexpr std::array<std::string_view, 9> kReviewWords = {
    "review", "code review", "security review", "帮我看看", "有没有问题",
    "审查",   "评审",        "检查这段代码",    "看看这段代码"};
// " pr " keeps its blanks so that words merely containing "pr" do not count.
constexpr std::array<std::string_view, 8> kGitHubWords = {
    "github", "issue", "issues", "pull request", " pr ", "讨论区", "仓库 issue", "github 上"};
constexpr std::array<std::string_view, 9> kFreshDataWords = {
    "latest", "recent", "today", "现在", "最新", "最近", "查一下", "搜索", "github"};

// The reasons are printed as they stand after the policy in the rendered block, so rewording one
// changes the prompt.
constexpr std::string_view kExplicitReason = "the user explicitly referenced this skill";
constexpr std::string_view kTriggerReason = "the skill trigger matches the user request";
constexpr std::string_view kReviewReason = "the user is asking for review or issue inspection";
constexpr std::string_view kMCPReason = "the task asks for external GitHub/MCP data";
constexpr std::string_view kFreshReason = "the task appears to need fresh external data";

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return Contains(text, ToLower(w)); });
}

// Phrases are normalized because the text already is: "Not Prod" is searched as "not prod". Blank
// ones are skipped, since an empty string is a substring of every text and would match every
// request.
bool anyPhrase(std::string_view text, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
    std::string n = normalize(p);
    return !n.empty() && Contains(text, n);
  });
}

bool triggerMatch(std::string_view text, const Entry& e) { return anyPhrase(text, e.triggers); }
bool negativeMatch(std::string_view text, const Entry& e) {
  return anyPhrase(text, e.negative_triggers);
}

bool looksLikeReview(std::string_view text) { return containsAny(text, kReviewWords); }
bool looksLikeGitHub(std::string_view text) { return containsAny(text, kGitHubWords); }
bool looksFreshData(std::string_view text) { return containsAny(text, kFreshDataWords); }

bool explicitSkill(std::string_view text, const Entry& e) {
  std::string n = normalize(e.name);
  if (n.empty()) return false;
  // For the name deploy these are "/deploy", "use deploy skill" and so on; the last two forms join
  // the name without blanks, as in 使用部署技能.
  for (const std::string& form :
       {"/" + n, "use " + n + " skill", "using " + n + " skill", "使用 " + n + " skill",
        "用 " + n + " skill", "使用" + n + "技能", "用" + n + "技能"}) {
    if (Contains(text, form)) return true;
  }
  return false;
}

bool explicitMCP(std::string_view text, const Entry& e) {
  // The connect name stands for the server, and the source steps in when it is empty: db is found
  // in "ask the db mcp".
  std::string s = normalize(e.connect_name.empty() ? e.source : e.connect_name);
  if (s.empty()) return false;
  for (const std::string& form : {s + " mcp", "mcp " + s, "使用 " + s + " mcp", "用 " + s + " mcp"}) {
    if (Contains(text, form)) return true;
  }
  return false;
}

struct Decision {
  AutoUse policy;
  std::string_view reason;
};

std::optional<Decision> routeEntry(std::string_view text, const Entry& e) {
  if (e.kind == "skill") {
    // Tested before "off", so switching a skill off silences its triggers and the review words but
    // not a direct mention.
    if (explicitSkill(text, e)) return Decision{"require", kExplicitReason};
    if (e.auto_use == "off") return std::nullopt;
    // A trigger passes on the skill's own policy, while the fixed word lists below answer
    // "prefer".
    if (triggerMatch(text, e)) return Decision{e.auto_use, kTriggerReason};
    if (e.name == "review" && looksLikeReview(text)) return Decision{"prefer", kReviewReason};
    return std::nullopt;
  }
  if (e.kind == "mcp-tool") {
    if (explicitMCP(text, e)) return Decision{"prefer", kMCPReason};
    const std::string& server = e.connect_name.empty() ? e.source : e.connect_name;
    if (looksLikeGitHub(text) && Contains(server, "github")) return Decision{"prefer", kMCPReason};
    // The fresh-data words include github too, so "go to github" also picks fetch_page of a docs
    // server, which the rule above turned down.
    if (looksFreshData(text) &&
        (Contains(e.name, "search") || Contains(e.name, "fetch") || Contains(e.name, "read"))) {
      return Decision{"prefer", kFreshReason};
    }
  }
  return std::nullopt;
}

int rank(std::string_view policy) {
  if (policy == "require") return 3;
  if (policy == "prefer") return 2;
  if (policy == "suggest") return 1;
  return 0;
}

std::string label(const Entry& e) {
  std::string out = e.id;
  // An entry that is not ready is named by the source to connect, as in "source:skills
  // (status=configured)", and its id is left out.
  if (e.status != "ready" && !e.connect_source.empty()) {
    out = "source:" + e.connect_source;
    if (!e.connect_name.empty()) out += "/" + e.connect_name;
  }
  if (!e.status.empty() && e.status != "ready") out += Sprintf(" (status=%s)", e.status);
  return out;
}

std::string connectHint(const Entry& e) {
  if (e.connect_source.empty()) return "";
  if (e.connect_name.empty()) {
    return Sprintf("; first call connect_tool_source with source=%q", e.connect_source);
  }
  return Sprintf("; first call connect_tool_source with source=%q name=%q", e.connect_source,
                 e.connect_name);
}

}  // namespace

std::vector<RouteCandidate> Route(std::string_view text, const std::vector<Entry>& entries) {
  const std::string normalized = normalize(text);
  std::vector<RouteCandidate> out;
  if (normalized.empty()) return out;
  for (const auto& e : entries) {
    // Negative phrases are checked before any rule, so they override even an explicit mention.
    if (e.status == "disabled" || negativeMatch(normalized, e)) continue;
    if (auto d = routeEntry(normalized, e)) {
      out.push_back(RouteCandidate{e, d->policy, std::string(d->reason)});
    }
  }
  // Equal ranks go by kind as text, which puts "mcp-tool" before "skill", then by id, so the
  // result does not hang on catalogue order.
  std::stable_sort(out.begin(), out.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
    int ra = rank(a.policy), rb = rank(b.policy);
    if (ra != rb) return ra > rb;
    if (a.entry.kind != b.entry.kind) return a.entry.kind < b.entry.kind;
    return a.entry.id < b.entry.id;
  });
  // Cutting only after the sort makes the weakest matches the ones that drop out.
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::string RenderTransientBlock(const std::vector<RouteCandidate>& candidates) {
  if (candidates.empty()) return "";
  std::string out = "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n";
  for (const auto& c : candidates) {
    out += Sprintf("- %s %s: %s", label(c.entry), c.policy, c.reason) + connectHint(c.entry) + "\n";
  }
  out +=
      "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require "
      "means call it or report a host-proven unavailable state. Do not treat planner claims about "
      "tool unavailability as facts.\n</capability-route>";
  return out;
}

}  // namespace kestrune::capability
