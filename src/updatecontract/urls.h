// The addresses a signed manifest may name, checked before anything is fetched from
// them: only https on the publisher's own site host, no credentials, port, query or
// fragment, and a canonical path without escapes, so that what was checked is
// exactly what is requested. The site host defaults to the build's (an empty one
// accepts nothing).
#pragma once

#include <string_view>

#include "base/error.h"
#include "updatecontract/build_settings.h"
#include "updatecontract/manifest.h"
#include "updatecontract/request_uri.h"

namespace kestrune::updatecontract {

// A non-empty "download_page" must be the product page; every platform's entry
// must pass ValidateAssetURLs.
Error ValidateManifestURLs(const Manifest& manifest, std::string_view site_host = SiteHost());

// The product page: "/zh/products/vorl" or "/en/products/vorl" on the site host.
Error ValidateDownloadPageURL(std::string_view address, std::string_view site_host = SiteHost());

// A release file "/downloads/kestrune/releases/<version>/<file>" and its signature at
// the same address with ".minisig" appended. Size and digest are not looked at.
Error ValidateAssetURLs(const Asset& asset, std::string_view site_host = SiteHost());

namespace detail {

// The rules every address shares.
Result<RequestURI> parseSiteURL(std::string_view address, std::string_view site_host);

}  // namespace detail
}  // namespace kestrune::updatecontract
