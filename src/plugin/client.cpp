/*
 * Opens a connection to an MCP server, performs the handshake and turns the server's tool list
 * into adapters. Client::Start builds the transport and runs InitializeSession on a Connection,
 * which the client and its adapters then share. Requests go through Connection::Call, which sets
 * the deadline, and callTransport, which renews an expired HTTP session. ListTools caches its
 * first success under tools_mu_, and CachedTools and Tools read that cache under the same lock.
 */
#include "plugin/client.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "plugin/call_timeout.h"
#include "plugin/jsonrpc.h"
#include "plugin/names.h"
#include "plugin/remote_tool.h"
#include "plugin/transport_http.h"
#include "provider/schema.h"

namespace kestrune::plugin {
namespace {

// The version offered, and every one whose answers this client understands.
constexpr std::string_view kOfferedProtocolVersion = "2025-11-25";
// The refusal in negotiatedVersion names these entries by index, so a change in their number needs
// a change to that call and its text too.
constexpr std::string_view kSpokenProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

Json initializeParams() {
  return {{"protocolVersion", kOfferedProtocolVersion},
          {"capabilities", Json::object()},
          {"clientInfo", {{"name", "kestrune"}, {"version", "dev"}}}};
}

// The version the server chose in its initialize result, when it is one this client
// speaks.
Result<std::string> negotiatedVersion(const std::string& server, std::string_view result) {
  auto parsed = ParseJson(result);
  const Json* version = nullptr;
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("protocolVersion");
    if (it != parsed->end() && it->is_string()) version = &*it;
  }
  // Text that isn't JSON, a result that isn't an object and a version that is missing or not a
  // string all end here.
  if (!version)
    return Fail(
        i18n::KeptEnglishError(i18n::text::kMcpNoProtocolVersionFmt, server, kOfferedProtocolVersion));
  const std::string answered = version->get<std::string>();
  for (std::string_view spoken : kSpokenProtocolVersions) {
    if (answered == spoken) return answered;
  }
  return Fail(i18n::KeptEnglishError(i18n::text::kMcpUnspokenProtocolVersionFmt, server, answered,
                                     kOfferedProtocolVersion, kSpokenProtocolVersions[0],
                                     kSpokenProtocolVersions[1], kSpokenProtocolVersions[2],
                                     kSpokenProtocolVersions[3]));
}

// The "capabilities" object of an initialize result; absent or null is none.
Result<Json> decodeCapabilities(std::string_view result) {
  Json parsed = TRY(ParseJson(result));
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return Fail(Error::New("initialize result is not an object"));
  auto it = parsed.find("capabilities");
  if (it == parsed.end() || it->is_null()) return Json::object();
  if (!it->is_object()) return Fail(Error::New("capabilities is not an object"));
  return *it;
}

struct Listed {
  std::vector<ToolInfo> infos;
  std::vector<tool::ToolPtr> adapters;
};

// Reads a "tools/list" result into two parallel forms: the plain infos and the callable adapters.
// A missing or null "tools" is an empty list, while one of another type fails the whole listing.
// Entries that aren't objects are skipped, so one of them doesn't cost the server its other tools.
Result<Listed> adaptTools(const std::shared_ptr<Connection>& conn, const std::string& raw_result) {
  const ServerLaunch& launch = conn->launch();
  auto parsed = ParseJson(raw_result);
  if (parsed && !parsed->is_object())
    parsed = Fail(i18n::KeptEnglishError(i18n::text::kMcpToolsListNotObject));
  const Json* tools = nullptr;
  if (parsed) {
    auto it = parsed->find("tools");
    if (it != parsed->end() && !it->is_null() && !it->is_array())
      parsed = Fail(i18n::KeptEnglishError(i18n::text::kMcpToolsNotArray));
    else if (it != parsed->end() && it->is_array())
      tools = &*it;
  }
  if (!parsed)
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpDecodeToolsListFmt, launch.name, parsed.error()));
  Listed out;
  for (const Json& item : tools ? *tools : Json::array()) {
    if (!item.is_object()) continue;
    const std::string raw = item.value("name", "");
    const std::string description = item.contains("description") && item["description"].is_string()
                                        ? item["description"].get<std::string>()
                                        : "";
    // Only a boolean true counts as a hint; a missing annotation or the string "true" leaves it
    // false.
    bool hint = false;
    if (auto a = item.find("annotations"); a != item.end() && a->is_object())
      hint = a->contains("readOnlyHint") && (*a)["readOnlyHint"].is_boolean() &&
             (*a)["readOnlyHint"].get<bool>();
    RemoteToolInfo info;
    // The model sees the prefixed local name, and calls need the raw one, so both are kept. With
    // server "cg" and the stripped prefix "ec", the raw "echo" is offered as "mcp__cg__ho".
    info.name = toolName(launch.name, localToolName(launch, raw));
    info.raw_name = raw;
    info.description = description;
    auto schema = item.find("inputSchema");
    info.schema = provider::CanonicalizeSchema(
        schema == item.end() || schema->is_null() ? std::string() : MustMarshal(*schema));
    info.read_only_trusted = toolReadOnlyTrusted(launch, raw, info.name);
    // Either source makes the tool read-only, but read_only_trusted stays apart so that a tool
    // vouched for only by its server can still be told from one the launch settings name.
    info.read_only = hint || info.read_only_trusted;
    out.infos.push_back({raw, description, hint});
    out.adapters.push_back(std::make_shared<RemoteTool>(conn, std::move(info)));
  }
  // The infos are ordered by raw name and the adapters by model-facing name, so an index into one
  // need not fit the other. Equal names keep the server's order.
  std::stable_sort(out.infos.begin(), out.infos.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::stable_sort(out.adapters.begin(), out.adapters.end(),
                   [](auto& a, auto& b) { return a->Name() < b->Name(); });
  return out;
}

}  // namespace

// Start passes record as true. A renewed session passes false, which leaves has_prompts_ and
// has_resources_ as the first handshake set them.
Error Connection::InitializeSession(const Context& ctx, bool record) {
  auto result = Call(ctx, "initialize", initializeParams());
  if (!result) return result.error();
  auto version = negotiatedVersion(launch_.name, *result);
  if (!version) return version.error();
  // Set before the notification below, so that this is already sent with the agreed version known
  // to the transport.
  t_->SetProtocolVersion(*std::move(version));
  if (record) {
    auto caps = decodeCapabilities(*result);
    if (!caps) {
      // Unreadable capabilities are logged and don't fail the handshake; both flags keep their
      // initial false.
      log::Warn("plugin: parse initialize capabilities", {{"server", launch_.name}, {"err", caps.error()}});
    } else {
      has_prompts_ = caps->contains("prompts");
      has_resources_ = caps->contains("resources");
    }
  }
  return Notify(ctx, "notifications/initialized", Json::object());
}

Result<std::string> Connection::callTransport(const Context& ctx, std::string_view method,
                                              const Json& params) {
  auto result = t_->Call(ctx, method, params);
  // InitializeSession sends "initialize" through Call and so comes back here. Without the
  // exception for that method, an expiry during the renewal would start another renewal inside it.
  if (result || method == "initialize" || !IsHTTPSessionExpired(result.error())) return result;
  if (Error err = InitializeSession(ctx, false))
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpReinitializeFailedFmt, result.error(), err));
  // Sent once more only; a second expiry goes to the caller. The same ctx covers the first
  // attempt, the handshake and this one, so they share one deadline.
  return t_->Call(ctx, method, params);
}

Result<std::string> Connection::Call(const Context& ctx, std::string_view method, const Json& params) {
  if (ctx.Deadline()) return callTransport(ctx, method, params);
  const Duration timeout = callTimeout(launch_, method, params);
  CancelableContext bounded = WithTimeout(ctx, timeout);
  auto result = callTransport(bounded.ctx, method, params);
  // Blames the server's time-out only when the error is an expired deadline, the bound set here
  // has expired and the caller's ctx is not done. A cancellation by the caller thus keeps its own
  // error.
  const bool timed_out = !result && result.error().Is(kErrDeadlineExceeded) &&
                         bounded.ctx.Err().Is(kErrDeadlineExceeded) && !ctx.Done();
  bounded.cancel();
  if (!timed_out) return result;
  // Takes a string "name" from the params of any method, unlike the error text, which looks at it
  // for "tools/call" alone.
  std::string tool = params.is_object() && params.contains("name") && params["name"].is_string()
                         ? params["name"].get<std::string>()
                         : "";
  log::Warn("plugin: MCP call timed out",
            {{"server", launch_.name}, {"method", method}, {"tool", tool}, {"timeout", timeout}});
  return Fail(timeoutError(launch_, method, params, timeout));
}

Error Connection::Notify(const Context& ctx, std::string_view method, const Json& params) {
  return t_->Notify(ctx, method, params);
}

Result<TransportPtr> newTransport(const Context& lifetime, const ServerLaunch& launch, const ClientOptions& options) {
  // Case and outer spaces don't matter for the match, so " HTTP " selects HTTP. The error for an
  // unknown type quotes launch.type as it was written.
  const std::string type = strings::ToLower(strings::TrimSpace(launch.type));
  if (type.empty() || type == "stdio") return newStdioTransport(lifetime, launch, options.stdio);
  if (type == "http" || type == "streamable-http" || type == "streamable_http") return newHTTPTransport(launch);
  if (type == "sse") return Fail(i18n::KeptEnglishError(i18n::text::kMcpLegacySSEFmt, launch.name));
  return Fail(i18n::KeptEnglishError(i18n::text::kMcpUnknownTransportFmt, launch.type));
}

Result<ClientPtr> Client::Start(const Context& lifetime, const Context& call_ctx, const ServerLaunch& launch,
                                const ClientOptions& options) {
  TransportPtr t = TRY(newTransport(lifetime, launch, options));
  auto conn = std::make_shared<Connection>(launch, t);
  if (Error err = conn->InitializeSession(call_ctx, true)) {
    // The caller gets no client after a failed handshake and so has nothing to close; the
    // transport must be closed here.
    t->Close();
    return Fail(err);
  }
  return std::make_shared<Client>(std::move(conn));
}

Result<std::vector<tool::ToolPtr>> Client::ListTools(const Context& ctx) {
  // Held during the request too, so callers arriving together send one listing and the later ones
  // take the cached result. CachedTools and Tools also wait meanwhile. If the request or its
  // decoding fails, tools_listed_ stays false and the next call tries again.
  std::lock_guard lock(tools_mu_);
  if (tools_listed_) return tool_adapters_;
  std::string raw = TRY(conn_->Call(ctx, "tools/list", Json::object()));
  Listed listed = TRY(adaptTools(conn_, raw));
  tools_ = std::move(listed.infos);
  tool_adapters_ = std::move(listed.adapters);
  tools_listed_ = true;
  return tool_adapters_;
}

std::optional<std::vector<tool::ToolPtr>> Client::CachedTools() {
  std::lock_guard lock(tools_mu_);
  // The flag, not an empty vector, marks a missing listing: a server without tools yields an empty
  // list here, not nullopt.
  if (!tools_listed_) return std::nullopt;
  return tool_adapters_;
}

std::vector<ToolInfo> Client::Tools() {
  std::lock_guard lock(tools_mu_);
  return tools_;
}

}  // namespace kestrune::plugin
