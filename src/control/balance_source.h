// Where a session reads its provider balance: the balance address, its key and the
// HTTP client the session's requests go through. Fixed after construction.
//
//   BalanceSource balance{url, key, client};
//   auto b = balance.Fetch(ctx);   // none and no error for a blank address
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrune {
class Context;
}
namespace kestrune::billing {
struct Balance;
}
namespace kestrune::netclient {
class Client;
}

namespace kestrune::control {

struct BalanceSource {
  std::string url, key;
  std::shared_ptr<const netclient::Client> client;

  // Bounded by its own time-out as well as by ctx.
  Result<std::optional<billing::Balance>> Fetch(const Context& ctx) const;
};

}  // namespace kestrune::control
