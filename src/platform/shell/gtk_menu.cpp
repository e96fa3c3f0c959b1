// The menu bar: the program's items with Ctrl shortcuts, and the standard roles,
// which act on the web view's editing commands and on the window.
#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

// One per activatable entry. The item pointer leads into options_.menu, so that vector must not be
// changed or reallocated while the menu's widgets exist.
struct ItemData {
  Shell* shell;
  const MenuItem* item;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  // A role wins over an action when an item has both, and an item with neither does nothing.
  if (d->item->role != Role::kNone)
    d->shell->RunRole(d->item->role);
  else if (d->item->action)
    d->item->action();
}

}  // namespace

void Shell::RunRole(Role role) {
  auto edit = [this](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
  switch (role) {
    case Role::kUndo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Role::kRedo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Role::kCut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Role::kCopy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Role::kPaste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Role::kPasteAndMatchStyle:
      return edit(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
    case Role::kDelete:
      return edit("Delete");
    case Role::kSelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Role::kMinimise:
      return Minimise();
    case Role::kZoom:
      return IsMaximised() ? Unmaximise() : Maximise();
    case Role::kFullScreen:
      return ToggleFullScreen();
    case Role::kNone:
    case Role::kSeparator:
      return;
  }
}

void Shell::BuildMenu(GtkWidget* box) {
  // With no menus there is no bar, and menu_widgets_ stays empty, so SetMenuLabels finds nothing
  // to change.
  if (options_.menu.empty()) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : options_.menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.label.c_str());
    // This reference holds only until the next menu's emplace_back, which may move the elements.
    MenuWidgets& widgets = menu_widgets_.emplace_back(MenuWidgets{top, {}});
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const MenuItem& item : menu.items) {
      if (item.role == Role::kSeparator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        // The null keeps places aligned with the item list: Open, separator, Quit are stored as
        // Open, null, Quit, so label 2 still reaches Quit.
        widgets.items.push_back(nullptr);
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      widgets.items.push_back(entry);
      // The closure owns its ItemData and deletes it when the handler goes with the entry.
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(OnActivate), new ItemData{this, &item},
          [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
      // Editing shortcuts are the web view's own; a second binding would swallow them.
      bool editing = item.role >= Role::kUndo && item.role <= Role::kSelectAll;
      // A shortcut of 'q' binds Ctrl+Q, which raises the same "activate" as a click; 0 means no
      // shortcut.
      if (item.shortcut != 0 && !editing)
        gtk_widget_add_accelerator(entry, "activate", accel, gdk_unicode_to_keyval(guint32(item.shortcut)),
                                   GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // The window and the submenus hold their own references, so the one from creation is dropped.
  g_object_unref(accel);
  // Start packs the web view after this call, which puts the bar above it.
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

// Labels are matched by place alone; roles, actions and shortcuts stay as built. Capturing by
// reference works because OnMain waits for the lambda.
void Shell::SetMenuLabels(const std::vector<Menu>& menus) {
  OnMain([&] {
    for (size_t m = 0; m < menus.size() && m < menu_widgets_.size(); ++m) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(menu_widgets_[m].top), menus[m].label.c_str());
      const std::vector<MenuItem>& items = menus[m].items;
      // The shorter list sets the end: two labels for three entries leave the third as it was.
      for (size_t i = 0; i < items.size() && i < menu_widgets_[m].items.size(); ++i) {
        if (GtkWidget* entry = menu_widgets_[m].items[i])
          gtk_menu_item_set_label(GTK_MENU_ITEM(entry), items[i].label.c_str());
      }
    }
  });
}

}  // namespace kestrune::shell::gtk
