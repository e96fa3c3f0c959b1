/*
 * Turns the page's confirmation request into a native message dialog and answers whether the user
 * agreed. FromJson decodes the request by the field table, ConfirmDialogOptions fills in what was
 * left empty, and ConfirmAction shows the dialog and compares the pressed label with the first
 * button. That comparison relies on the confirm label standing first in the list.
 */
#include "desktop/confirm_action.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {
namespace {

// The dialog's words are refused by the member's name; keys match exactly.
inline constexpr char kConfirmation[] = "confirmation ";
constexpr auto* confirmText = &json::ExactText<kConfirmation>;
constexpr auto* confirmFlag = &json::ExactFlag<kConfirmation>;
using json::Field;
using json::Omit;

// The wire registration and FromJson share this table, so a member added to the request is not
// decoded until it has a row here.
constexpr auto kConfirmRequestFields =
    json::Fields(Field{"title", &NativeConfirmRequest::title, Omit::kNever, nullptr, confirmText},
                 Field{"message", &NativeConfirmRequest::message, Omit::kNever, nullptr, confirmText},
                 Field{"detail", &NativeConfirmRequest::detail, Omit::kNever, nullptr, confirmText},
                 Field{"confirmLabel", &NativeConfirmRequest::confirm_label, Omit::kNever, nullptr, confirmText},
                 Field{"cancelLabel", &NativeConfirmRequest::cancel_label, Omit::kNever, nullptr, confirmText},
                 Field{"destructive", &NativeConfirmRequest::destructive, Omit::kNever, nullptr, confirmFlag});

// An empty part leaves no stray blank lines: "Delete?" with the detail "It cannot be restored."
// gives both, two newlines apart, but either alone comes back as it is.
std::string MessageText(const NativeConfirmRequest& req) {
  if (req.detail.empty()) return req.message;
  if (req.message.empty()) return req.detail;
  return req.message + "\n\n" + req.detail;
}

}  // namespace

KESTRUNE_WIRE_REQUEST(NativeConfirmRequest, kConfirmRequestFields, "NativeConfirmRequest");

Error FromJson(const Json& j, NativeConfirmRequest* out) {
  if (!j.is_object())
    return Error::New(
        i18n::SayF(i18n::text::kErrArgRecordFmt, 1, i18n::Say(i18n::text::kPageRecordConfirmationRequest)));
  return json::Decode(j, out, kConfirmRequestFields, "NativeConfirmRequest");
}

shell::MessageDialogOptions ConfirmDialogOptions(const NativeConfirmRequest& req) {
  const std::string confirm = req.confirm_label.empty() ? std::string(i18n::Say(i18n::text::kConfirmOk)) : req.confirm_label;
  const std::string cancel =
      req.cancel_label.empty() ? std::string(i18n::Say(i18n::text::kConfirmCancel)) : req.cancel_label;
  shell::MessageDialogOptions o;
  o.kind = req.destructive ? shell::MessageKind::kWarning : shell::MessageKind::kQuestion;
  // Without a title, the message "Delete?" serves as both title and body; a detail is not used as
  // the title.
  o.title = req.title.empty() ? req.message : req.title;
  o.message = MessageText(req);
  o.buttons = {confirm, cancel};
  // Taking the default on a destructive request declines it.
  o.default_button = req.destructive ? cancel : confirm;
  return o;
}

Result<bool> ConfirmAction(shell::Window* window, const NativeConfirmRequest& req) {
  // No window counts as a refusal, not an error: the caller gets the same answer as from a
  // cancelled dialog.
  if (!window) return false;
  shell::MessageDialogOptions o = ConfirmDialogOptions(req);
  auto pressed = window->MessageDialog(o);
  if (!pressed) return Fail(pressed.error());
  return *pressed == o.buttons.front();
}

}  // namespace kestrune::desktop
