// The pending bot installs and the WeChat QR install. Every method passes the
// standard bot-settings access when it begins and again before it answers; a lost
// access cancels the install it touched and answers "bot settings unavailable" with
// an empty result. The registry lives under the App's lock; at most one poll works
// on an install at a time, and an install that leaves the registry while a poll
// holds it is wiped by that poll's release.
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/strings.h"
#include "bot/refusal.h"
#include "config/credentials.h"
#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/scrub.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Bounds one exchange with the login service: the QR start and each WeChat poll get this long on
// top of whatever limit the caller's context already has.
constexpr std::chrono::seconds kBotInstallRequestTimeout{15};
constexpr std::chrono::seconds kWeixinInstallLifetime{120};

// A status not listed here, including one the service adds later, reads as still waiting for the
// scan. wrong_code matters only for "need_verifycode".
std::string WeixinInstallStatusMessage(std::string_view status, bool wrong_code) {
  if (status == "scaned") return std::string(i18n::Say(i18n::text::kBotWeixinScanned));
  if (status == "scaned_but_redirect") return std::string(i18n::Say(i18n::text::kBotWeixinRedirect));
  if (status == "need_verifycode")
    return std::string(i18n::Say(wrong_code ? i18n::text::kBotWeixinWrongCode : i18n::text::kBotWeixinNeedCode));
  return std::string(i18n::Say(i18n::text::kBotWaitingForScan));
}

// The statuses after which the login cannot go on: the page ends the install.
std::string WeixinInstallEndMessage(std::string_view status) {
  // An empty answer means the login may go on; the poll tests for exactly that, so an ending
  // status must have words here.
  if (status == "verify_code_blocked") return std::string(i18n::Say(i18n::text::kBotWeixinCodeBlocked));
  if (status == "binded_redirect") return std::string(i18n::Say(i18n::text::kBotWeixinBoundAlready));
  return "";
}

// What a typed code may hold before it goes into the service's query: the service's
// codes are short digits and letters.
bool PlainVerifyCode(std::string_view code) {
  // The caller trims first, so " 4821 " arrives as "4821" and passes, while "48-21" or "48 21" is
  // refused.
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    // The cast is needed because isalnum is undefined for a negative char, which a byte of
    // non-ASCII text can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Runs a step on every way out of a scope.
class BotInstallOnExit {
 public:
  explicit BotInstallOnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~BotInstallOnExit() {
    if (fn_) fn_();
  }
  // A copy would run the step a second time when it is destroyed.
  BotInstallOnExit(const BotInstallOnExit&) = delete;
  BotInstallOnExit& operator=(const BotInstallOnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

BotConnectionInstalls::BotConnectionInstalls(TabRegistry& registry, BotPages& bots, SettingsWrites& writes,
                                             const BotConnectionSeams& seams)
    : registry_(registry), bots_(bots), writes_(writes), seams_(seams) {}

BotConnectionInstalls::~BotConnectionInstalls() = default;

// Takes only the queue's pointer under the lock. The queue is created with the first stored
// install and no method here replaces it, so the pointer stays good while this object lives.
void BotConnectionInstalls::SettleBotInstallTimers() {
  TimerQueue* timers = nullptr;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    timers = bot_install_timers_.get();
  }
  // Outside the lock: a timer that falls due takes it to cancel its install.
  if (timers) timers->Settle();
}

// Registers a session and starts its expiry timer; an empty Error means it is stored. The id is
// trimmed here as in the lookups, so both sides agree on the key.
Error BotConnectionInstalls::StoreBotInstallSession(const std::string& raw_id,
                                                    const std::shared_ptr<BotInstallSession>& s) {
  const std::string id = strings::Trimmed(raw_id);
  if (!s || id.empty()) return BotSettingsUnavailable();
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  // Checked under the same lock as the insertion, so access cannot be lost between the two. The
  // session never reaches the registry here, so no release or cancel would wipe it later.
  if (bots_.RevalidateStandardBotSettingsAccessLocked(s->authority)) {
    ZeroizeBotInstallSession(*s);
    return BotSettingsUnavailable();
  }
  if (!bot_install_timers_) {
    const Clock& clock = seams_.timer_clock ? *seams_.timer_clock : BotConnectionClock(seams_);
    bot_install_timers_ = std::make_unique<TimerQueue>(clock);
  }
  bot_installs_[id] = s;
  // The timer gets what is left until expire_at, not the full lifetime, so time spent since the
  // session was built is not added on.
  const auto left = s->expire_at.Sub(BotConnectionClock(seams_).Now());
  // The timer must not keep a finished session and its login alive, so it holds a weak pointer.
  // Passing the session as the expected one also keeps it from cancelling another install stored
  // under the same id. The callback takes the App's lock itself, so it cannot run inside this
  // method.
  std::weak_ptr<BotInstallSession> weak = s;
  s->expire_timer = bot_install_timers_->After(left, [this, id, weak] {
    if (auto session = weak.lock()) CancelBotInstallSession(id, session.get());
  });
  return {};
}

// What a claim came to: either a session the poll now holds and must release, or a finished answer
// with nothing to release. Lost access is neither and comes back as a failed Result.
struct BotConnectionInstalls::BotInstallClaim {
  std::shared_ptr<BotInstallSession> session;  // none: ready is the answer
  BotInstallPollResult ready;
};

// Decides under one write lock whether this poll may work on the install. The order matters: a
// missing install, then an expired one, then lost access, and only then one that another poll
// holds.
Result<BotConnectionInstalls::BotInstallClaim> BotConnectionInstalls::ClaimBotInstallSession(
    const std::string& id) {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  BotInstallClaim claim;
  auto it = bot_installs_.find(id);
  if (it == bot_installs_.end() || it->second->canceled) {
    // The page ends its dialog by this status: the words are the interface's.
    claim.ready.status = "not_found";
    claim.ready.error = std::string(i18n::Say(i18n::text::kBotInstallNotFound));
    return claim;
  }
  std::shared_ptr<BotInstallSession> s = it->second;
  // The poll may notice the expiry before the timer does. At exactly expire_at the install still
  // counts as live; only a later time ends it.
  if (BotConnectionClock(seams_).Now().After(s->expire_at)) {
    CancelBotInstallSessionLocked(id, s.get());
    claim.ready.status = "expired";
    claim.ready.error = std::string(i18n::Say(i18n::text::kBotInstallExpired));
    return claim;
  }
  if (bots_.RevalidateStandardBotSettingsAccessLocked(s->authority)) {
    CancelBotInstallSessionLocked(id, s.get());
    return Fail(BotSettingsUnavailable());
  }
  // No session is handed back, so the second poll has nothing to release and cannot clear the
  // first one's flag.
  if (s->in_flight) {
    claim.ready.status = "polling";
    claim.ready.message = std::string(i18n::Say(i18n::text::kBotCheckingSignIn));
    return claim;
  }
  // Set under the write lock that also tested it, so two polls cannot both find it false.
  s->in_flight = true;
  // The poll that holds the session is the only user of its login from here on.
  if (s->weixin && !s->verify_code.empty()) {
    s->weixin->verify_code = std::move(s->verify_code);
    // A moved-from string may still hold text; clearing it keeps one typed code from being sent
    // again by the next poll. A code submitted during this poll waits here for the next claim.
    s->verify_code.clear();
  }
  claim.session = std::move(s);
  return claim;
}

// Ends a claim. A session still registered keeps its login for the next poll; one that was
// cancelled, removed or replaced meanwhile is wiped here, since the cancel left that to the
// holder.
void BotConnectionInstalls::ReleaseBotInstallSession(const std::string& id,
                                                     const std::shared_ptr<BotInstallSession>& s) {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  s->in_flight = false;
  auto it = bot_installs_.find(id);
  if (s->canceled || it == bot_installs_.end() || it->second != s) ZeroizeBotInstallSession(*s);
}

// Takes the App's lock, so the caller must not hold it. With expected set, only that very session
// is cancelled; with null, whatever the id names is.
void BotConnectionInstalls::CancelBotInstallSession(const std::string& raw_id,
                                                    const BotInstallSession* expected) {
  const std::string id = strings::Trimmed(raw_id);
  if (id.empty()) return;
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  CancelBotInstallSessionLocked(id, expected);
}

// The caller holds the App's lock for writing. A second cancel finds no entry and does nothing, so
// the timer, a poll and the page may all ask for it.
void BotConnectionInstalls::CancelBotInstallSessionLocked(const std::string& id,
                                                          const BotInstallSession* expected) {
  auto it = bot_installs_.find(id);
  if (it == bot_installs_.end() || (expected && it->second.get() != expected)) return;
  // Moved out before the erase, so the session outlives its registry entry for the steps below.
  std::shared_ptr<BotInstallSession> s = std::move(it->second);
  bot_installs_.erase(it);
  s->canceled = true;
  // A timer that is running now is the caller; one still pending never runs.
  if (s->expire_timer && bot_install_timers_) bot_install_timers_->Cancel(s->expire_timer);
  s->expire_timer = 0;
  // A poll in flight uses the login without the lock, so wiping it now would change it under that
  // poll. The canceled mark makes the release do it instead.
  if (!s->in_flight) ZeroizeBotInstallSession(*s);
}

// After the target is normalized, every provider other than "weixin" takes the Feishu path.
Result<BotInstallStartResult> BotConnectionInstalls::StartBotConnectionInstall(const Context& ctx,
                                                                               std::string_view provider,
                                                                               std::string_view domain) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  auto [p, d] = NormalizeBotInstallTarget(provider, domain);
  Result<BotInstallStartResult> out = p == "weixin" ? StartWeixinConnectionInstall(ctx, authority)
                                                    : StartFeishuConnectionInstall(ctx, d, authority);
  if (bots_.RevalidateStandardBotSettingsAccess(authority)) {
    // The install may already be registered, but its id is not going to reach the page, so nobody
    // could poll or cancel it; it is dropped now rather than at its expiry.
    if (out && !out->install_id.empty()) CancelBotInstallSession(out->install_id, nullptr);
    return Fail(BotSettingsUnavailable());
  }
  return out;
}

Result<BotInstallStartResult> BotConnectionInstalls::StartWeixinConnectionInstall(
    const Context& ctx, const BotSettingsAuthority& authority) {
  // Starts as a failure because the lease may refuse before the lambda has run. The login is read
  // only once the lease has returned without an error.
  Result<bot::weixin::LoginSession> login = Fail(BotSettingsUnavailable());
  const bot::weixin::Service svc = seams_.weixin ? *seams_.weixin : bot::weixin::DefaultService();
  Error lease = bots_.WithStandardBotSettingsReadLease(authority, [&]() -> Error {
    CancelableContext bounded = WithTimeout(ctx, kBotInstallRequestTimeout);
    login = bot::weixin::StartLoginWith(bounded.ctx, svc);
    return login ? Error() : login.error();
  });
  // The lambda's error comes back through the lease too, so the two are told apart here: lost
  // access fails the call, while a failed login is an ordinary answer with a message and no
  // install id.
  if (lease.Is(kErrBotSettingsUnavailable)) return Fail(BotSettingsUnavailable());
  BotInstallStartResult out;
  out.provider = out.domain = "weixin";
  if (lease) {
    out.message = ScrubSensitiveText(lease.Text());
    out.failure_kind = bot::FailureKind(lease);
    return out;
  }
  auto s = std::make_shared<BotInstallSession>();
  s->provider = s->domain = "weixin";
  s->device_code = login->qr_code;
  s->started_at = login->started_at;
  // Counted from after the service answered, not from started_at: a login that took 4 seconds to
  // start still gets its full 120 seconds from here.
  s->expire_at = BotConnectionClock(seams_).Now().Add(kWeixinInstallLifetime);
  // The session gets its own copy, which the polls change as the login moves on; the local one
  // still serves the answer below.
  s->weixin = std::make_shared<bot::weixin::LoginSession>(*login);
  s->authority = authority;
  const std::string id = RandomBotInstallID();
  // Stored before the id goes into the answer, so the page never gets an id that was not
  // registered.
  TRY(StoreBotInstallSession(id, s));
  out.ok = true;
  out.install_id = id;
  out.url = FirstNonEmptyBot({login->qr_code_url, login->qr_code});
  out.interval = 3;
  out.expire_in = kWeixinInstallLifetime.count();
  out.message = std::string(i18n::Say(i18n::text::kBotWeixinScanPrompt));
  return out;
}

Result<BotInstallPollResult> BotConnectionInstalls::PollBotConnectionInstall(const Context& ctx,
                                                                             std::string_view raw_id) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  const std::string id = strings::Trimmed(raw_id);
  std::shared_ptr<BotInstallSession> claimed;
  // The lambda gives the claim its own scope: it is released before the access check below, so a
  // cancel there can wipe the session at once. A TRY inside leaves only the lambda, so failures
  // pass that check as well.
  Result<BotInstallPollResult> out = [&]() -> Result<BotInstallPollResult> {
    BotInstallClaim claim = TRY(ClaimBotInstallSession(id));
    if (!claim.session) return claim.ready;
    claimed = claim.session;
    // Set up only after a session was really claimed; the early return above must not release an
    // install that another poll holds.
    BotInstallOnExit release([&] { ReleaseBotInstallSession(id, claimed); });
    if (claimed->provider != "weixin") return PollFeishuConnectionInstall(ctx, id, claimed);
    return PollWeixinConnectionInstall(ctx, id, claimed);
  }();
  // A claimed install is judged by the access it was started with; without one, the access this
  // call began with is used.
  const BotSettingsAuthority& last = claimed && claimed->authority ? claimed->authority : authority;
  if (bots_.RevalidateStandardBotSettingsAccess(last)) {
    // Null cancels the install even if this poll only got "polling"; the poll that holds it then
    // fails its precheck if it has not yet begun to store.
    CancelBotInstallSession(id, nullptr);
    return Fail(BotSettingsUnavailable());
  }
  return out;
}

// Runs without the App's lock, so the service call does not block other users of the registry; the
// claim is what keeps the login to this poll.
Result<BotInstallPollResult> BotConnectionInstalls::PollWeixinConnectionInstall(
    const Context& ctx, const std::string& id, const std::shared_ptr<BotInstallSession>& s) {
  const bot::weixin::Service svc = seams_.weixin ? *seams_.weixin : bot::weixin::DefaultService();
  CancelableContext bounded = WithTimeout(ctx, kBotInstallRequestTimeout);
  bot::weixin::LoginPoll poll = bot::weixin::PollLoginUnpersistedWith(bounded.ctx, s->weixin.get(), svc);
  BotInstallPollResult out;
  out.status = poll.status;
  if (poll.err) {
    // Said in the language of now (a transport failure by its cause), with its kind for
    // the page's advice. A failure that does not end the login is an "error" the page
    // shows, as a Feishu poll's is, whatever status the service named.
    out.error = ScrubSensitiveText(i18n::SayAgain(poll.err));
    out.error_kind = bot::FailureKind(poll.err);
    // Three ways out of a failure: "verify_code_blocked" becomes "failed" and cancels the install,
    // "expired" keeps its name, and anything else becomes "error" with the install left for the
    // next poll.
    if (const std::string end = WeixinInstallEndMessage(poll.status); !end.empty()) {
      out.status = "failed";
      out.message = end;
      CancelBotInstallSession(id, s.get());
    } else if (poll.status != "expired") {
      out.status = "error";
    }
    return out;
  }
  // No result and no error means the login is still under way: the page gets the status with its
  // words, and the install stays registered.
  if (!poll.result) {
    out.message = WeixinInstallStatusMessage(poll.status, poll.verify_code_wrong);
    return out;
  }
  const bot::weixin::LoginResult login = *poll.result;
  config::BotConnectionConfig record;
  record.id = BotInstallConnectionID("weixin", "weixin");
  record.provider = record.domain = "weixin";
  record.label = std::string(i18n::Say(i18n::text::kBotWeixinName));
  record.enabled = true;
  record.status = "connected";
  record.credential.account_id = login.account_id;
  // The record holds the name of the environment variable, not the token.
  record.credential.token_env = "WEIXIN_BOT_TOKEN";
  auto edit = [&login](config::Config& cfg) {
    cfg.bot.enabled = true;
    config::WeixinBotConfig& w = cfg.bot.weixin;
    w.enabled = true;
    w.account_id = login.account_id;
    w.api_base = login.base_url;
    // A variable name that is already configured is kept; only a blank one gets the default.
    if (strings::IsBlank(w.token_env)) w.token_env = "WEIXIN_BOT_TOKEN";
    cfg.bot.allowlist.weixin_users = AppendUniqueBotString(cfg.bot.allowlist.weixin_users, login.user_id);
  };
  // The credential list is empty because WeChat's login is stored through the login pointer
  // instead.
  return BotInstallCommitOutcome(id, CommitInstalledBotConnection(id, s, &login, edit, {}, record),
                                 std::string(i18n::Say(i18n::text::kBotWeixinConnected)));
}

// Stores a finished install for either provider: fills the gaps in the record, then checks and
// writes under the config lock. The session must still be claimed by the calling poll.
Result<BotConnectionView> BotConnectionInstalls::CommitInstalledBotConnection(
    const std::string& id, const std::shared_ptr<BotInstallSession>& s, const bot::weixin::LoginResult* login,
    const std::function<void(config::Config&)>& edit, const std::vector<std::string>& credential,
    config::BotConnectionConfig record) {
  const std::string now = BotConnectionNow(seams_);
  if (record.created_at.empty()) record.created_at = now;
  record.updated_at = now;
  if (record.status.empty()) record.status = "connected";
  if (record.id.empty()) record.id = BotInstallConnectionID(record.provider, record.domain);
  if (seams_.before_commit) seams_.before_commit();

  // Read under the App lock the commit holds: a cancel or the timer that removed the
  // install since this poll claimed it ends the commit before anything is stored.
  auto precheck = [&]() -> Error {
    TRY(bots_.RevalidateStandardBotSettingsAccessLocked(s->authority));
    auto it = bot_installs_.find(id);
    // The id alone is not enough: the entry must be this very session, still claimed and not past
    // its time. For example, an install that expired during the service call is refused even if
    // its timer has not run yet.
    if (it == bot_installs_.end() || it->second != s || s->canceled || !s->in_flight ||
        BotConnectionClock(seams_).Now().After(s->expire_at)) {
      return BotSettingsUnavailable();
    }
    return {};
  };
  config::BotConnectionConfig stored;
  auto mutate = [&](config::Config& cfg) -> Error {
    if (seams_.during_commit_edit) seams_.during_commit_edit();
    // A name and its value; a list of any other size, such as WeChat's empty one, stores nothing
    // here.
    if (credential.size() == 2) {
      auto set = config::SetCredential(credential[0], credential[1]);
      if (!set) return set.error();
    }
    if (login) TRY(bot::weixin::SaveLoginResult(login));
    // Comes last, so a credential or login that could not be saved returns before the config is
    // changed. The merged record is kept for the view built after the write.
    stored = MergeBotConnectionConfig(cfg, edit, record);
    return {};
  };
  const AuthorizedSettingsScope* scope = s->authority ? &*s->authority : nullptr;
  TRY(writes_.WithBotSettingsConfigLock(scope, true, precheck, mutate, {}));
  return BotConnectionViewOf(stored);
}

Result<BotInstallPollResult> BotConnectionInstalls::BotInstallCommitOutcome(
    const std::string& id, Result<BotConnectionView> committed, std::string_view message) {
  BotInstallPollResult out;
  // Lost access, or an install that failed the precheck, cancels and fails the call. Any other
  // error, such as a failed write, is shown as "error" and leaves the install registered until it
  // expires.
  if (!committed) {
    if (committed.error().Is(kErrBotSettingsUnavailable)) {
      CancelBotInstallSession(id, nullptr);
      return Fail(BotSettingsUnavailable());
    }
    out.status = "error";
    out.error = ScrubSensitiveText(committed.error().Text());
    return out;
  }
  // The install is used up, so it leaves the registry and its timer is dropped. The poll still
  // holds it, so the wipe happens at that poll's release.
  CancelBotInstallSession(id, nullptr);
  bots_.RefreshBotRuntimeAsync();
  out.done = true;
  out.status = "connected";
  out.connection = BotSettingsConnectionViewFromLegacy(*committed);
  out.message = std::string(message);
  return out;
}

// Leaves a typed code for the next poll to pick up; nothing is sent to the service here.
Error BotConnectionInstalls::SubmitBotConnectionInstallCode(std::string_view raw_id, std::string_view raw_code) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  const std::string code = strings::Trimmed(raw_code);
  if (!PlainVerifyCode(code)) return i18n::SayError(i18n::text::kBotWeixinCodeChars);
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  if (bots_.RevalidateStandardBotSettingsAccessLocked(authority)) return BotSettingsUnavailable();
  auto it = bot_installs_.find(strings::Trimmed(raw_id));
  // An install without a WeChat login has no use for a code, so it is answered as not found too.
  if (it == bot_installs_.end() || it->second->canceled || !it->second->weixin)
    return i18n::SayError(i18n::text::kBotInstallNotFound);
  // Written to the session's own field, not to the login, which a running poll may be using
  // without the lock. A newer code replaces one that no poll has taken yet.
  it->second->verify_code = code;
  return {};
}

// A blank or unknown id counts as success, so the page may cancel an install that has already
// ended.
Error BotConnectionInstalls::CancelBotConnectionInstall(std::string_view raw_id) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  if (bots_.RevalidateStandardBotSettingsAccessLocked(authority)) return BotSettingsUnavailable();
  const std::string id = strings::Trimmed(raw_id);
  // The lock is already held here, so the locked form is needed; the other one would take it a
  // second time.
  if (!id.empty()) CancelBotInstallSessionLocked(id, nullptr);
  return {};
}

}  // namespace kestrune::desktop
