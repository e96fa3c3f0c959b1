// One gateway connection from dial to close: hello, identify, ready, the heartbeat
// task and the read loop. Every connection identifies afresh; nothing is resumed.
#include "base/format.h"
#include "bot/qq/session.h"
#include "netclient/url.h"

namespace kestrune::bot::qq {

namespace {

constexpr int kOpDispatch = 0;
constexpr int kOpHeartbeat = 1;
constexpr int kOpIdentify = 2;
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
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("decode gateway frame: not a JSON object"));
  Frame f;
  auto member = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* op = member("op")) {
    if (!op->is_number_integer()) return Fail(Error::New("decode gateway frame: op is not an integer"));
    f.op = op->get<int64_t>();
  }
  if (const Json* d = member("d")) f.d = *d;
  if (const Json* s = member("s")) {
    if (!s->is_number_integer()) return Fail(Error::New("decode gateway frame: s is not an integer"));
    f.s = s->get<int64_t>();
  }
  if (const Json* t = member("t")) {
    if (!t->is_string()) return Fail(Error::New("decode gateway frame: t is not a string"));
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

Json IdentifyData(const std::string& token) {
  return Json{{"token", "QQBot " + token},
              {"intents", kIntents},
              {"shard", Json::array({0, 1})},
              {"properties", {{"$os", "linux"}, {"$browser", "kestrune"}, {"$device", "kestrune-bot"}}}};
}

}  // namespace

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
  if (!dialed) return Errorf("dial gateway: %w", dialed.error());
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
  if (!hello) return Errorf("read hello: %w", hello.error());
  if (hello->op != kOpHello) return Errorf("expected op=%d hello, got op=%d", kOpHello, hello->op);
  int64_t interval = 0;
  if (hello->d.is_object()) {
    auto it = hello->d.find("heartbeat_interval");
    if (it != hello->d.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Error::New("decode hello: heartbeat_interval is not an integer");
      interval = it->get<int64_t>();
    }
  } else if (!hello->d.is_null()) {
    return Error::New("decode hello: data is not an object");
  }
  conn.heartbeat_ms = clampHeartbeatMs(interval);

  if (Error err = WriteFrame(ctx, *ws, kOpIdentify, IdentifyData(token)))
    return Errorf("send identify: %w", err);

  auto ready = ReadFrame(ctx, *ws);
  if (!ready) return Errorf("read ready: %w", ready.error());
  if (ready->op == kOpDispatch && ready->t == "READY") {
    std::string id;
    if (ready->d.is_object() && ready->d.contains("session_id") && !ready->d["session_id"].is_null()) {
      if (!ready->d["session_id"].is_string()) return Error::New("decode ready: session_id is not a string");
      id = ready->d["session_id"].get<std::string>();
    } else if (!ready->d.is_object() && !ready->d.is_null()) {
      return Error::New("decode ready: data is not an object");
    }
    conn.session_id = id;
    conn.seen_seq = ready->s;
    {
      std::lock_guard lock(s->mu);
      s->session_id = id;
      s->seq = ready->s;
    }
    logger_.Info("qq gateway ready", {{"sandbox", cfg_.sandbox}, {"heartbeat_ms", conn.heartbeat_ms}});
  } else {
    logger_.Warn("qq gateway expected ready event", {{"op", ready->op}, {"event", ready->t}});
  }

  auto beat = WithCancel(ctx);
  std::thread heart([this, &conn, c = beat.ctx] { heartbeat(c, conn); });
  Error err = readLoop(ctx, *s, conn);
  beat.cancel();
  heart.join();
  return err;
}

Error QQAdapter::readLoop(const Context& ctx, Session& s, Conn& conn) {
  for (;;) {
    auto frame = ReadFrame(ctx, *conn.ws);
    if (!frame) {
      // A Stop closes the socket under the read: that is no failure to report.
      if (!ctx.Done()) logger_.Error("decode gateway message", {{"err", frame.error()}});
      return frame.error();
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
        handleDispatch(frame->d, frame->t, s.queue);
        break;
      case kOpReconnect:
        logger_.Info("gateway requested reconnect");
        return {};
      case kOpInvalidSession: {
        std::lock_guard lock(s.mu);
        s.session_id.clear();
        s.seq = 0;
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
