// Dialogs, the clipboard, and handing addresses and paths to the user's desktop.
// Programs are started detached from an argument vector, never through a shell.
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "i18n/shown.h"
#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

// Takes argv by value because g_spawn_async wants mutable char pointers, which data() gives for
// these strings while the copy lives. argv must hold at least the program name, since the error
// text reads argv[0]. Success means only that the program started: its exit status is not
// collected, so an opener that fails later goes unnoticed here.
Error SpawnDetached(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // GLib finds the end of the vector by this null entry.
  args.push_back(nullptr);
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH looks the bare program name up in PATH. Without G_SPAWN_DO_NOT_REAP_CHILD,
  // GLib sees to the child itself and nothing here has to wait for it.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    Error err = Error::New("start " + argv[0] + ": " + error->message);
    g_error_free(error);
    return err;
  }
  return {};
}

// Shows a native chooser as modal and hands it to RunDialog with its reference.
GObject* ShowNative(GtkFileChooserNative* dialog) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_OBJECT(dialog);
}

// Has no default label, so a compiler can warn when a new kind is not handled; kInfo, or a value
// outside the enum, ends at the information icon.
GtkMessageType MessageType(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageKind::kQuestion:
      return GTK_MESSAGE_QUESTION;
    case MessageKind::kInfo:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// A file chooser whose buttons read in the interface's language, as of the moment it
// opens: left to the toolkit, they would say its own words in the system's language,
// which a change of the setting never reaches.
GtkFileChooserNative* Chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                              const i18n::Text& accept) {
  // Named strings keep the labels alive and null-terminated for the call below.
  const std::string accept_label(i18n::Say(accept));
  const std::string cancel_label(i18n::Say(i18n::text::kChooserCancel));
  return gtk_file_chooser_native_new(title.c_str(), parent, action, accept_label.c_str(), cancel_label.c_str());
}

}  // namespace

// An empty optional is a normal result, meaning nothing was chosen; an error comes only when
// RunDialog reports failure. Both lambdas capture this frame by reference, so they rely on
// RunDialog not returning before it has finished with them.
Result<std::optional<std::string>> Shell::SaveDialog(const SaveDialogOptions& options) {
  std::optional<std::string> chosen;
  auto open = [&]() -> GObject* {
    GtkFileChooserNative* dialog =
        Chooser(options.title, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, i18n::text::kChooserSave);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_directory.empty())
      gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    // Without patterns no filter is added, and filter_name is then ignored.
    if (!options.patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      if (!options.filter_name.empty()) gtk_file_filter_set_name(filter, options.filter_name.c_str());
      for (const auto& p : options.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    return ShowNative(dialog);
  };
  auto read = [&](GObject* dialog, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return;
    // GTK returns null when the choice has no local path, which leaves the result empty just as
    // cancelling does. The name is ours to free.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  };
  if (!RunDialog(open, read)) return Fail(Error::New("window shell: the window has closed"));
  return chosen;
}

// The native chooser in folder mode; like the save dialog it waits for its answer on
// the main loop itself, so the page's events keep being delivered meanwhile.
Result<std::optional<std::string>> Shell::FolderDialog(const FolderDialogOptions& options) {
  std::optional<std::string> chosen;
  auto open = [&]() -> GObject* {
    GtkFileChooserNative* dialog = Chooser(options.title, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                           i18n::text::kChooserSelect);
    if (!options.default_directory.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.default_directory.c_str());
    return ShowNative(dialog);
  };
  auto read = [&](GObject* dialog, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return;
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  };
  if (!RunDialog(open, read)) return Fail(Error::New("window shell: the window has closed"));
  return chosen;
}

namespace {

// Applied before the chooser is shown. Unlike the save dialog's list of patterns, each filter here
// carries its patterns in one string separated by semicolons.
void ApplyOpenOptions(GtkFileChooser* chooser, const OpenDialogOptions& options, bool many) {
  gtk_file_chooser_set_select_multiple(chooser, many ? TRUE : FALSE);
  gtk_file_chooser_set_show_hidden(chooser, options.show_hidden ? TRUE : FALSE);
  gtk_file_chooser_set_create_folders(chooser, options.create_folders ? TRUE : FALSE);
  if (!options.default_directory.empty())
    gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
  if (!options.default_name.empty()) {
    // The path join puts in a separator where needed: "/home/u" and "a.txt" give "/home/u/a.txt".
    // An absolute default_name replaces the directory altogether.
    std::string full = options.default_directory.empty()
                           ? options.default_name
                           : (std::filesystem::path(options.default_directory) / options.default_name).string();
    gtk_file_chooser_set_filename(chooser, full.c_str());
  }
  for (const FileFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (!f.name.empty()) gtk_file_filter_set_name(filter, f.name.c_str());
    std::string_view rest = f.patterns;
    // Takes one pattern per turn. With "*.png;*.jpg" the first cut is 5, giving "*.png" and
    // leaving "*.jpg"; the next find returns npos, so substr takes the whole rest, and rest
    // becomes empty to end the loop. Doubled or trailing semicolons give empty pieces, which are
    // skipped.
    while (!rest.empty()) {
      size_t cut = rest.find(';');
      std::string pattern(rest.substr(0, cut));
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// The caller owns both the list and the strings in it, so each name is copied and freed before the
// list's nodes go.
std::vector<std::string> ChosenFiles(GtkFileChooser* chooser) {
  std::vector<std::string> chosen;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    chosen.emplace_back(static_cast<const char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return chosen;
}

}  // namespace

// Cancelling gives an empty vector, not an error.
Result<std::vector<std::string>> Shell::OpenFilesDialog(const OpenDialogOptions& options) {
  std::vector<std::string> chosen;
  if (!RunDialog([&] { return OpenChooser(options, true); },
                 [&](GObject* dialog, int response) {
                   if (response == GTK_RESPONSE_ACCEPT) chosen = ChosenFiles(GTK_FILE_CHOOSER(dialog));
                 }))
    return Fail(Error::New("window shell: the window has closed"));
  return chosen;
}

// Shares the list-reading path with OpenFilesDialog; with multiple selection off, the first entry
// is the choice, and an empty list becomes an empty optional.
Result<std::optional<std::string>> Shell::OpenFileDialog(const OpenDialogOptions& options) {
  std::vector<std::string> chosen;
  if (!RunDialog([&] { return OpenChooser(options, false); },
                 [&](GObject* dialog, int response) {
                   if (response == GTK_RESPONSE_ACCEPT) chosen = ChosenFiles(GTK_FILE_CHOOSER(dialog));
                 }))
    return Fail(Error::New("window shell: the window has closed"));
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(chosen.front());
}

// Called from inside the RunDialog callbacks of both open dialogs. The options go on before
// ShowNative, so the chooser appears already set up.
GObject* Shell::OpenChooser(const OpenDialogOptions& options, bool many) {
  GtkFileChooserNative* dialog =
      Chooser(options.title, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, i18n::text::kChooserOpen);
  ApplyOpenOptions(GTK_FILE_CHOOSER(dialog), options, many);
  return ShowNative(dialog);
}

// Returns the label of the pressed button, not its index. With no buttons given, a single "OK" is
// used, so the list is never empty and fallback is a valid index from the start.
Result<std::string> Shell::MessageDialog(const MessageDialogOptions& options) {
  std::vector<std::string> buttons =
      options.buttons.empty() ? std::vector<std::string>{"OK"} : options.buttons;
  std::string pressed;
  // Starts at the last button and moves to the one matching default_button as the buttons are
  // added. For "Yes", "No", "Cancel" with default "No" it goes from 2 to 1; with no match it stays
  // 2. If labels repeat, the last match wins.
  int fallback = int(buttons.size()) - 1;
  auto open = [&]() -> GObject* {
    // Title and message go through "%s" because these GTK calls take printf formats; a percent
    // sign in the text would otherwise be read as a conversion.
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, MessageType(options.kind),
                               GTK_BUTTONS_NONE, "%s", options.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The response id is the button's index, which read uses to look the label up again.
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
      if (buttons[i] == options.default_button) fallback = int(i);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), fallback);
    gtk_widget_show(dialog);
    return G_OBJECT(dialog);
  };
  auto read = [&](GObject*, int response) {
    // GTK's own responses are negative, such as the one for closing the dialog by its window
    // frame. Those, and an index out of range, count as the fallback button.
    pressed = buttons[response >= 0 && response < int(buttons.size()) ? size_t(response) : size_t(fallback)];
  };
  if (!RunDialog(open, read)) return Fail(Error::New("window shell: the window has closed"));
  return pressed;
}

Error Shell::SetClipboardImage(std::string_view encoded) {
  Error err;
  bool ran = OnMain([&] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // The && keeps close from running after a failed write, so error is set at most once, as
    // GError requires. Closing ends the data, and an incomplete image can still fail there.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(),
                                      &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) {
      // The pixbuf belongs to the loader, so the clipboard has to be given it before the loader is
      // released below.
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    } else {
      // A loader must be closed before its last reference goes, or GdkPixbuf warns; any error from
      // this second close is dropped so that the first one is reported.
      if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
      err =
          Error::New(std::string("clipboard image: ") + (error != nullptr ? error->message : "not an image"));
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
  });
  if (!ran) return Error::New("window shell: the window has closed");
  return err;
}

// The refusal comes before the open_external hook, so the hook never sees an empty argument or one
// starting with a dash.
Error Shell::OpenExternal(std::string_view url_or_path) {
  // An argument starting with '-' would be read as one of the opener's options.
  if (url_or_path.empty() || url_or_path.front() == '-')
    return Error::New("open: refusing \"" + std::string(url_or_path) + "\"");
  if (options_.open_external) return options_.open_external(url_or_path);
  return SpawnDetached({"xdg-open", std::string(url_or_path)});
}

Error Shell::RevealPath(std::string_view path) {
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths. The error_code overload reports failure through
  // ec instead of throwing.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Error::New("reveal " + std::string(path) + ": " + ec.message());
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, nullptr);
  // Without a session bus there is no file manager to ask, and none is started.
  if (uri != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    GError* error = nullptr;
    // The null ends the array, since the ^as format reads strings up to it.
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // Blocks the calling thread for up to 3000 ms. A missing bus or a failed call leaves reply
      // null; the error is freed unreported and the folder is opened instead. Any reply counts as
      // success.
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                                          "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
    }
    if (error != nullptr) g_error_free(error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      g_free(uri);
      return {};
    }
  }
  g_free(uri);
  // No file manager answers on the bus: open the folder that holds the path.
  return OpenExternal(abs.parent_path().string());
}

}  // namespace kestrune::shell::gtk
