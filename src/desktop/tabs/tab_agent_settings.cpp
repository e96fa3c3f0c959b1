// The per-tab model, effort, token mode, goal and approval settings: the refusal of
// a rebuild while work runs, notices to a tab, and the "/effort" command.
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "config/effort.h"
#include "control/busy_refusals.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// The catalogue spaces a Latin word off the Han text beside it ("更改 MCP 服务器"), and
// the frame cannot know which subject it gets: the space goes in where the frame's
// text before the subject ends in a wide character and the subject starts with a
// Latin letter or digit. An English frame already has its space there.
Error RebuildControllerActiveWorkError(const i18n::Text& subject) {
  const std::string_view frame = i18n::Say(i18n::text::kBusyBeforeChangingFmt);
  std::string said(i18n::Say(subject));
  const size_t at = frame.find("%s");
  const bool wide_before = at != std::string_view::npos && at > 0 && static_cast<unsigned char>(frame[at - 1]) >= 0x80;
  const bool latin_first = !said.empty() && std::isalnum(static_cast<unsigned char>(said[0])) != 0;
  if (wide_before && latin_first) said.insert(0, 1, ' ');
  return shell::WithReplyKind(i18n::SayError(i18n::text::kBusyBeforeChangingFmt, said), shell::kBusyReply);
}

Error MarkedBusyWhileTurnRuns(Error err) {
  if (control::RefusedWhileTurnRuns(err)) return shell::WithReplyKind(std::move(err), shell::kBusyReply);
  return err;
}

TabAgentSettings::TabAgentSettings(TabRegistry& registry, TabRebuildHost& host, Owners owners, Options options)
    : registry_(registry), host_(host), owners_(owners), options_(std::move(options)) {}

void TabAgentSettings::NoticeForTab(std::string_view tab_id, const std::string& text) {
  auto tab = registry_.TabByID(tab_id);
  if (!tab) return;
  std::shared_ptr<TabEventSink> sink;
  {
    auto lock = registry_.LockForReading();
    sink = tab->sink;
  }
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = text;
  sink->Emit(e);
}

namespace {

std::string effortAnswer(TabAgentSettings& settings, std::string_view tab_id, std::string_view text) {
  auto entry = settings.CurrentProviderEntryForTab(tab_id);
  if (!entry) return "effort: " + entry.error().Text();
  config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.configurable) return Sprintf("effort is not configurable for %s", entry->name);
  std::vector<std::string> fields = strings::Fields(text);
  std::string levels = strings::Join(cap.levels, "|");
  if (fields.size() > 2) return "usage: /effort " + levels;
  if (fields.size() < 2)
    return Sprintf("effort for %s: %s (default: %s; options: %s)", entry->name,
                   config::EffortDisplay(&*entry), cap.default_level, levels);
  auto level = config::NormalizeEffort(&*entry, fields[1]);
  if (!level) return level.error().Text();
  // The change resolves the level again for the tab, so it gets what was typed.
  if (Error err = settings.SetEffortForTab(tab_id, fields[1])) return "effort: " + err.Text();
  return Sprintf("effort for %s set to %s", entry->name, level->empty() ? std::string("auto") : *level);
}

}  // namespace

bool IsEffortCommand(std::string_view trimmed) {
  return trimmed == "/effort" || strings::HasPrefix(trimmed, "/effort ");
}

// Every outcome, a refusal included, is a notice on the tab: the command never fails.
Error TabAgentSettings::RunEffortCommandForTab(std::string_view tab_id, std::string_view text) {
  NoticeForTab(tab_id, effortAnswer(*this, tab_id, text));
  return {};
}

}  // namespace kestrune::desktop
