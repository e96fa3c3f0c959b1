// The installer's pure text rules: what a source text looks like (web address,
// markdown or MCP JSON address, remote MCP endpoint, GitHub file page, package name,
// executable), the names derived from addresses, and the normalisations of request
// and entry values. None of these fails: text that does not parse as a URL is simply
// not of that kind.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_entry.h"

namespace kestrune::installsource {

// Where GitHub lives: the web host that repository and file pages name, the origin
// of raw files and the base of the contents API. The program uses the real ones;
// tests point the last two at servers on loopback.
struct GitHubHosts {
  std::string web_host = "github.com";
  std::string raw_origin = "https://raw.githubusercontent.com";
  std::string api_base = "https://api.github.com";
};

bool isURL(std::string_view text);
bool looksLikeMarkdownURL(std::string_view text);
bool looksLikeMCPJSONURL(std::string_view text);
bool looksLikeRemoteMCPEndpoint(std::string_view text);
// A GitHub blob or raw page as its raw-host address; any other text unchanged.
std::string rawGitHubBlobURL(std::string_view text, const GitHubHosts& hosts = {});
// A bare name or "@scope/name" of ASCII letters, digits, ".", "_" and "-", never
// beginning with "-" (it would become an option of the runner it is handed to).
bool looksLikePackage(std::string_view text);
// A regular file with any execute bit.
bool isExecutable(std::string_view path, const struct stat& info);

std::string nameFromURL(std::string_view address);
std::string mcpNameFromURL(std::string_view address);
// Lower-case ASCII letters, digits, ".", "_" and "-", at most 64 bytes; "mcp" when
// nothing is left.
std::string sanitizeName(std::string_view text);

// Keys trimmed, blank keys dropped; nullopt for an empty result.
std::optional<config::StringMap> cleanMap(const std::optional<config::StringMap>& m);
std::string collapseSpaces(std::string_view text);
std::string firstNonEmpty(const std::vector<std::string>& texts);

std::string normalizeKind(std::string_view kind);
std::string normalizeMode(std::string_view mode);
std::string normalizeTransport(std::string_view transport);
struct Tier {
  std::string tier;
  bool known = false;
};
Tier normalizeTier(std::string_view tier);

}  // namespace kestrune::installsource

namespace kestrune::installsource {
// An entry's transport: "sse" and "http" are kept, everything else is "stdio".
std::string pluginTransport(const config::PluginEntry& entry);
}  // namespace kestrune::installsource
