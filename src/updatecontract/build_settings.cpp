/*
 * Wraps two build-time macros in functions, so callers need not use the macros themselves.
 */
#include "updatecontract/build_settings.h"

namespace kestrune::updatecontract {

std::string_view SiteHost() {
  return KESTRUNE_UPDATE_SITE_HOST;
}

std::string_view BuiltinPublicKey() {
  return KESTRUNE_UPDATE_PUBLIC_KEY;
}

}  // namespace kestrune::updatecontract
