// The user's record of trusted workspaces, "trust.json" in the product home: a
// workspace's own hooks, and the values of its own settings that loading holds back,
// take effect only once its root is recorded here. Roots are recorded and checked
// with links resolved, so re-pointing a trusted link carries no trust along.
//
//   TRY(Trust(root, ""));
//   config::SetWorkspaceTrust(std::make_shared<TrustStore>(""));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/trust.h"

namespace kestrune::hook {

// "" when there is no product home.
std::string TrustPath(std::string_view home_override);

// False for an empty path, without a product home, and when the file is missing or
// malformed.
bool IsTrusted(std::string_view path, std::string_view home_override);

// Records path as trusted; nothing is done for an empty path. The file is replaced
// atomically under its write lock, so concurrent calls keep every entry.
Error Trust(std::string_view path, std::string_view home_override);

// The trust file as the configuration's loading consults it.
class TrustStore : public config::WorkspaceTrust {
 public:
  explicit TrustStore(std::string home_override = "") : home_override_(std::move(home_override)) {}
  bool IsTrusted(const std::string& root) const override;

 private:
  std::string home_override_;
};

namespace detail {
// The path absolute, cleaned and with links resolved; only absolute and cleaned when
// resolving fails (a root that does not exist yet), unchanged when even that fails.
std::string trustKey(std::string_view path);
}  // namespace detail

}  // namespace kestrune::hook
