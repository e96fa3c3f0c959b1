/*
 * Trims api_host and drops every trailing slash, so "host//" gives "host/user/balance"; a blank
 * host leaves only the path.
 */
#include "desktop/app/onboarding.h"

#include <string>

#include "base/strings.h"

namespace kestrune::desktop {

std::string KeyCheck::BalanceURL() const {
  std::string host(strings::TrimSpace(api_host));
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/user/balance";
}

}  // namespace kestrune::desktop
