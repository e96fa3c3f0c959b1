// The device owner's password dialog in the real window under a private X server,
// asked by PAM over a policy of the test's own whose module writes a long text with
// lines, a word longer than any line, escapes and direction marks: the desktop's own
// words frame the module's, the dialog stays on the screen at every text size, no
// text runs out of it, and what was typed is never shown.
#include <gtest/gtest.h>
#include <grp.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::desktop {
namespace {

// One text of a dialog as it was drawn.
struct DrawnText {
  std::string text;
  bool inside = false;      // its box lies inside the dialog
  bool fits = false;        // its drawn text fits its box
  int lines = 0;
};

// One dialog as it was drawn, read on the toolkit's thread before it was answered.
struct DrawnOwnerDialog {
  int width = 0, height = 0;
  GdkRectangle screen{};
  bool hidden = false;
  std::vector<DrawnText> texts;
};

// Finds each new owner dialog once drawn, reads it, and answers it with typed; and
// each message the program shows over the window, read and answered with its first
// button.
struct OwnerDialogReader {
  std::string title;  // of the dialog to read; set before each check
  std::string typed;
  std::mutex mu;
  std::vector<DrawnOwnerDialog> drawn;
  std::vector<std::vector<std::string>> messages;  // the texts of each message shown
  std::atomic<bool> stop{false};
};

// The reader's timer, gone with its test: a window that quits before the timer's next
// turn leaves it on the default loop, where the next test's window would run it on a
// reader that is no more.
struct ReaderSource {
  guint id = 0;
  ReaderSource& operator=(guint source) {
    id = source;
    return *this;
  }
  ~ReaderSource() {
    if (GSource* s = id != 0 ? g_main_context_find_source_by_id(nullptr, id) : nullptr) g_source_destroy(s);
  }
};

void CollectOwnerDialogWidgets(GtkWidget* w, std::vector<GtkWidget*>* out) {
  out->push_back(w);
  if (!GTK_IS_CONTAINER(w)) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k != nullptr; k = k->next) CollectOwnerDialogWidgets(GTK_WIDGET(k->data), out);
  g_list_free(kids);
}

gboolean ReadAndAnswerOwnerDialog(gpointer data) {
  auto* r = static_cast<OwnerDialogReader*>(data);
  if (r->stop) return G_SOURCE_REMOVE;
  std::string title;
  {
    std::lock_guard lock(r->mu);
    title = r->title;
  }
  GtkWidget* dialog = nullptr;
  GtkWidget* message = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w) && g_object_get_data(G_OBJECT(w), "read") == nullptr)
      message = w;
    else if (GTK_IS_DIALOG(w) && gtk_widget_get_mapped(w) && g_object_get_data(G_OBJECT(w), "read") == nullptr &&
        title == gtk_window_get_title(GTK_WINDOW(w)))
      dialog = w;
  }
  g_list_free(tops);
  if (message != nullptr) {
    std::vector<GtkWidget*> all;
    CollectOwnerDialogWidgets(message, &all);
    std::vector<std::string> texts;
    for (GtkWidget* w : all)
      if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) && gtk_widget_get_ancestor(w, GTK_TYPE_BUTTON) == nullptr)
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    g_object_set_data(G_OBJECT(message), "read", message);
    {
      std::lock_guard lock(r->mu);
      r->messages.push_back(std::move(texts));
    }
    gtk_dialog_response(GTK_DIALOG(message), 0);
    return G_SOURCE_CONTINUE;
  }
  // Read once it has its size.
  if (dialog == nullptr || gtk_widget_get_allocated_width(dialog) <= 1) return G_SOURCE_CONTINUE;
  std::vector<GtkWidget*> all;
  CollectOwnerDialogWidgets(dialog, &all);
  DrawnOwnerDialog d;
  d.width = gtk_widget_get_allocated_width(dialog);
  d.height = gtk_widget_get_allocated_height(dialog);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog), gtk_widget_get_window(dialog));
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &d.screen);
  GtkEntry* entry = nullptr;
  for (GtkWidget* w : all) {
    if (GTK_IS_ENTRY(w)) entry = GTK_ENTRY(w);
    if (!GTK_IS_LABEL(w) || !gtk_widget_get_mapped(w)) continue;
    // The buttons' labels are the program's own short words.
    if (gtk_widget_get_ancestor(w, GTK_TYPE_BUTTON) != nullptr) continue;
    DrawnText t;
    t.text = gtk_label_get_text(GTK_LABEL(w));
    int x = -1, y = -1;
    const int aw = gtk_widget_get_allocated_width(w), ah = gtk_widget_get_allocated_height(w);
    if (gtk_widget_translate_coordinates(w, dialog, 0, 0, &x, &y))
      t.inside = x >= 0 && y >= 0 && x + aw <= d.width && y + ah <= d.height;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(w));
    int pw = 0, ph = 0;
    pango_layout_get_pixel_size(layout, &pw, &ph);
    t.fits = pw <= aw && ph <= ah;
    t.lines = pango_layout_get_line_count(layout);
    d.texts.push_back(std::move(t));
  }
  if (entry == nullptr) return G_SOURCE_CONTINUE;
  d.hidden = !gtk_entry_get_visibility(entry);
  g_object_set_data(G_OBJECT(dialog), "read", dialog);
  {
    std::lock_guard lock(r->mu);
    r->drawn.push_back(std::move(d));
  }
  gtk_entry_set_text(entry, r->typed.c_str());
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return G_SOURCE_CONTINUE;
}

// The text size, as the desktop's text scaling setting gives it: the toolkit's
// resolution for fonts, 96 dots per inch at 1.
void SetTextScale(double scale) {
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", int(96 * 1024 * scale), nullptr);
}

// What the module writes before each password prompt: more than any dialog shows.
std::string LongModuleText() {
  std::string text = "Notice from the administrators of this machine\n\n\tPlease read all of it.\x1b[31m red\x1b[0m\n";
  text += "\u202eReversed words would read backwards\u202c and zero\u200bwidths\n";
  text += std::string(300, 'W') + "\n";
  for (int i = 0; i < 30; ++i) text += "Line " + std::to_string(i) + " of a long module message, 本机管理员的通知。\n";
  return text;
}

TEST(OwnerDialogWindow, AModulesLongTextStaysInsideTheDialogInOurWordsAtEveryTextSize) {
  if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason();
  // The helper of a user who is not root then answers for no password (the test of
  // that is the one below).
  if (geteuid() != 0 && ownerauth::ProcessHindrance() != ownerauth::Hindrance::kUnknown)
    GTEST_SKIP() << "this process is traced or has new privileges forbidden: the system checks no password";
  const std::string typed = "typed-secret-5b9e";
  char folder_template[] = "/tmp/kestrune-owner-dialog-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path policies(folder_template);
  std::ofstream(policies / "notice.txt") << LongModuleText();
  // The system's own password check of this user, whom the typed text never lets in.
  std::ofstream(policies / "kestrune") << "auth optional pam_echo.so file=" << (policies / "notice.txt").string()
                                       << "\nauth required pam_unix.so nodelay\naccount required pam_permit.so\n";

  struct Step {
    double scale;
    const i18n::Messages* language;
    std::string frame;  // how the desktop's words begin what the module said
  };
  const std::vector<Step> steps = {
      {1, &i18n::English(), "This computer says: “"},
      {2, &i18n::English(), "This computer says: “"},
      {3, &i18n::English(), "This computer says: “"},
      {2, &i18n::SimplifiedChinese(), "这台电脑提示：“"},
      {2.5, &i18n::TraditionalChinese(), "這台電腦提示：「"},
  };
  OwnerDialogReader reader;
  ReaderSource reading;
  reader.typed = typed;
  std::vector<int32_t> codes;
  std::vector<size_t> dialogs_of_step;
  std::thread worker;
  shell::Options o;
  o.size = {320, 240};
  o.assets = shell::ServeFiles({{"index.html", "<p>owner</p>"}});
  o.on_dom_ready = [&](shell::Window& w) {
    reading = g_timeout_add(20, ReadAndAnswerOwnerDialog, &reader);
    worker = std::thread([&] {
      for (const Step& step : steps) {
        std::promise<void> scaled;
        auto set = [&] {
          SetTextScale(step.scale);
          scaled.set_value();
        };
        g_idle_add([](gpointer f) -> gboolean {
          (*static_cast<decltype(set)*>(f))();
          return G_SOURCE_REMOVE;
        }, &set);
        scaled.get_future().wait();
        i18n::testing::ScopedInterface language(*step.language);
        {
          std::lock_guard lock(reader.mu);
          reader.title = std::string(i18n::Say(i18n::text::kOwnerPasswordTitle));
        }
        ownerauth::PamOptions pam = WindowOwnerPamOptions(&w);
        pam.config_dir = policies.string();
        codes.push_back(ownerauth::NewPamAuthenticator(std::move(pam))->Authenticate("reveal a strict item"));
        std::lock_guard lock(reader.mu);
        dialogs_of_step.push_back(reader.drawn.size());
      }
      reader.stop = true;
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  std::filesystem::remove_all(policies);

  ASSERT_EQ(codes.size(), steps.size());
  // A user the system's check does not know is refused before anything is asked.
  if (reader.drawn.empty() && codes[0] == ownerauth::kUnavailable)
    GTEST_SKIP() << "the system's password check cannot check this user";
  size_t first = 0;
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    SCOPED_TRACE("text scale " + std::to_string(step.scale) + " in " + step.frame);
    i18n::testing::ScopedInterface language(*step.language);
    const std::string retry_note(i18n::Say(i18n::text::kOwnerPasswordRetryNote));
    EXPECT_EQ(codes[s], ownerauth::kFailed) << "three wrong answers";
    ASSERT_EQ(dialogs_of_step[s] - first, size_t(ownerauth::kMaxAttempts)) << "each wrong answer asks again";
    for (size_t i = first; i < dialogs_of_step[s]; ++i) {
      const DrawnOwnerDialog& d = reader.drawn[i];
      SCOPED_TRACE("dialog " + std::to_string(i - first + 1));
      EXPECT_TRUE(d.hidden) << "the entry shows what is typed";
      EXPECT_GT(d.screen.width, 0);
      EXPECT_LE(d.width, d.screen.width) << "wider than the screen";
      EXPECT_LE(d.height, d.screen.height) << "taller than the screen";
      const DrawnText* said = nullptr;
      for (const DrawnText& t : d.texts) {
        EXPECT_TRUE(t.inside) << "a text out of the dialog: " << t.text;
        EXPECT_TRUE(t.fits) << "a text larger than its place: " << t.text;
        EXPECT_EQ(t.text.find(typed), std::string::npos) << "what was typed is shown: " << t.text;
        for (const char* hidden : {"\x1b", "\u202e", "\u200b", "\t"})
          EXPECT_EQ(t.text.find(hidden), std::string::npos) << "a control character of the module is shown";
        if (t.text.find(step.frame) != std::string::npos) said = &t;
      }
      ASSERT_NE(said, nullptr) << "the module's text is not framed in the interface's words";
      EXPECT_NE(said->text.find("Notice from the administrators"), std::string::npos) << said->text;
      EXPECT_NE(said->text.find("…"), std::string::npos) << "a cut text does not say it was cut: " << said->text;
      EXPECT_EQ(said->text.find("Line 29"), std::string::npos) << "the whole text is shown";
      EXPECT_GE(said->lines, 2) << "the module's lines are not kept";
      // Our own note after a wrong answer, above the module's words.
      EXPECT_EQ(said->text.find(retry_note) != std::string::npos, i > first) << said->text;
    }
    first = dialogs_of_step[s];
  }
}

// How the child of RunInChild differs from this process.
struct Child {
  bool no_new_privileges = false;  // it has forbidden itself new privileges
  bool not_root = false;           // it becomes a user who is not root before its test (see BecomeNotRoot)
};

// Set for a child of RunInChild that is to become a user who is not root: the home made
// for that user, which the parent removes once the child has ended, however it ended.
constexpr const char* kNotRootHome = "KESTRUNE_OWNER_TEST_HOME";

// The user a root child becomes: one every system has, whose password pam_unix's
// helper reads and checks like any other's (it answers that a typed one is wrong).
constexpr const char* kNotRootUser = "nobody";

// Runs this one test again in a child, started anew from this program as root or as
// whoever runs it, and changed as how says; its output joins this one's. The child's
// own skip is this test's.
void RunInChild(const std::string& test, Child how) {
  std::string home;
  if (how.not_root) {
    const passwd* user = getpwnam(kNotRootUser);
    if (user == nullptr) GTEST_SKIP() << "this system has no user " << kNotRootUser;
    // WebKit and the toolkit keep files in the home of the user they run as.
    char home_template[] = "/tmp/kestrune-owner-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home_template), nullptr);
    home = home_template;
    if (::chown(home.c_str(), user->pw_uid, user->pw_gid) != 0) {
      const int why = errno;
      std::filesystem::remove(home);
      FAIL() << "cannot give the home to " << kNotRootUser << ": " << std::strerror(why);
    }
  }
  // Made before the fork: the child of a process with threads calls nothing that
  // allocates before it runs the program anew.
  const std::string filter = "--gtest_filter=" + test;
  const std::string home_variable = std::string(kNotRootHome) + "=" + home;
  // The child reports through this process: a report file asked of the test program
  // is this one's to write (as another user the child could not write it at all).
  const std::string home_prefix = std::string(kNotRootHome) + "=";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind(home_prefix, 0) != 0 && entry.rfind("GTEST_OUTPUT=", 0) != 0) env.push_back(*e);
  }
  if (!home.empty()) env.push_back(const_cast<char*>(home_variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (how.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!home.empty()) {
    std::error_code gone;
    std::filesystem::remove_all(home, gone);
  }
  std::cout << said;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child" << (how.no_new_privileges ? " under no_new_privs" : "") << (how.not_root ? " that is not root" : "")
      << " failed";
  if (said.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped in the child";
  ASSERT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << "the child ran no test";
}

// Whether this process is the child of RunInChild that is to become a user who is
// not root, and has not yet.
bool ToBecomeNotRoot() {
  const char* home = std::getenv(kNotRootHome);
  return geteuid() == 0 && home != nullptr && *home != '\0';
}

// In the child of RunInChild with not_root, started as root: becomes kNotRootUser, with
// the home made for it, before anything of the toolkit runs. Root's own folders of the
// desktop's kinds are not that user's to write.
void BecomeNotRoot() {
  const std::string home = std::getenv(kNotRootHome);
  const passwd* user = getpwnam(kNotRootUser);
  ASSERT_NE(user, nullptr);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  setenv("HOME", home.c_str(), 1);
  for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                               "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"})
    unsetenv(variable);
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setgid(gid), 0);
  ASSERT_EQ(setuid(uid), 0);
  ASSERT_NE(geteuid(), 0u);
  // A process that changed its user may not be traced by its own user, and the leak
  // check at the end stops the program's threads by tracing them.
  ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

// A password the system cannot check, in each language in turn, through the real
// window and the system's pam_unix: the dialog asks once and then says that this
// computer could not check it, with cause, and the page hears only that protected
// knowledge is unavailable. at_process_limit: each check runs while this process may
// start no other (its user is not root), as where the user has as many as allowed.
void ExpectUncheckedSaidInEveryLanguage(const i18n::Text& cause, bool at_process_limit) {
  if (!shell::shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shell::shelltest::Xvfb::Get().reason();
  char folder_template[] = "/tmp/kestrune-owner-unchecked-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path policies(folder_template);
  std::ofstream(policies / "kestrune") << "auth required pam_unix.so nodelay\naccount required pam_permit.so\n";

  const std::vector<const i18n::Messages*> languages = {&i18n::English(), &i18n::SimplifiedChinese(),
                                                        &i18n::TraditionalChinese()};
  OwnerDialogReader reader;
  ReaderSource reading;
  reader.typed = "any-password-3c7a";
  std::vector<Error> denied;
  std::vector<size_t> dialogs_after, messages_after;
  std::thread worker;
  shell::Options o;
  o.size = {320, 240};
  o.assets = shell::ServeFiles({{"index.html", "<p>owner</p>"}});
  o.on_dom_ready = [&](shell::Window& w) {
    reading = g_timeout_add(20, ReadAndAnswerOwnerDialog, &reader);
    worker = std::thread([&] {
      for (const i18n::Messages* language : languages) {
        i18n::testing::ScopedInterface in(*language);
        {
          std::lock_guard lock(reader.mu);
          reader.title = std::string(i18n::Say(i18n::text::kOwnerPasswordTitle));
        }
        ownerauth::PamOptions pam = WindowOwnerPamOptions(&w);
        pam.config_dir = policies.string();
        rlimit was{};
        getrlimit(RLIMIT_NPROC, &was);
        if (at_process_limit) {
          // Met from the password's answer until the check says it could not be made:
          // the toolkit too needs a thread now and then to draw a dialog (the fonts'
          // matching), and ends the program when it gets none.
          pam.prompt = [was, ask = pam.prompt](const ownerauth::PasswordRequest& r) {
            auto typed = ask(r);
            const rlimit met{1, was.rlim_max};
            setrlimit(RLIMIT_NPROC, &met);
            return typed;
          };
          pam.unchecked = [was, tell = pam.unchecked](ownerauth::Hindrance why) {
            setrlimit(RLIMIT_NPROC, &was);
            tell(why);
          };
        }
        denied.push_back(NewPlatformProtectedAuthenticator(ownerauth::NewPamAuthenticator(std::move(pam)))
                             ->Authenticate("reveal a strict item"));
        setrlimit(RLIMIT_NPROC, &was);
        std::lock_guard lock(reader.mu);
        dialogs_after.push_back(reader.drawn.size());
        messages_after.push_back(reader.messages.size());
      }
      reader.stop = true;
      w.Quit();
    });
  };
  ASSERT_FALSE(shell::Run(std::move(o)));
  worker.join();
  std::filesystem::remove_all(policies);

  ASSERT_EQ(denied.size(), languages.size());
  if (reader.drawn.empty() && reader.messages.empty())
    GTEST_SKIP() << "the system's password check cannot check this user";
  size_t dialogs = 0, messages = 0;
  for (size_t s = 0; s < languages.size(); ++s) {
    i18n::testing::ScopedInterface in(*languages[s]);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    EXPECT_TRUE(denied[s].Is(kErrProtectedAuthenticationUnavailable)) << denied[s].Text();
    EXPECT_EQ(protectedAuthenticationRefusal(denied[s]).Text(), kErrProtectedKnowledgeUnavailable.Text())
        << "the page hears another cause";
    EXPECT_EQ(dialogs_after[s] - dialogs, 1u) << "asked again for a password that cannot be checked";
    ASSERT_EQ(messages_after[s] - messages, 1u) << "the person is not told why";
    const std::vector<std::string>& texts = reader.messages[messages];
    auto shows = [&](const i18n::Text& text) {
      return std::find(texts.begin(), texts.end(), std::string(i18n::Say(text))) != texts.end();
    };
    EXPECT_TRUE(shows(i18n::text::kOwnerPasswordUncheckedTitle));
    EXPECT_TRUE(shows(cause));
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find(reader.typed), std::string::npos) << "what was typed is shown";
      EXPECT_EQ(t.find(i18n::Say(i18n::text::kOwnerPasswordRetryNote)), std::string::npos) << "said to be wrong: " << t;
    }
    dialogs = dialogs_after[s];
    messages = messages_after[s];
  }
}

// Its setgid helper runs without its group here, so it answers the same for the right
// password and a wrong one. Root reads the passwords without the helper: as root, the
// test runs in a child that becomes a user who is not root.
TEST(OwnerDialogWindow, APasswordTheSystemCannotCheckIsSaidSoInEveryLanguageAndEndsUnavailable) {
  const std::string self = "OwnerDialogWindow.APasswordTheSystemCannotCheckIsSaidSoInEveryLanguageAndEndsUnavailable";
  if (ToBecomeNotRoot()) {
    BecomeNotRoot();
    if (HasFatalFailure()) return;
  }
  if (geteuid() == 0 || ownerauth::ProcessHindrance() != ownerauth::Hindrance::kNoNewPrivileges) {
    RunInChild(self, {.no_new_privileges = true, .not_root = geteuid() == 0});
    return;
  }
  ExpectUncheckedSaidInEveryLanguage(i18n::text::kOwnerPasswordUncheckedNoNewPrivileges, false);
}

// Its helper cannot start at all, and pam_unix refuses the right password as wrong.
// Root has no process limit and reads the passwords itself: as root, the test runs in a
// child that becomes a user who is not root.
TEST(OwnerDialogWindow, APasswordCheckedAtTheProcessLimitIsSaidUncheckedInEveryLanguageAndEndsUnavailable) {
  if (ToBecomeNotRoot()) {
    BecomeNotRoot();
    if (HasFatalFailure()) return;
  }
  if (geteuid() == 0) {
    RunInChild("OwnerDialogWindow.APasswordCheckedAtTheProcessLimitIsSaidUncheckedInEveryLanguageAndEndsUnavailable",
               {.not_root = true});
    return;
  }
  if (ownerauth::ProcessHindrance() != ownerauth::Hindrance::kUnknown)
    GTEST_SKIP() << "traced or with new privileges forbidden, the helper cannot check in any case";
  ExpectUncheckedSaidInEveryLanguage(i18n::text::kOwnerPasswordUncheckedProcessLimit, true);
}

}  // namespace
}  // namespace kestrune::desktop

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
