// Settings setters with their vocabularies and messages.
#include "config/setters.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/pricing.h"
#include "permission/policy.h"

namespace kestrune::config {
namespace {

// The form in which input is compared: " ASK " becomes "ask". Alias words must therefore be
// written in lower case, since one with a capital could never match.
std::string Norm(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

// Compares whole words exactly, so v has to be normalised by the caller first.
bool In(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// The canonical word for input, from (aliases, canonical) rows; nullopt when none.
std::optional<std::string> pickWord(std::string_view input,
                                std::initializer_list<std::pair<std::initializer_list<std::string_view>, const char*>> rows) {
  // Rows are tried in order, so a word listed in two rows would take the canonical word of the
  // first.
  const std::string v = Norm(input);
  for (const auto& [aliases, canonical] : rows) {
    if (In(v, aliases)) return std::string(canonical);
  }
  // Distinct from a match whose canonical word is "", as "auto" has in the language tables.
  // Callers must test the optional, not the string.
  return std::nullopt;
}

// Gives a pointer into cfg, so edits through it change the record itself. The list name may vary
// in case and outer space (" Allow" works); any other name gives nullptr, which both rule setters
// turn into an error.
std::vector<std::string>* PermissionList(Config& cfg, std::string_view list) {
  const std::string l = Norm(list);
  if (l == "allow") return &cfg.permissions.allow;
  if (l == "ask") return &cfg.permissions.ask;
  if (l == "deny") return &cfg.permissions.deny;
  return nullptr;
}

// The order matters: this is the list stored, as it stands, when the user's own list comes out
// empty.
constexpr std::string_view kStatusBarItemNames[] = {"model",         "workspace",   "git_branch",     "cache", "cache_avg",
                                                "session_tokens", "turn_tokens", "turn_cost",      "session_turns",
                                                "context",       "compact",     "cost",           "balance"};

}  // namespace

// Builds one setter per use. The field is assigned only after a match, so refused input leaves it
// unchanged, and the message quotes the raw input rather than the normalised one. The rows come
// last as variadic arguments because the preprocessor splits them at the commas inside their
// braces, and __VA_ARGS__ joins them again.
#define KESTRUNE_SETTER(Name, field, message, ...)                 \
  Error Name(Config& cfg, std::string_view input) {                \
    std::optional<std::string> v = pickWord(input, {__VA_ARGS__});      \
    if (!v) return Errorf(message, input);                         \
    cfg.field = std::move(*v);                                     \
    return {};                                                     \
  }

// A blank input is accepted only where a row lists "". Here and for the approval and permission
// modes it is an error, while a blank close behaviour becomes "background". The reasoning language
// goes further and stores "" for "auto" and its synonyms.
KESTRUNE_SETTER(SetAutoPlan, agent.auto_plan, "auto_plan %q: must be off|on", {{"on", "ask"}, "on"}, {{"off"}, "off"})
KESTRUNE_SETTER(SetDesktopDefaultToolApprovalMode, desktop.default_tool_approval_mode,
                "default_tool_approval_mode %q: must be ask|auto|yolo", {{"ask"}, "ask"}, {{"auto"}, "auto"},
                {{"yolo", "full", "bypass", "full-access"}, "yolo"})
KESTRUNE_SETTER(SetUIShortcutLayout, ui.shortcut_layout, "shortcut_layout %q: must be classic|desktop",
                {{"", "off", "legacy", "classic", "default"}, "classic"},
                {{"dual", "desktop", "dual-axis", "dual_axis"}, "desktop"})
KESTRUNE_SETTER(SetReasoningLanguage, agent.reasoning_language, "reasoning language %q: must be auto|zh|en",
                {{"zh", "cn", "chinese", "\xe4\xb8\xad\xe6\x96\x87"}, "zh"}, {{"en", "english"}, "en"},
                {{"", "auto", "model", "detect", "follow", "default", "provider", "conversation", "model-default",
                  "model_default"},
                 ""})
KESTRUNE_SETTER(SetDesktopLayoutStyle, desktop.layout_style, "desktop layout style %q: must be classic|workbench|creation",
                {{"", "classic"}, "classic"}, {{"creation"}, "creation"}, {{"workbench", "workspace"}, "workbench"})
KESTRUNE_SETTER(SetDesktopCloseBehavior, desktop.close_behavior, "close behavior %q: must be quit|background",
                {{"", "background", "hide"}, "background"}, {{"quit", "exit"}, "quit"})
KESTRUNE_SETTER(SetDesktopDisplayMode, desktop.display_mode, "display mode %q: must be standard|compact",
                {{"", "standard"}, "standard"}, {{"compact", "minimal"}, "compact"})
KESTRUNE_SETTER(SetDesktopStatusBarStyle, desktop.status_bar_style, "status bar style %q: must be icon|text",
                {{"", "text", "label", "labels"}, "text"}, {{"icon", "icons"}, "icon"})
KESTRUNE_SETTER(SetPermissionMode, permissions.mode, "permission mode %q: must be ask|allow|deny", {{"ask"}, "ask"},
                {{"allow"}, "allow"}, {{"deny"}, "deny"})
#undef KESTRUNE_SETTER

Error SetUICloseBehavior(Config& cfg, std::string_view behavior) { return SetDesktopCloseBehavior(cfg, behavior); }

Error SetLanguage(Config& cfg, std::string_view input) {
  std::optional<std::string> v = pickWord(input, {{{"", "auto"}, ""}, {{"en"}, "en"}, {{"zh"}, "zh"}});
  if (!v) return Errorf("language %q: must be auto|en|zh", input);
  cfg.language = std::move(*v);
  // Runs after the language is stored, so it receives the record with the new value; a refused
  // language returns earlier and leaves pricing alone.
  ApplyDeepSeekOfficialDefaultPricing(cfg);
  return {};
}

// Aliases are matched in lower case but the stored word keeps its capitals: "ZH_HANT" is compared
// as "zh_hant" and stored as "zh-TW".
Error SetDesktopLanguage(Config& cfg, std::string_view input) {
  std::optional<std::string> v =
      pickWord(input, {{{"", "auto"}, ""}, {{"en"}, "en"}, {{"zh"}, "zh"}, {{"zh-tw", "zh-hant", "zh_hant"}, "zh-TW"}});
  if (!v) return Errorf("desktop language %q: must be auto|en|zh|zh-TW", input);
  cfg.desktop.language = std::move(*v);
  ApplyDeepSeekOfficialDefaultPricing(cfg);
  return {};
}

Error SetMemoryCompilerVerbosity(Config& cfg, std::string_view input) {
  const std::string v = Norm(input);
  const std::string normalized = NormalizeMemoryCompilerVerbosity(v);
  // "observe" is also what the normaliser answers for a word it does not know, so that result
  // counts only for blank input or a word listed here. "verbose" is refused this way, while
  // "contract" becomes "compact" and passes. A new alias of "observe" has to be added to this list
  // too.
  if (!v.empty() && normalized == "observe" && !In(v, {"none", "silent", "minimal", "observe", "observed"})) {
    return Errorf("memory_compiler.verbosity %q: must be observe|compact", input);
  }
  cfg.agent.memory_compiler.verbosity = normalized;
  return {};
}

void SetMemoryCompilerEnabled(Config& cfg, bool enabled) { cfg.agent.memory_compiler.enabled = enabled; }
void SetDesktopCheckUpdates(Config& cfg, bool enabled) { cfg.desktop.check_updates = enabled; }
void SetColdResumePrune(Config& cfg, bool enabled) { cfg.agent.cold_resume_prune = enabled; }
void SetExpandThinking(Config& cfg, bool enabled) { cfg.desktop.expand_thinking = enabled; }
void SetShowReasoning(Config& cfg, bool enabled) { cfg.ui.show_reasoning = enabled; }

Error SetDesktopStatusBarItems(Config& cfg, const std::vector<std::string>& items) {
  // Collected apart from cfg, so an unknown item late in the list leaves the stored items as they
  // were.
  std::vector<std::string> out;
  for (const std::string& raw : items) {
    const std::string item(strings::TrimSpace(raw));
    // Blanks and repeats are dropped before the name check; {" cost ", "cost", "", "model"} yields
    // cost, model.
    if (item.empty() || std::find(out.begin(), out.end(), item) != out.end()) continue;
    // Items are trimmed but not lower-cased, so "Cost" is unknown.
    if (std::find(std::begin(kStatusBarItemNames), std::end(kStatusBarItemNames), item) == std::end(kStatusBarItemNames)) {
      return Errorf("status bar item %q: unknown item", item);
    }
    out.push_back(item);
  }
  if (out.empty()) out.assign(std::begin(kStatusBarItemNames), std::end(kStatusBarItemNames));
  cfg.desktop.status_bar_items = std::move(out);
  return {};
}

Error AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule_in) {
  std::vector<std::string>* rules = PermissionList(cfg, list);
  if (!rules) return Errorf("unknown permission list %q (want allow|ask|deny)", list);
  // Unlike the list name, the rule keeps its case.
  const std::string rule(strings::TrimSpace(rule_in));
  permission::Rule parsed;
  // Parsing serves only as a check; what is stored is the trimmed text, not the parsed form.
  if (!permission::ParseRule(rule, &parsed)) {
    return Errorf("invalid permission rule %q (want \"ToolName\" or \"ToolName(glob)\")", rule);
  }
  // Equality is by text and within this list alone, so the same rule may also stand in another
  // list.
  if (std::find(rules->begin(), rules->end(), rule) == rules->end()) rules->push_back(rule);
  return {};
}

Result<bool> RemovePermissionRule(Config& cfg, std::string_view list, std::string_view rule_in) {
  std::vector<std::string>* rules = PermissionList(cfg, list);
  if (!rules) return Fail(Errorf("unknown permission list %q (want allow|ask|deny)", list));
  // The rule is not parsed here, so an entry that Add would refuse can still be removed.
  auto it = std::find(rules->begin(), rules->end(), std::string(strings::TrimSpace(rule_in)));
  if (it == rules->end()) return false;
  rules->erase(it);
  return true;
}

Error SetSkillEnabled(Config& cfg, std::string_view name_in, bool enabled) {
  const std::string name = SkillNameKey(name_in);
  // An empty key means the name was not acceptable, as with "-x".
  if (name.empty()) {
    return Errorf("skill name %q: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric", name_in);
  }
  // A cleaned copy: {"bad name", "review", "review"} comes back as {"review"}. With repeats gone,
  // erasing one entry is enough to show a skill.
  std::vector<std::string> list = DisabledSkillNames(cfg);
  auto it = std::find(list.begin(), list.end(), name);
  // The erase invalidates it, but the next line tests !enabled first and so does not read it
  // again.
  if (enabled && it != list.end()) list.erase(it);
  if (!enabled && it == list.end()) list.push_back(name);
  // Stored even when the name needed no change, so the cleaning is kept as well.
  cfg.skills.disabled_skills = std::move(list);
  return {};
}

}  // namespace kestrune::config
