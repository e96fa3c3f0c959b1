// Value forms of the TOML renderer.
#include "config/toml_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::config::detail {

using namespace ::kestrune::strings;

namespace {

void AppendHexEscape(std::string& out, char32_t r) {
  char buf[16];
  if (r > 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  }
  out += buf;
}

// Walks text rune by rune; an invalid byte reads as U+FFFD, which TOML can hold.
template <class Fn>
void ForEachRune(std::string_view text, Fn fn) {
  // Runs by length and not to a terminator, so a NUL inside the text is visited like any other
  // rune. The loop ends only because each decoded rune, even one for an invalid byte, moves i
  // forward; empty text calls fn not at all.
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    fn(d.rune);
    i += d.size;
  }
}

// An empty key must count as not bare, since TOML can only write it as "". The ranges are spelled
// out for ASCII, so an accented letter or a dot leads to quoting whatever the locale.
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Lets the caller choose the text for no parts. The other map writers here join directly, and with
// nothing to join their two inner spaces remain as "{  }".
std::string JoinInline(const std::vector<std::string>& parts, std::string_view empty) {
  if (parts.empty()) return std::string(empty);
  return "{ " + Join(parts, ", ") + " }";
}

// Callers must have ruled out finite values, which would come out as infinities here. NaN is
// tested first because v < 0 is false for it and would give "inf".
std::string NonFinite(double v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

// The shortest texts that read back as v, in each notation.
std::string ShortestScientific(double v) {
  // to_chars without a precision yields the fewest digits that still parse to the same double. At
  // most a sign, 17 digits, a point and an exponent such as e-308 are needed, so the unchecked
  // result fits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

// Sized for any finite double: the largest has 309 digits before the point, and the smallest need
// well over 300 after it.
std::string ShortestFixed(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Expects the output of ShortestScientific for a finite value, where an "e" is present: "1.5e+22"
// leaves "+22", which atoi reads as 22. The copy into a string supplies the terminator atoi needs
// and a view does not have.
int DecimalExponent(std::string_view sci) {
  return std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
}

}  // namespace

// The switch handles the characters with a short escape and returns early, so only the rest reach
// the test for hex escapes. Quotes and backslashes must be escaped there, or they would end the
// string or start an escape of their own.
std::string quoteTOMLString(std::string_view text) {
  std::string out = "\"";
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  ForEachRune(text, [&](char32_t r) {
    switch (r) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\r':
        out += "\\r";
        return;
      default:
        break;
    }
    // TOML forbids raw control characters and DEL in a basic string, so these must be escaped for
    // the file to parse. Unprintable runes such as U+00A0 would be legal raw, but escaped they can
    // be seen in the file.
    if (r < 0x20 || r == 0x7F || (r != ' ' && !IsPrint(r))) {
      AppendHexEscape(out, r);
      return;
    }
    AppendRune(out, r);
  });
  out += '"';
  return out;
}

// Quoting is what keeps a key whole: "a.b" written bare would be read as b inside a table a.
std::string renderTOMLKeyPart(std::string_view key) {
  return IsBareKey(key) ? std::string(key) : quoteTOMLString(key);
}

// Each part is quoted on its own before the dots go in, so only the joining dots separate levels:
// {"lsp", "servers", "c++"} becomes lsp.servers."c++".
std::string renderTOMLTablePath(const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  parts.reserve(path.size());
  for (const std::string& p : path) parts.push_back(renderTOMLKeyPart(p));
  return Join(parts, ".");
}

std::string renderStringArray(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const std::string& s : items) parts.push_back(quoteTOMLString(s));
  return "[" + Join(parts, ", ") + "]";
}

// Keys stay bare where they can, unlike in renderIntMap, which quotes them all. Blank keys and
// empty values are kept.
std::string renderStringMap(const StringMap& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(renderTOMLKeyPart(k) + " = " + quoteTOMLString(v));
  return "{ " + Join(parts, ", ") + " }";
}

// The condition must stay the same as the filter in renderIntMap, or a true here would no longer
// promise an entry there.
bool hasPositiveIntMap(const std::map<std::string, int64_t>& m) {
  for (const auto& [k, v] : m) {
    if (!strings::IsBlank(k) && v > 0) return true;
  }
  return false;
}

std::string renderIntMap(const std::map<std::string, int64_t>& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) {
    if (!strings::IsBlank(k) && v > 0) parts.push_back(quoteTOMLString(k) + " = " + std::to_string(v));
  }
  return "{ " + Join(parts, ", ") + " }";
}

// Chooses the notation from the exponent of the shortest scientific form, so large and tiny values
// do come out with an exponent: 1e21 is still written in full, while -1.5e22 gives "-1.5e+22".
std::string formatFloat(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // Plain decimals while they stay short; the reader refuses a number of more than
  // about 126 characters, which 1e300 or 1e-200 written out in full would be.
  const std::string sci = ShortestScientific(v);
  if (const int exp = DecimalExponent(sci); exp < -7 || exp > 21) return sci;
  std::string out = ShortestFixed(v);
  // Without a point or an exponent TOML would read the number as an integer, so 1 becomes "1.0".
  // The scientific form returned above needs no such suffix, as its exponent already marks it as a
  // float.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Unlike formatFloat, adds no ".0", so a whole price such as 1 stands in the file as a TOML
// integer and its reader must accept one.
std::string formatPriceNumber(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  const std::string sci = ShortestScientific(v);  // two exponent digits at least
  // The plain range covers exponents -4 to 5: 0.0001 and 123456 are written out, while 0.00001
  // gives "1e-05" and 1000000 gives "1e+06".
  if (const int exp = DecimalExponent(sci); exp < -4 || exp >= 6) return sci;
  return ShortestFixed(v);
}

std::string renderPricingInline(const std::optional<Pricing>& price) {
  if (!price) return "{}";
  // An empty currency falls back to "¥"; otherwise the symbol is written in place of the code, so
  // "USD" appears as "$".
  const std::string currency = price->currency.empty() ? "¥" : provider::CurrencySymbol(price->currency);
  return "{ cache_hit = " + formatPriceNumber(price->cache_hit) +
         ", input = " + formatPriceNumber(price->input) + ", output = " + formatPriceNumber(price->output) +
         ", currency = " + quoteTOMLString(currency) + " }";
}

std::string renderPricingMap(const std::map<std::string, Pricing>& prices) {
  std::vector<std::string> parts;
  for (const auto& [k, p] : prices) {
    if (!strings::IsBlank(k)) parts.push_back(quoteTOMLString(k) + " = " + renderPricingInline(p));
  }
  return JoinInline(parts, "{}");
}

// An effort list that is set but empty counts as nothing, while a vision of false counts as a
// setting. renderModelOverride leaves out fields by the same rules, so an override that passes
// here has at least one field to write.
bool modelOverrideEmpty(const ProviderModelOverride& o) {
  return o.reasoning_protocol.empty() && (!o.supported_efforts || o.supported_efforts->empty()) &&
         o.default_effort.empty() && !o.vision.has_value();
}

std::string renderModelOverride(const ProviderModelOverride& o) {
  std::vector<std::string> parts;
  if (!o.reasoning_protocol.empty())
    parts.push_back("reasoning_protocol = " + quoteTOMLString(o.reasoning_protocol));
  if (o.supported_efforts && !o.supported_efforts->empty()) {
    parts.push_back("supported_efforts = " + renderStringArray(*o.supported_efforts));
  }
  if (!o.default_effort.empty()) parts.push_back("default_effort = " + quoteTOMLString(o.default_effort));
  if (o.vision) parts.push_back(std::string("vision = ") + (*o.vision ? "true" : "false"));
  return "{ " + Join(parts, ", ") + " }";
}

// Overrides with nothing to say are dropped here, because renderModelOverride would write them as
// "{  }".
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides) {
  std::vector<std::string> parts;
  for (const auto& [k, o] : overrides) {
    if (!k.empty() && !modelOverrideEmpty(o))
      parts.push_back(quoteTOMLString(k) + " = " + renderModelOverride(o));
  }
  return "{ " + Join(parts, ", ") + " }";
}

// Recurses together with renderAnyMap, one call level for each level of nesting. The signed and
// unsigned integer cases are separate because the JSON library stores them as different types, and
// each is read at its own width.
std::optional<std::string> renderAnyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return formatFloat(v.get<double>());
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Json::value_t::string:
      return quoteTOMLString(v.get_ref<const std::string&>());
    case Json::value_t::object:
      return renderAnyMap(v);
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const Json& e : v) {
        std::optional<std::string> form = renderAnyValue(e);
        // One element without a form rejects the whole array; leaving out just that element would
        // shift the ones after it. Inside an object only the entry concerned is lost, so {"list":
        // [1, null], "ok": true} keeps ok.
        if (!form) return std::nullopt;
        parts.push_back(std::move(*form));
      }
      return "[" + Join(parts, ", ") + "]";
    }
    default:
      return std::nullopt;
  }
}

// Anything that is not an object gives "{  }", the same as an object with no usable entries.
std::string renderAnyMap(const Json& m) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (m.is_object()) {
    for (const auto& [k, v] : m.items()) {
      if (strings::IsBlank(k)) continue;
      if (std::optional<std::string> form = renderAnyValue(v)) entries.emplace_back(k, std::move(*form));
    }
  }
  // Sorting the collected entries makes the text independent of the order in which the JSON object
  // yields its keys.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> parts;
  for (const auto& [k, form] : entries) parts.push_back(quoteTOMLString(k) + " = " + form);
  return "{ " + Join(parts, ", ") + " }";
}

// The order of the assignments does not matter: the map sorts the keys, so account_id comes out
// ahead of app_id.
std::string renderBotCredential(const BotConnectionCredential& c) {
  StringMap m;
  if (!c.app_id.empty()) m["app_id"] = c.app_id;
  if (!c.app_secret_env.empty()) m["app_secret_env"] = c.app_secret_env;
  if (!c.account_id.empty()) m["account_id"] = c.account_id;
  if (!c.token_env.empty()) m["token_env"] = c.token_env;
  return m.empty() ? std::string() : renderStringMap(m);
}

std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings) {
  std::vector<std::string> parts;
  for (const BotConnectionSessionMapping& s : mappings) {
    // These two keys are written even when empty, so each mapping shows both; the optional ones
    // below appear only when they hold text.
    StringMap m{{"remote_id", s.remote_id}, {"session_id", s.session_id}};
    const std::pair<const char*, const std::string*> optional_keys[] = {{"session_source", &s.session_source},
                                                                        {"chat_type", &s.chat_type},
                                                                        {"user_id", &s.user_id},
                                                                        {"thread_id", &s.thread_id},
                                                                        {"scope", &s.scope},
                                                                        {"workspace_root", &s.workspace_root},
                                                                        {"updated_at", &s.updated_at}};
    for (const auto& [key, value] : optional_keys) {
      if (!value->empty()) m[key] = *value;
    }
    parts.push_back(renderStringMap(m));
  }
  return "[" + Join(parts, ", ") + "]";
}

void renderBotRoute(std::string& out, const BotRouteConfig& r) {
  // The lines follow the order of this table and not the alphabet, so moving a row changes the
  // written file. The pointers refer to fields of r, which must outlive the loop.
  const std::pair<const char*, const std::string*> keys[] = {{"connection_id", &r.connection_id},
                                                             {"platform", &r.platform},
                                                             {"chat_type", &r.chat_type},
                                                             {"chat_id", &r.chat_id},
                                                             {"user_id", &r.user_id},
                                                             {"thread_id", &r.thread_id},
                                                             {"model", &r.model},
                                                             {"tool_approval_mode", &r.tool_approval_mode},
                                                             {"workspace_root", &r.workspace_root}};
  for (const auto& [key, value] : keys) {
    std::string_view v = TrimSpace(*value);
    if (!v.empty()) out += std::string(key) + " = " + quoteTOMLString(v) + "\n";
  }
}

void renderRuleList(std::string& out, std::string_view key, const std::vector<std::string>& rules,
                    std::string_view example) {
  if (rules.empty()) {
    // Key and example go out unescaped behind a single "#", so the example must be one line of
    // ready TOML; a second line would be live settings.
    out += "# " + std::string(key) + " = " + std::string(example) + "\n";
    return;
  }
  std::vector<std::string> parts;
  for (const std::string& r : rules) parts.push_back(quoteTOMLString(r));
  out += std::string(key) + " = [" + Join(parts, ", ") + "]\n";
}

std::string renderTOMLPrompt(std::string_view text) {
  // TOML drops a line break directly after the opening quotes. Writing one here means that a text
  // starting with its own line break keeps it.
  std::string out = "\"\"\"\n";
  ForEachRune(text, [&](char32_t r) {
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      // With every quote escaped, no run of three can close the string early, and a quote at the
      // end of the text cannot merge with the closing ones.
      out += "\\\"";
    } else if (r == '\r') {
      out += "\\r";  // a parser may fold a raw CR LF into LF; the escape keeps it
    } else if ((r < 0x20 && r != '\t' && r != '\n') || r == 0x7F) {
      AppendHexEscape(out, r);
    } else {
      AppendRune(out, r);
    }
  });
  // No line break may be added before the closing quotes, as it would become part of the text.
  out += "\"\"\"";
  return out;
}

void renderEnvironmentConfig(std::string& out, const EnvironmentConfig& env) {
  out += "[environment]\n";
  // An unset flag is written as true. The line must precede [environment.tools], since a key after
  // that header would belong to the tools table.
  out += Sprintf("enabled = %v   # inject a stable startup environment summary into the model prompt\n",
                 env.enabled.value_or(true));
  if (!env.tools.empty()) {
    out += "\n[environment.tools]\n";
    for (const auto& [name, path] : env.tools)
      out += renderTOMLKeyPart(name) + " = " + quoteTOMLString(path) + "\n";
    out += "\n";
    return;
  }
  out += "# [environment.tools]\n";
  out +=
      "# go = \"/opt/homebrew/bin/go\"   # trusted executable path; workspace-local paths are not "
      "auto-executed\n";
  out += "\n";
}

void renderLSPConfig(std::string& out, const LSPConfig& lsp) {
  out += "[lsp]\n";
  out += Sprintf("enabled = %v   # language server tools; servers launch lazily when used\n", lsp.enabled);
  if (lsp.servers.empty()) {
    out += "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n";
    return;
  }
  out += "\n";
  for (const auto& [name, s] : lsp.servers) {
    // The server name may hold characters a bare key cannot, so the header is built by the path
    // writer. The header is written even if no field below it is.
    out += "[" + renderTOMLTablePath({"lsp", "servers", name}) + "]\n";
    if (!s.command.empty()) out += "command = " + quoteTOMLString(s.command) + "\n";
    // Tests for presence and not for content: a list that is set but empty is written as "args =
    // []", which keeps it distinct from one left unset. The other fields are skipped when empty.
    if (s.args) out += "args = " + renderStringArray(*s.args) + "\n";
    if (!s.env.empty()) out += "env = " + renderStringMap(s.env) + "\n";
    if (!s.language_id.empty()) out += "language_id = " + quoteTOMLString(s.language_id) + "\n";
    if (!s.extensions.empty()) out += "extensions = " + renderStringArray(s.extensions) + "\n";
    if (!s.install_hint.empty()) out += "install_hint = " + quoteTOMLString(s.install_hint) + "\n";
    out += "\n";
  }
}

}  // namespace kestrune::config::detail
