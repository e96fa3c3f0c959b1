#include "desktop/confirm_action.h"

#include "platform/shell/window.h"

namespace kestrune::desktop {
namespace {

Error TextKey(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("confirmation %s must be a text", key);
  *out = it->get<std::string>();
  return {};
}

std::string MessageText(const NativeConfirmRequest& req) {
  if (req.detail.empty()) return req.message;
  if (req.message.empty()) return req.detail;
  return req.message + "\n\n" + req.detail;
}

}  // namespace

Error FromJson(const Json& j, NativeConfirmRequest* out) {
  if (!j.is_object()) return Error::New("argument 1 must be a confirmation request");
  TRY(TextKey(j, "title", &out->title));
  TRY(TextKey(j, "message", &out->message));
  TRY(TextKey(j, "detail", &out->detail));
  TRY(TextKey(j, "confirmLabel", &out->confirm_label));
  TRY(TextKey(j, "cancelLabel", &out->cancel_label));
  if (auto it = j.find("destructive"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("confirmation destructive must be true or false");
    out->destructive = it->get<bool>();
  }
  return {};
}

shell::MessageDialogOptions ConfirmDialogOptions(const NativeConfirmRequest& req) {
  const std::string confirm = req.confirm_label.empty() ? "OK" : req.confirm_label;
  const std::string cancel = req.cancel_label.empty() ? "Cancel" : req.cancel_label;
  shell::MessageDialogOptions o;
  o.kind = req.destructive ? shell::MessageKind::kWarning : shell::MessageKind::kQuestion;
  o.title = req.title.empty() ? req.message : req.title;
  o.message = MessageText(req);
  o.buttons = {confirm, cancel};
  o.default_button = req.destructive ? cancel : confirm;
  return o;
}

Result<bool> ConfirmAction(shell::Window* window, const NativeConfirmRequest& req) {
  if (!window) return false;
  shell::MessageDialogOptions o = ConfirmDialogOptions(req);
  auto pressed = window->MessageDialog(o);
  if (!pressed) return Fail(pressed.error());
  return *pressed == o.buttons.front();
}

}  // namespace kestrune::desktop
