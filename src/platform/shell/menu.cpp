#include "platform/shell/shell.h"

namespace kestrune::shell {

Menu EditMenu() {
  return Menu{"Edit",
              {{"Undo", 'z', nullptr, Role::kUndo},
               {"Redo", 'y', nullptr, Role::kRedo},
               {"", 0, nullptr, Role::kSeparator},
               {"Cut", 'x', nullptr, Role::kCut},
               {"Copy", 'c', nullptr, Role::kCopy},
               {"Paste", 'v', nullptr, Role::kPaste},
               {"Paste and Match Style", 0, nullptr, Role::kPasteAndMatchStyle},
               {"Delete", 0, nullptr, Role::kDelete},
               {"Select All", 'a', nullptr, Role::kSelectAll}}};
}

Menu WindowMenu() {
  return Menu{"Window",
              {{"Minimize", 'm', nullptr, Role::kMinimise},
               {"Zoom", 0, nullptr, Role::kZoom},
               {"Full Screen", 0, nullptr, Role::kFullScreen}}};
}

}  // namespace kestrune::shell
