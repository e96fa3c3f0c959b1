/*
 * Keeps a websocket to the platform alive and turns its data frames into dispatcher calls, with
 * one answer per whole message. Start connects, then alternates between Serve and Reconnect until
 * an error, an ended context or Disconnect stops it. Serve reads on the calling thread while a
 * second thread sends pings, so messages are handled one after another. The mutex guards the
 * settings, the two flags, the cancel function and the pointer to the current socket, through
 * which Disconnect reaches a run from another thread. A client that was disconnected does not
 * start again.
 */
#include "bot/feishu/longconn.h"

#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/random.h"
#include "bot/feishu/frame.h"
#include "bot/feishu/protocol.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "netclient/http.h"
#include "netclient/url.h"

namespace kestrune::bot::feishu {

namespace {

using Seconds = std::chrono::seconds;

LongConnSettings DefaultSettings() {
  return {protocol::kDefaultReconnectCount, protocol::kDefaultReconnectInterval,
          protocol::kDefaultReconnectNonce, protocol::kDefaultPingInterval};
}

// Takes the members the server sent; the others keep their value.
void MergeSettings(LongConnSettings& s, const nlohmann::json& cfg) {
  if (!cfg.is_object()) return;
  auto num = [&](const char* key) -> std::optional<int64_t> {
    auto it = cfg.find(key);
    // A value of another kind counts as not sent: "PingInterval":"30" changes nothing.
    if (it == cfg.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  // The count may be negative, which Reconnect takes as no limit; the durations below refuse
  // negative values.
  if (auto v = num("ReconnectCount")) s.reconnect_count = static_cast<int>(*v);
  if (auto v = num("ReconnectInterval"); v && *v >= 0) s.reconnect_interval = Seconds(*v);
  if (auto v = num("ReconnectNonce"); v && *v >= 0) s.reconnect_nonce = Seconds(*v);
  // Zero is refused here, since the ping loop in Serve would then run without a pause.
  if (auto v = num("PingInterval"); v && *v > 0) s.ping_interval = Seconds(*v);
}

// The first match wins. In "?a=1&b=2" a search for b drops "a=1&" and returns "2"; an absent name
// or a value that does not decode gives "".
std::string QueryParam(const std::string& url, std::string_view name) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    // A bare name without "=" is passed over. Without the npos test, eq + 1 would wrap to 0 and
    // the name would be returned as its own value.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return netclient::PercentDecode(pair.substr(eq + 1)).value_or("");
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// Collects the fragments of data frames until each message is whole.
class FrameReassembly {
 public:
  // The whole payload once the last fragment is in; an error for fragments that
  // cannot belong to any message.
  Result<std::optional<std::string>> Add(const Frame& f) {
    const std::string sum_text = f.Header(protocol::kHeaderSum);
    // A frame without a sum is a whole message. Text that is not a number reads as 0 and is
    // refused below.
    const int64_t sum = sum_text.empty() ? 1 : std::atoll(sum_text.c_str());
    const int64_t seq = std::atoll(f.Header(protocol::kHeaderSeq).c_str());
    if (sum < 1 || sum > static_cast<int64_t>(protocol::kMaxFragments) || seq < 0 || seq >= sum) {
      return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFragmentFmt, seq, sum));
    }
    // Whole messages skip the pending table, so they need no message id.
    if (sum == 1) return std::optional<std::string>(f.payload);
    const std::string id = f.Header(protocol::kHeaderMessageID);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      // When the table is full, the message begun longest ago gives way, so messages that never
      // complete cannot pile up.
      if (pending_.size() >= protocol::kMaxPendingMessages)
        pending_.erase(order_.front()), order_.erase(order_.begin());
      it = pending_.emplace(id, Pending{static_cast<size_t>(sum), {}, 0}).first;
      it->second.parts.resize(static_cast<size_t>(sum));
      order_.push_back(id);
    }
    Pending& p = it->second;
    // The first fragment fixes the count. The range check above used this frame's own sum, so a
    // larger one could put seq past the end of parts.
    if (p.parts.size() != static_cast<size_t>(sum))
      return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFragmentCountChanged));
    // Counts what was received: a repeated fragment replaces its part but adds to the total again.
    p.bytes += f.payload.size();
    if (p.bytes > protocol::kMaxPayloadBytes)
      return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFragmentsTooLarge));
    p.parts[static_cast<size_t>(seq)] = f.payload;
    // An optional tells a part that has not arrived from one that arrived empty.
    for (const auto& part : p.parts) {
      if (!part) return std::optional<std::string>();
    }
    std::string whole;
    for (const auto& part : p.parts) whole += *part;
    // The table and order_ change together, because the eviction above relies on the front of
    // order_ naming a pending message.
    pending_.erase(it);
    std::erase(order_, id);
    return std::optional<std::string>(std::move(whole));
  }

 private:
  struct Pending {
    size_t sum;
    std::vector<std::optional<std::string>> parts;
    size_t bytes;
  };
  std::map<std::string, Pending> pending_;
  std::vector<std::string> order_;
};

// Fragments belong to their connection, so half a message is dropped with it and not joined to
// parts from the next one.
struct LongConnClient::Conn {
  std::unique_ptr<netclient::WebSocket> ws;
  int32_t service_id = 0;
  FrameReassembly fragments;
};

LongConnClient::LongConnClient(LongConnOptions options)
    : options_(std::move(options)), settings_(DefaultSettings()), auto_reconnect_(options_.auto_reconnect) {}

LongConnClient::~LongConnClient() {
  // This signals but does not wait: a Start on another thread must have returned before the client
  // is destroyed.
  Disconnect();
}

LongConnSettings LongConnClient::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void LongConnClient::SetAutoReconnect(bool on) {
  std::lock_guard lock(mu_);
  auto_reconnect_ = on;
}

void LongConnClient::Disconnect() {
  std::lock_guard lock(mu_);
  disconnected_ = true;
  auto_reconnect_ = false;
  // Cancelling wakes the waits between attempts and pings; closing the socket ends a read in
  // progress.
  if (cancel_) cancel_();
  if (current_) current_->Close();
}

Result<std::unique_ptr<LongConnClient::Conn>> LongConnClient::Connect(const Context& ctx) {
  netclient::Client http(nullptr, std::chrono::seconds(15));
  netclient::Request req;
  req.method = "POST";
  req.url = options_.base_url + std::string(protocol::kEndpointPath);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("locale", "zh");
  // The body carries the application's secret, so it is not sent on to wherever a redirect points.
  req.follow_redirects = false;
  req.body = nlohmann::json{{"AppID", options_.app_id}, {"AppSecret", options_.app_secret}}.dump();
  auto resp = http.Do(ctx, req);
  if (!resp)
    return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointFailedFmt, i18n::KeptTransportError(resp.error())));
  auto body = resp->ReadAll(1 << 20);
  if (!body)
    return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointFailedFmt, i18n::KeptTransportError(body.error())));
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    // Refused only when the status says so: a 2xx page that is not JSON (a proxy's,
    // a portal's) came from somewhere that was reached but did not answer as the
    // platform does.
    Error said = i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointNotJSONFmt, resp->status());
    if (resp->status() >= 400) said = PlatformRefused(std::move(said), resp->status(), 0);
    return Fail(std::move(said));
  }
  // An answer without a code reads as -1 and is handled as a refusal.
  const int64_t code = j.value("code", int64_t{-1});
  if (code != 0) {
    const std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
    // The platform's own words go in as it wrote them.
    Error said = msg.empty() ? i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointRefusedSilentFmt, code)
                             : i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointRefusedFmt, msg, code);
    return Fail(PlatformRefused(std::move(said), resp->status(), code));
  }
  const nlohmann::json data = j.value("data", nlohmann::json::object());
  const std::string url = data.is_object() && data.contains("URL") && data["URL"].is_string()
                              ? data["URL"].get<std::string>()
                              : "";
  if (url.empty()) return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuEndpointNoURL));
  {
    // Merged before the dial, so the new connection already pings at the interval sent with its
    // address.
    std::lock_guard lock(mu_);
    MergeSettings(settings_, data.value("ClientConfig", nlohmann::json::object()));
  }
  auto ws = netclient::WebSocket::Dial(ctx, url, options_.ws);
  if (!ws) return Fail(RefusedUpgrade(i18n::KeptTransportError(ws.error())));
  auto conn = std::make_unique<Conn>();
  conn->ws = std::move(*ws);
  // Serve puts this id on its pings; an address without the parameter gives 0.
  conn->service_id = static_cast<int32_t>(std::atoll(QueryParam(url, protocol::kServiceIDParam).c_str()));
  std::lock_guard lock(mu_);
  // Disconnect may have run during the dial, when it could not see this socket. Checking the flag
  // and publishing the pointer under one lock leaves no gap between the two.
  if (disconnected_) return Fail(kErrLongConnDisconnected);
  current_ = conn->ws.get();
  return conn;
}

Result<std::unique_ptr<LongConnClient::Conn>> LongConnClient::Reconnect(const Context& ctx) {
  // A copy for the whole call: settings that an attempt below merges count from the next Reconnect
  // on.
  const LongConnSettings s = Settings();
  // The first attempt waits a random part of the nonce, so clients that lost the
  // same server do not all come back at one instant.
  const auto nonce_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.reconnect_nonce).count();
  if (nonce_ms > 0 && ctx.WaitFor(std::chrono::milliseconds(RandomIntn(static_cast<uint64_t>(nonce_ms))))) {
    return Fail(ctx.Err());
  }
  Error last;
  // A count of 3 gives attempts 0, 1 and 2, a negative one never gives up, and 0 still gives one
  // attempt.
  for (int attempt = 0; s.reconnect_count < 0 || attempt < s.reconnect_count || attempt == 0; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (disconnected_) return Fail(kErrLongConnDisconnected);
    }
    // The floor keeps an interval of 0 from turning the attempts into a tight loop.
    const auto pause =
        std::max<std::chrono::nanoseconds>(s.reconnect_interval, protocol::kMinReconnectInterval);
    if (attempt > 0 && ctx.WaitFor(pause)) return Fail(ctx.Err());
    auto conn = Connect(ctx);
    if (conn) return conn;
    last = conn.error();
    if (ctx.Done()) return Fail(ctx.Err());
    if (options_.on_error) options_.on_error(last);
  }
  return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuLongConnGaveUpFmt, last));
}

void LongConnClient::HandleData(const Context& ctx, Conn& conn, Frame frame) {
  const auto began = std::chrono::steady_clock::now();
  auto whole = conn.fragments.Add(frame);
  if (!whole) {
    if (options_.on_error) options_.on_error(whole.error());
    return;
  }
  if (!*whole) return;  // more fragments to come
  int code = protocol::kAnswerOK;
  std::string answer;
  auto handled =
      options_.dispatcher ? options_.dispatcher->Do(**whole) : Fail(Error::New("no event dispatcher"));
  if (handled) {
    answer = *handled;
  } else {
    code = protocol::kAnswerFailed;
    if (options_.on_error) options_.on_error(handled.error());
  }
  nlohmann::json reply{{"code", code}, {"headers", nlohmann::json::object()}};
  // An empty answer is sent as null, any other as base64 text.
  reply["data"] = answer.empty() ? nlohmann::json(nullptr) : nlohmann::json(Base64StdEncode(answer));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // The received frame goes back as the answer, so its ids and headers return unchanged. For a
  // fragmented message these are the headers of the fragment that completed it.
  frame.SetHeader(protocol::kHeaderBizRT, std::to_string(took.count()));
  frame.payload = reply.dump();
  (void)conn.ws->WriteBinary(ctx, EncodeFrame(frame));
}

Error LongConnClient::Serve(const Context& ctx, Conn& conn) {
  // A scope of its own lets the ping thread be stopped while the caller's context goes on.
  auto serving = WithCancel(ctx);
  std::jthread pinger([this, &conn, c = serving.ctx] {
    Frame ping;
    ping.method = protocol::kMethodControl;
    ping.service = conn.service_id;
    ping.SetHeader(protocol::kHeaderType, protocol::kTypePing);
    // The interval is read anew each round, so a change in a pong applies from the next wait. The
    // first ping comes after one full interval.
    while (!c.WaitFor(Settings().ping_interval)) {
      if (conn.ws->WriteBinary(c, EncodeFrame(ping))) return;
    }
  });
  Error end;
  for (;;) {
    auto msg = conn.ws->Read(serving.ctx);
    if (!msg) {
      end = msg.error();
      break;
    }
    if (!msg->binary) continue;
    auto frame = DecodeFrame(msg->data);
    // Bytes that do not decode end the connection; Start then reports the error and may reconnect.
    if (!frame) {
      end = i18n::KeptEnglishError(i18n::text::kBotFeishuFrameFmt, frame.error());
      break;
    }
    if (frame->method == protocol::kMethodControl) {
      if (frame->Header(protocol::kHeaderType) == protocol::kTypePong && !frame->payload.empty()) {
        nlohmann::json cfg = nlohmann::json::parse(frame->payload, nullptr, false);
        std::lock_guard lock(mu_);
        MergeSettings(settings_, cfg);
      }
      continue;
    }
    if (frame->method == protocol::kMethodData) HandleData(serving.ctx, conn, std::move(*frame));
  }
  // Cancel first, or the join would last until the next ping is due. The join must come before the
  // lock is taken, because the ping thread locks the same mutex in Settings().
  serving.cancel();
  conn.ws->Close();
  pinger.join();
  std::lock_guard lock(mu_);
  // Cleared before Start destroys the connection, so that Disconnect never closes a socket that is
  // gone.
  if (current_ == conn.ws.get()) current_ = nullptr;
  return end;
}

Error LongConnClient::Start(const Context& ctx) {
  auto run = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (disconnected_) return kErrLongConnDisconnected;
    cancel_ = run.cancel;
  }
  auto conn = Connect(run.ctx);
  // A failed first connection is returned at once; Reconnect serves only connections that were up
  // before.
  if (!conn) return conn.error();
  if (options_.on_ready) options_.on_ready();
  for (;;) {
    Error err = Serve(run.ctx, **conn);
    conn->reset();
    bool reconnect = false;
    {
      std::lock_guard lock(mu_);
      // After Disconnect the caller gets this error, not the read error that closing the socket
      // caused.
      if (disconnected_) return kErrLongConnDisconnected;
      reconnect = auto_reconnect_;
    }
    // Checked before on_error, so a run that was told to end is not reported as a failure.
    if (run.ctx.Done()) return run.ctx.Err();
    if (err && options_.on_error) options_.on_error(err);
    if (!reconnect) return err ? err : i18n::KeptEnglishError(i18n::text::kBotFeishuLongConnClosed);
    if (options_.on_reconnecting) options_.on_reconnecting();
    conn = Reconnect(run.ctx);
    if (!conn) return conn.error();
    if (options_.on_reconnected) options_.on_reconnected();
  }
}

}  // namespace kestrune::bot::feishu
