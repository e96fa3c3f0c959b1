// Literal secrets by name and by shape.
#include "config/secret_shapes.h"

#include <string>

#include "base/strings.h"
#include "config/edits_auth.h"
#include "mcpdiag/auth.h"

namespace kestrune::config::detail {
namespace {

bool Literal(std::string_view v) {
  return !strings::TrimSpace(v).empty() && !isReferenceOnly(v);
}

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Prefixes of the key formats providers and code hosts hand out, with the length of
// the random part that follows, so that an ordinary word with the same start passes.
struct KeyFormat {
  std::string_view prefix;
  size_t min_rest;
};
constexpr KeyFormat kKeyFormats[] = {
    {"sk-", 8},    {"sk_live_", 8}, {"rk_live_", 8},     {"ghp_", 20},   {"gho_", 20},  {"ghu_", 20},
    {"ghs_", 20},  {"ghr_", 20},    {"github_pat_", 20}, {"glpat-", 16}, {"xoxb-", 10}, {"xoxp-", 10},
    {"xoxa-", 10}, {"xapp-", 10},   {"AKIA", 16},        {"ASIA", 16},   {"AIza", 30},  {"hf_", 20},
    {"npm_", 30},  {"pypi-", 30},   {"eyJ", 30}};

bool ShapedLikeKey(std::string_view word) {
  for (const KeyFormat& f : kKeyFormats) {
    if (word.starts_with(f.prefix) && word.size() >= f.prefix.size() + f.min_rest) return true;
  }
  return false;
}

// Each run of key characters in value, the way a key sits inside a longer text.
bool HasKeyShapedWord(std::string_view value) {
  if (value.find("-----BEGIN") != std::string_view::npos) return true;  // a PEM private key
  for (size_t i = 0; i < value.size();) {
    if (!KeyChar(value[i]) || (i > 0 && KeyChar(value[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < value.size() && KeyChar(value[end])) ++end;
    if (ShapedLikeKey(value.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// "scheme://user:pass@host": user information that is not only ${NAME} references.
bool HasURLUserInfo(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    std::string_view rest = value.substr(at + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?# \t\"'"), rest.size()));
    const size_t sign = rest.rfind('@');
    if (sign == std::string_view::npos) continue;
    std::string refs(rest.substr(0, sign));
    std::erase(refs, ':');
    if (Literal(refs)) return true;
  }
  return false;
}

// "Bearer x" with x not a variable reference.
bool HasLiteralBearer(std::string_view value) {
  const std::string lower = strings::ToLower(value);
  for (size_t at = lower.find("bearer "); at != std::string::npos; at = lower.find("bearer ", at + 7)) {
    std::string_view rest = strings::TrimLeft(std::string_view(value).substr(at + 7), " \t");
    if (!rest.empty() && rest.front() != '$' && rest.front() != '"' && rest.front() != '\'') return true;
  }
  return false;
}

// A literal query parameter of a secret name.
bool HasSecretQuery(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, std::min(query.find('#'), query.size()));
  for (const std::string& part : strings::Split(query, "&")) {
    const strings::CutResult kv = strings::Cut(part, "=");
    if (isSecretName(kv.before) && Literal(kv.after)) return true;
  }
  return false;
}

std::vector<std::string> CommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == '\'' || c == '"') continue;  // quotes only group; the words are what matters
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool isSecretName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"key",        "token", "secret",  "password", "passwd",
                                                "credential", "auth",  "session", "cookie"};
  const std::string lower = strings::ToLower(name);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool valueHoldsSecret(std::string_view value) {
  return Literal(value) && (HasURLUserInfo(value) || HasKeyShapedWord(value) || HasLiteralBearer(value));
}

bool namedValueHoldsSecret(std::string_view name, std::string_view value) {
  return (Literal(value) && (isSecretName(name) || mcpdiag::containsExplicitAuthMaterial(value))) ||
         valueHoldsSecret(value);
}

bool urlHoldsSecret(std::string_view url) {
  return valueHoldsSecret(url) || HasSecretQuery(url);
}

bool argsHoldSecret(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (valueHoldsSecret(arg)) return true;
    if (!arg.starts_with('-')) continue;
    const std::string_view flag = strings::TrimLeft(arg, "-");
    if (const size_t eq = flag.find('='); eq != std::string_view::npos) {
      if (namedValueHoldsSecret(flag.substr(0, eq), flag.substr(eq + 1))) return true;
    } else if (isSecretName(flag) && i + 1 < args.size() && !args[i + 1].starts_with('-') &&
               Literal(args[i + 1])) {
      return true;
    }
  }
  return false;
}

bool commandHoldsSecret(std::string_view command) {
  return HasLiteralBearer(command) || argsHoldSecret(CommandWords(command));
}

bool jsonHoldsSecret(const Json& value) {
  if (value.is_string()) return valueHoldsSecret(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const Json& e : value) {
      if (jsonHoldsSecret(e)) return true;
    }
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (v.is_string() && namedValueHoldsSecret(k, v.get_ref<const std::string&>())) return true;
      if (!v.is_string() && jsonHoldsSecret(v)) return true;
    }
  }
  return false;
}

}  // namespace kestrune::config::detail
