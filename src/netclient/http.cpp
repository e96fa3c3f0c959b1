#include "netclient/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::netclient {

// ---- Headers ----

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return strings::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (strings::EqualFold(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return strings::EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (strings::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Go leaves names with bytes outside the token set as they are.
  for (char c : name) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f ||
        c == ':') {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsCredentialHeader(std::string_view name) {
  const std::string lower = strings::ToLower(name);
  for (std::string_view part :
       {"auth", "key", "token", "secret", "password", "passwd", "credential", "session", "cookie"}) {
    if (strings::Contains(lower, part)) return true;
  }
  return false;
}

NetCause CauseOf(const NetError& e) {
  // A proxy that answered CONNECT with anything but success refused the tunnel,
  // whichever code curl gave the transfer for it.
  if (e.proxy_connect_code >= 300) return NetCause::kProxyRefused;
  switch (e.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetCause::kHostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetCause::kProxyNotFound;
    case CURLE_COULDNT_CONNECT:
      // curl gives this code to every failed connect; only the errno tells them apart.
      switch (e.os_errno) {
        case ECONNREFUSED:
          return NetCause::kConnectionRefused;
        case EHOSTUNREACH:
        case ENETUNREACH:
          return NetCause::kUnreachable;
        case ETIMEDOUT:
          return NetCause::kTimedOut;
        default:
          return NetCause::kOther;
      }
    case CURLE_OPERATION_TIMEDOUT:
      return NetCause::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return NetCause::kCertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return NetCause::kTLSFailure;
    case CURLE_PROXY:  // the SOCKS handshake failed; a refused password is told apart
      return NetCause::kProxyRefused;
    case CURLE_GOT_NOTHING:
      return NetCause::kClosedByPeer;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return e.os_errno == ECONNRESET || e.os_errno == EPIPE ? NetCause::kClosedByPeer : NetCause::kOther;
    default:
      return NetCause::kOther;
  }
}

namespace detail {

// Transfer handles with the connections their multi handle keeps open. A transfer
// takes a pair for its whole life and gives it back when it ends, so connections
// outlive the requests that opened them; pairs last used for the same place (scheme,
// host, port and proxy) are preferred, and curl itself checks that a kept connection
// fits the next request (host, proxy, TLS settings) before reusing it.
class HandlePool {
 public:
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string place;
  };

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (Handles& h : idle_) Cleanup(h);
  }

  Handles Take(const std::string& place) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->place == place) {
          Handles h = *it;
          idle_.erase(std::next(it).base());
          return h;
        }
      }
    }
    Handles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    return h;
  }

  void Give(Handles h) {
    if (h.easy == nullptr || h.multi == nullptr) return Cleanup(h);
    curl_easy_reset(h.easy);
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(h));
    if (idle_.size() > kMaxIdle) {
      Cleanup(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  static void Cleanup(Handles& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    h.easy = nullptr;
    h.multi = nullptr;
  }

  std::mutex mu_;
  std::vector<Handles> idle_;  // the most recently given last
};

std::shared_ptr<HandlePool> NewHandlePool() {
  return std::make_shared<HandlePool>();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string MethodOp(std::string_view method) {
  // Go names the operation in errors as "Get", "Post", ...
  std::string op = strings::ToLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string CurlProxyText(const URL& proxy) {
  // Go lets a SOCKS5 proxy resolve host names; curl does so for "socks5h".
  URL u = proxy;
  if (u.scheme == "socks5") u.scheme = "socks5h";
  return u.String();
}

// Whether the host as parsed may be a piece of a password: an '@' after the
// authority means an unescaped '/', '?' or '#' may have cut the user information
// short ("user:p@ss/w0rd@host" reads as host "ss"), and curl names that host in its
// messages.
bool HostMayHoldUserInfo(const URL& u) {
  return (u.opaque + u.rest).find('@') != std::string::npos;
}

// A proxy address curl would refuse when the transfer starts; refused here instead,
// with a message that cannot show a piece of a password.
Error CheckProxySyntax(const URL& proxy) {
  CURLU* h = curl_url();
  if (h == nullptr) return Error::New("curl: cannot parse a URL");
  const CURLUcode rc =
      curl_url_set(h, CURLUPART_URL, CurlProxyText(proxy).c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  curl_url_cleanup(h);
  if (rc == CURLUE_OK) return {};
  const std::string shown = HostMayHoldUserInfo(proxy) ? RedactMalformedURL(proxy.String()) : proxy.Redacted();
  return Error::WithDetail(Sprintf("proxyconnect: unsupported proxy syntax in %q", shown), PermanentFailure{});
}

// Where a connection leads, for preferring handles that hold one open to it.
std::string Place(const URL& target, const std::optional<URL>& proxy) {
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  std::string place = target.scheme + "://" + strings::ToLower(target.Hostname()) + ":" + port;
  if (proxy) place += " via " + proxy->String();
  return place;
}

}  // namespace

class Transfer {
 public:
  Transfer(const Context& ctx, std::optional<SteadyClock::time_point> deadline,
           std::shared_ptr<HandlePool> pool, const std::string& place)
      : ctx_(ctx), deadline_(deadline), pool_(std::move(pool)) {
    GlobalInit();
    handles_ = pool_->Take(place);
    handles_.place = place;
    easy_ = handles_.easy;
    multi_ = handles_.multi;
    errbuf_[0] = '\0';
  }

  ~Transfer() {
    reg_.Stop();
    // An unfinished transfer closes its connection here; a finished one leaves it
    // open in the multi handle's cache for the next transfer on these handles.
    if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    // A pinned address stays in the handle's name cache: such handles serve no one
    // else; nor do handles left paused, whose held data belongs to this transfer.
    if (resolve_list_ != nullptr || paused_) {
      if (easy_ != nullptr) curl_easy_cleanup(easy_);
      if (multi_ != nullptr) curl_multi_cleanup(multi_);
      curl_slist_free_all(resolve_list_);
    } else {
      pool_->Give(std::move(handles_));
    }
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error Start(const Transport& tr, const std::string& method, const URL& target, const std::string& url,
              const Headers& headers, const std::string& body, const std::optional<URL>& proxy) {
    if (easy_ == nullptr || multi_ == nullptr) return Error::New("curl: cannot create a transfer");
    op_ = MethodOp(method);
    redacted_url_ = RedactURL(url);
    body_ = body;
    quiet_curl_text_ = HostMayHoldUserInfo(target) || (proxy && HostMayHoldUserInfo(*proxy));
    proxied_ = proxy.has_value();
    if (tr.disable_keep_alives) {
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }

    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxy choice is ours alone: never curl's own reading of the environment.
    const std::string proxy_text = proxy ? CurlProxyText(*proxy) : std::string();
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_text.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy && tr.tunnel_http && (proxy->scheme == "http" || proxy->scheme == "https")) {
      curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    TRY(Guard(tr, target, proxy));

    const Duration dial = tr.dial_timeout.count() > 0 ? tr.dial_timeout : std::chrono::seconds(30);
    const Duration tls =
        tr.tls_handshake_timeout.count() > 0 ? tr.tls_handshake_timeout : std::chrono::seconds(10);
    // curl's connect phase covers the TLS handshake too.
    curl_easy_setopt(
        easy_, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(dial + tls).count()));
    const Duration keep = tr.keep_alive.count() > 0 ? tr.keep_alive : std::chrono::seconds(30);
    const long keep_s =
        std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(keep).count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, keep_s);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, keep_s);
    if (tr.ipv4_only) curl_easy_setopt(easy_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (!tr.ca_file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, tr.ca_file.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, tr.ca_file.c_str());
    }
    if (!tr.ca_dir.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAPATH, tr.ca_dir.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, tr.ca_dir.c_str());
    }

    bool has_content_type = false;
    for (const auto& [name, value] : headers.Fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
      if (strings::EqualFold(name, "Content-Type")) has_content_type = true;
    }
    header_list_ = curl_slist_append(header_list_, "Expect:");
    if (!headers.Has("User-Agent")) curl_easy_setopt(easy_, CURLOPT_USERAGENT, "kestrune");
    if (!headers.Has("Accept-Encoding") && !headers.Has("Range")) {
      curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    }

    if (method == "GET" && body_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "GET" || !body_.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        // curl would otherwise label every body as a form.
        if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
      }
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // What curl decodes past a pause is one received block's expansion (up to about a
    // thousand times its size for gzip), so blocks are kept small.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBlock);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error::New("curl: cannot start a transfer");
    added_ = true;
    CURLM* multi = multi_;
    reg_ = ctx_.OnDone([this, multi] {
      ctx_done_.store(true);
      curl_multi_wakeup(multi);
    });
    return {};
  }

  // Waits for the final response's headers; the error names the request.
  Error WaitHeaders(std::optional<SteadyClock::time_point> header_deadline) {
    bool header_timeout = false;
    Error err = Drive([this] { return headers_done_ || done_; }, header_deadline, &header_timeout);
    if (err) return RequestError(err);
    if (header_timeout) {
      return RequestError(Error::WithDetail("net/http: timeout awaiting response headers",
                                            NetError{CURLE_OPERATION_TIMEDOUT, 0, true, 0, NetCause::kTimedOut}));
    }
    if (!headers_done_) {
      return RequestError(TransportError());
    }
    return {};
  }

  Result<size_t> Read(char* out, size_t n) {
    if (n == 0) return size_t{0};
    TRY(Fill([this] { return Available() > 0; }));
    size_t got = std::min(n, Available());
    if (got == 0) return size_t{0};
    std::copy_n(buf_.data() + pos_, got, out);
    Consume(got);
    return got;
  }

  Result<std::string> ReadAll(size_t limit) {
    TRY(Fill([this, limit] { return Available() >= limit; }));
    size_t got = std::min(limit, Available());
    std::string out = buf_.substr(pos_, got);
    Consume(got);
    return out;
  }

  Error Discard() {
    for (;;) {
      Consume(Available());
      TRY(Fill([this] { return Available() > 0; }));
      if (Available() == 0) return {};
    }
  }

  Result<bool> ReadLine(std::string* line, size_t max_line) {
    size_t scanned = 0;
    for (;;) {
      std::string_view avail(buf_.data() + pos_, Available());
      size_t nl = avail.find('\n', scanned);
      if (nl != std::string_view::npos) {
        std::string_view l = avail.substr(0, nl);
        if (l.size() > max_line) return Fail(kErrLineTooLong);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line->assign(l);
        Consume(nl + 1);
        return true;
      }
      if (avail.size() > max_line) return Fail(kErrLineTooLong);
      scanned = avail.size();
      const size_t before = avail.size();
      TRY(Fill([this, before] { return Available() > before; }));
      if (Available() == before) {  // end of body
        if (before == 0) return false;
        std::string_view rest(buf_.data() + pos_, before);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        line->assign(rest);
        Consume(before);
        return true;
      }
    }
  }

  void Close() {
    closed_.store(true);
    curl_multi_wakeup(multi_);
  }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& redacted_url() const { return redacted_url_; }
  Error RequestError(const Error& cause) const { return Errorf("%s %q: %w", op_, redacted_url_, cause); }

 private:
  size_t Available() const { return buf_.size() - pos_; }

  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // Drives the transfer until ready() holds or the body ends. A body that ended with
  // a transport error reports it once ready() can no longer hold; bytes that arrived
  // before it stay readable.
  Error Fill(const std::function<bool()>& ready) {
    if (closed_.load()) return kErrBodyClosed;
    bool timed_out = false;
    TRY(Drive([&] { return ready() || done_; }, std::nullopt, &timed_out));
    if (ready()) return {};
    if (done_ && result_ != CURLE_OK) return TransportError();
    return {};
  }

  Error AbortError() const {
    if (closed_.load()) return kErrBodyClosed;
    if (ctx_done_.load()) return ctx_.Err();
    return {};
  }

  Error Drive(const std::function<bool()>& ready, std::optional<SteadyClock::time_point> soft_deadline,
              bool* soft_timed_out) {
    wanted_ = &ready;
    struct Unwant {
      const std::function<bool()>*& wanted;
      ~Unwant() { wanted = nullptr; }
    } unwant{wanted_};
    for (;;) {
      TRY(AbortError());
      if (ready()) return {};
      TRY(Resume());
      const auto now = SteadyClock::now();
      if (deadline_ && now >= *deadline_) {
        return Error::WithDetail("Client.Timeout exceeded", NetError{CURLE_OPERATION_TIMEDOUT, 0, true, 0, NetCause::kTimedOut});
      }
      if (soft_deadline && now >= *soft_deadline) {
        *soft_timed_out = true;
        return {};
      }
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return Error::New("curl: transfer failed");
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) continue;
      auto wait = std::chrono::milliseconds(1000);
      for (auto d : {deadline_, soft_deadline}) {
        if (d)
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*d - now) +
                                    std::chrono::milliseconds(1));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(0, wait.count())), nullptr);
    }
  }

  // Lets a paused transfer go on now that the reader wants more. curl hands over
  // what it held back at once, in pieces: all of it is taken, since each piece
  // refused would make curl copy the rest again.
  Error Resume() {
    if (!paused_) return {};
    paused_ = false;
    resuming_ = true;
    const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    resuming_ = false;
    if (rc != CURLE_OK) return Error::New("curl: cannot resume a transfer");
    return {};
  }

  // A refused proxy password, which sending again cannot change.
  bool ProxyRefusedCredentials() const {
    if (!proxied_) return false;
    long connect_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code == 407 || connect_code == 401) return true;
    if (result_ != CURLE_PROXY) return false;  // the SOCKS handshake's own code
    long proxy_error = CURLPX_OK;
    curl_easy_getinfo(easy_, CURLINFO_PROXY_ERROR, &proxy_error);
    return proxy_error == CURLPX_USER_REJECTED || proxy_error == CURLPX_NO_AUTH;
  }

  Error TransportError() const {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    const bool timeout = result_ == CURLE_OPERATION_TIMEDOUT;
    NetError detail{static_cast<int>(result_), static_cast<int>(os_errno), timeout};
    if (dial_err_) return dial_err_;
    if (proxied_) {
      long connect_code = 0;
      curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (connect_code >= 300) detail.proxy_connect_code = static_cast<int>(connect_code);
    }
    detail.cause = CauseOf(detail);
    if (ProxyRefusedCredentials()) {
      return Error::WithDetail(kErrProxyAuth.Text(), PermanentFailure{NetCause::kProxyAuthRefused},
                               {kErrProxyAuth});
    }
    // curl's own text names hosts as it parsed them; where that may be a piece of a
    // password, its fixed text for the code stands instead.
    std::string text = errbuf_[0] != '\0' && !quiet_curl_text_ ? std::string(errbuf_)
                                                                : std::string(curl_easy_strerror(result_));
    if (result_ == CURLE_PARTIAL_FILE) return kErrUnexpectedEOF;
    if (result_ == CURLE_GOT_NOTHING) return Error::WithDetail("EOF", detail, {kErrEOF});
    if (!headers_done_ && !done_) return Error::WithDetail("transfer ended early", detail);
    return Error::WithDetail(RedactURL(text), detail);
  }

  // Pins the target's address and checks every socket curl opens, as tr.guard asks.
  Error Guard(const Transport& tr, const URL& target, const std::optional<URL>& proxy) {
    if (tr.guard.pin) {
      std::string ip = TRY(tr.guard.pin(target, proxy));
      if (!ip.empty()) {
        std::string port = target.Port();
        if (port.empty()) port = target.scheme == "https" ? "443" : "80";
        const std::string entry =
            target.Hostname() + ":" + port + ":" + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip);
        resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
        curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
      }
    }
    if (tr.guard.dial) {
      dial_ = [check = tr.guard.dial, target, proxy](const std::string& ip) { return check(target, proxy, ip); };
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }
    return {};
  }

  static curl_socket_t OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(self_ptr);
    char text[INET6_ADDRSTRLEN] = {0};
    const sockaddr* sa = &address->addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
    if (Error err = self->dial_(text)) {
      if (!self->dial_err_) self->dial_err_ = err;
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    if (strings::HasPrefix(line, "HTTP/")) {
      self->headers_ = Headers();
      self->status_ = 0;
      auto fields = strings::Fields(line);
      if (fields.size() >= 2) {
        int code = 0;
        for (char c : fields[1]) {
          if (c < '0' || c > '9') break;
          code = code * 10 + (c - '0');
        }
        self->status_ = code;
      }
      return size * n;
    }
    std::string_view trimmed = strings::TrimRight(line, "\r\n");
    if (trimmed.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      return size * n;
    }
    auto [name, value, found] = strings::Cut(trimmed, ":");
    if (found) self->headers_.Add(strings::TrimSpace(name), strings::TrimSpace(value));
    return size * n;
  }

  // Body bytes as curl decodes them. Once the reader has what it asked for and a
  // little more is held, the transfer pauses until the reader wants more: a
  // compressed body would otherwise expand into memory without bound, since curl
  // decodes all it receives whatever the reader will take.
  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (!self->resuming_ && self->Available() >= kHeldBodyLimit &&
        (self->wanted_ == nullptr || (*self->wanted_)())) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf_.append(data, size * n);
    return size * n;
  }

  static constexpr size_t kHeldBodyLimit = 256 * 1024;
  static constexpr long kReceiveBlock = 4096;

  Context ctx_;
  std::optional<SteadyClock::time_point> deadline_;
  std::shared_ptr<HandlePool> pool_;
  HandlePool::Handles handles_;
  bool quiet_curl_text_ = false;
  bool proxied_ = false;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::function<Error(const std::string& ip)> dial_;
  Error dial_err_;  // the guard's refusal of an address, the transfer's real cause
  char errbuf_[CURL_ERROR_SIZE];
  std::string op_;
  std::string redacted_url_;
  std::string body_;

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;                            // curl holds body data back
  bool resuming_ = false;                          // curl hands the held data over
  const std::function<bool()>* wanted_ = nullptr;  // what the running read waits for

  std::atomic<bool> closed_{false};
  std::atomic<bool> ctx_done_{false};
  DoneRegistration reg_;  // last member: stopped first, before curl goes
};

}  // namespace detail

// ---- Response ----

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

int Response::status() const {
  return t_ ? t_->status() : 0;
}

const Headers& Response::headers() const {
  static const Headers kEmpty;
  return t_ ? t_->headers() : kEmpty;
}

std::string Response::url() const {
  return t_ ? t_->redacted_url() : std::string();
}

Result<size_t> Response::Read(char* buf, size_t n) {
  if (!t_) return Fail(kErrBodyClosed);
  return t_->Read(buf, n);
}

Result<std::string> Response::ReadAll(size_t limit) {
  if (!t_) return Fail(kErrBodyClosed);
  return t_->ReadAll(limit);
}

Error Response::Discard() {
  if (!t_) return kErrBodyClosed;
  return t_->Discard();
}

Result<bool> Response::ReadLine(std::string* line, size_t max_line) {
  if (!t_) return Fail(kErrBodyClosed);
  return t_->ReadLine(line, max_line);
}

void Response::Close() {
  if (t_) t_->Close();
}

std::function<void()> Response::Closer() const {
  std::shared_ptr<detail::Transfer> t = t_;
  return [t] {
    if (t) t->Close();
  };
}

// ---- Client ----

namespace {

void SetTrustedCertificates(Transport& t) {
  t.ca_file = Getenv("SSL_CERT_FILE").value_or("");
  t.ca_dir = Getenv("SSL_CERT_DIR").value_or("");
}

std::shared_ptr<const Transport> DefaultTransport() {
  static const auto* transport = new std::shared_ptr<const Transport>([] {
    auto t = std::make_shared<Transport>();
    t->proxy = ProxyConfig::FromEnvironment().Func();
    ProxySettings env;
    env.mode = "env";
    t->secrets = ProxySecrets(env);
    SetTrustedCertificates(*t);
    return t;
  }());
  return *transport;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (h == nullptr) return Fail(Error::New("curl: cannot parse a URL"));
  std::string out;
  bool ok = curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  char* full = nullptr;
  if (ok && curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  } else {
    ok = false;
  }
  curl_url_cleanup(h);
  if (!ok) return Fail(Errorf("failed to parse Location header %q", RedactMalformedURL(location)));
  return out;
}

// Whether credentials may follow a redirect from a to b: only to the same scheme,
// host and port.
bool SameOrigin(const URL& a, const URL& b) {
  auto port = [](const URL& u) {
    std::string p = u.Port();
    return p.empty() ? std::string(u.scheme == "https" ? "443" : "80") : p;
  };
  return a.scheme == b.scheme && strings::ToLower(a.Hostname()) == strings::ToLower(b.Hostname()) &&
         port(a) == port(b);
}

void DropCredentialHeaders(Headers& headers, const std::vector<std::string>& marked) {
  std::vector<std::string> names;
  for (const auto& field : headers.Fields()) {
    if (IsCredentialHeader(field.first)) names.push_back(field.first);
  }
  for (const std::string& name : names) headers.Del(name);
  for (const std::string& name : marked) headers.Del(name);
}

bool IsTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that would not go out as one field. The value is never quoted: it is
// often a key.
Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(c); })) {
      return Error::WithDetail(Sprintf("net/http: invalid header field name %q", name), PermanentFailure{});
    }
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Error::WithDetail(Sprintf("net/http: invalid header field value for %q", name),
                                 PermanentFailure{});
      }
    }
  }
  return {};
}

}  // namespace

Client::Client() : transport_(DefaultTransport()) {}

Client::Client(std::shared_ptr<const Transport> transport, Duration timeout)
    : transport_(transport ? std::move(transport) : DefaultTransport()), timeout_(timeout) {}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  using SteadyClock = std::chrono::steady_clock;
  const std::string op = detail::MethodOp(req.method);
  std::optional<SteadyClock::time_point> deadline;
  if (timeout_.count() > 0) deadline = SteadyClock::now() + timeout_;

  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  Headers headers = req.headers;
  std::string body = req.body;
  std::vector<URL> via;
  for (int hop = 0;; ++hop) {
    auto fail = [&](const Error& cause) { return Fail(Errorf("%s %q: %w", op, RedactURL(url), cause)); };
    if (Error err = ctx.Err()) {
      // Not parsed yet: a malformed address may hide its user information from RedactURL.
      const std::string shown = ParseURL(url) ? RedactURL(url) : RedactMalformedURL(url);
      return Fail(Errorf("%s %q: %w", op, shown, err));
    }
    auto parsed = ParseURL(url);
    if (!parsed) return Fail(parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail(Errorf("unsupported protocol scheme %q", SchemeForMessage(*parsed)));
    }
    if (parsed->Hostname().empty()) return fail(Error::New("http: no Host in request URL"));
    if (hop == 0) {
      if (Error err = CheckHeaders(headers)) return fail(err);
    }
    std::optional<URL> proxy;
    if (transport_->proxy) {
      auto chosen = transport_->proxy(*parsed);
      // A proxy setting that cannot be read stays so until the settings change.
      if (!chosen) return fail(Error::WithDetail(chosen.error().Text(), PermanentFailure{}, {chosen.error()}));
      proxy = std::move(*chosen);
    }
    if (proxy && proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
        proxy->scheme != "socks5h") {
      return fail(Error::WithDetail(
          Sprintf("proxyconnect: unsupported proxy scheme %q", SchemeForMessage(*proxy)), PermanentFailure{}));
    }
    if (proxy) {
      if (Error err = detail::CheckProxySyntax(*proxy)) return fail(err);
    }

    auto t = std::make_shared<detail::Transfer>(ctx, deadline, transport_->handles,
                                                detail::Place(*parsed, proxy));
    if (Error err = t->Start(*transport_, method, *parsed, url, headers, body, proxy)) return fail(err);
    std::optional<SteadyClock::time_point> header_deadline;
    if (transport_->response_header_timeout.count() > 0) {
      header_deadline = SteadyClock::now() + transport_->response_header_timeout;
    }
    if (Error err = t->WaitHeaders(header_deadline)) return Fail(err);

    const std::string location = t->headers().Get("Location");
    if (!req.follow_redirects || !IsRedirect(t->status()) || location.empty()) {
      return Response(std::move(t));
    }
    if (hop >= 10) return fail(Error::New("stopped after 10 redirects"));

    std::string next = TRY(ResolveReference(url, location));
    auto next_parsed = ParseURL(next);
    if (!next_parsed) return Fail(next_parsed.error());
    if (t->status() != 307 && t->status() != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    via.push_back(*parsed);
    if (req.check_redirect) {
      Error refused;
      try {
        refused = req.check_redirect(*next_parsed, via);
      } catch (...) {
        refused = ErrorFromCurrentException();
      }
      if (refused) return fail(refused);
    }
    if (!SameOrigin(*parsed, *next_parsed)) DropCredentialHeaders(headers, req.credential_headers);
    url = std::move(next);
  }
}

Result<std::shared_ptr<const Transport>> NewTransport(Duration dial_timeout, Duration keep_alive,
                                                      Duration tls_handshake_timeout,
                                                      Duration response_header_timeout, bool ipv4_only,
                                                      const ProxySettings& proxy_spec) {
  auto t = std::make_shared<Transport>();
  t->proxy = TRY(ProxyFunc(proxy_spec));
  if (ipv4_only) {
    if (dial_timeout.count() == 0) dial_timeout = std::chrono::seconds(30);
    if (keep_alive.count() == 0) keep_alive = std::chrono::seconds(30);
  }
  t->dial_timeout = dial_timeout;
  t->keep_alive = keep_alive;
  t->tls_handshake_timeout = tls_handshake_timeout;
  t->response_header_timeout = response_header_timeout;
  t->ipv4_only = ipv4_only;
  t->secrets = ProxySecrets(proxy_spec);
  SetTrustedCertificates(*t);
  return std::shared_ptr<const Transport>(std::move(t));
}

Result<Client> NewHTTPClient(Duration dial_timeout, Duration keep_alive, Duration tls_handshake_timeout,
                             Duration response_header_timeout, bool ipv4_only, const ProxySettings& proxy_spec) {
  auto t = TRY(NewTransport(dial_timeout, keep_alive, tls_handshake_timeout, response_header_timeout,
                            ipv4_only, proxy_spec));
  return Client(std::move(t));
}

}  // namespace kestrune::netclient
