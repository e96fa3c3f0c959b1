// The list texts of the local management commands.
#include "base/format.h"
#include "base/strings.h"
#include "control/management.h"
#include "i18n/messages.h"
#include "i18n/shown.h"

namespace kestrune::control {

namespace {

// Removes line feeds at the end only; those between rows stay.
std::string TrimNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A provider's models: its chat models, else everything it lists, else its one model.
std::vector<std::string> ProviderModels(const config::ProviderEntry& p) {
  // Each fallback applies only when the step before gave nothing. A provider with just its single
  // model set gives a list of one; a provider with nothing set gives an empty list, which the
  // callers must handle.
  std::vector<std::string> models = p.ChatModelList();
  if (models.empty()) models = p.models;
  if (models.empty() && !p.model.empty()) models.push_back(p.model);
  return models;
}

// The archive time as stored, its zone marked "Z" whatever the offset is.
std::string ArchiveTime(const Time& t) {
  // A zero time adds nothing to the row. Otherwise the result brings its own leading dash, so the
  // caller puts no separator before it.
  if (t.IsZero()) return "";
  const Time::Civil c = t.Fields();
  return Sprintf(" — %04d-%02d-%02d %02d:%02d:%02dZ", c.year, static_cast<int64_t>(c.month),
                 static_cast<int64_t>(c.day), static_cast<int64_t>(c.hour), static_cast<int64_t>(c.minute),
                 static_cast<int64_t>(c.second));
}

}  // namespace

std::string memoryDisplayTitle(std::string_view title, std::string_view name) {
  // The title is flattened before the test, so one made only of white space counts as missing too.
  // An empty title with the name "build-steps" then shows as "build steps".
  std::string one = memoryOneLine(title);
  return one.empty() ? strings::ReplaceAll(name, "-", " ") : one;
}

std::string memoryOneLine(std::string_view text) {
  // Splitting into words and joining them again also drops blanks at both ends: " a\n  b " becomes
  // "a b". This keeps a stored text from breaking a list row in two.
  return strings::Join(strings::Fields(text), " ");
}

std::string modelListText(const config::Config& cfg, std::string_view label) {
  const i18n::Messages& m = i18n::Current();
  std::string out = Sprintf(m.ListModelsHeaderFmt, label) + "\n";
  for (const auto& p : cfg.providers) {
    if (!p.Configured()) continue;
    // Uses the chat models alone, without the fallbacks of ProviderModels, so a configured
    // provider whose chat list is empty adds no row.
    for (const auto& model : p.ChatModelList()) out += Sprintf("  %s/%s\n", p.name, model);
  }
  return TrimNewlines(out + m.ListModelsHint);
}

std::string providerListText(const config::Config& cfg, std::string_view model_ref) {
  // The part before the slash names the provider in use: "p/m1" marks the row of provider "p" as
  // active.
  const std::string active(strings::Cut(model_ref, "/").before);
  std::string out = i18n::Current().ProviderListHeader + "\n";
  for (const auto& p : cfg.providers) {
    if (!p.Configured()) continue;
    out += "  " +
           i18n::SayF(i18n::text::kListProviderModelsFmt, p.name, static_cast<int64_t>(ProviderModels(p).size())) +
           (p.name == active ? std::string(i18n::Say(i18n::text::kListProviderActive)) : std::string()) + "\n";
  }
  return out + std::string(i18n::Say(i18n::text::kListProviderSwitchHint));
}

std::string providerSwitchText(const config::Config& cfg, std::string_view name) {
  const i18n::Messages& m = i18n::Current();
  const config::ProviderEntry* found = nullptr;
  for (const auto& p : cfg.providers) {
    // Names must match exactly, and a provider that is listed but not configured is passed over,
    // so it is answered as unknown. The first match wins.
    if (p.name == name && p.Configured()) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return Sprintf(m.ProviderUnknownFmt, name);
  const std::vector<std::string> models = ProviderModels(*found);
  // Tested before the single-model case, which reads models[0].
  if (models.empty()) return Sprintf(m.ProviderNoModelsFmt, name);
  if (models.size() == 1) {
    // The format takes the name and model pair twice, so all four arguments are needed in this
    // order.
    return i18n::SayF(i18n::text::kProviderOneModelFmt, name, models[0], name, models[0]);
  }
  std::string out = i18n::SayF(i18n::text::kProviderModelsFmt, name, static_cast<int64_t>(models.size())) + "\n";
  for (const auto& model : models) out += Sprintf("  %s/%s\n", name, model);
  return out + i18n::SayF(i18n::text::kProviderModelSwitchHintFmt, name);
}

std::string memoryListText(const memory::Set* set) {
  const i18n::Messages& m = i18n::Current();
  // A session without memory and one whose memory is empty get the same text.
  if (set == nullptr) return m.ListMemoryNone;
  // Both lists are read once, so the emptiness test and the sections below work from the same
  // entries.
  const std::vector<memory::Memory> saved = set->store.List();
  const std::vector<memory::ArchivedMemory> archived = set->store.ListArchived();
  if (set->docs.empty() && saved.empty() && archived.empty()) return m.ListMemoryNone;
  // Only sections with entries are collected, so the blank line put between them by the join never
  // appears next to a missing one.
  std::vector<std::string> sections;
  if (!set->docs.empty()) {
    std::string s = m.ListMemoryHeader;
    for (const auto& d : set->docs) s += Sprintf("\n  (%s) %s", d.scope, d.path);
    sections.push_back(std::move(s));
  }
  if (!saved.empty()) {
    std::string s = m.ListMemorySaved;
    for (const auto& mem : saved) {
      // The link target is the name plus ".md", while the label is the display title: an untitled
      // "build-steps" gives "[build steps](build-steps.md)".
      s += Sprintf("\n  [%s](%s.md) (%s) %s", memoryDisplayTitle(mem.title, mem.name), mem.name, mem.type,
                   memoryOneLine(mem.description));
    }
    sections.push_back(std::move(s));
  }
  if (!archived.empty()) {
    std::string s = m.ListMemoryArchived;
    for (const auto& mem : archived) {
      // An archived entry links to its stored path instead of a name. There is no blank before the
      // time because ArchiveTime supplies one, and a zero time leaves no gap.
      s += Sprintf("\n  [%s](%s) (%s)%s %s", memoryDisplayTitle(mem.title, mem.name), mem.path, mem.type,
                   ArchiveTime(mem.archived_at), memoryOneLine(mem.description));
    }
    sections.push_back(std::move(s));
  }
  return TrimNewlines(strings::Join(sections, "\n\n"));
}

std::string skillListText(const std::vector<skill::Skill>& skills) {
  const i18n::Messages& m = i18n::Current();
  if (skills.empty()) return m.ListSkillsNone;
  std::string out = Sprintf(m.ListSkillsHeaderFmt, static_cast<int64_t>(skills.size()));
  for (const auto& s : skills) {
    // Each row begins with its line feed instead of ending with one, so the header needs none. The
    // name follows a slash, as the user would type it.
    out += Sprintf("\n  /%s%s — %s", s.name, s.IsSubagent() ? " \U0001F9EC" : "", s.description);
  }
  return TrimNewlines(out);
}

std::string hookListText(const std::vector<ListedHook>& hooks) {
  const i18n::Messages& m = i18n::Current();
  if (hooks.empty()) return m.ListHooksNone;
  std::string out = Sprintf(m.ListHooksHeaderFmt, static_cast<int64_t>(hooks.size()));
  for (const auto& h : hooks) {
    // A hook without a match pattern is shown with "*", so the column is never blank.
    out += Sprintf("\n  %s [%s] %s — %s", h.event, h.scope, h.match.empty() ? "*" : h.match, h.command);
  }
  return TrimNewlines(out);
}

std::string mcpListText(const std::vector<std::string>& names, const std::vector<plugin::Failure>& failures) {
  const i18n::Messages& m = i18n::Current();
  if (names.empty() && failures.empty()) return m.ListMcpNone;
  std::string out;
  if (!names.empty()) {
    out = m.ListMcpHeader;
    for (const auto& n : names) out += "\n  " + n;
  }
  if (!failures.empty()) {
    // The gap is added only after a list of names; when there are failures alone, the text starts
    // directly with their heading.
    if (!out.empty()) out += "\n\n";
    out += i18n::Say(i18n::text::kListMcpStartFailures);
    for (const auto& f : failures) {
      // The host keeps the English for the log; a person reads the cause in the
      // interface's language, and what mends a program that did not run.
      const std::string said = f.cause ? plugin::SummarizeFailureText(i18n::SayAgain(f.cause)) : f.error;
      // A failure without a cause shows its stored error text instead of one said again in the
      // current language.
      out += "\n  " + i18n::SayF(i18n::text::kListMcpStartFailureFmt, f.name, f.transport, said);
      // Indented deeper than the failure row, so the remedy reads as belonging to that server.
      if (plugin::IsServerProgramFailure(f.cause))
        out += "\n    " + std::string(i18n::Say(i18n::text::kMcpFixProgramStep));
    }
  }
  return TrimNewlines(out);
}

}  // namespace kestrune::control
