// One gateway connection from dial to close: hello, identify (or resume the dropped
// session, so the events sent meanwhile are replayed), ready, the heartbeat task and
// the read loop, and what the way the connection ended means for the next one.
#include "base/format.h"
#include "bot/qq/session.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "netclient/url.h"

namespace kestrune::bot::qq {

namespace {

constexpr int kOpDispatch = 0;
constexpr int kOpHeartbeat = 1;
constexpr int kOpIdentify = 2;
constexpr int kOpResume = 6;
constexpr int kOpReconnect = 7;
constexpr int kOpInvalidSession = 9;
constexpr int kOpHello = 10;

struct Frame {
  int64_t op = 0;
  Json d;  // null when absent
  int64_t s = 0;
  std::string t;
};

Result<Frame> DecodeFrame(const std::string& data) {
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayFrameNotObject));
  Frame f;
  auto member = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* op = member("op")) {
    if (!op->is_number_integer()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayFrameBadOp));
    f.op = op->get<int64_t>();
  }
  if (const Json* d = member("d")) f.d = *d;
  if (const Json* s = member("s")) {
    if (!s->is_number_integer()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayFrameBadSeq));
    f.s = s->get<int64_t>();
  }
  if (const Json* t = member("t")) {
    if (!t->is_string()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayFrameBadType));
    f.t = t->get<std::string>();
  }
  return f;
}

Result<Frame> ReadFrame(const Context& ctx, netclient::WebSocket& ws) {
  auto msg = ws.Read(ctx);
  if (!msg) return Fail(msg.error());
  return DecodeFrame(msg->data);
}

// A frame as the client writes it: the opcode and the data, never "s" or "t".
Error WriteFrame(const Context& ctx, netclient::WebSocket& ws, int op, const Json& d) {
  Json frame{{"op", op}, {"d", d}};
  return ws.WriteText(ctx, frame.dump());
}

Json IdentifyData(const std::string& token, int64_t intents) {
  return Json{{"token", "QQBot " + token},
              {"intents", intents},
              {"shard", Json::array({0, 1})},
              {"properties", {{"$os", "linux"}, {"$browser", "kestrune"}, {"$device", "kestrune-bot"}}}};
}

// What the platform means by a close code: whether the session may be resumed, and,
// for a code it says never to retry, what to tell the person.
struct CloseMeaning {
  bool resume = true;
  const i18n::Text* final_reason = nullptr;
};

CloseMeaning MeaningOf(int code) {
  switch (code) {
    case 4001: return {false, &i18n::text::kBotQQClosedUnknownOpcode};
    case 4002: return {false, &i18n::text::kBotQQClosedUnknownFrame};
    case 4006:
    case 4007: return {false, nullptr};  // the session or its sequence is gone: identify
    case 4010: return {false, &i18n::text::kBotQQClosedShard};
    case 4011: return {false, &i18n::text::kBotQQClosedTooManyGuilds};
    case 4012: return {false, &i18n::text::kBotQQClosedVersion};
    case 4013: return {false, &i18n::text::kBotQQClosedInvalidIntents};
    case 4014: return {false, &i18n::text::kBotQQClosedDisallowedIntents};
    case 4914: return {false, &i18n::text::kBotQQClosedTakenDown};
    case 4915: return {false, &i18n::text::kBotQQClosedBanned};
    default: break;
  }
  if (code >= 4900 && code <= 4913) return {false, nullptr};  // the platform's own fault: identify
  return {};
}

}  // namespace

int64_t qqIntents(const config::QQBotConfig& cfg) {
  if (cfg.intents > 0) return cfg.intents;
  return cfg.private_domain ? kPrivateIntents : kPublicIntents;
}

int64_t clampHeartbeatMs(int64_t ms) {
  if (ms < 5000) return 5000;
  if (ms > 60000) return 60000;
  return ms;
}

Error QQAdapter::connectGateway(const Context& ctx, const std::shared_ptr<Session>& s,
                                const std::string& token) {
  auto url = getGatewayURL(ctx, token);
  if (!url) return url.error();
  if (auto u = netclient::ParseURL(*url)) {
    logger_.Info("qq gateway endpoint resolved", {{"host", u->Hostname()}, {"sandbox", cfg_.sandbox}});
  }
  netclient::WebSocketOptions opts;
  opts.origin = *url;
  opts.headers.Set("Authorization", "QQBot " + token);
  opts.headers.Set("X-Union-Appid", appID());
  opts.allow_plain_loopback = endpoints_.allow_plain_loopback;
  opts.dial_timeout = std::chrono::seconds(30);
  auto dialed = netclient::WebSocket::Dial(ctx, *url, opts);
  if (!dialed)
    return RefusedUpgrade(i18n::KeptEnglishError(i18n::text::kBotQQGatewayDialFmt, i18n::KeptTransportError(dialed.error())));
  std::shared_ptr<netclient::WebSocket> ws = std::move(*dialed);
  {
    // A Stop between the dial and here finds no socket to close: close it now.
    std::lock_guard lock(s->mu);
    if (s->stopped) {
      ws->Close();
      return {};
    }
    s->ws = ws;
  }
  struct CloseOnExit {
    Session& s;
    std::shared_ptr<netclient::WebSocket> ws;
    ~CloseOnExit() {
      ws->Close();
      std::lock_guard lock(s.mu);
      if (s.ws == ws) s.ws.reset();
    }
  } close_on_exit{*s, ws};
  logger_.Info("qq gateway connected", {{"sandbox", cfg_.sandbox}});

  Conn conn;
  conn.ws = ws;
  conn.token = token;

  auto hello = ReadFrame(ctx, *ws);
  if (!hello) return ConnectionEnded(*s, conn, hello.error(), &i18n::text::kBotQQGatewayReadHelloFmt);
  if (hello->op != kOpHello) return i18n::KeptEnglishError(i18n::text::kBotQQGatewayNotHelloFmt, kOpHello, hello->op);
  int64_t interval = 0;
  if (hello->d.is_object()) {
    auto it = hello->d.find("heartbeat_interval");
    if (it != hello->d.end() && !it->is_null()) {
      if (!it->is_number_integer()) return i18n::KeptEnglishError(i18n::text::kBotQQGatewayHelloBadInterval);
      interval = it->get<int64_t>();
    }
  } else if (!hello->d.is_null()) {
    return i18n::KeptEnglishError(i18n::text::kBotQQGatewayHelloNotObject);
  }
  conn.heartbeat_ms = clampHeartbeatMs(interval);

  std::string resume_id;
  int64_t resume_seq = 0;
  {
    std::lock_guard lock(s->mu);
    resume_id = s->session_id;
    resume_seq = s->seq;
  }
  if (!resume_id.empty()) {
    // The dropped session goes on: the platform replays what it sent meanwhile and
    // then says RESUMED. It answers op 9 when it cannot, and the next connection
    // identifies.
    const Json d{{"token", "QQBot " + token}, {"session_id", resume_id}, {"seq", resume_seq}};
    if (Error err = WriteFrame(ctx, *ws, kOpResume, d)) return i18n::KeptEnglishError(i18n::text::kBotQQGatewaySendResumeFmt, err);
    conn.session_id = resume_id;
    conn.seen_seq = resume_seq;
    conn.last_seq = resume_seq;
    conn.resuming = true;
    logger_.Info("qq gateway resuming",
                 {{"sandbox", cfg_.sandbox}, {"seq", resume_seq}, {"heartbeat_ms", conn.heartbeat_ms}});
  } else {
    if (Error err = WriteFrame(ctx, *ws, kOpIdentify, IdentifyData(token, qqIntents(cfg_))))
      return i18n::KeptEnglishError(i18n::text::kBotQQGatewaySendIdentifyFmt, err);

    auto ready = ReadFrame(ctx, *ws);
    if (!ready) return ConnectionEnded(*s, conn, ready.error(), &i18n::text::kBotQQGatewayReadReadyFmt);
    if (ready->op == kOpDispatch && ready->t == "READY") {
      std::string id;
      if (ready->d.is_object() && ready->d.contains("session_id") && !ready->d["session_id"].is_null()) {
        if (!ready->d["session_id"].is_string()) return i18n::KeptEnglishError(i18n::text::kBotQQGatewayReadyBadSession);
        id = ready->d["session_id"].get<std::string>();
      } else if (!ready->d.is_object() && !ready->d.is_null()) {
        return i18n::KeptEnglishError(i18n::text::kBotQQGatewayReadyNotObject);
      }
      conn.session_id = id;
      conn.seen_seq = ready->s;
      {
        std::lock_guard lock(s->mu);
        s->session_id = id;
        s->seq = ready->s;
      }
      logger_.Info("qq gateway ready", {{"sandbox", cfg_.sandbox}, {"heartbeat_ms", conn.heartbeat_ms}});
    } else if (ready->op == kOpInvalidSession) {
      // Identify itself was refused (its intents or its token): the platform's refusal,
      // which the bots page advises on by its kind.
      logger_.Warn("gateway session invalidated");
      return PlatformRefused(i18n::KeptEnglishError(i18n::text::kBotQQGatewayIdentifyRefused), 0, 0);
    } else {
      logger_.Warn("qq gateway expected ready event", {{"op", ready->op}, {"event", ready->t}});
    }
  }

  // Identified (or resuming): the session is up again.
  trouble_.Connected();
  auto beat = WithCancel(ctx);
  std::thread heart([this, &conn, c = beat.ctx] { heartbeat(c, conn); });
  Error err = readLoop(ctx, *s, conn);
  beat.cancel();
  heart.join();
  return err;
}

Error QQAdapter::ConnectionEnded(Session& s, Conn& conn, const Error& err, const i18n::Text* frame) {
  const auto* close = err.As<netclient::WebSocketClose>();
  const int code = close ? close->code : 0;
  const CloseMeaning meaning = MeaningOf(code);
  if (meaning.final_reason) {
    // The error, which the retry loop logs, keeps the English words; the fault the
    // bots page shows is kept with its entries, said again in the interface's language
    // of each read.
    const i18n::Text& closed = i18n::text::kBotQQClosedForGoodFmt;
    const std::string logged = Sprintf(closed.en, code, meaning.final_reason->en);
    Error said = i18n::SayKeptError(closed, code, i18n::SayKeptError(*meaning.final_reason));
    return Error::WithDetail(logged, FinalClose{code, std::move(said)}, {err});
  }
  std::lock_guard lock(s.mu);
  // A resume that ends before the platform replays or confirms anything is not tried
  // for ever: the second such end identifies afresh.
  if (conn.resuming && !conn.resumed) ++s.failed_resumes;
  if (!meaning.resume || s.failed_resumes >= 2) {
    s.session_id.clear();
    s.seq = 0;
    s.failed_resumes = 0;
  }
  return frame ? i18n::KeptEnglishError(*frame, i18n::KeptTransportError(err)) : err;
}

Error QQAdapter::readLoop(const Context& ctx, Session& s, Conn& conn) {
  for (;;) {
    auto frame = ReadFrame(ctx, *conn.ws);
    if (!frame) {
      // A message that is no UTF-8 text is the platform's fault, not the network's: said
      // in our own words, English for the log, and again in the reader's language on
      // the bots page.
      const Error err = frame.error().Is(netclient::kErrWebSocketNotUTF8)
                            ? i18n::KeptEnglishError(i18n::text::kBotQQMessageNotUTF8)
                            : frame.error();
      // A Stop closes the socket under the read: that is no failure to report.
      if (!ctx.Done()) logger_.Error("decode gateway message", {{"err", err}});
      return ConnectionEnded(s, conn, err, nullptr);
    }
    {
      std::lock_guard lock(conn.mu);
      if (frame->s != 0) conn.seen_seq = frame->s;
      conn.last_seq = conn.seen_seq;
      std::lock_guard slock(s.mu);
      s.seq = conn.seen_seq;
    }
    switch (frame->op) {
      case kOpDispatch:
        if (conn.resuming && !conn.resumed) {
          conn.resumed = true;
          std::lock_guard lock(s.mu);
          s.failed_resumes = 0;
        }
        if (frame->t == "RESUMED") {
          logger_.Info("qq gateway resumed", {{"sandbox", cfg_.sandbox}});
          break;
        }
        handleDispatch(frame->d, frame->t, s.queue);
        break;
      case kOpReconnect:
        // The platform asks for a new connection; the session goes on there.
        logger_.Info("gateway requested reconnect");
        return {};
      case kOpInvalidSession: {
        std::lock_guard lock(s.mu);
        s.session_id.clear();
        s.seq = 0;
        s.failed_resumes = 0;
      }
        logger_.Info("gateway session invalidated");
        return {};
      default:
        break;  // 11 acknowledges a heartbeat; the rest are not ours
    }
  }
}

void QQAdapter::heartbeat(const Context& ctx, Conn& conn) {
  const std::chrono::nanoseconds period = endpoints_.heartbeat_period
                                              ? endpoints_.heartbeat_period(conn.heartbeat_ms)
                                              : std::chrono::milliseconds(conn.heartbeat_ms);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (ctx.WaitUntil(next)) return;
    next += period;
    std::lock_guard lock(conn.mu);
    const Json d = conn.last_seq == 0 ? Json() : Json(conn.last_seq);
    if (Error err = WriteFrame(ctx, *conn.ws, kOpHeartbeat, d)) {
      logger_.Error("heartbeat failed", {{"err", err}});
      return;
    }
  }
}

}  // namespace kestrune::bot::qq
