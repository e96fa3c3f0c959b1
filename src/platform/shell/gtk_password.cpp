// The device owner's password dialog: a modal GTK dialog of the program's own over
// the main window, so no page can draw or read it, answered without a loop of its
// own (RunDialog) while the page's call waits on its worker. The entry hides its text
// (and GTK then refuses to copy it out), and its buffer is emptied before the dialog goes:
// GTK overwrites an entry buffer's freed text, so no copy outlives the dialog but the
// one handed to the caller.
#include <string.h>

#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

GtkWidget* AddLabel(GtkWidget* box, const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return label;
}

}  // namespace

Result<std::optional<std::string>> Shell::AskPassword(const PasswordDialogOptions& options) {
  std::optional<std::string> typed;
  GtkWidget* entry = nullptr;
  auto open = [&]() -> GObject* {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        options.title.c_str(), GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        options.cancel.c_str(), GTK_RESPONSE_CANCEL, options.verify.c_str(), GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* verify = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_style_context_add_class(gtk_widget_get_style_context(verify), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    AddLabel(box, options.reason);
    AddLabel(box, options.prompt);
    entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), options.visible ? TRUE : FALSE);
    if (!options.visible) gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    if (!options.note.empty()) AddLabel(box, options.note);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    return G_OBJECT(dialog);
  };
  // Read before the dialog goes: the entry's text, then its buffer emptied.
  auto read = [&](GObject*, int response) {
    if (response == GTK_RESPONSE_OK) typed = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_entry_buffer_delete_text(gtk_entry_get_buffer(GTK_ENTRY(entry)), 0, -1);
  };
  bool ran = RunDialog(open, read);
  if (!ran) return Fail(Error::New("window shell: the window has closed"));
  Result<std::optional<std::string>> out(typed);
  if (typed.has_value()) {
    // The copy handed on is the only one: this one goes, to its capacity.
    typed->resize(typed->capacity());
    explicit_bzero(typed->data(), typed->size());
  }
  return out;
}

}  // namespace kestrune::shell::gtk
