// The in-memory credential store and the key lookup that reads it.
#include "base/env.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/dotenv.h"

namespace kestrune::config {

void CredentialStore::LoadFile(const std::string& path) {
  Load(path, detail::readDotEnvFile(path));
}

void CredentialStore::Load(const std::string& path, const std::optional<DotEnvFile>& file) {
  // The process's store is consulted from its first load: loaded before any settings
  // were read (the bots' start after a restart, with no tab built yet), nothing else
  // would have made the key lookups find what it holds.
  if (this == &Credentials()) InstallCredentialStoreLookup();
  std::map<std::string, StoredCredential, std::less<>> values;
  if (file) {
    for (const auto& [key, value] : file->values) {
      const std::string_view name = strings::TrimSpace(key);
      if (name.empty()) continue;
      values[std::string(name)] = {value, {"credentials", path, std::string(kCredentialsFileLabel)}};
    }
  }
  std::lock_guard lock(mu_);
  values_ = std::move(values);
}

void CredentialStore::Set(std::string_view name, std::string_view value, const std::string& path) {
  if (this == &Credentials()) InstallCredentialStoreLookup();
  std::lock_guard lock(mu_);
  values_[std::string(name)] = {std::string(value),
                                {"credentials", path, std::string(kCredentialsFileLabel)}};
}

void CredentialStore::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

std::optional<StoredCredential> CredentialStore::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end() || it->second.value.empty()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CredentialStore::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(values_.size());
  for (const auto& [name, _] : values_) names.push_back(name);
  return names;
}

CredentialStore& Credentials() {
  static CredentialStore store;
  return store;
}

void InstallCredentialStoreLookup() {
  SetStoredCredentialLookup([](std::string_view name) -> std::optional<StoredCredential> {
    if (std::optional<StoredCredential> stored = Credentials().Find(name)) return stored;
    std::optional<std::string> exported = Getenv(name);
    if (!exported || exported->empty()) return std::nullopt;
    return StoredCredential{std::move(*exported), {"environment", "", ""}};
  });
}

}  // namespace kestrune::config
