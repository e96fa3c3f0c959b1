// "/memory-v5": the memory compiler's mode, shown from the workspace's configuration
// and switched in the user's settings file and the running session. The file is
// loaded and saved inside its write lock, and a failure at any step writes nothing.
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/roots.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/management.h"
#include "control/management_commands.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::control {

Result<MemoryV5Setting> parseMemoryV5Setting(std::string_view text) {
  const std::string v = strings::ToLower(strings::TrimSpace(text));
  if (v == "on" || v == "inject" || v == "compact" || v == "contract")
    return MemoryV5Setting{true, "compact"};
  if (v == "observe" || v == "minimal" || v == "silent") return MemoryV5Setting{true, "observe"};
  if (v == "off") return MemoryV5Setting{false, std::nullopt};
  return Fail(i18n::SayError(i18n::text::kErrMemoryV5BadSettingFmt, text));
}

std::string memoryV5Mode(const config::Config& cfg) {
  return config::MemoryCompilerEnabled(&cfg) ? config::MemoryCompilerVerbosity(&cfg) : "off";
}

std::string ManagementCommands::memoryV5Notice(const std::vector<std::string>& words) {
  const std::string usage(i18n::Say(i18n::text::kNoticeMemoryV5Usage));
  if (words.size() > 2) return usage;
  if (words.size() == 1 || strings::ToLower(words[1]) == "status") {
    return configNotice(i18n::text::kNoticeMemoryV5FailedFmt, [&usage](const config::Config& cfg) {
      return i18n::SayF(i18n::text::kNoticeMemoryV5StatusFmt, memoryV5Mode(cfg), usage);
    });
  }
  if (parts_.turn_running()) return std::string(i18n::Say(i18n::text::kNoticeMemoryV5TurnRunning));
  auto setting = parseMemoryV5Setting(words[1]);
  if (!setting) return i18n::SayF(i18n::text::kNoticeMemoryV5FailedFmt, setting.error());
  const std::string path = config::UserConfigPath();
  if (path.empty()) return std::string(i18n::Say(i18n::text::kNoticeMemoryV5NoConfigPath));
  std::string mode;
  Error err = config::EditSettingsFile(path, [&](config::Config& cfg) -> Error {
    config::SetMemoryCompilerEnabled(cfg, setting->enabled);
    if (setting->verbosity) TRY(config::SetMemoryCompilerVerbosity(cfg, *setting->verbosity));
    mode = memoryV5Mode(cfg);
    return {};
  });
  if (err) return i18n::SayF(i18n::text::kNoticeMemoryV5FailedFmt, err);
  SetMemoryCompilerEnabled(setting->enabled);
  if (setting->verbosity) SetMemoryCompilerVerbosity(*setting->verbosity);
  return i18n::SayF(i18n::text::kNoticeMemoryV5SetFmt, mode);
}

// The usage the tests and the settings page compare with is the English entry.
static_assert(i18n::text::kNoticeMemoryV5Usage.en == kMemoryV5Usage);

}  // namespace kestrune::control
