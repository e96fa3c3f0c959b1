// The release manifest a publisher signs: the release's version and notes, the page
// for downloading it by hand, and one package per platform. Decode only bytes whose
// signature has been verified (minisign.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::updatecontract {

// One platform's release file.
struct Asset {
  std::string url;
  std::string sig;  // the address of its detached signature
  int64_t size = 0;
  std::string sha256;  // hexadecimal
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string download_page;
  std::map<std::string, ::kestrune::updatecontract::Asset> platforms;

  // The entry for CurrentPlatform, if the manifest has one.
  std::optional<::kestrune::updatecontract::Asset> Asset() const;
};

// Decodes a manifest with Go's rules (keys matched in any case, unknown keys
// ignored); a malformed document or a member of the wrong type is an error.
Result<Manifest> DecodeManifest(std::string_view bytes);

// "os-arch", the key that selects a platform's entry.
std::string PlatformKey(std::string_view os, std::string_view arch);
// The key of the running build: "linux-" and the processor's architecture as Go
// names it (amd64, arm64, 386, ...).
std::string CurrentPlatform();

}  // namespace kestrune::updatecontract
