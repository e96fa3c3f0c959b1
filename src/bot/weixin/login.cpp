// The QR login: fetch a code, poll its status (following the service's redirect only
// to its own hosts, with the verification code the person typed when the service asks
// for one), and save the confirmed credentials. Every failure is said in the
// interface's language: the install dialog shows it as it comes.
#include "base/format.h"
#include "base/strings.h"
#include "bot/weixin/weixin.h"
#include "i18n/shown.h"
#include "netclient/url.h"

namespace kestrune::bot::weixin {
namespace {

// A value of an answer as text: strings as they are, other values as JSON writes
// them, absent and null as "<nil>".
std::string answerText(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? FindKeyFold(object, key) : nullptr;
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

bool missing(const std::string& text) {
  return text.empty() || text == "<nil>";
}

// What may stand in the status query: the code is the service's own, but it goes
// into a URL, so everything but the unreserved characters is escaped.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const Clock& clockOf(const Service& svc) {
  return svc.clock ? *svc.clock : SystemClock();
}

}  // namespace

Result<LoginSession> StartLogin(const Context& ctx) {
  return StartLoginWith(ctx, DefaultService());
}

Result<LoginSession> StartLoginWith(const Context& ctx, const Service& svc) {
  // A POST with the list of bot tokens this client holds: none are offered, so the
  // service binds the bot afresh.
  auto answer = ilinkQRCodePOST(ctx, svc.default_base, "/ilink/bot/get_bot_qrcode?bot_type=3",
                                Json{{"local_token_list", Json::array()}});
  if (!answer) return Fail(i18n::SayError(i18n::text::kBotWeixinFetchQRFmt, answer.error()));
  const std::string code = answerText(*answer, "qrcode");
  if (missing(code)) return Fail(i18n::SayError(i18n::text::kBotWeixinQRMissing));
  LoginSession s;
  s.session_key = code;
  s.qr_code = code;
  const std::string img = answerText(*answer, "qrcode_img_content");
  s.qr_code_url = missing(img) ? "" : img;
  s.base_url = svc.default_base;
  s.started_at = clockOf(svc).Now();
  return s;
}

LoginPoll PollLoginUnpersisted(const Context& ctx, LoginSession* session) {
  return PollLoginUnpersistedWith(ctx, session, DefaultService());
}

LoginPoll PollLoginUnpersistedWith(const Context& ctx, LoginSession* session, const Service& svc) {
  LoginPoll out;
  if (session == nullptr || session->qr_code.empty()) {
    out.err = i18n::SayError(i18n::text::kBotWeixinLoginMissing);
    return out;
  }
  const std::string base = session->base_url.empty() ? svc.default_base : session->base_url;
  std::string path = "/ilink/bot/get_qrcode_status?qrcode=" + queryEscape(session->qr_code);
  if (!session->verify_code.empty()) path += "&verify_code=" + queryEscape(session->verify_code);
  auto answer = ilinkGET(ctx, base, path);
  if (!answer) {
    out.err = answer.error();
    return out;
  }
  out.status = answerText(*answer, "status");
  if (out.status == "expired") {
    out.err = i18n::SayError(i18n::text::kBotWeixinQRExpired);
  } else if (out.status == "need_verifycode") {
    // The phone shows a code the person types in; the polls carry it from then on.
    // A code already sent and asked for again was wrong.
    out.verify_code_wrong = !session->verify_code.empty();
    session->verify_code.clear();
  } else if (out.status == "verify_code_blocked") {
    out.err = i18n::SayError(i18n::text::kBotWeixinLoginCodeBlocked);
  } else if (out.status == "binded_redirect") {
    out.err = i18n::SayError(i18n::text::kBotWeixinLoginBoundAlready);
  } else if (out.status == "scaned_but_redirect") {
    const std::string host = answerText(*answer, "redirect_host");
    if (!missing(host)) {
      const std::string next = "https://" + host;
      if (trustedServiceURL(next, svc)) {
        session->base_url = next;
      } else {
        out.err = i18n::SayError(i18n::text::kBotWeixinRedirectUntrustedFmt, host);
      }
    }
  } else if (out.status == "confirmed") {
    LoginResult r;
    r.account_id = answerText(*answer, "ilink_bot_id");
    r.token = answerText(*answer, "bot_token");
    r.user_id = answerText(*answer, "ilink_user_id");
    if (missing(r.user_id)) r.user_id.clear();
    r.base_url = answerText(*answer, "baseurl");
    if (missing(r.base_url)) r.base_url = svc.default_base;
    if (missing(r.account_id) || missing(r.token)) {
      out.err = i18n::SayError(i18n::text::kBotWeixinConfirmedIncomplete);
    } else if (!trustedServiceURL(r.base_url, svc)) {
      out.err = i18n::SayError(i18n::text::kBotWeixinBaseUntrustedFmt, r.base_url);
    } else {
      out.result = std::move(r);
    }
  }
  return out;
}

Error SaveLoginResult(const LoginResult* result) {
  if (result == nullptr || strings::TrimSpace(result->account_id).empty() ||
      strings::TrimSpace(result->token).empty()) {
    return i18n::SayError(i18n::text::kBotWeixinResultIncomplete);
  }
  savedAccount a;
  a.token = result->token;
  a.base_url = result->base_url;
  a.user_id = result->user_id;
  a.saved_at = FormatRFC3339(SystemClock().Now().UTC());
  if (Error err = saveAccount(result->account_id, a)) return err;
  return saveAccount("default", a);
}

}  // namespace kestrune::bot::weixin
