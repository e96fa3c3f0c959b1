// The per-command item builders of slash argument completion and the filter that
// keeps what matches the typed prefix.
#include "control/slash_args.h"

#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "config/effort.h"
#include "config/load.h"
#include "config/providers.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::control {

namespace {

using ArgWords = std::vector<std::string>;

// Splits the input at the cursor: "/mcp connect be" gives the words "/mcp" and "connect" with the
// prefix "be". It holds a reference and views, so it must not outlive the SlashArgItems call that
// builds it.
struct Typed {
  const ArgWords& words;  // the completed words, the command word first
  std::string_view prefix;
  const SlashArgContext& ctx;
  // One completed word means the cursor is on the argument right after the command word.
  bool first() const { return words.size() == 1; }
  bool second() const { return words.size() == 2; }
  // Empty while the first argument is still being typed. The word keeps its letter case, so
  // "/skills Enable " matches no sub-command although prefixes are matched in any case.
  std::string_view sub() const { return words.size() > 1 ? std::string_view(words[1]) : ""; }
};

// The insert is copied before the label is moved from. It has no blank at its end, which is why
// filterSlash drops such an item once it is typed in full.
SlashItem Item(std::string label, std::string hint = "") {
  std::string insert = label;
  return {std::move(label), std::move(insert), std::move(hint), false};
}

// A sub-command whose arguments follow: the insert ends in a blank.
SlashItem Descending(std::string label, std::string hint) {
  std::string insert = label + " ";
  return {std::move(label), std::move(insert), std::move(hint), true};
}

// For a flag or word that takes further text without a completion list of its own: the insert ends
// in a blank as in Descending, but Descend stays false.
SlashItem Leading(std::string label, std::string hint) {
  std::string insert = label + " ";
  return {std::move(label), std::move(insert), std::move(hint), false};
}

std::string Hint(const i18n::Text& text) {
  return std::string(i18n::Say(text));
}

// Gives all names the same hint, empty by default; the order of the names is kept.
std::vector<SlashItem> Named(const std::vector<std::string>& names, const std::string& hint = "") {
  std::vector<SlashItem> out;
  for (const auto& n : names) out.push_back(Item(n, hint));
  return out;
}

// The comparison is exact, so a current value that is missing from the names, or differs in letter
// case, leaves the list without a mark.
std::vector<SlashItem> MarkedCurrent(const std::vector<std::string>& names, const std::string& current) {
  std::vector<SlashItem> out;
  for (const auto& n : names) out.push_back(Item(n, n == current ? i18n::Current().ArgModelCurrent : ""));
  return out;
}

// The two flags end in a blank because more input can follow them, while "status" and "clear" are
// complete as they stand.
std::vector<SlashItem> goalArgItems(const Typed& t) {
  if (!t.first()) return {};
  const i18n::Messages& m = i18n::Current();
  return {Leading("--research", m.ArgGoalResearch), Leading("--simple", m.ArgGoalSimple), Item("status", m.ArgGoalStatus),
          Item("clear", m.ArgGoalClear)};
}

std::vector<SlashItem> hooksArgItems(const Typed& t) {
  if (!t.first()) return {};
  const i18n::Messages& m = i18n::Current();
  return {Item("list", m.ArgHooksList), Item("trust", m.ArgHooksTrust)};
}

// Models are offered in the caller's order; the current one is marked, not moved to the front.
std::vector<SlashItem> modelArgItems(const Typed& t) {
  return t.first() ? MarkedCurrent(t.ctx.Models, t.ctx.CurrentModel) : std::vector<SlashItem>{};
}

std::vector<SlashItem> providerArgItems(const Typed& t) {
  return t.first() ? MarkedCurrent(t.ctx.Providers, t.ctx.CurrentProvider) : std::vector<SlashItem>{};
}

// Where a skill was found, in words; a scope without an entry is shown as it came.
std::string SkillScopeHint(std::string_view scope) {
  if (scope == skill::kScopeBuiltin) return std::string(i18n::Say(i18n::text::kSlashSkillScopeBuiltin));
  if (scope == skill::kScopeProject) return std::string(i18n::Say(i18n::text::kSlashSkillScopeProject));
  if (scope == skill::kScopeGlobal) return std::string(i18n::Say(i18n::text::kSlashSkillScopeGlobal));
  if (scope == skill::kScopeCustom) return std::string(i18n::Say(i18n::text::kSlashSkillScopeCustom));
  return std::string(scope);
}

// The two skill lists of the context share this, so enabled and disabled skills get their hints by
// the same rule.
std::vector<SlashItem> SkillItems(const std::vector<skill::Skill>& skills) {
  std::vector<SlashItem> out;
  for (const auto& s : skills) out.push_back(Item(s.name, SkillScopeHint(s.scope)));
  return out;
}

std::vector<SlashItem> skillArgItems(const Typed& t) {
  if (t.first()) {
    const i18n::Messages& m = i18n::Current();
    return {Descending("show", m.ArgSkillShow), Descending("enable", m.ArgSkillEnable),
            Descending("disable", m.ArgSkillDisable), Leading("new", m.ArgSkillNew),
            Item("paths", m.ArgSkillPaths)};
  }
  // Skill names fit the second argument alone: "/skills show review x" has three completed words
  // before the "x" and offers nothing.
  if (!t.second()) return {};
  // "cat" is understood here although the list of sub-commands above does not offer it.
  if (t.sub() == "show" || t.sub() == "cat" || t.sub() == "disable") return SkillItems(t.ctx.Skills);
  // Enabling draws on the disabled skills, so an enabled skill is not proposed for it.
  if (t.sub() == "enable") return SkillItems(t.ctx.DisabledSkills);
  return {};
}

std::vector<SlashItem> themeArgItems(const Typed& t) {
  if (!t.first()) return {};
  // The hint is a pointer to the catalogue text, not finished words. That lets the table be
  // constant while Say picks the language on each call.
  struct Style {
    const char* label;
    const i18n::Text* hint;  // its tone and accent
  };
  static constexpr Style kStyles[] = {
      {"graphite", &i18n::text::kSlashThemeGraphite},   {"ember", &i18n::text::kSlashThemeEmber},
      {"aurora", &i18n::text::kSlashThemeAurora},       {"midnight", &i18n::text::kSlashThemeMidnight},
      {"sandstone", &i18n::text::kSlashThemeSandstone}, {"porcelain", &i18n::text::kSlashThemePorcelain},
      {"linen", &i18n::text::kSlashThemeLinen},         {"glacier", &i18n::text::kSlashThemeGlacier},
  };
  // The three modes come before the named styles, so "/theme l" lists "light" ahead of "linen".
  std::vector<SlashItem> out = {Item("auto", std::string(i18n::Say(i18n::text::kSlashThemeModeAuto))),
                                Item("light", std::string(i18n::Say(i18n::text::kSlashThemeModeLight))),
                                Item("dark", std::string(i18n::Say(i18n::text::kSlashThemeModeDark)))};
  for (const auto& s : kStyles) out.push_back(Item(s.label, std::string(i18n::Say(*s.hint))));
  return out;
}

// The session's workspace alone decides which entry the model resolves to; a session
// without one, or a configuration that does not load, gives no entry.
std::optional<config::ProviderEntry> currentEffortEntry(const SlashArgContext& ctx) {
  // Checked first so that no configuration is read when the model could not be resolved anyway.
  if (strings::TrimSpace(ctx.CurrentModel).empty() || strings::TrimSpace(ctx.WorkspaceRoot).empty()) {
    return std::nullopt;
  }
  // The configuration is loaded again on each call, so an edit to it shows in the next completion
  // without any reload step.
  auto cfg = config::LoadForRoot(ctx.WorkspaceRoot);
  if (!cfg) return std::nullopt;
  return config::ResolveModel(*cfg, ctx.CurrentModel);
}

std::string EffortHint(std::string_view level) {
  const i18n::Messages& m = i18n::Current();
  // Built per call because it points into the messages of the active language; a static map would
  // keep the language of the first call. A level without an entry, such as "disabled", gets an
  // empty hint.
  const std::map<std::string_view, const std::string*> hints = {
      {"auto", &m.ArgEffortAuto}, {"low", &m.ArgEffortLow},     {"medium", &m.ArgEffortMedium},
      {"high", &m.ArgEffortHigh}, {"xhigh", &m.ArgEffortXHigh}, {"max", &m.ArgEffortMax}};
  auto it = hints.find(level);
  return it == hints.end() ? "" : *it->second;
}

std::vector<SlashItem> effortArgItems(const Typed& t) {
  if (!t.first()) return {};
  std::optional<config::ProviderEntry> entry = currentEffortEntry(t.ctx);
  std::vector<SlashItem> out;
  // The levels come from the resolved entry. A missing entry is passed on as null, so the
  // capability lookup must accept that.
  for (const auto& level : config::EffortCapabilityForEntry(entry ? &*entry : nullptr).levels) {
    out.push_back(Item(level, EffortHint(level)));
  }
  return out;
}

std::vector<SlashItem> pluginArgItems(const Typed& t) {
  if (t.first()) return {Descending("show", std::string(i18n::Say(i18n::text::kSlashPluginShow)))};
  // "cat" works like "show" here too, without being offered as a sub-command.
  if (t.second() && (t.sub() == "show" || t.sub() == "cat")) return Named(t.ctx.Plugins);
  return {};
}

std::vector<SlashItem> languageArgItems(const Typed& t) {
  if (!t.first()) return {};
  const i18n::Messages& m = i18n::Current();
  return {Item("auto", m.ArgLanguageAuto), Item("en", m.ArgLanguageEn), Item("zh", m.ArgLanguageZh)};
}

std::vector<SlashItem> autoPlanArgItems(const Typed& t) {
  if (!t.first()) return {};
  return {Item("off", Hint(i18n::text::kSlashAutoPlanOff)), Item("on", Hint(i18n::text::kSlashAutoPlanOn))};
}

std::vector<SlashItem> memoryV5ArgItems(const Typed& t) {
  if (!t.first()) return {};
  return {Item("status", Hint(i18n::text::kSlashMemoryV5Status)), Item("off", Hint(i18n::text::kSlashMemoryV5Off)),
          Item("observe", Hint(i18n::text::kSlashMemoryV5Observe)),
          Item("compact", Hint(i18n::text::kSlashMemoryV5Compact)), Item("on", Hint(i18n::text::kSlashMemoryV5On))};
}

std::vector<SlashItem> reasoningLanguageArgItems(const Typed& t) {
  if (!t.first()) return {};
  return {Item("auto", Hint(i18n::text::kSlashReasoningLanguageAuto)),
          Item("zh", Hint(i18n::text::kSlashReasoningLanguageZh)),
          Item("en", Hint(i18n::text::kSlashReasoningLanguageEn))};
}

// Connected, then configured, then disconnected names, each once, blanks left out.
std::vector<std::string> allMCPArgNames(const SlashArgContext& ctx) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The order of the lists decides the order of the names. Connected "alpha", configured "alpha",
  // "beta" and "", disconnected "beta" and "gamma" give alpha, beta, gamma.
  for (const auto* list : {&ctx.MCPServers, &ctx.ConfiguredMCP, &ctx.DisconnectedMCP}) {
    for (const auto& n : *list) {
      // The blank test comes first, so a blank name never enters the set. Trimming serves the test
      // alone; a kept name is returned unchanged.
      if (!strings::TrimSpace(n).empty() && seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

std::vector<SlashItem> mcpArgItems(const Typed& t) {
  const i18n::Messages& m = i18n::Current();
  if (t.first()) {
    return {Descending("add", m.ArgMcpAdd),
            Descending("connect", Hint(i18n::text::kSlashMcpConnect)),
            Descending("show", Hint(i18n::text::kSlashMcpShow)),
            Descending("tools", Hint(i18n::text::kSlashMcpTools)),
            Descending("remove", m.ArgMcpRemove),
            Item("import", Hint(i18n::text::kSlashMcpImport))};
  }
  // Handled before the check for the second argument, because flags may come at any later place:
  // "/mcp add srv --e" has three completed words and still offers "--env".
  if (t.sub() == "add") {
    // Without a leading dash the user is typing a value of their own, for which there is nothing
    // to propose.
    if (!t.prefix.starts_with('-')) return {};
    return {Leading("--http", Hint(i18n::text::kSlashMcpHTTP)),
            Leading("--sse", Hint(i18n::text::kSlashMcpSSE)),
            Leading("--env", Hint(i18n::text::kSlashMcpEnv)),
            Leading("--header", Hint(i18n::text::kSlashMcpHeader))};
  }
  if (!t.second()) return {};
  // A server that is already connected is left out, since the names come from the disconnected
  // list.
  if (t.sub() == "connect") return Named(t.ctx.DisconnectedMCP, Hint(i18n::text::kSlashMcpConfigured));
  if (t.sub() == "show" || t.sub() == "tools") return Named(allMCPArgNames(t.ctx));
  // Removal proposes connected servers alone; a configured but unconnected one is not listed.
  if (t.sub() == "remove" || t.sub() == "rm") return Named(t.ctx.MCPServers, m.ArgMcpConnected);
  return {};
}

using Builder = std::vector<SlashItem> (*)(const Typed&);

// Matches the command word exactly, so "/MCP" finds no builder. The keys are views of string
// literals, which live as long as the static map does.
Builder BuilderFor(std::string_view word) {
  static const std::map<std::string_view, Builder> kBuilders = {
      {"/goal", goalArgItems},
      {"/hooks", hooksArgItems},
      {"/model", modelArgItems},
      {"/provider", providerArgItems},
      {"/skill", skillArgItems},
      {"/skills", skillArgItems},
      {"/theme", themeArgItems},
      {"/effort", effortArgItems},
      {"/plugin", pluginArgItems},
      {"/plugins", pluginArgItems},
      {"/language", languageArgItems},
      {"/auto-plan", autoPlanArgItems},
      {"/memory-v5", memoryV5ArgItems},
      {"/reasoning-language", reasoningLanguageArgItems},
      {"/mcp", mcpArgItems},
  };
  auto it = kBuilders.find(word);
  return it == kBuilders.end() ? nullptr : it->second;
}

// Keeps, in order, the items whose label begins with the prefix in any letter case,
// except one already typed out in full with its insert.
std::vector<SlashItem> filterSlash(std::vector<SlashItem> items, std::string_view input, size_t from) {
  // When the input ends in a blank, from equals its length and the prefix is empty, which keeps
  // all the items.
  const std::string prefix = strings::ToLower(input.substr(from));
  std::vector<SlashItem> out;
  for (auto& item : items) {
    if (!strings::ToLower(item.Label).starts_with(prefix)) continue;
    // This comparison respects letter case, unlike the one above: "/mcp import" drops the item,
    // "/mcp IMPORT" still offers it. "/skills new" also keeps its item, because the insert adds a
    // blank.
    if (std::string(input.substr(0, from)) + item.Insert == input) continue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Cuts the input after its last blank, picks a builder by the command word, lets it propose items
// from the completed words, and filters those by the rest of the input.
SlashArgResult SlashArgItems(std::string_view input, const SlashArgContext& ctx) {
  const size_t last = input.find_last_of(" \t");
  // Without a blank the command word itself is still being typed, so there are no arguments yet
  // and from stays 0.
  if (last == std::string_view::npos) return {};
  const size_t from = last + 1;
  // An input that starts with a blank yields an empty word here, and so no builder.
  const std::string_view word = input.substr(0, input.find_first_of(" \t"));
  // The bounds are the lengths of the shortest and longest keys, "/mcp" with 4 bytes and
  // "/reasoning-language" with 19. A new command outside them is never looked up until they are
  // widened.
  Builder build = word.size() >= 4 && word.size() <= 19 ? BuilderFor(word) : nullptr;
  if (build == nullptr) return {.items = {}, .from = from};
  // A run of blanks counts as one separator: "/skills", a tab, "enable" and two spaces give two
  // words, with from at 16.
  const ArgWords words = strings::Fields(input.substr(0, from));
  const Typed typed{words, input.substr(from), ctx};
  return {.items = filterSlash(build(typed), input, from), .from = from};
}

}  // namespace kestrune::control
