// The user configuration as the settings pages edit it, and the plain rules of the one
// write path into it (the App's part is settings_writes.cpp). What the desktop
// edits is always paired with the user file's path, also where part of it came from
// the workspace's project file: a user file that does not exist yet takes the
// project's settings, and a user file without a bot section borrows the project's.
// Only a workspace the user trusts lends anything, so that a cloned repository's
// permissions, sandbox or providers never become the user's own through the first
// settings change. The desktop language, layout style and close behaviour are never
// lent: the interface speaks the language of the user's file (else the system's), and
// lays itself out and closes as that file says, at the start and at every read after
// it, whichever workspace is open.
//
//   DesktopUserConfig view = TRY(LoadDesktopUserConfigAtRoot(config::UserConfigPath(), root));
//   ... show view.config; a save goes to view.path ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/bot.h"
#include "config/config.h"

namespace kestrune::desktop {

// One configuration file read for editing.
struct DesktopConfigSnapshot {
  config::Config config;               // the built-in defaults for a missing file
  bool exists = false;                 // the file was there
  bool declares_provider_access = false;  // its text assigns "provider_access"
};

// Reads path and decodes it over the defaults, strictly and without credentials. A
// missing file gives the defaults and no error; every other read error and the
// decoder's error come back unchanged.
Result<DesktopConfigSnapshot> LoadDesktopConfigSnapshot(const std::string& path);
// The snapshot's configuration, or the built-in defaults on any error.
config::Config LoadDesktopConfigSnapshotOrDefault(const std::string& path);

// Whether the text assigns "provider_access": the first line whose part before any
// "#", trimmed, starts with that key decides, by what follows the key, trimmed,
// starting with "=" ("provider_accessx = ..." names another key and so decides
// false).
bool ConfigBytesDeclareProviderAccess(std::string_view bytes);

// Whether the bot section says anything the built-in one does not (its tool approval
// mode and the allowlist's switch aside).
bool DesktopBotConfigConfigured(const config::BotConfig& bot);

// "kestrune.toml" for a blank root or ".", else that name inside root.
std::string ProjectConfigPathForRoot(std::string_view root);
// Whether two paths name one file once trimmed, made absolute and cleaned; two blank
// paths are not the same.
bool SameConfigPath(std::string_view a, std::string_view b);

struct DesktopUserConfig {
  config::Config config;
  std::string path;  // where a save goes: the user file
};
// The desktop language of the user's settings file (config::DesktopLanguage): "" where
// it names none of the three or is missing; the read's error where it does not load,
// and "cannot resolve user config directory" where no user file can be named. No
// workspace's file counts: the interface's language is the user's.
Result<std::string> LoadUserDesktopLanguage();
// The same, "" where it cannot be read.
std::string UserDesktopLanguage();

// The merged user configuration at a workspace root, for display and for editing
// under the user file's lock (user_path is config::UserConfigPath(); blank fails with
// "cannot resolve user config directory"). Takes no lock of its own.
Result<DesktopUserConfig> LoadDesktopUserConfigAtRoot(const std::string& user_path, std::string_view root);

}  // namespace kestrune::desktop
