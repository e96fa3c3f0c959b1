/*
 * Turns a URL from the tool's JSON arguments into one HTTP request and returns the body as text
 * under a status line. Execute hands over to fetch, which checks the arguments, builds a client
 * for this one call through guardedClient, and reads and formats the answer. A FetchDialState is
 * shared between fetch and the dial guard, so that after a failure proxyError can see which proxy
 * was in use and word the error accordingly. An HTTP error status is not a failure here: a 404
 * comes back as ordinary text with its status in the header.
 */
#include "tool/builtin/web_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "netclient/status.h"
#include "netclient/url.h"
#include "tool/builtin/html_text.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

// 1,048,576 bytes, counted after content decoding. A longer body is cut at this point and not
// reported as an error.
constexpr size_t kMaxBody = 1 << 20;

constexpr std::string_view kWebFetchDescription =
    "Fetch a URL over HTTPS/HTTP and return its text content. HTML pages are reduced to readable text "
    "(scripts, styles, tags stripped, whitespace collapsed); JSON / plain text / markdown bodies come back "
    "verbatim. Use to read documentation pages, API responses, or source files hosted somewhere the local "
    "filesystem can't reach.";

std::string webFetchSchema() {
  Json properties = Json::object();
  properties["url"] = {{"type", "string"},
                       {"description", "Absolute URL beginning with http:// or https://"}};
  Json schema = {{"type", "object"}, {"properties", properties}, {"required", Json::array({"url"})}};
  return MustMarshal(schema);
}

// "Text/HTML; charset=utf-8" becomes "text/html". Without a ";" find returns npos and substr keeps
// the whole value; an empty header stays empty.
std::string contentTypeShort(const std::string& content_type) {
  std::string lower = strings::ToLower(content_type);
  return std::string(strings::TrimSpace(std::string_view(lower).substr(0, lower.find(';'))));
}

// The client's error in the words of the proxy tunnel where the tunnel failed.
Error proxyError(const Error& err, const netclient::FetchDialState& state) {
  // rfind with position 0 is a prefix test, so both http and https proxies pass. For other
  // schemes, or when no proxy was chosen, the error is returned unchanged.
  if (!state.proxy || state.proxy->scheme.rfind("http", 0) != 0) return err;
  if (err.Is(netclient::kErrProxyAuth))
    return Error::New("proxy CONNECT failed: " + netclient::StatusLine(407));
  const auto* net = err.As<netclient::NetError>();
  if (net == nullptr) return err;
  // Non-zero when the proxy answered the CONNECT request with that status, so a 502 yields "proxy
  // CONNECT failed: 502 ...".
  if (net->proxy_connect_code != 0)
    return Error::New("proxy CONNECT failed: " + netclient::StatusLine(net->proxy_connect_code));
  if (net->curl_code == CURLE_COULDNT_CONNECT) {
    // %w keeps the original error in the chain, so callers can still test for it.
    return Errorf("connect to proxy %s: %w", state.proxy->Hostname(), err);
  }
  return err;
}

class WebFetch final : public Tool, public SnipHinter {
 public:
  WebFetch(netclient::ProxySettings proxy_spec, FetchNet net)
      : proxy_spec_(std::move(proxy_spec)), net_(std::move(net)) {}

  std::string Description() const override { return std::string(kWebFetchDescription); }
  std::string Name() const override { return std::string(kWebFetchName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    // Built on the first call and reused; initialization of a function-local static is
    // thread-safe.
    static const std::string schema = webFetchSchema();
    return schema;
  }
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }

  ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return executeResult(fetch(ctx, args));
  }

 private:
  Result<std::string> fetch(const Context& ctx, std::string_view raw) const;
  Result<netclient::Client> guardedClient(std::shared_ptr<netclient::FetchDialState> state) const;

  netclient::ProxySettings proxy_spec_;
  FetchNet net_;
};

// A client of its own for one fetch: no connection outlives it, every hop chooses
// its proxy again and passes the address guard.
Result<netclient::Client> WebFetch::guardedClient(std::shared_ptr<netclient::FetchDialState> state) const {
  auto transport = std::make_shared<netclient::Transport>();
  auto chooser = netclient::ProxyFunc(proxy_spec_);
  if (!chooser) {
    Error err = chooser.error();
    // A bad proxy setting does not fail here. The error is kept and returned when the client asks
    // for a proxy, so it reaches the caller through client.Do with the "fetch <url>" prefix.
    transport->proxy = [err](const netclient::URL&) -> Result<std::optional<netclient::URL>> {
      return Fail(Errorf("resolve proxy: %w", err));
    };
  } else if (*chooser) {
    // Reached only when the chooser holds a function; an empty one leaves transport->proxy unset.
    transport->proxy = [choose = *chooser](const netclient::URL& u) -> Result<std::optional<netclient::URL>> {
      auto chosen = choose(u);
      if (!chosen) return Fail(Errorf("resolve proxy: %w", chosen.error()));
      return chosen;
    };
  }
  transport->dial_timeout = std::chrono::seconds(15);
  transport->disable_keep_alives = true;
  // Plain http URLs go through CONNECT as well, so proxyError can report a tunnel status for them
  // too.
  transport->tunnel_http = true;
  transport->secrets = netclient::ProxySecrets(proxy_spec_);
  // The observer travels in the state that the guard also receives, so it must be in place before
  // the first dial.
  state->dialled = net_.dialled;
  transport->guard = netclient::GuardedDial(net_.resolve, state);
  return netclient::Client(std::move(transport), net_.timeout);
}

Result<std::string> WebFetch::fetch(const Context& parent, std::string_view raw) const {
  auto parsed_args = ParseJson(raw);
  std::string url;
  // A url of the wrong type is an error, while a missing one leaves the string empty and is caught
  // by the check below.
  Error err = parsed_args ? GetString(*parsed_args, "url", &url) : parsed_args.error();
  if (err) return Fail(Errorf("invalid args: %w", err));
  if (url.empty()) return Fail(Error::New("url is required"));
  auto parsed = netclient::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail(Error::New("url must be an absolute http(s) address"));
  }

  // One deadline covers connecting, redirects and reading the body, which is why cancel waits
  // until ReadAll has returned.
  auto [ctx, cancel] = WithTimeout(parent, net_.timeout);
  auto state = std::make_shared<netclient::FetchDialState>();
  netclient::Client client = TRY(guardedClient(state));
  netclient::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "kestrune-web-fetch/1.0");
  req.headers.Set("Accept", "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  auto resp = client.Do(ctx, req);
  if (!resp) {
    cancel();
    return Fail(Errorf("fetch %s: %w", url, proxyError(resp.error(), *state)));
  }
  auto body = resp->ReadAll(kMaxBody);
  // Closed before the read error is looked at, so both outcomes release the response.
  resp->Close();
  cancel();
  if (!body) return Fail(Errorf("read body: %w", body.error()));

  const std::string content_type = strings::ToLower(resp->headers().Get("Content-Type"));
  // The body is inspected as well as the header, so an HTML page served as text/plain is still
  // reduced to text.
  std::string text = strings::Contains(content_type, "text/html") || looksLikeHTML(*body)
                         ? htmlToText(*body)
                         : std::string(strings::TrimSpace(*body));
  const std::string status = netclient::StatusLine(resp->status());
  text = std::string(strings::TrimSpace(text));
  if (text.empty()) return Sprintf("(empty body — status %s)", status);
  // The size is that of the body as read, before reduction to text: a 78-byte page reports 78
  // although less text follows.
  return Sprintf("status %s · %s · %d bytes\n\n%s", status, contentTypeShort(content_type), body->size(),
                 text);
}

}  // namespace

ToolPtr NewWebFetch(netclient::ProxySettings proxy_spec, FetchNet net) {
  return std::make_shared<WebFetch>(std::move(proxy_spec), std::move(net));
}

}  // namespace kestrune::tool::builtin
