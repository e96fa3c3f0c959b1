// The page's native confirmation: a message dialog of the window shell whose
// buttons are the request's confirm and cancel labels. A destructive request is a
// warning that opens on cancel, so that a reflexive Enter never confirms it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::shell {
class Window;
struct MessageDialogOptions;
}  // namespace kestrune::shell

namespace kestrune::desktop {

struct NativeConfirmRequest {
  std::string title, message, detail, confirm_label, cancel_label;
  bool destructive = false;
};
// Absent keys stay empty (false); a key of another type fails.
Error FromJson(const Json& j, NativeConfirmRequest* out);

shell::MessageDialogOptions ConfirmDialogOptions(const NativeConfirmRequest& req);

// Whether the user pressed the confirm button; false without asking when there is
// no window yet.
Result<bool> ConfirmAction(shell::Window* window, const NativeConfirmRequest& req);

}  // namespace kestrune::desktop
