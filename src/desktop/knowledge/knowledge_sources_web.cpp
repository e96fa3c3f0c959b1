#include "desktop/knowledge/knowledge_sources_web.h"

#include "base/strings.h"
#include "desktop/knowledge/knowledge_sources_file.h"
#include "desktop/knowledge/knowledge_sources_text.h"
#include "netclient/http.h"
#include "netclient/proxy.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

const Error kErrWebPrivate = Error::New("web knowledge source resolves only to a private or local address");
constexpr auto kWebImportLimit = 25s;
constexpr auto kWebExchangeLimit = 20s;
constexpr int kWebRequestsMax = 5;  // the first and four redirects

netclient::AddressRule RuleOf(const KnowledgeSourceSeams& seams) {
  return seams.public_address ? seams.public_address : netclient::AddressRule(netclient::IsPublicAddress);
}

Result<netclient::Client> WebClient(const KnowledgeSourceSeams& seams) {
  // No proxy: every connection goes straight to the address the guard judged.
  netclient::ProxySettings direct;
  direct.mode = "off";
  auto base = TRY(netclient::NewTransport(8s, 20s, 8s, {}, false, direct));
  auto transport = std::make_shared<netclient::Transport>(*base);
  transport->proxy = {};
  transport->handles = netclient::detail::NewHandlePool();  // no connection shared with another import
  transport->disable_keep_alives = true;
  if (!seams.web_ca_file.empty()) transport->ca_file = seams.web_ca_file;
  netclient::FetchResolver resolve = seams.resolve ? seams.resolve : netclient::FetchResolver(netclient::SystemResolve);
  // Each import makes its own client, so the refusal at the connection is said in
  // the language of that import.
  transport->guard = netclient::PublicDialGuard(
      std::move(resolve), RuleOf(seams),
      SaidKnowledgeRefusal(i18n::text::kKnowledgeWebResolvesPrivate, kErrWebPrivate));
  auto limit = seams.web_exchange_limit.count() > 0 ? std::chrono::duration_cast<netclient::Duration>(seams.web_exchange_limit)
                                                    : std::chrono::duration_cast<netclient::Duration>(kWebExchangeLimit);
  return netclient::Client(std::move(transport), limit);
}

// The part of a Content-Type before ";", trimmed and in lower case.
std::string MediaTypeOf(std::string_view content_type) {
  return strings::ToLower(strings::TrimSpace(strings::Cut(content_type, ";").before));
}

}  // namespace

Result<netclient::URL> ValidateKnowledgeWebURL(std::string_view raw, const netclient::AddressRule& rule) {
  Result<netclient::URL> u = netclient::ParseURL(strings::TrimSpace(raw));
  if (!u || u->Hostname().empty()) return Fail(i18n::SayError(i18n::text::kKnowledgeWebAddressIncomplete));
  if (u->scheme != "http" && u->scheme != "https")
    return Fail(i18n::SayError(i18n::text::kKnowledgeWebScheme));
  if (u->has_user) return Fail(i18n::SayError(i18n::text::kKnowledgeWebCredentials));
  // Any spelling that curl reads as a number ("2130706433", "0x7f.1") is that address.
  if (std::optional<std::string> ip = netclient::HostIP(u->Hostname()); ip && !rule(*ip))
    return Fail(i18n::SayError(i18n::text::kKnowledgeWebPrivateAddress));
  return u;
}

Result<KnowledgeWebSnapshot> FetchKnowledgeWebSnapshot(const Context& ctx, const KnowledgeSourceSeams& seams,
                                                       std::string_view raw) {
  const netclient::AddressRule rule = RuleOf(seams);
  netclient::URL url = TRY(ValidateKnowledgeWebURL(raw, rule));
  netclient::Client client = TRY(WebClient(seams));
  netclient::Request req;
  req.url = url.String();
  req.headers.Set("User-Agent", "Kestrune-Knowledge/1.0");
  req.headers.Set("Accept", "text/html,text/plain,text/markdown;q=0.9");
  req.check_redirect = [rule](const netclient::URL& next, std::span<const netclient::URL> via) -> Error {
    if (via.size() >= kWebRequestsMax) return i18n::SayError(i18n::text::kKnowledgeWebTooManyRedirects);
    if (Result<netclient::URL> ok = ValidateKnowledgeWebURL(next.String(), rule); !ok) return ok.error();
    return {};
  };
  netclient::Response resp = TRY(client.Do(ctx, req));
  struct CloseBody {
    netclient::Response& r;
    ~CloseBody() { r.Close(); }
  } close{resp};
  if (resp.status() < 200 || resp.status() > 299)
    return Fail(i18n::SayError(i18n::text::kKnowledgeWebStatusFmt, resp.status()));
  const std::string media_type = MediaTypeOf(resp.headers().Get("Content-Type"));
  const bool html = media_type == "text/html" || media_type == "application/xhtml+xml";
  if (!html && media_type != "text/plain" && media_type != "text/markdown")
    return Fail(i18n::SayError(i18n::text::kKnowledgeWebTypeFmt, media_type));
  std::string body = TRY(resp.ReadAll(static_cast<size_t>(kKnowledgeWebBodyLimit) + 1));
  if (static_cast<int64_t>(body.size()) > kKnowledgeWebBodyLimit)
    return Fail(i18n::SayError(i18n::text::kKnowledgeWebTooLarge));

  KnowledgeWebSnapshot snap;
  snap.final_url = resp.url();
  snap.media_type = media_type;
  Result<netclient::URL> final_url = netclient::ParseURL(snap.final_url);
  const std::string host = final_url ? final_url->Hostname() : url.Hostname();
  if (html) {
    KnowledgeHTMLText page = TRY(ExtractKnowledgeHTML(body, host));
    snap.title = std::move(page.title);
    snap.text = std::move(page.text);
    snap.anchors = std::move(page.anchors);
  } else {
    snap.title = host;
    snap.text = strings::Trimmed(body);
    snap.anchors = StructuredTextAnchors(snap.text);
  }
  if (snap.text.empty()) return Fail(i18n::SayError(i18n::text::kKnowledgeWebNoText));
  return snap;
}

Result<knowledge::capture::CaptureResult> KnowledgeImportWeb(KnowledgeDesktop& bridge,
                                                             const DesktopKnowledgeWebImportRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  std::optional<KnowledgeTabSnapshot> tab = TRY(KnowledgeImportTab(bridge, request.tab_id));
  CancelableContext scoped = WithTimeout(bridge.BootContext(), kWebImportLimit);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{scoped.cancel};
  KnowledgeWebSnapshot snap = TRY(FetchKnowledgeWebSnapshot(scoped.ctx, bridge.SourceSeams(), request.url));
  knowledge::capture::CaptureRequest req;
  req.source_type = "web";
  req.title = std::move(snap.title);
  req.location = std::move(snap.final_url);
  req.content = std::move(snap.text);
  req.project_id = bridge.ProjectIDFor(tab ? &*tab : nullptr, request.scope);
  req.tags = request.tags;
  req.mime = std::move(snap.media_type);
  req.anchors = std::move(snap.anchors);
  knowledge::capture::CaptureResult result = TRY(bridge.capture()(scoped.ctx, *service, std::move(req)));
  bridge.EmitKnowledgeChanged("web_imported", result.knowledge_id);
  return result;
}

}  // namespace kestrune::desktop
