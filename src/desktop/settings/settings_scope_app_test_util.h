// The settings scope tests' fixture over the App, for the tests of owners the App
// composes above the settings (the bot pages).
#pragma once

#include "desktop/app/app.h"
#include "desktop/settings/settings_scope_test_util.h"

namespace kestrune::desktop::testing {

using SettingsScopeAppTest = SettingsScopeTestOver<App>;

}  // namespace kestrune::desktop::testing
