// The program WebKitWebDriver starts in the front end's window test: the App in the
// real window with the embedded page, built as the program builds it, allowing
// automation only with the switch the driver passes, and with test methods of its
// own: one streams a scripted turn through the window's own event path, one raises
// the menu's "app:open-settings", and one makes another writer change config.toml
// once, in the middle of the next appearance commit. With KESTRUNE_FIXTURE_STRICT_OWNER
// set, protected knowledge keeps its key in memory, takes every confirmation as given
// and lets one save through unasked; every later proof is the device owner's real
// dialog in this window, checked by the system's PAM policy (and with
// KESTRUNE_FIXTURE_WINDOW_CONFIRM every later confirmation the program's own dialog).
// With KESTRUNE_FIXTURE_HOLD_WORDS set to the start of a script's words' file name
// ("zh-", "zh-TW-"), the page's fetches of those words are answered only once the page
// fetches "/__release-words", as a loaded machine answers them late.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "config/roots.h"
#include "desktop/app/main_window.h"
#include "desktop/bound_services.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/settings/appearance_journal.h"
#include "event/event.h"
#include "pagetest/held_words.h"
#include "pagetest/scripted_turn.h"

namespace {

using namespace kestrune;

struct TakenConfirmation final : desktop::ProtectedActionConfirmer {
  Error Confirm(const desktop::ProtectedNativeConfirmationRequest&) override { return {}; }
};

// With KESTRUNE_FIXTURE_WINDOW_CONFIRM set, every confirmation after the first (the
// item's save) is the program's own question dialog in this window.
struct GivenThenTheWindows final : desktop::ProtectedActionConfirmer {
  explicit GivenThenTheWindows(std::shared_ptr<desktop::ProtectedActionConfirmer> w) : window(std::move(w)) {}
  Error Confirm(const desktop::ProtectedNativeConfirmationRequest& request) override {
    if (calls++ == 0) return {};
    return window->Confirm(request);
  }
  std::shared_ptr<desktop::ProtectedActionConfirmer> window;
  std::atomic<int> calls{0};
};

// The first proof is given (the save of the item, whose password is no test's to
// know), every later one is the window's own dialog over the system's policy.
struct OwnerAfterTheFirstSave final : desktop::PlatformProtectedAuthenticator {
  explicit OwnerAfterTheFirstSave(desktop::App& a) : app(a) {}
  Error Authenticate(std::string_view reason) override {
    if (calls++ == 0) return {};
    return desktop::NewWindowProtectedAuthenticator(app.window())->Authenticate(reason);
  }
  desktop::App& app;
  std::atomic<int> calls{0};
};

}  // namespace

int main(int argc, char** argv) {
  auto paths = desktop::CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(stderr, "Error: %s\n", paths.error().Text().c_str());
    return 1;
  }
  desktop::App app(desktop::WithBoundServices(desktop::AppServices::Program()));
  shell::Options o = desktop::ShellOptions(app, *paths, desktop::SavedInitialWindow());
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  frontend::testing::WordsChunk held_words;
  if (const char* prefix = std::getenv("KESTRUNE_FIXTURE_HOLD_WORDS"); prefix != nullptr && *prefix != '\0') {
    held_words.prefix = prefix;
    held_words.hold = true;
    o.assets = shell::Chain({held_words.Middleware()}, std::move(o.assets));
    // A fetch still held when the window ends would keep its worker, and the end, waiting.
    o.on_shutdown = [&held_words, then = std::move(o.on_shutdown)](shell::Window& w) {
      held_words.Release();
      if (then) then(w);
    };
  }
  o.methods["EmitTestTurn"] = [&app](const Context&, const Json&) -> Result<Json> {
    shell::Window* w = app.window();
    if (w == nullptr) return Fail(Error::New("no window"));
    for (const Json& e : frontend::testing::ScriptedTurn()) TRY(w->Emit("agent:event", e));
    return nullptr;
  };
  o.methods["OpenTestSettings"] = [&app](const Context&, const Json&) -> Result<Json> {
    shell::Window* w = app.window();
    if (w == nullptr) return Fail(Error::New("no window"));
    TRY(w->Emit("app:open-settings", Json::object()));
    return nullptr;
  };
  // The text replaces config.toml between the commit's two compares of the file, as
  // an editor saving it then would; once.
  o.methods["ArmTestConfigWriter"] = [&app](const Context&, const Json& args) -> Result<Json> {
    auto service = std::dynamic_pointer_cast<desktop::DesktopAppearanceService>(app.services().appearance);
    if (!service || !args.is_array() || args.empty() || !args[0].is_string())
      return Fail(Error::New("no appearance service, or no text"));
    auto armed = std::make_shared<std::string>(args[0].get<std::string>());
    auto fired = std::make_shared<bool>(false);
    desktop::DesktopAppearanceHooks hooks;
    hooks.before_config_cas = [armed, fired]() -> Error {
      if (*fired) return {};
      *fired = true;
      std::ofstream(config::UserConfigPath(), std::ios::binary | std::ios::trunc) << *armed;
      return {};
    };
    service->SetHooks(std::move(hooks));
    return nullptr;
  };
  if (std::getenv("KESTRUNE_FIXTURE_STRICT_OWNER") != nullptr) {
    desktop::KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [k = std::make_shared<desktop::testing::MemoryKeychain>()] { return k; };
    if (std::getenv("KESTRUNE_FIXTURE_WINDOW_CONFIRM") != nullptr)
      seams.protected_confirmer =
          std::make_shared<GivenThenTheWindows>(desktop::NewWindowProtectedActionConfirmer(app.knowledge()->host()));
    else
      seams.protected_confirmer = std::make_shared<TakenConfirmation>();
    seams.protected_authenticator = std::make_shared<OwnerAfterTheFirstSave>(app);
    if (Error err = app.knowledge()->ReplaceSeamsForTesting(std::move(seams))) {
      std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
      return 1;
    }
    // Saves one strict item through the App's own methods; answers its id.
    o.methods["SaveTestStrictItem"] = [&app](const Context& ctx, const Json&) -> Result<Json> {
      auto m = app.Methods();
      Json confirmed =
          TRY(m["KnowledgeConfirmProtectedAction"](ctx, Json::array({Json{{"purpose", "save"}, {"itemId", ""}}})));
      Json saved = TRY(m["KnowledgeSaveProtected"](
          ctx, Json::array({Json{{"capability", confirmed["capability"]},
                                 {"category", "api_key"},
                                 {"service", "GitHub"},
                                 {"secret", "sk-strict-window-0123456789"},
                                 {"localMode", "strict"}}})));
      return saved["item"]["id"];
    };
  }
  if (Error err = shell::Run(std::move(o))) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 0;
}
