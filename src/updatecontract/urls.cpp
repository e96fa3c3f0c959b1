/*
 * Decides which manifest addresses are acceptable. Each page or asset address first goes through
 * parseSiteURL, which applies the shared rules to the parsed parts, and the caller then matches
 * the path against its own pattern. ValidateManifestURLs runs both checks over a whole manifest,
 * stops at the first failure and prefixes it with the place where it occurred.
 */
#include "updatecontract/urls.h"

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::updatecontract {
namespace {

constexpr std::string_view kReleasesPrefix = "/downloads/kestrune/releases/";

// Narrower than PathByteUnescaped: "v1+build" or "v1~" passes the shared path rules and is refused
// here.
bool segmentAllowed(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (unsigned char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isVersionedDownload(std::string_view path) {
  auto [rest, found] = strings::CutPrefix(path, kReleasesPrefix);
  if (!found) return false;
  const std::vector<std::string> segments = strings::Split(rest, "/");
  // Exactly a version and a file name: "v1.4.0/K.tar.gz" passes, "K.tar.gz" and
  // "v1/extra/K.tar.gz" do not.
  return segments.size() == 2 && segmentAllowed(segments[0]) && segmentAllowed(segments[1]);
}

}  // namespace

namespace detail {

Result<RequestURI> parseSiteURL(std::string_view address, std::string_view site_host) {
  const std::string text(address);
  auto parsed = ParseRequestURI(address);
  if (!parsed) return Fail(Errorf("invalid URL %q: %w", text, parsed.error()));
  const RequestURI& u = *parsed;
  if (site_host.empty() || u.scheme != "https" || u.host != site_host || u.has_user || !u.opaque.empty()) {
    return Fail(
        Errorf("URL must use https://%s without credentials or a port: %q", std::string(site_host), text));
  }
  if (!u.raw_query.empty() || u.force_query)
    return Fail(Errorf("URL must not contain a query or fragment: %q", text));
  // Clean changes "a//b", "a/../b" and a trailing slash, so a path that differs from its cleaned
  // form is refused. A "#" is still part of the path and falls to the byte check that follows.
  bool canonical = !strings::Contains(text, "%") && path::Clean(u.path) == u.path;
  for (unsigned char c : u.path) canonical = canonical && PathByteUnescaped(c);
  if (!canonical) return Fail(Errorf("URL path must be canonical and unencoded: %q", text));
  return parsed;
}

}  // namespace detail

Error ValidateDownloadPageURL(std::string_view address, std::string_view site_host) {
  const detail::RequestURI u = TRY(detail::parseSiteURL(address, site_host));
  if (u.path != "/zh/products/vorl" && u.path != "/en/products/vorl") {
    return Errorf("URL is not the Kestrune product page: %q", std::string(address));
  }
  return {};
}

Error ValidateAssetURLs(const Asset& asset, std::string_view site_host) {
  auto u = detail::parseSiteURL(asset.url, site_host);
  if (!u) return Errorf("asset URL: %w", u.error());
  if (!isVersionedDownload(u->path))
    return Errorf("asset URL is not a versioned Kestrune download: %q", asset.url);
  // Plain equality with the checked address extends every rule above to the signature address
  // without parsing it.
  if (asset.sig != asset.url + ".minisig") return Error::New("signature URL does not match the asset URL");
  return {};
}

Error ValidateManifestURLs(const Manifest& manifest, std::string_view site_host) {
  if (!manifest.download_page.empty()) {
    if (Error err = ValidateDownloadPageURL(manifest.download_page, site_host))
      return Errorf("download page: %w", err);
  }
  // A manifest without platforms passes.
  for (const auto& [key, asset] : manifest.platforms) {
    if (Error err = ValidateAssetURLs(asset, site_host)) return Errorf("platform %s: %w", key, err);
  }
  return {};
}

}  // namespace kestrune::updatecontract
