// The device owner's password dialog: a modal GTK dialog of the program's own over
// the main window, so no page can draw or read it, answered without a loop of its
// own (RunDialog) while the page's call waits on its worker. The entry hides its text
// (and GTK then refuses to copy it out), and its buffer is emptied before the dialog goes:
// GTK overwrites an entry buffer's freed text, so no copy outlives the dialog but the
// one handed to the caller.
#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

// The screen's work area the dialog opens on (that of the main window), if known.
std::optional<GdkRectangle> ScreenArea(GtkWidget* parent, GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* at = parent != nullptr ? gtk_widget_get_window(parent) : nullptr;
  GdkMonitor* monitor = at != nullptr ? gdk_display_get_monitor_at_window(display, at) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// The size of the label's text, in pixels: the width GTK gives a character when it
// measures labels, and a line's height. Both grow with the text scale.
struct TextMetrics {
  int char_width = 0, line_height = 0;
};
TextMetrics MetricsOf(GtkWidget* label) {
  PangoFontMetrics* m = pango_context_get_metrics(gtk_widget_get_pango_context(label), nullptr, nullptr);
  TextMetrics t;
  t.char_width = std::max(pango_font_metrics_get_approximate_char_width(m),
                          pango_font_metrics_get_approximate_digit_width(m)) / PANGO_SCALE;
  t.line_height = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  return t;
}

// A text of the dialog, shown as it is (never markup), wrapped inside the dialog's
// width even where a word is longer than a line, and cut with an ellipsis after its
// lines (set by FitLabels).
GtkWidget* AddLabel(GtkWidget* box, const std::string& text) {
  // Its lines end with line separators rather than line feeds: Pango limits the lines
  // of each paragraph, and a text of many short lines would be many paragraphs.
  std::string joined;
  for (char c : text) {
    if (c == '\n') joined += "\u2028";
    else joined += c;
  }
  GtkWidget* label = gtk_label_new(joined.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return label;
}

// Each label with the most lines it may take: at most its own, and fewer where the
// screen is too small for them at the text's size, so that however long a module's
// text and however large the text scale, the dialog stays on the screen. Lines are
// 48 characters at most, fewer where two thirds of the screen's width hold fewer.
void FitLabels(GtkWidget* parent, const std::vector<std::pair<GtkWidget*, int>>& labels) {
  if (labels.empty()) return;
  const std::optional<GdkRectangle> area = ScreenArea(parent, labels.front().first);
  const TextMetrics m = MetricsOf(labels.front().first);
  int chars = 48, wanted = 0;
  for (const auto& [label, lines] : labels) wanted += lines;
  double share = 1;
  if (area && m.char_width > 0) chars = std::clamp(area->width * 2 / 3 / m.char_width, 12, 48);
  // Half the screen's height for the texts; the title, the entry and the buttons
  // take less than the other half.
  if (area && m.line_height > 0 && wanted > 0)
    share = std::min(1.0, double(area->height / 2 / m.line_height) / double(wanted));
  for (const auto& [label, lines] : labels) {
    gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
    gtk_label_set_lines(GTK_LABEL(label), std::max(1, int(lines * share)));
  }
}

// The most lines of each text: the reason, the system's question, and the note (a
// retry note and what the system said).
constexpr int kReasonLines = 4, kPromptLines = 2, kNoteLines = 10;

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
    std::vector<std::pair<GtkWidget*, int>> labels;
    labels.emplace_back(AddLabel(box, options.reason), kReasonLines);
    if (!options.prompt.empty()) labels.emplace_back(AddLabel(box, options.prompt), kPromptLines);
    entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), options.visible ? TRUE : FALSE);
    if (!options.visible) gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    if (!options.note.empty()) labels.emplace_back(AddLabel(box, options.note), kNoteLines);
    FitLabels(window_, labels);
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
