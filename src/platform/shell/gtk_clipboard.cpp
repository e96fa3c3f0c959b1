// The clipboard's text through GTK. A write hands GTK a callback rather than the text
// itself, so the text stays in one buffer of ours that is wiped when another owner
// takes the clipboard; gtk_clipboard_store is never called, so no clipboard manager
// is asked to keep a copy once the program ends.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

constexpr guint kTextInfo = 0;
constexpr guint kHintInfo = 1;
constexpr std::chrono::seconds kClipboardReadWait{2};

struct OfferedText {
  std::string text;
};

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void GetOffered(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* offered = static_cast<OfferedText*>(data);
  if (info == kHintInfo) {
    static constexpr char kSecret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof(kSecret) - 1);
    return;
  }
  gtk_selection_data_set_text(selection, offered->text.data(), static_cast<gint>(offered->text.size()));
}

void ClearOffered(GtkClipboard*, gpointer data) {
  auto* offered = static_cast<OfferedText*>(data);
  WipeString(offered->text);
  delete offered;
}

struct PendingRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text;
};

void TextArrived(GtkClipboard*, const gchar* text, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PendingRead>*>(data);
  {
    std::lock_guard lock((*holder)->mu);
    if (text != nullptr) (*holder)->text = text;
    (*holder)->done = true;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

}  // namespace

Error Shell::WriteClipboardText(std::string_view text, bool protected_value) {
  Error err;
  bool ran = OnMain([&] {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kTextInfo);
    if (protected_value)
      gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordManagerHintTarget.data()), 0, kHintInfo);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    auto* offered = new OfferedText{std::string(text)};
    if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, static_cast<guint>(n),
                                     GetOffered, ClearOffered, offered)) {
      ClearOffered(nullptr, offered);
      err = Error::New("window shell: the clipboard could not be taken");
    }
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
  });
  if (!ran) return Error::New("window shell: the window has closed");
  return err;
}

Result<std::string> Shell::ReadClipboardText() {
  // The answer comes on the main loop, which this wait would block.
  if (std::this_thread::get_id() == main_thread_) return Fail(kErrClipboardUnavailable);
  auto pending = std::make_shared<PendingRead>();
  bool ran = OnMain([&] {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), TextArrived,
                               new std::shared_ptr<PendingRead>(pending));
  });
  if (!ran) return Fail(Error::New("window shell: the window has closed"));
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, kClipboardReadWait, [&] { return pending->done; }))
    return Fail(Error::New("window shell: the clipboard did not answer"));
  std::string text = std::move(pending->text);
  WipeString(pending->text);
  return text;
}

}  // namespace kestrune::shell::gtk
