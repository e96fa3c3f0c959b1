// The credit left on a model provider's account: a GET of the provider's balance
// address, answered with a JSON record of its currencies, and the short text the
// status bar shows of it.
//
//   auto balance = billing::FetchWithClient(ctx, &client, url, key);  // none for a blank url
//   if (balance && *balance) status = (*balance)->Display();          // "¥110.00"
//
// The key goes only to an https address: any other fails before anything is sent.
// It never appears in an error text, not even when the service echoes it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::netclient {
class Client;
}

namespace kestrune::billing {

// Every figure as the provider wrote it: decimal numbers as text.
struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;

  bool operator==(const Info&) const = default;
};

struct Balance {
  bool Available = false;   // whether the account may be used
  std::vector<Info> Infos;  // in the order received

  // The CNY entry (any case), else the first, as its currency prefix and total;
  // empty without entries.
  std::string Display() const;
  bool operator==(const Balance&) const = default;
};

// The most of an answer, error answers included, that is read.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
// The bound of an exchange when the caller gives no client of its own.
inline constexpr std::chrono::seconds kDefaultTimeout{12};

// None and no error for a blank url. client may be null: a client of the package's
// own with kDefaultTimeout. An empty key sends no Authorization header.
Result<std::optional<Balance>> FetchWithClient(const Context& ctx, const netclient::Client* client,
                                               std::string_view url, std::string_view key);

// "¥" for CNY and RMB, "$" for USD (any case), another code as received and a blank,
// nothing for none.
std::string symbol(std::string_view currency);

}  // namespace kestrune::billing
