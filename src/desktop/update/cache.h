// The downloaded package and its metadata "downloaded.json" in "updates" under the
// cache root, so a later install can reuse a package without fetching it again. Both
// files are written only after the whole package arrived and its digest matched, each
// by a durable atomic replace (0600 files, 0700 directory): a failed download leaves
// the cache as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "updatecontract/manifest.h"

namespace kestrune::desktop::update {

struct CachedUpdate {
  std::string version;  // the manifest's, as written
  std::string channel;
  std::string platform;
  std::string path;  // the package file
  int64_t size = 0;
  std::string sha256;         // the manifest's, as written
  std::string downloaded_at;  // RFC 3339 in UTC, whole seconds
};

struct VerifiedPackage {
  CachedUpdate meta;
  std::string bytes;
};

class UpdateCache {
 public:
  // An empty root means there is no cache.
  UpdateCache(std::string cache_root, std::string channel, std::string platform,
              const Clock& clock = SystemClock());

  // The "updates" directory, made when missing; "Kestrune cache directory is
  // unavailable" without a root.
  Result<std::string> Dir() const;
  Result<std::string> MetadataPath() const;

  // Checks the digest, then writes the package and the metadata.
  Result<CachedUpdate> Save(const std::string& version, const updatecontract::Asset& asset,
                            std::string_view bytes) const;
  // "update: cached metadata is incomplete" when a field is empty; a missing file
  // gives the file system's error.
  Result<CachedUpdate> Load() const;
  // Whether the cache holds this very package, intact. Every failure is false.
  bool Matches(const std::string& version, const updatecontract::Asset& asset) const;
  // The cached package of this channel and platform, read whole and checked against
  // its digest.
  Result<VerifiedPackage> ReadVerified() const;

 private:
  std::string root_;
  std::string channel_;
  std::string platform_;
  const Clock& clock_;
};

// "update: sha256 mismatch: got %s want %s" unless bytes hash to the hex digest
// (any letter case).
Error CheckSHA256(std::string_view bytes, std::string_view want);
// Whether the file hashes to the hex digest; a file that cannot be read does not.
bool FileSHA256Matches(const std::string& path, std::string_view want);
// The last element of the asset's address, or "Kestrune-<version>-<platform>.update"
// when that names no file.
std::string AssetFileName(const updatecontract::Asset& asset, std::string_view version,
                          std::string_view platform);

}  // namespace kestrune::desktop::update
