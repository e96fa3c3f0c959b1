// The cover over the web view while the page's first frame is on its way. The view
// draws nothing at all until its renderer delivers a frame, and a renderer that starts
// slowly (no GPU, a cold shader cache) leaves an empty window for seconds; the cover
// is drawn by the toolkit the moment the window maps, in the page's own background
// with its loading words, and goes once the page says its first frame is on screen.
#include "platform/shell/gtk_shell.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/shell/bridge.h"

namespace kestrune::shell::gtk {

namespace {

std::string CssColour(const Rgba& c) {
  char out[64];
  std::snprintf(out, sizeof out, "rgba(%d,%d,%d,%.3f)", c.red, c.green, c.blue, c.alpha / 255.0);
  return out;
}

void Paint(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The page's two words: kPageDrawnMessage once it is drawn (its frame not yet on
// screen), anything else once that frame is.
void OnPainted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  bool drawn = false;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    drawn = std::string_view(text) == kPageDrawnMessage;
    g_free(text);
  }
  if (!drawn) return shell->Uncover(true);
  if (shell->IsOwnPage()) shell->PageDrawn();
}

}  // namespace

bool SystemPrefersDark() {
  // As the web view decides the page's prefers-color-scheme: the toolkit's wish for a
  // dark variant, a theme whose name says dark, or GTK_THEME naming a dark variant.
  gboolean prefer = FALSE;
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
  const std::string theme = name != nullptr ? name : "";
  g_free(name);
  const std::string_view env = g_getenv("GTK_THEME") != nullptr ? g_getenv("GTK_THEME") : "";
  auto dark = [](std::string_view n) { return n.ends_with("-dark") || n.ends_with(":dark"); };
  return prefer || dark(theme) || dark(env);
}

GtkWidget* Shell::CoveredView() {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  cover_ = gtk_event_box_new();
  Paint(cover_, "* { background-color: " + CssColour(options_.background) + "; }");
  if (!options_.loading_text.empty()) {
    GtkWidget* label = gtk_label_new(options_.loading_text.c_str());
    Paint(label, "* { color: " + CssColour(options_.loading_colour) + "; }");
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(label, 52);
    gtk_container_add(GTK_CONTAINER(cover_), label);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
  if (options_.background.alpha < 255) {
    // A see-through cover shows the page's frames through it as soon as they come,
    // before the page can say so: what a person presses there is the page. Neither the
    // overlay's window for the cover nor the cover's own takes the pointer.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), cover_, TRUE);
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(cover_, none);
    cairo_region_destroy(none);
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  std::string handler(kPaintedHandlerName);
  g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(OnPainted), this);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  return overlay;
}

void Shell::Uncover(bool from_page) {
  // Only the program's own page speaks for what is on screen; a failed load or a
  // renderer that went away shows the view as it is.
  // A page that failed or went away is shown as it is, without waiting for its word.
  if (!from_page) ShowHeld();
  if (cover_ == nullptr || (from_page && !IsOwnPage())) return;
  gtk_widget_destroy(cover_);
  cover_ = nullptr;
}

}  // namespace kestrune::shell::gtk
