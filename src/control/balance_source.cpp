/*
 * Turns a session's address, key and client into one balance request, and skips the network
 * altogether when the address is blank after trimming.
 */
#include "control/balance_source.h"

#include <chrono>

#include "base/context.h"
#include "base/strings.h"
#include "billing/balance.h"
#include "netclient/http.h"

namespace kestrune::control {

namespace {

constexpr auto kBalanceTimeout = std::chrono::seconds(12);

}  // namespace

Result<std::optional<billing::Balance>> BalanceSource::Fetch(const Context& ctx) const {
  if (strings::TrimSpace(url).empty()) return std::optional<billing::Balance>();
  auto bounded = WithTimeout(ctx, kBalanceTimeout);
  auto balance = billing::FetchWithClient(bounded.ctx, client.get(), url, key);
  // Reached on success and failure alike, so the time-out never outlives the request.
  bounded.cancel();
  return balance;
}

}  // namespace kestrune::control
