#include "desktop/bot_session_mappings.h"

#include <mutex>

#include "base/filepath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "config/save.h"

namespace kestrune::desktop {

namespace {

// Serialises the edits of the mappings in this process; the file lock keeps other
// processes out.
std::mutex& MappingsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string NormalizedBotSessionPath(std::string_view value) {
  std::string v(strings::TrimSpace(value));
  if (v.size() > 4 && strings::ToLower(v.substr(0, 5)) == "path:")
    v = std::string(strings::TrimSpace(v.substr(5)));
  if (v.empty()) return "";
  const bool path_like = strings::HasSuffix(v, ".jsonl") || v.find('/') != std::string::npos ||
                         v.find('\\') != std::string::npos || v.front() == '~';
  return path_like ? filepath::Clean(v) : "";
}

Error ForgetAutoSessionMappingsForPath(std::string_view session_path) {
  const std::string target = NormalizedBotSessionPath(session_path);
  if (target.empty()) return {};
  const std::string file = config::UserConfigPath();
  if (file.empty()) return {};
  std::lock_guard lock(MappingsMutex());
  return config::EditSettingsFileIfChanged(file, [&](config::Config& cfg) -> Result<bool> {
    const std::string now = FormatRFC3339(SystemClock().Now());
    bool changed = false;
    for (config::BotConnectionConfig& conn : cfg.bot.connections) {
      size_t before = conn.session_mappings.size();
      std::erase_if(conn.session_mappings, [&](const config::BotConnectionSessionMapping& m) {
        return strings::TrimSpace(m.session_source) == "auto" &&
               NormalizedBotSessionPath(m.session_id) == target;
      });
      if (conn.session_mappings.size() == before) continue;
      conn.updated_at = now;
      changed = true;
    }
    return changed;
  });
}

}  // namespace kestrune::desktop
