// The real window's folder and message dialogs under a private X server. A
// responder on the GTK main loop (which goes on running while a dialog waits for its
// answer) finds the open dialog and answers or cancels it as a person would; that it
// runs at all while the dialog is open shows the loop is not blocked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <deque>
#include <fstream>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "i18n/language.h"
#include "platform/ownerauth/ownerauth.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

// Answers the next dialog that shows up: response for a file chooser once it shows
// folder, else response for any other dialog.
struct Responder {
  int response = GTK_RESPONSE_CANCEL;
  std::string folder;  // wait until the chooser shows this folder before answering
  std::atomic<int> ticks{0};
  std::atomic<bool> answered{false};
};

gboolean Respond(gpointer data) {
  auto* r = static_cast<Responder*>(data);
  ++r->ticks;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    if (GTK_IS_FILE_CHOOSER(l->data) && !r->folder.empty()) {
      gchar* at = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(l->data));
      bool there = at != nullptr && r->folder == at;
      g_free(at);
      if (!there) continue;
    }
    gtk_dialog_response(GTK_DIALOG(l->data), r->response);
    r->answered = true;
    break;
  }
  g_list_free(tops);
  return r->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(ShellDialogs, TheFolderAndMessageDialogsOpenAndAreAnsweredOrCancelled) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  unsetenv("GTK_USE_PORTAL");  // the toolkit's own chooser, not a desktop portal
  const std::string folder = std::filesystem::temp_directory_path().string();
  Responder pick{GTK_RESPONSE_ACCEPT, folder}, cancel{GTK_RESPONSE_CANCEL, folder}, press{1, ""},
      close{GTK_RESPONSE_DELETE_EVENT, ""};
  Result<std::optional<std::string>> picked = std::nullopt, cancelled = std::nullopt;
  Result<std::string> pressed = std::string(), closed = std::string();
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      auto ask_folder = [&](Responder& r) {
        g_timeout_add(20, Respond, &r);
        return w.FolderDialog({"Choose working folder", folder});
      };
      picked = ask_folder(pick);
      cancelled = ask_folder(cancel);
      MessageDialogOptions m{MessageKind::kQuestion,
                             "Delete session?",
                             "It moves to the trash.",
                             {"Cancel", "Delete"},
                             "Cancel"};
      g_timeout_add(20, Respond, &press);
      pressed = w.MessageDialog(m);
      g_timeout_add(20, Respond, &close);
      closed = w.MessageDialog(m);
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_TRUE(picked) << picked.error().Text();
  ASSERT_TRUE(picked->has_value()) << "the chosen folder comes back";
  EXPECT_EQ(std::filesystem::path(**picked), std::filesystem::path(folder));
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_FALSE(cancelled->has_value()) << "a cancelled dialog chooses nothing";
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, "Delete");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "Cancel") << "closing it otherwise gives the default button";
  for (Responder* r : {&pick, &cancel, &press, &close}) EXPECT_TRUE(r->answered);
}

// Answers the next open chooser once it shows folder: notes its filters and whether it
// lets several files be chosen, selects the names (none: cancels) and accepts.
struct OpenResponder {
  OpenResponder(std::string f, std::vector<std::string> names) : folder(std::move(f)), select(std::move(names)) {}
  std::string folder;
  std::vector<std::string> select;
  std::atomic<bool> answered{false};
  std::vector<std::string> filters;
  bool multiple = false;
  int tries = 0;
};

gboolean RespondOpen(gpointer data) {
  auto* r = static_cast<OpenResponder*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
    gchar* at = gtk_file_chooser_get_current_folder(chooser);
    bool there = at != nullptr && r->folder == at;
    g_free(at);
    if (!there) continue;
    // Several names: everything the first filter shows (which leaves the .bin file
    // out); one: that name. The folder's listing loads in the background, so this is
    // done again until the selection holds.
    if (r->select.size() > 1) {
      gtk_file_chooser_select_all(chooser);
    } else if (!r->select.empty()) {
      gtk_file_chooser_select_filename(chooser, (r->folder + "/" + r->select[0]).c_str());
    }
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    size_t held = g_slist_length(names);
    g_slist_free_full(names, g_free);
    if (held < r->select.size() && ++r->tries < 3000) break;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f != nullptr; f = f->next)
      r->filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    r->multiple = gtk_file_chooser_get_select_multiple(chooser);
    gtk_dialog_response(GTK_DIALOG(l->data), r->select.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    r->answered = true;
    break;
  }
  g_list_free(tops);
  return r->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(ShellDialogs, TheOpenDialogsGiveTheChosenFilesOrNone) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  unsetenv("GTK_USE_PORTAL");
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-open-dialog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const char* name : {"a.md", "b.txt", "c.bin"}) std::ofstream(folder / name) << name;
  OpenDialogOptions options;
  options.title = "Add to knowledge";
  options.default_directory = folder.string();
  options.filters = {{"Documents", "*.md;*.txt"}, {"All files", "*"}};
  OpenResponder many{folder.string(), {"a.md", "b.txt"}}, one{folder.string(), {"a.md"}}, none{folder.string(), {}};
  Result<std::vector<std::string>> chosen = std::vector<std::string>{};
  Result<std::optional<std::string>> single = std::nullopt, cancelled = std::nullopt;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      g_timeout_add(20, RespondOpen, &many);
      chosen = w.OpenFilesDialog(options);
      g_timeout_add(20, RespondOpen, &one);
      single = w.OpenFileDialog(options);
      g_timeout_add(20, RespondOpen, &none);
      cancelled = w.OpenFileDialog(options);
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_TRUE(chosen) << chosen.error().Text();
  std::vector<std::string> got = *chosen;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(folder / "a.md").string(), (folder / "b.txt").string()}));
  EXPECT_EQ(many.filters, (std::vector<std::string>{"Documents", "All files"}));
  EXPECT_TRUE(many.multiple);
  ASSERT_TRUE(single) << single.error().Text();
  EXPECT_EQ(single->value_or(""), (folder / "a.md").string());
  EXPECT_FALSE(one.multiple);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_FALSE(cancelled->has_value());
  for (OpenResponder* r : {&many, &one, &none}) EXPECT_TRUE(r->answered);
  std::filesystem::remove_all(folder);
}

// Answers the password dialog as a person would, and notes what it showed.
struct PasswordResponder {
  enum class Act { kVerify, kEnter, kCancel, kClose };
  PasswordResponder(Act a, std::string t) : act(a), type(std::move(t)) {}
  Act act;
  std::string type;  // typed into the entry first
  // The dialog it answers, by its title, and the labels its buttons must have.
  std::string title = "验证设备所有者", verify = "验证", cancel = "取消";
  std::atomic<bool> answered{false};
  // What the dialog was like, read once answered.
  bool hidden = false, password_purpose = false, over_main = false, own_window = false;
  std::vector<std::string> labels;
};

void Collect(GtkWidget* w, std::vector<GtkWidget*>* out) {
  out->push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k != nullptr; k = k->next) Collect(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

gboolean AnswerPassword(gpointer data) {
  auto* r = static_cast<PasswordResponder*>(data);
  GtkWidget* dialog = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        r->title == gtk_window_get_title(GTK_WINDOW(l->data)))
      dialog = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  std::vector<GtkWidget*> all;
  Collect(dialog, &all);
  GtkEntry* entry = nullptr;
  for (GtkWidget* w : all) {
    if (GTK_IS_ENTRY(w)) entry = GTK_ENTRY(w);
    if (GTK_IS_LABEL(w)) r->labels.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  }
  if (entry == nullptr) return G_SOURCE_CONTINUE;
  r->hidden = !gtk_entry_get_visibility(entry);
  r->password_purpose = gtk_entry_get_input_purpose(entry) == GTK_INPUT_PURPOSE_PASSWORD;
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  r->over_main = parent != nullptr && gtk_window_get_modal(GTK_WINDOW(dialog));
  // The entry lives in the dialog's own window, outside the main window and its page.
  r->own_window = gtk_widget_get_toplevel(GTK_WIDGET(entry)) == dialog && GTK_WIDGET(parent) != dialog;
  gtk_entry_set_text(entry, r->type.c_str());
  switch (r->act) {
    case PasswordResponder::Act::kVerify: {
      GtkWidget* verify = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      if (verify != nullptr && r->verify == gtk_button_get_label(GTK_BUTTON(verify)))
        gtk_button_clicked(GTK_BUTTON(verify));
      break;
    }
    case PasswordResponder::Act::kEnter:
      g_signal_emit_by_name(entry, "activate");
      break;
    case PasswordResponder::Act::kCancel: {
      GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      if (cancel != nullptr && r->cancel == gtk_button_get_label(GTK_BUTTON(cancel)))
        gtk_button_clicked(GTK_BUTTON(cancel));
      break;
    }
    case PasswordResponder::Act::kClose:
      gtk_window_close(GTK_WINDOW(dialog));
      break;
  }
  r->answered = true;
  return G_SOURCE_REMOVE;
}

// Answers the password dialog titled as r says from the keyboard, as a person does:
// the dialog's X window is focused and "wrong" and Return typed through the X server
// by xdotool, started without waiting for it.
gboolean TypePassword(gpointer data) {
  auto* r = static_cast<PasswordResponder*>(data);
  GtkWidget* dialog = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        r->title == gtk_window_get_title(GTK_WINDOW(l->data)))
      dialog = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  if (dialog == nullptr || gtk_widget_get_window(dialog) == nullptr) return G_SOURCE_CONTINUE;
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
  const std::string line = "sh -c 'xdotool windowfocus --sync " + std::to_string(xid) +
                           " && xdotool type --delay 40 " + r->type + " && xdotool key Return'";
  (void)g_spawn_command_line_async(line.c_str(), nullptr);
  r->answered = true;
  return G_SOURCE_REMOVE;
}

TEST(ShellDialogs, ThePasswordDialogHidesItsTextAndGivesItBackOrNothing) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  using Act = PasswordResponder::Act;
  PasswordResponder verify{Act::kVerify, "pw-verify"}, enter{Act::kEnter, "pw-enter"},
      cancel{Act::kCancel, "pw-cancel"}, close{Act::kClose, "pw-close"};
  PasswordResponder* all[] = {&verify, &enter, &cancel, &close};
  PasswordResponder markup{Act::kVerify, "<b>pw</b>"};
  PasswordResponder english_verify{Act::kVerify, "pw-en"}, english_cancel{Act::kCancel, "pw-en-cancel"};
  for (PasswordResponder* r : {&english_verify, &english_cancel}) {
    r->title = "Verify the device owner";
    r->verify = "Verify";
    r->cancel = "Cancel";
  }
  std::vector<Result<std::optional<std::string>>> got;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>password</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      PasswordDialogOptions ask{"验证后保存受保护知识", "Password: ", "密码不正确，请重试。", false,
                                "验证设备所有者", "验证", "取消"};
      for (PasswordResponder* r : all) {
        g_timeout_add(20, AnswerPassword, r);
        got.push_back(w.AskPassword(ask));
      }
      // What the system's modules say is shown as it is, never read as markup.
      g_timeout_add(20, AnswerPassword, &markup);
      got.push_back(w.AskPassword(
          {"<b>原因</b> &amp;", "<i>Password:</i>", "<span>note</span>", false, "验证设备所有者", "验证", "取消"}));
      // The caller's own texts make the dialog, in whatever language it gives them.
      for (PasswordResponder* r : {&english_verify, &english_cancel}) {
        g_timeout_add(20, AnswerPassword, r);
        got.push_back(w.AskPassword({"Verify to reveal", "Password: ", "", false, "Verify the device owner",
                                     "Verify", "Cancel"}));
      }
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_EQ(got.size(), 7u);
  for (auto& g : got) ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(*got[0], std::optional<std::string>("pw-verify")) << "pressing 验证";
  EXPECT_EQ(*got[1], std::optional<std::string>("pw-enter")) << "Enter presses the default";
  EXPECT_EQ(*got[2], std::nullopt) << "a cancel gives nothing";
  EXPECT_EQ(*got[3], std::nullopt) << "closing gives nothing";
  for (PasswordResponder* r : all) {
    EXPECT_TRUE(r->answered);
    EXPECT_TRUE(r->hidden) << "the entry shows its text";
    EXPECT_TRUE(r->password_purpose);
    EXPECT_TRUE(r->over_main) << "not a modal dialog over the main window";
    EXPECT_TRUE(r->own_window) << "the entry is not in a window of its own";
    for (const char* want : {"验证后保存受保护知识", "Password: ", "密码不正确，请重试。"})
      EXPECT_NE(std::find(r->labels.begin(), r->labels.end(), want), r->labels.end()) << want;
  }
  EXPECT_EQ(*got[4], std::optional<std::string>("<b>pw</b>"));
  EXPECT_TRUE(markup.hidden);
  for (const char* want : {"<b>原因</b> &amp;", "<i>Password:</i>", "<span>note</span>"})
    EXPECT_NE(std::find(markup.labels.begin(), markup.labels.end(), want), markup.labels.end()) << want;
  EXPECT_EQ(*got[5], std::optional<std::string>("pw-en")) << "pressing Verify";
  EXPECT_EQ(*got[6], std::nullopt) << "pressing Cancel";
  EXPECT_TRUE(english_verify.answered && english_cancel.answered) << "no dialog titled in English";
}

// Answers the dialogs of the test below as they come, noting the most that were open
// at once: it leaves the first alone until the second caller has asked, and a while
// longer, so that a second dialog stacking over it would be seen.
struct OneAtATime {
  std::atomic<bool> second_asking{false};
  int ticks_since_second = 0;
  std::atomic<int> most_open{0};
  std::vector<std::string> answered;  // "message" or the password dialog's title, in order
  std::atomic<bool> done{false};
};

gboolean AnswerOneAtATime(gpointer data) {
  auto* r = static_cast<OneAtATime*>(data);
  std::vector<GtkWidget*> open;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) open.push_back(GTK_WIDGET(l->data));
  g_list_free(tops);
  r->most_open = std::max(r->most_open.load(), int(open.size()));
  if (r->second_asking) ++r->ticks_since_second;
  if (open.empty() || r->ticks_since_second < 25) return G_SOURCE_CONTINUE;
  // Stacked dialogs are all answered at once, so that the test ends and says so.
  if (open.size() > 1) r->answered.emplace_back("stacked");
  for (GtkWidget* dialog : open) {
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    r->answered.emplace_back(GTK_IS_MESSAGE_DIALOG(dialog) ? "message" : title != nullptr ? title : "");
    if (g_strcmp0(title, "验证设备所有者") == 0) {
      std::vector<GtkWidget*> all;
      Collect(dialog, &all);
      for (GtkWidget* w : all)
        if (GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), "pw-after");
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), 1);
    }
    // Once a dialog was answered it stays listed until its caller's loop has ended.
    if (open.size() == 1) break;
  }
  if (r->answered.size() < 2) {
    r->ticks_since_second = 0;  // the next dialog gets the same while
    return G_SOURCE_CONTINUE;
  }
  r->done = true;
  return G_SOURCE_REMOVE;
}

// A message dialog and a password dialog asked at once by two callers: the second
// opens only once the first is answered, never over it, and each answer reaches its
// own caller.
// Cancels the next file chooser that shows, noting the labels of its two buttons.
struct ChooserButtons {
  std::atomic<bool> answered{false};
  std::string accept, cancel;
};

gboolean NoteChooserButtons(gpointer data) {
  auto* r = static_cast<ChooserButtons*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr && !r->answered; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER(l->data) || !GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
      continue;
    GtkDialog* dialog = GTK_DIALOG(l->data);
    auto label = [&](int response) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
      const gchar* text = b != nullptr && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
      return std::string(text != nullptr ? text : "");
    };
    r->accept = label(GTK_RESPONSE_ACCEPT);
    r->cancel = label(GTK_RESPONSE_CANCEL);
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    r->answered = true;
  }
  g_list_free(tops);
  return r->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// The choosers' own buttons read in the interface's language of the moment each opens,
// however the system's is set, each with the letter Alt presses it by: the language
// changed between two choosers reaches the next one. Save, open and folder choosers,
// in Simplified, English and Traditional.
TEST(ShellDialogs, TheChoosersButtonsReadInTheInterfacesLanguageAsEachOpens) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  unsetenv("GTK_USE_PORTAL");
  const std::string folder = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* language;
    std::vector<std::pair<std::string, std::string>> want;  // save, open, folder
  } cases[] = {
      {"zh", {{"保存(_S)", "取消(_C)"}, {"打开(_O)", "取消(_C)"}, {"选择(_S)", "取消(_C)"}}},
      {"en", {{"_Save", "_Cancel"}, {"_Open", "_Cancel"}, {"_Select", "_Cancel"}}},
      {"zh-TW", {{"儲存(_S)", "取消(_C)"}, {"開啟(_O)", "取消(_C)"}, {"選擇(_S)", "取消(_C)"}}},
  };
  std::deque<ChooserButtons> seen;
  std::vector<bool> cancelled;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>choosers</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      for (const Case& c : cases) {
        i18n::DetectLanguage(c.language);
        g_timeout_add(20, NoteChooserButtons, &seen.emplace_back());
        auto saved = w.SaveDialog({"Export", folder, "notes.md", {"*.md"}, "Markdown"});
        cancelled.push_back(saved && !saved->has_value());
        g_timeout_add(20, NoteChooserButtons, &seen.emplace_back());
        OpenDialogOptions open;
        open.title = "Add to knowledge";
        open.default_directory = folder;
        auto opened = w.OpenFileDialog(open);
        cancelled.push_back(opened && !opened->has_value());
        g_timeout_add(20, NoteChooserButtons, &seen.emplace_back());
        auto chosen = w.FolderDialog({"Choose working folder", folder});
        cancelled.push_back(chosen && !chosen->has_value());
      }
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  i18n::DetectLanguage("en");
  ASSERT_EQ(seen.size(), 9u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i / 3];
    SCOPED_TRACE(std::string(c.language) + " chooser " + std::to_string(i % 3));
    EXPECT_TRUE(seen[i].answered);
    EXPECT_TRUE(cancelled[i]) << "a cancelled chooser chooses nothing";
    EXPECT_EQ(seen[i].accept, c.want[i % 3].first);
    EXPECT_EQ(seen[i].cancel, c.want[i % 3].second);
  }
}

TEST(ShellDialogs, DialogsOfDifferentKindsOpenOneAtATime) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  OneAtATime r;
  Result<std::string> pressed = std::string();
  Result<std::optional<std::string>> typed = std::nullopt;
  std::thread first, second;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>two dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    g_timeout_add(20, AnswerOneAtATime, &r);
    first = std::thread([&] {
      pressed = w.MessageDialog({MessageKind::kQuestion, "Delete session?", "It moves to the trash.",
                                 {"Cancel", "Delete"}, "Cancel"});
    });
    second = std::thread([&] {
      // Once the first dialog is up.
      while (r.most_open == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.second_asking = true;
      typed = w.AskPassword({"reveal", "Password: ", "", false, "验证设备所有者", "验证", "取消"});
      first.join();
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  second.join();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.most_open.load(), 1) << "a second dialog opened over the first";
  EXPECT_EQ(r.answered, (std::vector<std::string>{"message", "验证设备所有者"}));
  ASSERT_TRUE(pressed) << pressed.error().Text();
  EXPECT_EQ(*pressed, "Delete");
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(*typed, std::optional<std::string>("pw-after"));
}

// Cancels the next dialog that shows, noting how deep in main loops the toolkit's
// thread was while it stood open; with quit set it ends the window instead.
struct DepthResponder {
  std::atomic<int> depth{0};
  Window* quit = nullptr;
  std::atomic<bool> answered{false};
};

gboolean AnswerAtDepth(gpointer data) {
  auto* r = static_cast<DepthResponder*>(data);
  GtkWidget* dialog = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(tops);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  r->depth = g_main_depth();
  if (r->quit != nullptr)
    r->quit->Quit();
  else
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  r->answered = true;
  return G_SOURCE_REMOVE;
}

// Every kind of dialog waits for its answer on the window's own main loop, never in a
// loop of its own beneath whatever the toolkit or the web view was doing when it was
// asked for.
TEST(ShellDialogs, DialogsWaitOnTheWindowsOwnLoop) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  const std::vector<std::string> kinds = {"message", "password", "folder", "open", "open many", "save"};
  std::vector<DepthResponder> responders(kinds.size());
  std::vector<std::string> outcomes;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    worker = std::thread([&] {
      const std::string folder = std::filesystem::temp_directory_path().string();
      for (size_t i = 0; i < kinds.size(); ++i) {
        g_timeout_add(20, AnswerAtDepth, &responders[i]);
        const std::string& kind = kinds[i];
        bool ok = false;
        if (kind == "message") {
          ok = bool(w.MessageDialog({MessageKind::kQuestion, "Delete?", "", {"Cancel", "Delete"}, "Delete"}));
        } else if (kind == "password") {
          ok = bool(w.AskPassword({"reveal", "Password: ", "", false, "验证设备所有者", "验证", "取消"}));
        } else if (kind == "folder") {
          ok = bool(w.FolderDialog({"Choose", folder}));
        } else if (kind == "open" || kind == "open many") {
          OpenDialogOptions open;
          open.title = "Open";
          open.default_directory = folder;
          ok = kind == "open" ? bool(w.OpenFileDialog(open)) : bool(w.OpenFilesDialog(open));
        } else {
          SaveDialogOptions save;
          save.title = "Save";
          save.default_directory = folder;
          save.default_name = "x.txt";
          ok = bool(w.SaveDialog(save));
        }
        outcomes.push_back(ok ? "answered" : "failed");
      }
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  ASSERT_EQ(outcomes.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(outcomes[i], "answered") << kinds[i];
    EXPECT_EQ(responders[i].depth.load(), 1) << kinds[i] << ": the dialog ran a main loop of its own";
  }
}

// A window that ends while a dialog is open closes the dialog and lets its caller,
// a worker the window's end waits for, go: told that the window closed.
TEST(ShellDialogs, ADialogOpenWhenTheWindowEndsClosesWithIt) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  DepthResponder ending;
  Result<std::optional<std::string>> last = std::nullopt;
  std::atomic<bool> dialog_left = false;
  std::thread worker;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<p>dialogs</p>"}});
  o.on_dom_ready = [&](Window& w) {
    ending.quit = &w;
    g_timeout_add(20, AnswerAtDepth, &ending);
    worker = std::thread([&] {
      last = w.AskPassword({"reveal", "Password: ", "", false, "验证设备所有者", "验证", "取消"});
    });
  };
  o.on_shutdown = [&](Window&) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next)
      if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog_left = true;
    g_list_free(tops);
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  EXPECT_TRUE(ending.answered);
  ASSERT_FALSE(last) << "a dialog open when the window ended gave an answer";
  EXPECT_EQ(last.error().Text(), "window shell: the window has closed");
  EXPECT_FALSE(dialog_left) << "the dialog stayed open after the window ended";
}

// The owner's three wrong passwords, as a page's reveal waits on them: a method
// that keeps its request open across three dialogs, each answered a good while after
// it opened, while the page goes on calling other methods and hears events: the
// answer must still reach the page, round after round, and nothing of the program
// may fail. (A page that stays quiet all the while is AnswersAfterTheWebViewWentIdle.)
TEST(ShellDialogs, AnAnswerAfterThreePasswordDialogsReachesTheWaitingPage) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  constexpr int kRounds = 4;
  Window* window = nullptr;
  Json report;
  std::atomic<int> asked{0};
  std::deque<PasswordResponder> responders;  // one Reveal at a time adds to it
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", R"(<p>reveal</p><script>
(async () => {
  const out = {rounds: 0, echoes: 0, answers: []};
  let ticks = 0;
  kestrune.on("tick", () => { ticks++; });
  try {
    for (let round = 0; round < )" + std::to_string(kRounds) + R"(; round++) {
      let done = false;
      const slow = kestrune.call("Reveal").then((v) => { done = true; return v; },
                                               (e) => { done = true; throw e; });
      // Every other round the page only waits, as it does while the person types,
      // and hears the back end's events meanwhile.
      while (!done && round % 2 == 1) {
        if ((await kestrune.call("Echo", out.echoes)) !== out.echoes) throw new Error("echo");
        out.echoes++;
        await new Promise((r) => setTimeout(r, 20));
      }
      out.answers.push(await slow);
      out.ticks = ticks;
      out.rounds++;
    }
  } catch (e) {
    out.error = String(e);
  }
  kestrune.call("Report", out);
})();
</script>)"}});
  o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  o.methods["Reveal"] = [&](const Context&, const Json&) -> Result<Json> {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Answered once the page has made some calls of its own meanwhile, as a person
      // takes seconds to type.
      PasswordResponder& wrong = responders.emplace_back(PasswordResponder::Act::kVerify, "wrong");
      g_timeout_add(1500, AnswerPassword, &wrong);
      std::atomic<bool> answered{false};
      std::thread ticker([&] {
        for (int n = 0; !answered; ++n) {
          (void)window->Emit("tick", Json{{"n", n}});
          std::this_thread::sleep_for(std::chrono::milliseconds(n % 7 == 0 ? 1100 : 90));
        }
      });
      auto typed = window->AskPassword(
          {"reveal", "Password: ", attempt ? "wrong, try again" : "", false, "验证设备所有者", "验证", "取消"});
      answered = true;
      ticker.join();
      if (!typed) return Fail(typed.error());
      ++asked;
    }
    return "refused";
  };
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  ASSERT_FALSE(shell::Run(std::move(o)));
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report.value("rounds", 0), kRounds) << report.dump();
  EXPECT_EQ(asked.load(), 3 * kRounds);
  EXPECT_GT(report.value("echoes", 0), 0);
  EXPECT_GT(report.value("ticks", 0), 0);
}

// The same steps with the owner's real authentication: PAM over a policy that checks
// the answer as the system's does and waits a while after a wrong one, its conversation asking through the window's dialog from the method's
// worker while the page waits on that method's answer and goes on calling others.
// Three wrong answers a round; the rounds are KESTRUNE_OWNER_DIALOG_ROUNDS (a few by
// default, hundreds when a crash is hunted).
TEST(ShellDialogs, ThreeWrongPasswordsThroughPamWhileThePageWaits) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  const char* wanted = std::getenv("KESTRUNE_OWNER_DIALOG_ROUNDS");
  const int rounds = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 3;
  const char* slow = std::getenv("KESTRUNE_OWNER_DIALOG_ANSWER_MS");
  const guint answer_ms = slow != nullptr ? guint(std::max(0, std::atoi(slow))) : 0;
  // Typed through the X server (KESTRUNE_OWNER_DIALOG_KEYS=1) rather than set in the entry.
  const bool by_keys = std::getenv("KESTRUNE_OWNER_DIALOG_KEYS") != nullptr;
  char folder_template[] = "/tmp/kestrune-pam-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path policies(folder_template);
  // The system's own password check of this user, whom "wrong" never lets in; a
  // program run before it each time, as the check's helper is for a user other
  // than root; and a short wait after a refusal where the system waits seconds.
  std::ofstream(policies / "kestrune") << "auth optional pam_exec.so quiet /bin/true\n"
                                          "auth optional pam_faildelay.so delay=250000\n"
                                          "auth required pam_unix.so nodelay\n"
                                          "account required pam_permit.so\n";
  Window* window = nullptr;
  Json report;
  std::atomic<int> asked{0};
  std::mutex responders_mu;
  std::deque<PasswordResponder> responders;
  ownerauth::PamOptions pam;
  pam.config_dir = policies.string();
  pam.prompt = [&](const ownerauth::PasswordRequest& req) -> Result<std::optional<std::string>> {
    PasswordResponder* wrong = nullptr;
    {
      std::lock_guard lock(responders_mu);
      wrong = &responders.emplace_back(PasswordResponder::Act::kVerify, "wrong");
    }
    // Looked for until it shows, then answered as a person would: at once, or after
    // as long as a person may take (KESTRUNE_OWNER_DIALOG_ANSWER_MS).
    g_timeout_add(answer_ms > 0 ? answer_ms : 100 + 150 * (asked % 4), by_keys ? TypePassword : AnswerPassword, wrong);
    ++asked;
    return window->AskPassword({req.reason, req.prompt, req.note, req.visible, "验证设备所有者", "验证", "取消"});
  };
  pam.retry_note = [] { return std::string("wrong, try again"); };
  std::unique_ptr<ownerauth::Authenticator> owner = ownerauth::NewPamAuthenticator(std::move(pam));
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", R"(<p>reveal</p><script>
(async () => {
  const out = {rounds: 0, echoes: 0, answers: []};
  let ticks = 0;
  kestrune.on("tick", () => { ticks++; });
  try {
    for (let round = 0; round < )" + std::to_string(rounds) + R"(; round++) {
      let done = false;
      const slow = kestrune.call("Reveal").then((v) => { done = true; return v; },
                                               (e) => { done = true; throw e; });
      while (!done && round % 2 == 1) {
        if ((await kestrune.call("Echo", out.echoes)) !== out.echoes) throw new Error("echo");
        out.echoes++;
        await new Promise((r) => setTimeout(r, 15));
      }
      const answer = await slow;
      if (out.answers.length < 4) out.answers.push(answer);
      out.ticks = ticks;
      out.rounds++;
    }
  } catch (e) {
    out.error = String(e);
  }
  kestrune.call("Report", out);
})();
</script>)"}});
  o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  o.methods["Reveal"] = [&](const Context&, const Json&) -> Result<Json> {
    std::atomic<bool> answered{false};
    std::thread ticker([&] {
      for (int n = 0; !answered; ++n) {
        (void)window->Emit("tick", Json{{"n", n}});
        std::this_thread::sleep_for(std::chrono::milliseconds(n % 7 == 0 ? 300 : 40));
      }
    });
    const int32_t code = owner->Authenticate("reveal a strict item");
    answered = true;
    ticker.join();
    return code == ownerauth::kFailed ? Json("refused") : Json(code);
  };
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  ASSERT_FALSE(shell::Run(std::move(o)));
  std::filesystem::remove_all(policies);
  // A user the system's check does not know (no entry in the password database) is
  // refused before anything is asked: nothing of the dialog is then tried.
  if (asked == 0 && report.contains("answers") && report["answers"][0] == ownerauth::kUnavailable)
    GTEST_SKIP() << "the system's password check cannot check this user";
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report.value("rounds", 0), rounds) << report.dump();
  EXPECT_EQ(asked.load(), 3 * rounds) << "each round asks three times";
  EXPECT_EQ(report["answers"][0], "refused") << report.dump();
}

// Calls whose answers come after the page has been quiet for longer than the web
// view keeps its own script engine of this process idle (it makes a new one for what
// comes next): each answer, a result and an error, reaches the page whole, and the
// page's calls after it are answered too. Nothing else happens meanwhile, no call and
// no event, as while a person reads a password dialog; the wait is the least that
// reaches that state, a slower machine only waits longer.
TEST(ShellLateAnswers, AnswersAfterTheWebViewWentIdleReachThePage) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  constexpr int kRounds = 2;
  constexpr auto kQuiet = std::chrono::seconds(13);
  Window* window = nullptr;
  Json report;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", R"(<script>
(async () => {
  const out = {rounds: 0, results: [], errors: [], after: []};
  try {
    for (let round = 0; round < )" + std::to_string(kRounds) + R"(; round++) {
      const [result, error] = await Promise.allSettled([kestrune.call("Late", round, false),
                                                        kestrune.call("Late", round, true)]);
      if (result.status !== "fulfilled") throw new Error("the result failed: " + result.reason);
      if (error.status !== "rejected") throw new Error("the error was answered as a result");
      out.results.push(result.value);
      out.errors.push(error.reason instanceof Error ? error.reason.message : "not an Error");
      out.after.push(await kestrune.call("Echo", "after " + round));
      out.rounds++;
    }
  } catch (e) {
    out.error = String(e);
  }
  kestrune.call("Report", out);
})();
</script>)"}});
  o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  o.methods["Late"] = [&](const Context&, const Json& args) -> Result<Json> {
    std::this_thread::sleep_for(kQuiet);
    const int round = args.at(0).get<int>();
    if (args.at(1).get<bool>()) return Fail(Error::New("refused in round " + std::to_string(round) + " «нет»"));
    return Json{{"round", round}, {"text", "答案 \u2028 \"quoted\" " + std::string(200000, 'x')}};
  };
  o.methods["Report"] = [&](const Context&, const Json& args) -> Result<Json> {
    report = args.at(0);
    window->Quit();
    return nullptr;
  };
  o.on_startup = [&](Window& w) { window = &w; };
  ASSERT_FALSE(shell::Run(std::move(o)));
  ASSERT_FALSE(report.contains("error")) << report.dump().substr(0, 400);
  ASSERT_EQ(report.value("rounds", 0), kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const Json& r = report["results"][round];
    EXPECT_EQ(r.value("round", -1), round);
    EXPECT_EQ(r.value("text", ""), "答案 \u2028 \"quoted\" " + std::string(200000, 'x'));
    EXPECT_EQ(report["errors"][round], "refused in round " + std::to_string(round) + " «нет»");
    EXPECT_EQ(report["after"][round], "after " + std::to_string(round));
  }
}

// One window whose page makes calls that are still running when the window ends, so
// that every answer comes after it.
void RunWithLateAnswers(int calls) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool ended = false;
  std::thread quitter;
  Options o;
  o.size = {400, 300};
  o.assets = ServeFiles({{"index.html", "<script>for (let i = 0; i < " + std::to_string(calls) +
                                            "; i++) kestrune.call('Slow');</script>"}});
  o.methods["Slow"] = [&](const Context&, const Json&) -> Result<Json> {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return ended; });
    return "late";
  };
  o.on_dom_ready = [&](Window& w) {
    quitter = std::thread([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return waiting == calls; });
      }
      w.Quit();
    });
  };
  o.on_shutdown = [&](Window&) {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  };
  EXPECT_FALSE(shell::Run(std::move(o)));
  quitter.join();
}

// Calls still running when the window ends, whose answers come after it: the shell
// lets each reply go once its workers are done (telling the page, which is gone, that
// the window closed), window after window, and nothing of it fails.
TEST(ShellLateAnswers, AnswersAfterTheWindowEndedAreLetGo) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  for (int round = 0; round < 3; ++round) RunWithLateAnswers(3);
}

}  // namespace
}  // namespace kestrune::shell

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
