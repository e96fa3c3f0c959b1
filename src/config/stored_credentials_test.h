// For the package's tests: the credentials store as key resolution sees it, holding
// the given values for the lifetime of the object.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "config/api_key.h"

namespace kestrune::config::testing {

class StoredCredentials {
 public:
  StoredCredentials(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {
    SetStoredCredentialLookup([this](std::string_view name) -> std::optional<StoredCredential> {
      auto it = values_.find(std::string(name));
      if (it == values_.end()) return std::nullopt;
      return StoredCredential{it->second, {"credentials", "/state/.env", "Kestrune credentials (.env)"}};
    });
  }
  ~StoredCredentials() { SetStoredCredentialLookup(nullptr); }
  StoredCredentials(const StoredCredentials&) = delete;
  StoredCredentials& operator=(const StoredCredentials&) = delete;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace kestrune::config::testing
