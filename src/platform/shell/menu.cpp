/*
 * Builds the standard Edit and Window menus as plain data. Their titles come through i18n, and
 * what an entry does is given by its Role, with no callback set.
 */
#include "platform/shell/shell.h"

#include "i18n/shown.h"

namespace kestrune::shell {

namespace {

// Copies the words into a string of the menu's own. They are looked up at each call, so a menu
// built earlier keeps the words it had.
std::string Said(const i18n::Text& text) { return std::string(i18n::Say(text)); }

}  // namespace

// Entries show in this order; a 0 in the key's place means no shortcut.
Menu EditMenu() {
  namespace words = i18n::text;
  return Menu{Said(words::kMenuEdit),
              {{Said(words::kMenuUndo), 'z', nullptr, Role::kUndo},
               {Said(words::kMenuRedo), 'y', nullptr, Role::kRedo},
               {"", 0, nullptr, Role::kSeparator},
               {Said(words::kMenuCut), 'x', nullptr, Role::kCut},
               {Said(words::kMenuCopy), 'c', nullptr, Role::kCopy},
               {Said(words::kMenuPaste), 'v', nullptr, Role::kPaste},
               {Said(words::kMenuPasteAndMatchStyle), 0, nullptr, Role::kPasteAndMatchStyle},
               {Said(words::kMenuDelete), 0, nullptr, Role::kDelete},
               {Said(words::kMenuSelectAll), 'a', nullptr, Role::kSelectAll}}};
}

Menu WindowMenu() {
  namespace words = i18n::text;
  return Menu{Said(words::kMenuWindow),
              {{Said(words::kMenuMinimize), 'm', nullptr, Role::kMinimise},
               {Said(words::kMenuZoom), 0, nullptr, Role::kZoom},
               {Said(words::kMenuFullScreen), 0, nullptr, Role::kFullScreen}}};
}

}  // namespace kestrune::shell
