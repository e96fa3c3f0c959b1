// The tool's arguments as one record, and their normalisation: what every later
// step (planning, the plan identity, applying, removal) reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/provider_entry.h"

namespace kestrune::installsource {

struct Request {
  std::string op;
  std::string source;
  std::string kind;
  bool apply = false;
  std::string scope;
  std::string mode;
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::optional<config::StringMap> env;
  std::optional<config::StringMap> headers;
  std::string tier;
  bool replace = false;
  std::optional<bool> strict;
  std::string plan_id;
  bool scope_explicit = false;  // set by normalizeScope, never decoded

  // An absent strict reads as true.
  bool Strict() const { return strict.value_or(true); }
};

// The arguments decoded as Go decodes them: keys matched case-insensitively, unknown
// keys ignored, null as absent; a wrong type fails.
Result<Request> decodeRequest(std::string_view args);

// The object of texts under key (found as Go finds it) into *out; absent or null
// leaves *out alone, any other value than an object of texts fails.
Error readStringMap(const Json& object, std::string_view key, std::optional<config::StringMap>* out);

// Trimmed and lower-cased; "global" and "project" are kept and explicit.
struct Scope {
  std::string scope;
  bool explicit_ = false;
};
Scope normalizeScope(std::string_view scope);

// Trims the source, defaults op and checks it, then normalises kind, scope, mode,
// transport and tier; fails with the error Execute returns.
Error normalizeRequest(Request& req);

}  // namespace kestrune::installsource
