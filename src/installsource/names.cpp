/*
 * Most rules about addresses start from parse, which splits the text and decodes its path, and a
 * text that fails there gets a plain "no", a fallback name or itself back. Derived names all end
 * in sanitizeName, so they share one alphabet and length limit. The normalisers trim and
 * lower-case a value and map anything unknown to a default; only normalizeTier tells the caller
 * that it did so. Nothing here keeps state or touches the file system.
 */
#include "installsource/names.h"

#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::installsource {
namespace {

struct ParsedURL {
  netclient::URL url;
  std::string path;  // decoded
};

// The query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays part of
// the path. A bad percent escape makes the whole text count as no URL.
std::optional<ParsedURL> parse(std::string_view text) {
  auto u = netclient::ParseURL(text);
  if (!u) return std::nullopt;
  std::string_view rest = u->rest;
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = netclient::PercentDecode(rest);
  if (!path) return std::nullopt;
  return ParsedURL{*u, *path};
}

// Go's path.Base and path.Ext.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  return std::string(p.substr(p.rfind('/') + 1));
}

// Scans back to the last dot of the final segment: ".mcp.json" gives ".json", and a dot in an
// earlier segment does not count.
std::string pathExt(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool packagePart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string trimEnds(std::string_view s) {
  return std::string(strings::Trim(s, "-._"));
}

std::string lowerTrim(std::string_view s) {
  return strings::ToLower(strings::TrimSpace(s));
}

}  // namespace

// The host check turns away texts such as "https:" and "http:example.com".
bool isURL(std::string_view text) {
  auto u = parse(text);
  return u && (u->url.scheme == "http" || u->url.scheme == "https") && !u->url.host.empty();
}

bool looksLikeMarkdownURL(std::string_view text) {
  auto u = parse(text);
  return u && strings::EqualFold(pathExt(u->path), ".md");
}

bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = parse(text);
  return u && strings::EqualFold(pathBase(u->path), ".mcp.json");
}

// A plain substring test on the path, so it is a hint and not proof that a server answers there.
bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = parse(text);
  if (!u) return false;
  const std::string host = strings::ToLower(u->url.Hostname());
  const std::string path = strings::ToLower(u->path);
  return host.starts_with("mcp.") || host.starts_with("mcp-") || strings::Contains(host, ".mcp.") ||
         strings::Contains(host, "-mcp.") || strings::Contains(path, "mcp") || strings::Contains(path, "sse");
}

std::string rawGitHubBlobURL(std::string_view text, const GitHubHosts& hosts) {
  auto u = parse(text);
  if (!u || !strings::EqualFold(u->url.Hostname(), hosts.web_host)) return std::string(text);
  auto parts = strings::Split(strings::Trim(u->path, "/"), "/");
  // Needs owner, repository, "blob" or "raw", ref and at least one file segment: "/o/r/blob/main"
  // has four and is returned as it came. A ref that itself contains a slash still works, since the
  // segments are joined again in the same order.
  if (parts.size() < 5 || (parts[2] != "blob" && parts[2] != "raw")) return std::string(text);
  std::vector<std::string> rest(parts.begin() + 4, parts.end());
  return hosts.raw_origin + "/" + parts[0] + "/" + parts[1] + "/" + parts[3] + "/" + strings::Join(rest, "/");
}

bool looksLikePackage(std::string_view text) {
  if (text.find_first_of(" \t\n\\") != std::string_view::npos) return false;
  // packagePart allows "." and "-" anywhere, so a path like "./x" or an option like "-y" has to be
  // refused by its first character here.
  if (text.starts_with('.') || text.starts_with('/') || text.starts_with('-')) return false;
  if (!text.starts_with('@')) return packagePart(text);
  auto parts = strings::Split(text, "/");
  return parts.size() == 2 && packagePart(std::string_view(parts[0]).substr(1)) && packagePart(parts[1]);
}

bool isExecutable(std::string_view, const struct stat& info) {
  // Directories usually carry execute bits as well, so the regular-file test is needed.
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// "/skills/Deploy%20Tool.md" gives "Deploy Tool" and then "deploy-tool". An address with no file
// name ends as "mcp" through sanitizeName, while "skill" stands for text that does not parse.
std::string nameFromURL(std::string_view address) {
  auto u = parse(address);
  if (!u) return "skill";
  std::string base = pathBase(u->path);
  base.resize(base.size() - pathExt(base).size());
  return sanitizeName(base);
}

std::string mcpNameFromURL(std::string_view address) {
  auto u = parse(address);
  if (!u || u->url.host.empty()) return "mcp";
  std::string host = strings::ToLower(u->url.Hostname());
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    const std::string port = u->url.Port();
    // The port keeps several servers on one machine apart, as in "local-3000" and "local-8080".
    return sanitizeName(port.empty() ? "local" : "local-" + port);
  }
  std::string_view h = host;
  for (std::string_view prefix : {"mcp.", "api.", "www.", "mcp-", "mcp_"}) h = strings::TrimPrefix(h, prefix);
  auto parts = strings::Split(h, ".");
  std::string chosen;
  if (parts.size() == 1) {
    chosen = parts[0];
  } else if (parts.size() == 2) {
    chosen = parts[0];
  } else {
    // A last label of two letters is taken as a country code with another label before it, so
    // "x.y.stripe.co.uk" gives "stripe". At least three labels are present here, so both indexes
    // are valid.
    chosen = parts.back().size() == 2 ? parts[parts.size() - 3] : parts[parts.size() - 2];
  }
  return sanitizeName(chosen);
}

std::string sanitizeName(std::string_view text) {
  std::string s = lowerTrim(text);
  if (s.starts_with('@')) s.erase(0, 1);
  std::string out;
  for (char c : s) {
    if (c == '/') c = '-';
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      // A run of refused bytes adds a single "-", so a two-byte UTF-8 letter leaves one dash and
      // not two.
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  out = trimEnds(out);
  if (out.empty()) return "mcp";
  // The cut may leave a separator at the end, so the end is trimmed again: 63 letters, "-" and
  // more text give just the 63 letters. The first character is a letter or digit by now, so the
  // result cannot become empty.
  if (out.size() > 64) out = std::string(strings::TrimRight(std::string_view(out).substr(0, 64), "-._"));
  return out;
}

std::optional<config::StringMap> cleanMap(const std::optional<config::StringMap>& m) {
  if (!m || m->empty()) return std::nullopt;
  config::StringMap out;
  for (const auto& [k, v] : *m) {
    std::string key(strings::TrimSpace(k));
    // If two keys are equal once trimmed, the one visited later wins. Values are kept with their
    // blanks.
    if (!key.empty()) out[key] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string collapseSpaces(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string_view trimmed = strings::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string normalizeKind(std::string_view kind) {
  std::string k = lowerTrim(kind);
  return k == "skill" || k == "mcp" || k == "plugin" ? k : "auto";
}

std::string normalizeMode(std::string_view mode) {
  std::string m = lowerTrim(mode);
  return m == "copy" || m == "link" || m == "register" ? m : "auto";
}

// "auto" covers both blank and unknown text, so a caller that must refuse unknown words has to
// check the original, as addServer does.
std::string normalizeTransport(std::string_view transport) {
  std::string t = lowerTrim(transport);
  if (t == "streamable-http") return "http";
  return t == "sse" || t == "http" || t == "stdio" ? t : "auto";
}

Tier normalizeTier(std::string_view tier) {
  std::string t = lowerTrim(tier);
  if (t.empty() || t == "lazy" || t == "background") return {"background", true};
  if (t == "eager") return {"eager", true};
  // The false flag lets the caller warn while still getting a usable tier; blank text counts as
  // known and gives no warning.
  return {"background", false};
}

}  // namespace kestrune::installsource

namespace kestrune::installsource {
// A blank type means stdio even when the entry has a url, so a server with only a url needs its
// type set beforehand, as addServer does.
std::string pluginTransport(const config::PluginEntry& entry) {
  std::string t = normalizeTransport(entry.type);
  return t == "sse" || t == "http" ? t : "stdio";
}
}  // namespace kestrune::installsource
