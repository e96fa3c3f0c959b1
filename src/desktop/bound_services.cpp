#include "desktop/bound_services.h"

#include "config/roots.h"
#include "desktop/account/secret_store.h"
#include "desktop/account/session.h"
#include "desktop/app.h"
#include "desktop/build_settings.h"
#include "desktop/tab_binding.h"
#include "desktop/update/updater.h"
#include "desktop/voice/voice.h"

namespace kestrune::desktop {

struct BoundServices {
  std::unique_ptr<update::Updater> updater;
  std::unique_ptr<voice::Voice> voice;
  std::unique_ptr<account::AccountSession> account;
};

namespace {

update::UpdaterDeps updaterDeps(App& app, std::function<void()> quit) {
  update::UpdaterDeps d;
  d.settings =
      update::Settings::FromBuild(std::string(Version()), std::string(Channel()), SelfInstallAllowed());
  auto roots = config::ResolveUserRoots();
  if (roots) d.cache_root = roots->cache_home;
  // The user's settings choose the proxy, not a kestrune.toml where the program started.
  d.config_root = GlobalTabWorkspaceRoot();
  d.emit = [&app](std::string_view event, const Json& payload) {
    if (shell::Window* w = app.window()) (void)w->Emit(event, payload);
  };
  d.open_url = [&app](std::string_view url) -> Error {
    shell::Window* w = app.window();
    if (!w) return Error::New("the window is not open");
    return w->OpenExternal(url);
  };
  d.quit = std::move(quit);
  return d;
}

Result<Json> done(const Error& err) {
  if (err) return Fail(err);
  return nullptr;
}

void bindUpdater(const update::Updater& u, shell::Methods& m) {
  m["Version"] = [&u](const Context&, const Json&) -> Result<Json> { return u.Version(); };
  m["CheckUpdate"] = [&u](const Context& ctx, const Json&) -> Result<Json> {
    return Json(u.CheckUpdate(ctx));
  };
  m["OpenDownloadPage"] = [&u](const Context& ctx, const Json&) -> Result<Json> {
    u.OpenDownloadPage(ctx);
    return nullptr;
  };
  m["DownloadUpdate"] = [&u](const Context& ctx, const Json&) -> Result<Json> {
    auto result = TRY(u.DownloadUpdate(ctx));
    if (!result) return nullptr;
    return Json(*result);
  };
  m["InstallUpdate"] = [&u](const Context& ctx, const Json&) -> Result<Json> {
    return done(u.InstallUpdate(ctx));
  };
  m["ApplyUpdate"] = [&u](const Context& ctx, const Json&) -> Result<Json> {
    return done(u.ApplyUpdate(ctx));
  };
}

void bindVoice(const voice::Voice& v, shell::Methods& m) {
  m["VoiceInputCapabilities"] = [&v](const Context&, const Json&) -> Result<Json> {
    return Json(v.GetVoiceInputCapabilities());
  };
  m["TranscribeVoiceInput"] = [&v](const Context&, const Json& args) -> Result<Json> {
    if (!args.is_array() || args.empty()) return Fail(Error::New("argument 1 must be a voice input request"));
    auto request = TRY(voice::DecodeVoiceInputRequest(args[0]));
    return Json(TRY(v.TranscribeVoiceInput(request)));
  };
  m["OpenMicrophoneSettings"] = [&v](const Context&, const Json&) -> Result<Json> {
    return done(v.OpenMicrophoneSettings());
  };
}

account::AccountSessionOptions accountOptions(App& app) {
  account::AccountSessionOptions o;
  o.make_client = [] {
    account::ClientOptions c;
    c.base_url = account::ControlPlaneBaseURL(DefaultControlPlaneURL());
    c.version = std::string(Version());
    c.secrets = account::NewDefaultAccountSecretStore();
    return account::Client::NewDefault(std::move(c));
  };

  o.emit = [&app](std::string_view event, const Json& payload) {
    if (shell::Window* w = app.window()) (void)w->Emit(event, payload);
  };
  o.start_runtime = [&app] { app.StartAuthenticatedRuntime(); };
  // The managed provider joins the user configuration as every settings write does,
  // one at a time with the others.
  o.settings_write_mu = &app.SettingsWriteMutex();
  return o;
}

// The account methods answer with the view, or with the error alone when one came.
Result<Json> viewOrError(const account::ViewResult& r) {
  if (r.err) return Fail(r.err);
  return Json(r.view);
}

Result<std::vector<std::string>> texts(const Json& args, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    if (!args.is_array() || args.size() <= i || !args[i].is_string())
      return Fail(Errorf("argument %d must be a text", int(i + 1)));
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

void bindAccount(account::AccountSession& a, shell::Methods& m) {
  // The page's sign-in view is the door exactly where the working runtime's start
  // waits for an account.
  m["AccountRequired"] = [](const Context&, const Json&) -> Result<Json> {
    return !ControlPlaneURL().empty();
  };
  m["AccountBootstrap"] = [&a](const Context&, const Json&) -> Result<Json> {
    return viewOrError(a.AccountBootstrap());
  };
  m["AccountLogin"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 2));
    return viewOrError(a.AccountLogin(t[0], t[1]));
  };
  m["AccountLoginSMS"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 3));
    return viewOrError(a.AccountLoginSMS(t[0], t[1], t[2]));
  };
  m["AccountSignup"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 3));
    return viewOrError(a.AccountSignup(t[0], t[1], t[2]));
  };
  m["AccountBeginAuth"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 1));
    return Json(TRY(a.AccountBeginAuth(t[0])));
  };
  m["AccountSendSMS"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 3));
    return done(a.AccountSendSMS(t[0], t[1], t[2]));
  };
  m["AccountResetPassword"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 3));
    return done(a.AccountResetPassword(t[0], t[1], t[2]));
  };
  m["AccountChangePassword"] = [&a](const Context&, const Json& args) -> Result<Json> {
    auto t = TRY(texts(args, 2));
    return done(a.AccountChangePassword(t[0], t[1]));
  };
  m["AccountRetryPersistence"] = [&a](const Context&, const Json&) -> Result<Json> {
    return viewOrError(a.AccountRetryPersistence());
  };
  m["AccountLogout"] = [&a](const Context&, const Json&) -> Result<Json> { return done(a.AccountLogout()); };
}

}  // namespace

std::shared_ptr<BoundServices> NewBoundServices() {
  return std::make_shared<BoundServices>();
}

AppSlots SlotsFor(const std::shared_ptr<BoundServices>& services) {
  AppSlots slots;
  // The page signs in (AccountBootstrap, AccountLogin, ...) and the session starts
  // the runtime; the gate itself has nothing to do.
  slots.account_gate = [](App&) {};
  slots.stop_account_refresh = [weak = std::weak_ptr<BoundServices>(services)] {
    if (auto s = weak.lock(); s && s->account) s->account->Shutdown();
  };
  return slots;
}

void BindServices(BoundServices& s, App& app, shell::Methods& methods, std::function<void()> quit) {
  s.updater = std::make_unique<update::Updater>(updaterDeps(app, std::move(quit)));
  s.voice = std::make_unique<voice::Voice>(
      voice::VoiceDeps{.workspace_root = [&app] { return app.ActiveWorkspaceRoot(); }});
  s.account = std::make_unique<account::AccountSession>(accountOptions(app));
  bindUpdater(*s.updater, methods);
  bindVoice(*s.voice, methods);
  bindAccount(*s.account, methods);
}

}  // namespace kestrune::desktop
