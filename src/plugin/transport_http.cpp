#include "plugin/transport_http.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "netclient/http.h"
#include "netclient/url.h"
#include "plugin/jsonrpc.h"

namespace kestrune::plugin {
namespace {

// The environment's proxies, read when the transport is made.
Result<netclient::Client> newClient() {
  netclient::ProxySettings env;
  env.mode = "env";
  return netclient::NewHTTPClient({}, {}, {}, {}, false, env);
}

// A JSON answer body: any object, its id whatever it is (a server may answer an
// error with a null id).
Result<RPCResponse> decodeBody(std::string_view body) {
  Json parsed = TRY(ParseJson(body));
  if (!parsed.is_object()) return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPNotObject));
  parsed["id"] = 1;
  parsed.erase("method");
  if (auto response = DecodeResponse(MustMarshal(parsed))) return *response;
  return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPNotRPCResponse));
}

// "No valid session ID provided", "Invalid session id", "Mcp-Session-Id not valid".
bool saysSessionIDNotValid(std::string_view text) {
  std::string folded = strings::ToLower(text);
  std::replace_if(folded.begin(), folded.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  if (!strings::Contains(folded, "session id")) return false;
  return strings::Contains(folded, "no valid") || strings::Contains(folded, "invalid") ||
         strings::Contains(folded, "not valid");
}

// Kept in English for the model and the log, said again for a person; the session's
// end is its cause, found by As.
Error sessionExpiredError(int status, std::string body) {
  Error said = body.empty() ? i18n::KeptEnglishError(i18n::text::kMcpSessionExpiredFmt, status)
                            : i18n::KeptEnglishError(i18n::text::kMcpSessionExpiredSaidFmt, status, body);
  Error expired = Error::WithDetail(said.Text(), HTTPSessionExpired{status, std::move(body)});
  return Error::WithDetail(said.Text(), *said.Own<i18n::KeptWords>(), {expired});
}

// The answer to id inside one event's data, or nullopt when the event is another.
std::optional<Result<std::string>> answerIn(const std::string& name, const std::string& data, int64_t id) {
  auto response = DecodeResponse(data);
  if (!response || response->id != id) return std::nullopt;
  if (response->error)
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpRPCErrorFmt, name, MakeRPCError(*response->error)));
  return response->result;
}

class HTTPTransport final : public Transport {
 public:
  HTTPTransport(const ServerLaunch& launch, Duration close_timeout, netclient::Client client)
      : name_(launch.name),
        url_(launch.url),
        shown_url_(ShownURL(launch.url)),
        headers_(launch.headers),
        close_timeout_(close_timeout),
        client_(std::move(client)) {}

  Result<std::string> Call(const Context& ctx, std::string_view method, const Json& params) override {
    std::lock_guard lock(mu_);
    const int64_t id = ++next_id_;
    std::string body = TRY(EncodeRequest({id, std::string(method), params}));
    const bool carried_session = !session_.empty();
    auto sent = send(ctx, method, std::move(body));
    if (!sent) return Fail(sent.error());
    netclient::Response& response = *sent;
    const int status = response.status();
    if (status >= 200 && status <= 299) {
      if (response.headers().Get("Content-Type").starts_with("text/event-stream"))
        return readSSEResponse(response, id);
      return decodeRPCResult(response);
    }
    std::string challenge(strings::TrimSpace(response.headers().Get("WWW-Authenticate")));
    auto head = response.ReadAll(kHTTPErrorBodyLimit);
    response.Close();
    const std::string trimmed(strings::TrimSpace(head ? *head : std::string()));
    if (isHTTPSessionExpiredResponse(status, trimmed, carried_session)) {
      session_.clear();
      return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPRefusedFmt, name_, method,
                                         sessionExpiredError(status, trimmed)));
    }
    // The words as they always were; the status and challenge beside them as data.
    Error said = i18n::KeptEnglishError(i18n::text::kMcpHTTPStatusFmt, name_, method, status, trimmed);
    Error refusal = Error::WithDetail(said.Text(), HTTPRefusal{status, std::move(challenge)});
    return Fail(Error::WithDetail(said.Text(), *said.Own<i18n::KeptWords>(), {refusal}));
  }

  Error Notify(const Context& ctx, std::string_view method, const Json& params) override {
    std::lock_guard lock(mu_);
    auto body = EncodeRequest({0, std::string(method), params});
    if (!body) return body.error();
    auto sent = send(ctx, method, *std::move(body));
    if (!sent) return sent.error();
    (void)sent->ReadAll(kHTTPBodyLimit);
    sent->Close();
    const int status = sent->status();
    if (status < 200 || status > 299)
      return i18n::KeptEnglishError(i18n::text::kMcpHTTPNotifyStatusFmt, name_, method, status);
    return {};
  }

  void SetProtocolVersion(std::string version) override {
    std::lock_guard lock(mu_);
    protocol_version_ = std::move(version);
  }

  // The server is told the session ends, so that it can free it at once; its answer
  // does not matter. Then a client of its own replaces the old one, whose idle
  // connections go with it.
  void Close() override {
    std::lock_guard lock(mu_);
    if (!session_.empty()) {
      CancelableContext bounded = WithTimeout(Context::Background(), close_timeout_);
      netclient::Request req = request("DELETE", true);
      if (auto response = client_.Do(bounded.ctx, req)) response->Close();
      session_.clear();
    }
    if (auto fresh = newClient()) client_ = *std::move(fresh);
  }

 private:
  // A request to the endpoint; its headers are set in order, each replacing one of
  // the same name set before it: a POST's defaults, the configured ones, then the
  // session's own.
  netclient::Request request(std::string method, bool with_version) const {
    netclient::Request req;
    req.method = std::move(method);
    req.url = url_;
    req.follow_redirects = false;
    if (req.method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
    }
    for (const auto& [name, value] : headers_) {
      req.headers.Set(netclient::CanonicalHeaderKey(name), value);
      req.credential_headers.push_back(name);
    }
    if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
    if (with_version && !protocol_version_.empty()) req.headers.Set("MCP-Protocol-Version", protocol_version_);
    return req;
  }

  // One POST; the session id of any answer is kept, whatever its status. The
  // handshake goes without a protocol version header, since it is what settles one.
  Result<netclient::Response> send(const Context& ctx, std::string_view method, std::string body) {
    netclient::Request req = request("POST", method != "initialize");
    req.body = std::move(body);
    auto response = client_.Do(ctx, req);
    if (!response) return Fail(scrubbed(method, response.error()));
    if (std::string id = response->headers().Get("Mcp-Session-Id"); !id.empty()) session_ = std::move(id);
    return response;
  }

  // "plugin %q: %s: %w" with every form of the full URL in the cause's text
  // replaced by the shown one; the cause stays inspectable, and is said in the
  // interface's language for a person where it has other words (a refused
  // connection, a host not found).
  Error scrubbed(std::string_view method, const Error& cause) {
    std::string text = cause.Text();
    for (const std::string& full : {netclient::RedactURL(url_), netclient::RedactMalformedURL(url_), url_}) {
      if (full.empty() || full == shown_url_) continue;
      std::string quoted = Quote(full);
      text = strings::ReplaceAll(text, quoted.substr(1, quoted.size() - 2), shown_url_);
      text = strings::ReplaceAll(text, full, shown_url_);
    }
    return i18n::KeptEnglishError(i18n::text::kMcpHTTPSendFmt, name_, method,
                                  Error::Wrap(std::move(text), {cause}));
  }

  Result<std::string> decodeRPCResult(netclient::Response& response) {
    auto body = response.ReadAll(kHTTPBodyLimit);
    response.Close();
    if (!body) return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPReadResponseFmt, name_, body.error()));
    auto decoded = decodeBody(strings::TrimSpace(*body));
    if (!decoded)
      return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPDecodeResponseFmt, name_, decoded.error()));
    if (decoded->error)
      return Fail(i18n::KeptEnglishError(i18n::text::kMcpRPCErrorFmt, name_, MakeRPCError(*decoded->error)));
    return decoded->result;
  }

  Result<std::string> readSSEResponse(netclient::Response& response, int64_t id) {
    std::string data;
    std::string line;
    size_t consumed = 0;
    while (consumed < kHTTPBodyLimit) {
      auto more = response.ReadLine(&line, kHTTPBodyLimit - consumed);
      if (!more && more.error().Is(netclient::kErrLineTooLong)) break;
      if (!more) {
        response.Close();
        return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPReadSSEFmt, name_, more.error()));
      }
      if (!*more) break;
      consumed += line.size() + 1;
      if (line.empty()) {
        if (data.empty()) continue;
        auto answer = answerIn(name_, data, id);
        data.clear();
        if (answer) {
          response.Close();
          return *std::move(answer);
        }
      } else if (line.starts_with("data:")) {
        std::string_view piece = std::string_view(line).substr(5);
        if (piece.starts_with(' ')) piece.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += piece;
      }
    }
    response.Close();
    if (!data.empty()) {
      if (auto answer = answerIn(name_, data, id)) return *std::move(answer);
    }
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPSSEEndedFmt, name_, id));
  }

  const std::string name_;
  const std::string url_;
  const std::string shown_url_;
  const std::map<std::string, std::string> headers_;
  const Duration close_timeout_;
  std::mutex mu_;
  netclient::Client client_;
  int64_t next_id_ = 0;
  std::string session_;
  std::string protocol_version_;
};

}  // namespace

std::string ShownURL(std::string_view url) {
  std::string redacted =
      netclient::ParseURL(url) ? netclient::RedactURL(url) : netclient::RedactMalformedURL(url);
  if (size_t cut = redacted.find_first_of("?#"); cut != std::string::npos) redacted.resize(cut);
  return redacted;
}

bool isHTTPSessionExpiredResponse(int status, std::string_view body, bool carried_session) {
  auto response = decodeBody(strings::TrimSpace(body));
  if (status == 404) {
    if (!response || !response->error || response->error->code != -32001) return false;
    return strings::Contains(strings::ToLower(response->error->message), "session not found");
  }
  if (status != 400 || !carried_session) return false;
  return saysSessionIDNotValid(response && response->error ? response->error->message
                                                           : std::string(strings::TrimSpace(body)));
}

Result<TransportPtr> newHTTPTransport(const ServerLaunch& launch, Duration close_timeout) {
  if (launch.url.empty())
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpHTTPURLRequiredFmt, launch.name));
  netclient::Client client = TRY(newClient());
  return std::make_shared<HTTPTransport>(launch, close_timeout, std::move(client));
}

}  // namespace kestrune::plugin
