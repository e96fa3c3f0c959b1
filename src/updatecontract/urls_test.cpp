/*
 * Feeds literal addresses to the validators and mostly compares the complete error text, which
 * shows not just that an address is refused but which rule refused it. Addresses are judged
 * against a fixed test host, apart from one check that uses the default of the build. The order of
 * the rules matters to the expected texts: parsing comes first, then scheme and host, query, path
 * form, and finally the page or release pattern.
 */
#include "updatecontract/urls.h"

#include <gtest/gtest.h>

namespace kestrune::updatecontract {
namespace {

// Passed explicitly, so that results do not depend on SiteHost().
constexpr std::string_view kHost = "downloads.example.org";
// The accepted address that other tests alter: after the releases prefix it has exactly two
// segments, a version and a file name.
const std::string kRelease =
    "https://downloads.example.org/downloads/kestrune/releases/v1.4.0/Kestrune-linux.tar.gz";

// Success becomes the empty text, so one comparison serves both accepted and refused addresses,
// and a mismatch prints the actual error.
std::string errText(const Error& err) {
  return err ? err.Text() : "";
}

TEST(DownloadPageURL, CommonRulesAndProductPath) {
  const std::string page = "https://downloads.example.org/en/products/vorl";
  // Some near twins fail at different stages. "/en/products/vorl" parses and then lacks the
  // scheme, whereas "en/products/vorl" is already refused by the parser. "https:downloads..."
  // parses as opaque text with no host. "#top" gets the path message rather than the query one,
  // because the parser leaves "#" in the path. The address without a path fails as not canonical,
  // since an empty path is not its own cleaned form.
  struct Case {
    std::string url;
    std::string want;  // "" passes
  } cases[] = {
      {page, ""},
      {"https://downloads.example.org/zh/products/vorl", ""},
      {"HTTPS://downloads.example.org/zh/products/vorl", ""},
      {"https://downloads.example.org:443/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"https://downloads.example.org:443/en/products/vorl\""},
      {"http://downloads.example.org/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"http://downloads.example.org/en/products/vorl\""},
      {"https://user@downloads.example.org/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"https://user@downloads.example.org/en/products/vorl\""},
      {"https://Downloads.example.org/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"https://Downloads.example.org/en/products/vorl\""},
      {"https:downloads.example.org/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"https:downloads.example.org/en/products/vorl\""},
      {page + "?", "URL must not contain a query or fragment: \"" + page + "?\""},
      {page + "?x=1", "URL must not contain a query or fragment: \"" + page + "?x=1\""},
      {page + "/", "URL path must be canonical and unencoded: \"" + page + "/\""},
      {page + "#top", "URL path must be canonical and unencoded: \"" + page + "#top\""},
      {"https://downloads.example.org/en/products/vor%6c",
       "URL path must be canonical and unencoded: \"https://downloads.example.org/en/products/vor%6c\""},
      {"https://downloads.example.org",
       "URL path must be canonical and unencoded: \"https://downloads.example.org\""},
      {"https://downloads.example.org/fr/products/vorl",
       "URL is not the Kestrune product page: \"https://downloads.example.org/fr/products/vorl\""},
      {"/en/products/vorl",
       "URL must use https://downloads.example.org without credentials or a port: "
       "\"/en/products/vorl\""},
      {"en/products/vorl",
       "invalid URL \"en/products/vorl\": parse \"en/products/vorl\": invalid URI for request"},
      {"", "invalid URL \"\": parse \"\": empty url"},
      {"https://downloads.example.org/en/%zz",
       "invalid URL \"https://downloads.example.org/en/%zz\": parse "
       "\"https://downloads.example.org/en/%zz\": "
       "invalid URL escape \"%zz\""},
      {"https://downloads.example.org/en/\nx",
       "invalid URL \"https://downloads.example.org/en/\\nx\": parse "
       "\"https://downloads.example.org/en/\\nx\": "
       "net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(ValidateDownloadPageURL(c.url, kHost)), c.want) << c.url;
  }
}

TEST(DownloadPageURL, EmptySiteHostAcceptsNothing) {
  // Three slashes give an empty host that equals the empty site host, so only the explicit test
  // for an empty site host refuses this.
  EXPECT_TRUE(ValidateDownloadPageURL("https:///en/products/vorl", ""));
  // Uses the default site host, so it holds as long as the build is not configured for
  // downloads.example.org.
  EXPECT_TRUE(ValidateDownloadPageURL("https://downloads.example.org/en/products/vorl"));
}

TEST(AssetURLs, VersionedDownloadsOnly) {
  const std::string prefix = "https://downloads.example.org/downloads/kestrune/releases/";
  // This text comes from ValidateAssetURLs itself, while the next one has "asset URL: " put before
  // an error of parseSiteURL. The prefix therefore tells which of the two layers refused.
  const std::string not_versioned = "asset URL is not a versioned Kestrune download: ";
  const std::string not_canonical = "asset URL: URL path must be canonical and unencoded: ";
  // "~", "+" and "@" may stand unescaped in a URL path, so those cases pass the shared rules and
  // fail only on the segment alphabet. A space and "ü" are stopped earlier, by the path check.
  // "v1/../" and "v1//" fail there too, before the segments are counted.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {kRelease, ""},
      {prefix + "v1.4.0-rc.1/Kestrune_1.4.0-linux.tar.gz", ""},
      {prefix + "Kestrune.tar.gz", not_versioned + "\"" + prefix + "Kestrune.tar.gz\""},
      {prefix + "v1/extra/Kestrune.tar.gz", not_versioned + "\"" + prefix + "v1/extra/Kestrune.tar.gz\""},
      {prefix + "v1~/Kestrune.tar.gz", not_versioned + "\"" + prefix + "v1~/Kestrune.tar.gz\""},
      {prefix + "v1+build/Kestrune.tar.gz", not_versioned + "\"" + prefix + "v1+build/Kestrune.tar.gz\""},
      {prefix + "v1/Kestrune@x.tar.gz", not_versioned + "\"" + prefix + "v1/Kestrune@x.tar.gz\""},
      {"https://downloads.example.org/downloads/kestrune/stable/v1/Kestrune.tar.gz",
       not_versioned + "\"https://downloads.example.org/downloads/kestrune/stable/v1/Kestrune.tar.gz\""},
      {prefix + "v1/../Kestrune.tar.gz", not_canonical + "\"" + prefix + "v1/../Kestrune.tar.gz\""},
      {prefix + "v1//Kestrune.tar.gz", not_canonical + "\"" + prefix + "v1//Kestrune.tar.gz\""},
      {prefix + "v1/Kestrune linux.tar.gz", not_canonical + "\"" + prefix + "v1/Kestrune linux.tar.gz\""},
      {prefix + "v1/Kestrüne.tar.gz", not_canonical + "\"" + prefix + "v1/Kestrüne.tar.gz\""},
      {"https://downloads.example.org:8443/downloads/kestrune/releases/v1/K.tar.gz",
       "asset URL: URL must use https://downloads.example.org without credentials or a port: "
       "\"https://downloads.example.org:8443/downloads/kestrune/releases/v1/K.tar.gz\""},
  };
  for (const Case& c : cases) {
    // The signature address is the matching one, so a refusal can only come from the asset
    // address.
    EXPECT_EQ(errText(ValidateAssetURLs({c.url, c.url + ".minisig", 1, "00"}, kHost)), c.want) << c.url;
  }
}

TEST(AssetURLs, HostileAddressesAreRefused) {
  // An acceptable release path by itself, so in the cases that append it unchanged the refusal is
  // due to what stands before it.
  const std::string tail = "/downloads/kestrune/releases/v1/K.tar.gz";
  // With "@evil.example" the host is what follows the last "@", so it is not the site host. In the
  // "#@" and "\\@" cases the host does match, but the userinfo holds a character that
  // validUserinfo rejects. "https:/" with one slash leaves the host empty, and "//" without a
  // scheme is read as a path. The remaining cases fail on the host, the scheme, a control
  // character or the form of the path.
  const std::vector<std::string> hostile = {
      "https://downloads.example.org@evil.example" + tail,
      "https://evil.example#@downloads.example.org" + tail,
      "https://evil.example\\@downloads.example.org" + tail,
      "https://downloads.example.org.evil.example" + tail,
      "https://downloads.example.org:@evil.example" + tail,
      "https://[::1]" + tail,
      "https://downloads.example.org" + tail + "#x",
      "https://downloads.example.org" + tail + "\\..\\x",
      "https://downloads.example.org/downloads/kestrune/releases/v1/%2e%2e",
      "https://downloads.example.org/downloads/kestrune/releases/./v1/K.tar.gz",
      "https://downloads.example.org/downloads/kestrune/releases/v1/K.tar.gz/",
      "https://downloads.example.org/downloads/kestrune/releases/v1/K.tar.gz\t",
      "//downloads.example.org" + tail,
      "https:/downloads.example.org" + tail,
      "file://downloads.example.org" + tail,
  };
  for (const std::string& url : hostile) {
    // Only the refusal is checked, because the cases break different rules and so give different
    // texts.
    EXPECT_TRUE(ValidateAssetURLs({url, url + ".minisig", 1, ""}, kHost)) << url;
  }
}

TEST(AssetURLs, SignatureMustBeTheAssetAddressPlusSuffix) {
  const std::string want = "signature URL does not match the asset URL";
  // Differs from kRelease only in the capital "L" of "Linux", which shows that the comparison
  // respects case in the path as well as in the suffix.
  const std::string upper =
      "https://downloads.example.org/downloads/kestrune/releases/v1.4.0/Kestrune-Linux.tar.gz";
  for (const std::string& sig :
       {kRelease + ".MINISIG", upper + ".minisig", kRelease, kRelease + ".minisig.minisig",
        std::string("https://elsewhere.example/x.minisig")}) {
    // The asset address is valid throughout, so the error must come from the signature comparison,
    // which runs last.
    EXPECT_EQ(errText(ValidateAssetURLs({kRelease, sig, 1, ""}, kHost)), want) << sig;
  }
}

TEST(ManifestURLs, WrapsTheFirstFailure) {
  Manifest m;
  // An empty page address is skipped and the loop has nothing to visit, so an empty manifest is
  // accepted.
  EXPECT_FALSE(ValidateManifestURLs(m, kHost)) << "no platforms, no page";
  m.platforms["linux-amd64"] = {kRelease, kRelease + ".minisig", 10, "ab"};
  m.download_page = "https://downloads.example.org/zh/products/vorl";
  EXPECT_FALSE(ValidateManifestURLs(m, kHost));

  // The trailing slash makes only the page wrong; the platform entry stays valid, so the error
  // must carry the "download page: " prefix.
  m.download_page = "https://downloads.example.org/zh/products/vorl/";
  EXPECT_EQ(errText(ValidateManifestURLs(m, kHost)),
            "download page: URL path must be canonical and unencoded: "
            "\"https://downloads.example.org/zh/products/vorl/\"");
  // The page is checked before the platforms, so its bad address has to go or it would hide the
  // platform error expected next.
  m.download_page.clear();
  // The signature address lacks its suffix. The linux-amd64 entry is still valid, so the error
  // names linux-arm64 in whichever order the entries are visited.
  m.platforms["linux-arm64"] = {kRelease, kRelease, 10, "ab"};
  EXPECT_EQ(errText(ValidateManifestURLs(m, kHost)),
            "platform linux-arm64: signature URL does not match the asset URL");
}

}  // namespace
}  // namespace kestrune::updatecontract
