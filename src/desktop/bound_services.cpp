/*
 * Builds the updater, voice and account services and binds their methods to the names the page
 * calls. Each service object starts empty: Join makes the working object from what the host lends,
 * and AddMethods then binds that object's methods, or adds nothing if there is no such object. The
 * bound lambdas hold plain references to the working object, so the service has to keep it for as
 * long as the page can call them. WithBoundServices puts a fresh instance of all three into the
 * App's services.
 */
#include "desktop/bound_services.h"

#include "config/roots.h"
#include "desktop/account/secret_store.h"
#include "desktop/account/session.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/page_bind.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/update/updater.h"
#include "desktop/voice/voice.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

// Gathers what the updater needs from the build, the user's directories and the host. The
// callbacks copy the window accessor out of host, so they keep no reference to host itself.
update::UpdaterDeps updaterDeps(const BoundServiceHost& host, std::function<void()> quit) {
  update::UpdaterDeps d;
  d.settings =
      update::Settings::FromBuild(std::string(Version()), std::string(Channel()), SelfInstallAllowed());
  // Without user roots cache_root keeps its default and the updater is still made; the failure is
  // not reported here.
  auto roots = config::ResolveUserRoots();
  if (roots) d.cache_root = roots->cache_home;
  // The user's settings choose the proxy, not a kestrune.toml where the program started.
  d.config_root = GlobalTabWorkspaceRoot();
  // An event that comes while there is no window is dropped, and so is the result of Emit, so the
  // updater cannot tell from this callback whether the page heard it.
  d.emit = [window = host.window](std::string_view event, const Json& payload) {
    if (shell::Window* w = window()) (void)w->Emit(event, payload);
  };
  // Unlike a lost event, a link that could not be opened is reported: a missing window comes back
  // to the updater as an error.
  d.open_url = [window = host.window](std::string_view url) -> Error {
    shell::Window* w = window();
    if (!w) return Error::New("the window is not open");
    return w->OpenExternal(url);
  };
  d.quit = std::move(quit);
  return d;
}

}  // namespace

void BindUpdater(const update::Updater& u, shell::Methods& m) {
  page::Bind<"Version">(m, [&u] { return u.Version(); });
  page::Bind<"CheckUpdate">(m, [&u](const Context& ctx) { return u.CheckUpdate(ctx); });
  // This lambda returns nothing, so the page learns nothing of the outcome from the call.
  page::Bind<"OpenDownloadPage">(m, [&u](const Context& ctx) { u.OpenDownloadPage(ctx); });
  page::Bind<"DownloadUpdate">(m, [&u](const Context& ctx) { return u.DownloadUpdate(ctx); });
  page::Bind<"InstallUpdate">(m, [&u](const Context& ctx) { return u.InstallUpdate(ctx); });
  page::Bind<"ApplyUpdate">(m, [&u](const Context& ctx) { return u.ApplyUpdate(ctx); });
}

namespace {

// The request as the page's voice input sends it, decoded by the voice service's own
// rules; only its absence is refused here.
Error voiceRequestArg(const Json* arg, voice::VoiceInputRequest* out) {
  if (arg == nullptr)
    return i18n::SayError(i18n::text::kErrArgRecordFmt, 1, i18n::text::kPageRecordVoiceInputRequest);
  *out = TRY(voice::DecodeVoiceInputRequest(*arg));
  return {};
}

void bindVoice(const voice::Voice& v, shell::Methods& m) {
  page::Bind<"VoiceInputCapabilities">(m, [&v] { return v.GetVoiceInputCapabilities(); });
  // voiceRequestArg turns the raw argument into request.value, so a missing or undecodable request
  // ends as an error before the voice service is called.
  page::Bind<"TranscribeVoiceInput">(m,
                                     [&v](page::Judged<voice::VoiceInputRequest, voiceRequestArg> request) {
                                       return v.TranscribeVoiceInput(request.value);
                                     });
  page::Bind<"OpenMicrophoneSettings">(m, [&v] { return v.OpenMicrophoneSettings(); });
}

account::AccountSessionOptions accountOptions(const BoundServiceHost& host) {
  account::AccountSessionOptions o;
  // Nothing is looked up at this point: the URL, version and secret store are resolved when the
  // function is called, and each call makes a new client.
  o.make_client = [] {
    account::ClientOptions c;
    c.base_url = account::ControlPlaneBaseURL(DefaultControlPlaneURL());
    c.version = std::string(Version());
    c.secrets = account::NewDefaultAccountSecretStore();
    return account::Client::NewDefault(std::move(c));
  };

  o.emit = [window = host.window](std::string_view event, const Json& payload) {
    if (shell::Window* w = window()) (void)w->Emit(event, payload);
  };
  o.start_runtime = host.start_runtime;
  // The managed provider joins the user configuration as every settings write does,
  // one at a time with the others.
  o.settings_write_mu = host.settings_write_mu;
  return o;
}

// The account methods answer with the view, or with the error alone when one came.
Result<account::SessionView> viewOrError(account::ViewResult r) {
  // Checked before the view is touched: a result with both fields set answers as a failure, and
  // its view is dropped.
  if (r.err) return Fail(r.err);
  return std::move(r.view);
}

// Methods whose result pairs a view with an error pass through viewOrError; the others return the
// session's answer as it comes. Every lambda but the first refers to a, so a must outlive the
// calls made through m.
void bindAccount(account::AccountSession& a, shell::Methods& m) {
  // The page's sign-in view is the door exactly where the working runtime's start
  // waits for an account.
  page::Bind<"AccountRequired">(m, [] { return !ControlPlaneURL().empty(); });
  page::Bind<"AccountBootstrap">(m, [&a] { return viewOrError(a.AccountBootstrap()); });
  page::Bind<"AccountLogin">(m, [&a](std::string phone, std::string password) {
    return viewOrError(a.AccountLogin(phone, password));
  });
  page::Bind<"AccountLoginSMS">(m, [&a](std::string phone, std::string code, std::string attempt_token) {
    return viewOrError(a.AccountLoginSMS(phone, code, attempt_token));
  });
  page::Bind<"AccountSignup">(m, [&a](std::string phone, std::string code, std::string password) {
    return viewOrError(a.AccountSignup(phone, code, password));
  });
  page::Bind<"AccountBeginAuth">(m, [&a](std::string phone) { return a.AccountBeginAuth(phone); });
  page::Bind<"AccountSendSMS">(m, [&a](std::string phone, std::string purpose, std::string attempt_token) {
    return a.AccountSendSMS(phone, purpose, attempt_token);
  });
  page::Bind<"AccountResetPassword">(m, [&a](std::string phone, std::string code, std::string new_password) {
    return a.AccountResetPassword(phone, code, new_password);
  });
  page::Bind<"AccountChangePassword">(m, [&a](std::string current_password, std::string new_password) {
    return a.AccountChangePassword(current_password, new_password);
  });
  page::Bind<"AccountRetryPersistence">(m, [&a] { return viewOrError(a.AccountRetryPersistence()); });
  page::Bind<"AccountLogout">(m, [&a] { return a.AccountLogout(); });
}

// Owns the updater and settles how the process quits: a function given at construction wins over
// the one the host offers.
class UpdaterService final : public BoundService {
 public:
  explicit UpdaterService(std::function<void()> quit) : quit_(std::move(quit)) {}
  void Join(const BoundServiceHost& host) override {
    // Copied because the local is moved into the deps below: quit_ stays intact, and an empty one
    // is replaced by the host's for this Join only.
    std::function<void()> quit = quit_;
    if (!quit) quit = host.quit;
    updater_ = std::make_unique<update::Updater>(updaterDeps(host, std::move(quit)));
  }
  void AddMethods(shell::Methods& m) override {
    if (updater_) BindUpdater(*updater_, m);
  }

 private:
  std::function<void()> quit_;
  std::unique_ptr<update::Updater> updater_;
};

// Takes only the workspace root from the host; unlike the other two services it is handed neither
// the window nor a way to send events.
class VoiceService final : public BoundService {
 public:
  void Join(const BoundServiceHost& host) override {
    voice_ = std::make_unique<voice::Voice>(voice::VoiceDeps{.workspace_root = host.active_workspace_root});
  }
  void AddMethods(shell::Methods& m) override {
    if (voice_) bindVoice(*voice_, m);
  }

 private:
  std::unique_ptr<voice::Voice> voice_;
};

// Owns the account session and ends it in two separate steps. StopRefresh shuts the session down
// but keeps the object, so the references held by the bound methods stay valid, while Leave
// destroys it. The account methods must not be called after Leave; a StopRefresh that comes then
// finds no session and does nothing.
class AccountService final : public AccountGate {
 public:
  void Join(const BoundServiceHost& host) override {
    session_ = std::make_unique<account::AccountSession>(accountOptions(host));
  }
  // Its refresh loop emits through the App.
  void Leave() override { session_.reset(); }
  void AddMethods(shell::Methods& m) override {
    if (session_) bindAccount(*session_, m);
  }
  void Gate() override {}
  void StopRefresh() override {
    if (session_) session_->Shutdown();
  }

 private:
  std::unique_ptr<account::AccountSession> session_;
};

}  // namespace

std::shared_ptr<BoundService> NewUpdaterService(std::function<void()> quit) {
  return std::make_shared<UpdaterService>(std::move(quit));
}

std::shared_ptr<BoundService> NewVoiceService() {
  return std::make_shared<VoiceService>();
}

std::shared_ptr<AccountGate> NewAccountService() {
  return std::make_shared<AccountService>();
}

// Overwrites just these three slots, so whatever the caller had in them is replaced and the rest
// passes through untouched. The updater gets no quit of its own here, which makes it fall back to
// host.quit in Join.
AppServices WithBoundServices(AppServices services) {
  services.updater = NewUpdaterService();
  services.voice = NewVoiceService();
  services.account = NewAccountService();
  return services;
}

}  // namespace kestrune::desktop
