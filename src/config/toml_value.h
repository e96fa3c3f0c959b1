// The text forms of values in the settings files the system writes ("config.toml",
// "kestrune.toml"): quoted strings, keys, arrays, maps, numbers, prices, model
// overrides and bot records. Both the commented rendering by scope and the project
// delta use them, so one value always has one spelling. Maps are written in ascending
// byte order of their keys, so equal settings give byte-identical text, and every
// quoted string reads back through a TOML parser as exactly the text written
// (invalid UTF-8, which TOML cannot hold, is written as U+FFFD).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace kestrune::config::detail {

// A TOML basic string: "\"", the text escaped, "\"". \b \t \n \f \r \" \\ by name,
// other controls and DEL as \u00XX, unprintable characters as \uXXXX or \UXXXXXXXX.
std::string quoteTOMLString(std::string_view text);
// A key as written: bare when it is non-empty ASCII letters, digits, "_" and "-",
// else quoted.
std::string renderTOMLKeyPart(std::string_view key);
std::string renderTOMLTablePath(const std::vector<std::string>& path);
// ["a", "b"]; [] when empty.
std::string renderStringArray(const std::vector<std::string>& items);
// { a = "1", "my key" = "2" }; "{  }" when empty.
std::string renderStringMap(const StringMap& m);
// { "tool" = 30 } of entries with a non-blank key and a value above 0; "{  }" if none.
std::string renderIntMap(const std::map<std::string, int64_t>& m);
// Whether renderIntMap writes at least one entry.
bool hasPositiveIntMap(const std::map<std::string, int64_t>& m);
// The shortest plain decimal that reads back as v, never an exponent, with ".0" when
// it has no point: 1.0, 0.5, 0.0000001. Non-finite values as TOML writes them (nan,
// inf, -inf).
std::string formatFloat(double v);
// A number of a price: shortest form, exponent below 1e-4 and from 1e6 (1e-05,
// 1.234567e+06), no point for whole numbers below that.
std::string formatPriceNumber(double v);
// "{}" for none, else { cache_hit = 0.02, input = 1, output = 2, currency = "¥" }.
std::string renderPricingInline(const std::optional<Pricing>& price);
std::string renderPricingMap(const std::map<std::string, Pricing>& prices);
bool modelOverrideEmpty(const ProviderModelOverride& o);
std::string renderModelOverride(const ProviderModelOverride& o);
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides);
// A free-form value (a provider's extra body); nullopt for a value with no TOML form
// (null, or a list holding such a value).
std::optional<std::string> renderAnyValue(const Json& v);
// An object's entries with a non-blank key and a value form, keys always quoted.
std::string renderAnyMap(const Json& m);
// The inline table of the credential's set fields, "" when none is set.
std::string renderBotCredential(const BotConnectionCredential& c);
std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings);
// Appends the route's non-blank keys, trimmed, one line each.
void renderBotRoute(std::string& out, const BotRouteConfig& route);
// "key = [...]\n" for a non-empty list, else "# key = example\n".
void renderRuleList(std::string& out, std::string_view key, const std::vector<std::string>& rules,
                    std::string_view example);
// A multi-line basic string: """, line feed, the text with \\, \", \r and controls
// other than tab and line feed escaped, """ right after the last character.
std::string renderTOMLPrompt(std::string_view text);

// The environment table ([environment] and [environment.tools]) and the language
// server tables ([lsp], [lsp.servers.NAME]), each written whole.
void renderEnvironmentConfig(std::string& out, const EnvironmentConfig& env);
void renderLSPConfig(std::string& out, const LSPConfig& lsp);

}  // namespace kestrune::config::detail
