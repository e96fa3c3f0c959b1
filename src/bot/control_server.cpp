#include "bot/control_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;

// Once the server stops, open requests may finish for a while; then the sends they
// wait on are cancelled, and a little later (time to write the answer) every
// connection still open is cut, so a stop takes at most two seconds.
constexpr auto kCancelRequestsAfter = 1500ms;
constexpr auto kCutConnectionsAfter = 2s;
constexpr size_t kMaxSendBody = 1 << 20;
// What the HTTP library itself buffers of any body (it reads bodies before the token
// is looked at), so that no caller can make the gateway hold more.
constexpr size_t kMaxAnyBody = 8 << 20;

struct ControlSendRequest {
  std::string connection_id;
  std::string domain;
  std::string chat_id;
  std::string chat_type;
  std::string text;
  std::vector<std::string> media_urls;
  std::string reply_to_msg_id;
};

using json::Field;
constexpr auto kControlSendFields = json::Fields(
    Field{"connection_id", &ControlSendRequest::connection_id}, Field{"domain", &ControlSendRequest::domain},
    Field{"chat_id", &ControlSendRequest::chat_id}, Field{"chat_type", &ControlSendRequest::chat_type},
    Field{"text", &ControlSendRequest::text}, Field{"media_urls", &ControlSendRequest::media_urls},
    Field{"reply_to_msg_id", &ControlSendRequest::reply_to_msg_id});

struct HostPort {
  std::string host;
  std::string port;
};

// The address's fault, in Go's words for the log and in the reader's for a person.
Error addrError(std::string_view addr, const i18n::Text& why) {
  return i18n::KeptEnglishError(why, addr);
}

// host and port of "host:port" or "[host]:port", with the errors of Go's
// net.SplitHostPort.
Result<HostPort> splitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hp, i18n::text::kBotControlAddrMissingPortFmt));
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos)
      return Fail(addrError(hp, i18n::text::kBotControlAddrMissingBracketFmt));
    if (end + 1 == hp.size()) return Fail(addrError(hp, i18n::text::kBotControlAddrMissingPortFmt));
    if (end + 1 != i) {
      return Fail(addrError(hp, hp[end + 1] == ':' ? i18n::text::kBotControlAddrTooManyColonsFmt
                                                   : i18n::text::kBotControlAddrMissingPortFmt));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos)
      return Fail(addrError(hp, i18n::text::kBotControlAddrTooManyColonsFmt));
  }
  if (hp.substr(j).find('[') != std::string_view::npos)
    return Fail(addrError(hp, i18n::text::kBotControlAddrUnexpectedOpenFmt));
  if (hp.substr(k).find(']') != std::string_view::npos)
    return Fail(addrError(hp, i18n::text::kBotControlAddrUnexpectedCloseFmt));
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

// The loopback address host stands for in its usual text, or "" when it is none.
std::string loopbackLiteral(std::string_view host) {
  const std::string bare(strings::Trim(host, "[]"));
  if (strings::EqualFold(bare, "localhost")) return "127.0.0.1";
  uint8_t v4[4];
  if (inet_pton(AF_INET, bare.c_str(), v4) == 1) return v4[0] == 127 ? bare : std::string();
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "::1";
  if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return bare;
  return "";
}

void writePlain(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeControlJSON(httplib::Response& res, const Json& value) {
  res.status = 200;
  res.set_content(MustMarshal(value) + "\n", "application/json");
}

// The server itself. Serve runs on a task of the gateway; Stop ends it.
class ControlHTTPServer final : public ControlServer {
 public:
  ControlHTTPServer(BotGateway& gw, std::string token) : gw_(gw), token_(std::move(token)) {}

  Error Bind(const std::string& listen_host, const std::string& port_text);
  void Serve(const Context& ctx) override;
  void Stop() override;
  std::string Addr() const override { return addr_; }

 private:
  void Routes();
  bool HostAllowed(const httplib::Request& req) const;
  bool Authorized(const httplib::Request& req) const;
  void HandleStatus(httplib::Response& res);
  void HandleMetrics(httplib::Response& res);
  void HandleSend(const httplib::ContentReader& read, httplib::Response& res);
  void CutConnections() const;

  BotGateway& gw_;
  const std::string token_;
  int port_ = 0;
  std::string addr_;
  // "host:port" in lower case, for every name of the listen address.
  std::set<std::string> hosts_;
  httplib::Server server_;
  // The context of every send a request makes; ended when Stop stops waiting.
  CancelableContext requests_ = WithCancel(Context::Background());

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, serving_ = false, ended_ = false;
};

Error ControlHTTPServer::Bind(const std::string& listen_host, const std::string& port_text) {
  int port = -1;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!port_text.empty() && port_text.size() <= 5 && std::all_of(port_text.begin(), port_text.end(), digit)) {
    port = std::stoi(port_text);
  }
  const std::string wanted = joinHostPort(listen_host, port_text);
  if (port < 0 || port > 65535) {
    return i18n::KeptEnglishError(i18n::text::kBotControlStartFmt,
                                  i18n::KeptEnglishError(i18n::text::kBotControlInvalidPortFmt, wanted));
  }
  Routes();
  errno = 0;
  port_ = port == 0 ? server_.bind_to_any_port(listen_host) : (server_.bind_to_port(listen_host, port) ? port : -1);
  if (port_ <= 0) {
    const int e = errno;
    return i18n::KeptEnglishError(
        i18n::text::kBotControlStartFmt,
        e != 0
            ? i18n::KeptEnglishError(i18n::text::kBotControlListenFmt, wanted, fileutil::SystemErrnoError(e))
            : i18n::KeptEnglishError(i18n::text::kBotControlBindFailedFmt, wanted));
  }
  addr_ = joinHostPort(listen_host, std::to_string(port_));
  for (const std::string& name : {listen_host, std::string("127.0.0.1"), std::string("::1"), std::string("localhost")}) {
    hosts_.insert(strings::ToLower(joinHostPort(name, std::to_string(port_))));
  }
  return {};
}

void ControlHTTPServer::Routes() {
  server_.set_read_timeout(5, 0);
  server_.set_keep_alive_timeout(1);
  server_.set_payload_max_length(kMaxAnyBody);
  // The library's default also sets SO_REUSEPORT, which would let a second listener
  // of this user share the port and take part of the requests; an address in use
  // must fail instead.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (HostAllowed(req) && !req.has_header("Origin")) return httplib::Server::HandlerResponse::Unhandled;
    writePlain(res, 403, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every method reaches the route, so that the wrong one is told so after the token.
  const auto route = [this](const std::string& path, const std::string& method,
                            std::function<void(httplib::Response&)> handle) {
    auto h = [this, method, handle](const httplib::Request& req, httplib::Response& res) {
      if (!Authorized(req)) return writePlain(res, 401, "unauthorized");
      if (req.method != method) return writePlain(res, 405, "method not allowed");
      handle(res);
    };
    server_.Get(path, h).Put(path, h).Patch(path, h).Delete(path, h).Options(path, h);
    if (path != "/send") server_.Post(path, h);
  };
  route("/status", "GET", [this](httplib::Response& res) { HandleStatus(res); });
  route("/health", "GET", [this](httplib::Response& res) { HandleStatus(res); });
  route("/metrics", "GET", [this](httplib::Response& res) { HandleMetrics(res); });
  // The other methods of "/send"; its POST, registered below, never reaches this.
  route("/send", "POST", [](httplib::Response&) {});
  // POST reads its own body, so that nothing is read for a caller without the token
  // beyond what is drained to keep the connection in step.
  server_.Post("/send", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read) {
    if (!Authorized(req)) {
      read([](const char*, size_t) { return true; });
      return writePlain(res, 401, "unauthorized");
    }
    HandleSend(read, res);
  });
}

bool ControlHTTPServer::HostAllowed(const httplib::Request& req) const {
  return hosts_.contains(strings::ToLower(req.get_header_value("Host")));
}

bool ControlHTTPServer::Authorized(const httplib::Request& req) const {
  const std::string header = strings::Trimmed(req.get_header_value("Authorization"));
  auto [rest, bearer] = strings::CutPrefix(header, "Bearer ");
  if (!bearer) return false;
  const std::string got = strings::Trimmed(rest);
  return got.size() == token_.size() && CRYPTO_memcmp(got.data(), token_.data(), got.size()) == 0;
}

void ControlHTTPServer::HandleStatus(httplib::Response& res) {
  const int64_t retained = gw_.SessionCount();
  const std::vector<AdapterHealthSnapshot> adapters = gw_.AdapterHealth();
  const bool degraded = std::any_of(adapters.begin(), adapters.end(), [](const AdapterHealthSnapshot& a) {
    return a.status == "error" || a.status == "closed" || a.status == "degraded";
  });
  Json out = Json::object();
  out["status"] = degraded ? "degraded" : "running";
  if (!addr_.empty()) out["control_addr"] = addr_;
  out["active_sessions"] = gw_.Sessions().ActiveCount();
  out["retained_sessions"] = retained;
  Json errors = Json::array();
  for (const auto& e : gw_.StartErrors()) {
    if (e && !e.Text().empty()) errors.push_back(e.Text());
  }
  if (!errors.empty()) out["start_errors"] = std::move(errors);
  out["adapters"] = Json::array();
  for (const auto& a : adapters) out["adapters"].push_back(Json(a));
  writeControlJSON(res, out);
}

void ControlHTTPServer::HandleMetrics(httplib::Response& res) {
  const int64_t retained = gw_.SessionCount();
  res.status = 200;
  res.set_content(detail::controlMetricsText(gw_.Sessions().ActiveCount(), retained, gw_.AdapterHealth()),
                  "text/plain; version=0.0.4");
}

void ControlHTTPServer::HandleSend(const httplib::ContentReader& read, httplib::Response& res) {
  std::string body;
  bool too_large = false;
  // The rest of an oversized body is drained, not kept, so the answer reaches a
  // caller that is still sending.
  read([&](const char* data, size_t n) {
    if (too_large || body.size() + n > kMaxSendBody) {
      too_large = true;
      return true;
    }
    body.append(data, n);
    return true;
  });
  if (too_large) return writePlain(res, 400, "invalid json: http: request body too large");
  auto doc = ParseJson(body);
  if (!doc) return writePlain(res, 400, "invalid json: " + doc.error().Text());
  ControlSendRequest in;
  if (!doc->is_null() && !doc->is_object()) {
    return writePlain(res, 400, Sprintf("invalid json: json: cannot unmarshal %s into Go value of type controlSendRequest",
                                        JsonTypeName(*doc)));
  }
  if (Error err = json::Decode(*doc, &in, kControlSendFields, "controlSendRequest")) {
    return writePlain(res, 400, "invalid json: " + err.Text());
  }
  if (strings::IsBlank(in.connection_id) || strings::IsBlank(in.chat_id)) {
    return writePlain(res, 400, "connection_id and chat_id are required");
  }
  OutboundMessage out;
  out.connection_id = in.connection_id;
  out.domain = in.domain;
  out.chat_id = in.chat_id;
  out.chat_type = in.chat_type;
  out.text = in.text;
  out.media_urls = in.media_urls;
  out.reply_to_msg_id = in.reply_to_msg_id;
  auto sent = gw_.SendToAdapter(requests_.ctx, in.connection_id, in.domain, std::move(out));
  if (!sent) return writePlain(res, 502, sent.error().Text());
  writeControlJSON(res, Json(*sent));
}

void ControlHTTPServer::Serve(const Context&) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    serving_ = true;
  }
  log::Info("bot control server started", {{"component", "bot_control"}, {"addr", addr_}});
  if (!server_.listen_after_bind()) {
    log::Warn("bot control server stopped with error",
              {{"component", "bot_control"}, {"addr", addr_}, {"err", "accept failed"}});
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void ControlHTTPServer::Stop() {
  std::unique_lock lock(mu_);
  const bool first = !stopping_;
  stopping_ = true;
  if (!serving_) return;  // Serve will not listen now
  if (!first) return cv_.wait(lock, [&] { return ended_; });
  const auto began = std::chrono::steady_clock::now();
  bool cancelled = false, cut = false;
  while (!ended_) {
    lock.unlock();
    // The library ignores a stop before its accept loop runs, so it is repeated.
    server_.stop();
    const auto waited = std::chrono::steady_clock::now() - began;
    if (!cancelled && waited >= kCancelRequestsAfter) {
      requests_.cancel();
      cancelled = true;
    }
    if (!cut && waited >= kCutConnectionsAfter) {
      CutConnections();
      cut = true;
    }
    lock.lock();
    cv_.wait_for(lock, 5ms, [&] { return ended_; });
  }
  requests_.cancel();
  // Requests that outlived the graceful time were cancelled (or their connections cut):
  // the graceful shutdown did not finish on its own.
  if (cancelled || cut)
    log::Warn("bot control server shutdown failed",
              {{"component", "bot_control"}, {"addr", addr_}, {"err", "open requests outlived the shutdown's time limit"}});
}

// Shuts down every connection accepted on the listen port, so a request stalled in
// the middle of its header (which the library would wait on for its read time-out)
// cannot hold the stop up.
void ControlHTTPServer::CutConnections() const {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    int local_port = -1;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port != port_) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace

Result<std::unique_ptr<ControlServer>> NewControlServer(BotGateway& gw) {
  const GatewayConfig& cfg = gw.Config();
  std::string token = strings::Trimmed(TRY(detail::resolveControlToken(cfg.control_token)));
  if (token.empty()) return Fail(Error::New("bot control is enabled but control token is empty"));
  std::string addr = strings::Trimmed(cfg.control_addr);
  if (addr.empty()) addr = kDefaultControlAddr;
  TRY(detail::validateLoopbackAddr(addr));
  HostPort hp = TRY(splitHostPort(addr));

  auto server = std::make_unique<ControlHTTPServer>(gw, std::move(token));
  TRY(server->Bind(loopbackLiteral(hp.host), hp.port));
  return std::unique_ptr<ControlServer>(std::move(server));
}

namespace detail {

Error validateLoopbackAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return i18n::KeptEnglishError(i18n::text::kBotControlAddrNotHostPortFmt, hp.error());
  if (loopbackLiteral(hp->host).empty())
    return i18n::KeptEnglishError(i18n::text::kBotControlAddrNotLoopbackFmt, addr);
  return {};
}

std::string prometheusLabelValue(std::string_view value) {
  std::string out = strings::ReplaceAll(value, "\\", "\\\\");
  out = strings::ReplaceAll(out, "\n", "\\n");
  return strings::ReplaceAll(out, "\"", "\\\"");
}

std::string adapterMetricLabels(const AdapterHealthSnapshot& s) {
  return Sprintf("id=\"%s\",platform=\"%s\",domain=\"%s\"", prometheusLabelValue(s.id),
                 prometheusLabelValue(s.platform), prometheusLabelValue(s.domain));
}

std::string controlMetricsText(int64_t active, int64_t retained, const std::vector<AdapterHealthSnapshot>& adapters) {
  std::string out = Sprintf("# TYPE kestrune_bot_active_sessions gauge\nkestrune_bot_active_sessions %d\n", active);
  out += Sprintf("# TYPE kestrune_bot_retained_sessions gauge\nkestrune_bot_retained_sessions %d\n", retained);
  const auto family = [&](std::string_view name, std::string_view kind, auto value) {
    out += Sprintf("# TYPE %s %s\n", name, kind);
    for (const auto& a : adapters) out += Sprintf("%s{%s} %s\n", name, adapterMetricLabels(a), value(a));
  };
  family("kestrune_bot_adapter_messages_total", "counter",
         [](const AdapterHealthSnapshot& a) { return std::to_string(a.messages); });
  family("kestrune_bot_adapter_sends_total", "counter",
         [](const AdapterHealthSnapshot& a) { return std::to_string(a.sends); });
  family("kestrune_bot_adapter_send_errors_total", "counter",
         [](const AdapterHealthSnapshot& a) { return std::to_string(a.send_errors); });
  out += "# TYPE kestrune_bot_adapter_status gauge\n";
  for (const auto& a : adapters) {
    out += Sprintf("kestrune_bot_adapter_status{%s,status=\"%s\"} 1\n", adapterMetricLabels(a),
                   prometheusLabelValue(a.status));
  }
  return out;
}

}  // namespace detail
}  // namespace kestrune::bot
