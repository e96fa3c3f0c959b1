/*
 * Turns the tool's raw argument text into a Request in two stages. decodeRequest checks types and
 * fills the record, taking plain fields from a table and the two text maps through readStringMap.
 * normalizeRequest then edits that record in place, settling defaults and spellings and refusing
 * requests that lack what their op needs. It has to run after decoding, since a freshly decoded op
 * may still be empty.
 */
#include "installsource/request.h"

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "installsource/names.h"

namespace kestrune::installsource {

// Entries are merged over what *out already holds: A=1 there and A=2, B=3 in the object give A=2,
// B=3. The result is built in m and stored at the end, so a wrong type halfway leaves *out
// unchanged. An empty object still sets *out, to an empty map, unlike an absent key.
Error readStringMap(const Json& object, std::string_view key, std::optional<config::StringMap>* out) {
  const Json* raw = FindKeyFold(object, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::object, key));
  config::StringMap m = out->value_or(config::StringMap{});
  for (const auto& [k, v] : raw->items()) {
    // The error names the entry: a number under PORT in env is reported as "env.PORT".
    TRY(ExpectType(v, Json::value_t::string, Sprintf("%s.%s", key, k)));
    m[k] = v.get<std::string>();
  }
  *out = std::move(m);
  return {};
}

namespace {

constexpr auto kRequestFields =
    json::Fields(json::Field{"op", &Request::op}, json::Field{"source", &Request::source},
                 json::Field{"kind", &Request::kind}, json::Field{"apply", &Request::apply},
                 json::Field{"scope", &Request::scope}, json::Field{"mode", &Request::mode},
                 json::Field{"name", &Request::name}, json::Field{"transport", &Request::transport},
                 json::Field{"command", &Request::command}, json::Field{"args", &Request::args},
                 json::Field{"tier", &Request::tier}, json::Field{"replace", &Request::replace},
                 json::Field{"strict", &Request::strict}, json::Field{"planId", &Request::plan_id});

}  // namespace

Result<Request> decodeRequest(std::string_view args) {
  Json j = TRY(ParseJson(args));
  Request req;
  if (j.is_null()) return req;
  TRY(json::Decode(j, &req, kRequestFields, "request"));
  // Text maps are outside what field tables read.
  TRY(readStringMap(j, "env", &req.env));
  TRY(readStringMap(j, "headers", &req.headers));
  return req;
}

// " Global " gives "global" and explicit; "user" or an empty text gives "" and not explicit.
Scope normalizeScope(std::string_view scope) {
  std::string s = strings::ToLower(strings::TrimSpace(scope));
  if (s == "global" || s == "project") return {s, true};
  return {"", false};
}

// Changes req as it goes, so after an error it may be partly normalised. The source is trimmed
// first so that one of only spaces counts as empty, and op is compared exactly, so "Install" is
// refused.
Error normalizeRequest(Request& req) {
  req.source = std::string(strings::TrimSpace(req.source));
  if (req.op.empty()) req.op = "install";
  if (req.op != "install" && req.op != "uninstall") {
    return Errorf("install_source: op %q is not supported (want install|uninstall)", req.op);
  }
  if (req.op == "install" && req.source.empty())
    return Error::New("install_source requires a non-empty source");
  if (req.op == "uninstall" && strings::TrimSpace(req.name).empty()) {
    return Error::New("install_source: op=uninstall requires a non-empty name");
  }
  req.kind = normalizeKind(req.kind);
  auto scope = normalizeScope(req.scope);
  req.scope = scope.scope;
  req.scope_explicit = scope.explicit_;
  req.mode = normalizeMode(req.mode);
  req.transport = normalizeTransport(req.transport);
  if (!strings::TrimSpace(req.tier).empty()) {
    // A tier that normalizeTier does not know stays as it was written, and causes no error here.
    if (Tier tier = normalizeTier(req.tier); tier.known) req.tier = tier.tier;
  }
  return {};
}

}  // namespace kestrune::installsource
