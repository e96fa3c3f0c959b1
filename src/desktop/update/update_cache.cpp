/*
 * Keeps a downloaded package on disk beside a JSON record of its version, channel, platform, size
 * and digest. Save writes both; Load reads only the record, and Matches and ReadVerified build on
 * it and hash the package file again before they vouch for it. The record has one fixed name, so a
 * later Save replaces the earlier record.
 */
#include "desktop/update/cache.h"

#include <fcntl.h>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/strict_write.h"
#include "i18n/shown.h"
#include "updatecontract/request_uri.h"

namespace kestrune::desktop::update {
namespace {

// Save and Load share this table, so a changed key changes both sides, but records already on disk
// keep the old one.
constexpr auto kCachedUpdateFields = json::Fields(
    json::Field{"version", &CachedUpdate::version}, json::Field{"channel", &CachedUpdate::channel},
    json::Field{"platform", &CachedUpdate::platform}, json::Field{"path", &CachedUpdate::path},
    json::Field{"size", &CachedUpdate::size}, json::Field{"sha256", &CachedUpdate::sha256},
    json::Field{"downloadedAt", &CachedUpdate::downloaded_at});

constexpr mode_t kFileMode = 0600;

Result<std::string> readFile(const std::string& path) {
  fileutil::File f = TRY(fileutil::File::Open(path, O_RDONLY | O_CLOEXEC));
  return f.ReadAll();
}

}  // namespace

UpdateCache::UpdateCache(std::string cache_root, std::string channel, std::string platform,
                         const Clock& clock)
    : root_(std::move(cache_root)),
      channel_(std::move(channel)),
      platform_(std::move(platform)),
      clock_(clock) {}

// Creates the directory on demand, so even a lookup through Load or Matches may touch the disk. An
// empty root means there is no cache and fails before a path is built.
Result<std::string> UpdateCache::Dir() const {
  if (root_.empty()) return Fail(i18n::SayError(i18n::text::kUpdateCacheUnavailable));
  const std::string dir = filepath::Join(root_, "updates");
  TRY(fileutil::MkdirAllPath(dir, 0700));
  return dir;
}

Result<std::string> UpdateCache::MetadataPath() const {
  return filepath::Join(TRY(Dir()), "downloaded.json");
}

Result<CachedUpdate> UpdateCache::Save(const std::string& version, const updatecontract::Asset& asset,
                                       std::string_view bytes) const {
  // Checked before anything is written, so a damaged download leaves an earlier package and its
  // record as they were.
  TRY(CheckSHA256(bytes, asset.sha256));
  const std::string dir = TRY(Dir());
  CachedUpdate meta{version,
                    channel_,
                    platform_,
                    filepath::Join(dir, AssetFileName(asset, version, platform_)),
                    static_cast<int64_t>(bytes.size()),
                    asset.sha256,
                    FormatRFC3339(clock_.Now().UTC().Truncate(std::chrono::seconds(1)))};
  // The package must be written before the record. If the second write fails, the old record still
  // stands and does not name a file that was never written; where both packages share a file name,
  // the later hash check notices that the bytes differ.
  TRY(fileutil::AtomicWriteFileStrict(meta.path, bytes, kFileMode));
  const std::string doc = TRY(MarshalIndent(json::Encoded(meta, kCachedUpdateFields), "", "  ")) + "\n";
  TRY(fileutil::AtomicWriteFileStrict(filepath::Join(dir, "downloaded.json"), doc, kFileMode));
  return meta;
}

Result<CachedUpdate> UpdateCache::Load() const {
  const std::string doc = TRY(readFile(TRY(MetadataPath())));
  CachedUpdate meta;
  TRY(json::Decode(TRY(ParseJson(doc)), &meta, kCachedUpdateFields, "cachedUpdate"));
  // Size and download time are not required here: ReadVerified relies on the digest, and Matches
  // compares the size itself.
  if (meta.version.empty() || meta.channel.empty() || meta.platform.empty() || meta.path.empty() ||
      meta.sha256.empty()) {
    return Fail(i18n::SayError(i18n::text::kUpdateCacheIncomplete));
  }
  return meta;
}

// The cheap comparisons come first and stop at the first difference, so the file is hashed only
// when the record fits. A missing or unreadable record counts as no match, not as an error.
bool UpdateCache::Matches(const std::string& version, const updatecontract::Asset& asset) const {
  auto meta = Load();
  return meta && meta->version == version && meta->channel == channel_ && meta->platform == platform_ &&
         strings::EqualFold(meta->sha256, asset.sha256) && meta->size == asset.size &&
         FileSHA256Matches(meta->path, meta->sha256);
}

Result<VerifiedPackage> UpdateCache::ReadVerified() const {
  CachedUpdate meta = TRY(Load());
  if (meta.channel != channel_) {
    return Fail(i18n::SayError(i18n::text::kUpdateCacheChannelFmt, meta.channel, channel_));
  }
  if (meta.platform != platform_) {
    return Fail(i18n::SayError(i18n::text::kUpdateCachePlatformFmt, meta.platform, platform_));
  }
  std::string bytes = TRY(readFile(meta.path));
  // The bytes that are hashed are the ones returned, so a change to the file after the read cannot
  // affect the caller.
  TRY(CheckSHA256(bytes, meta.sha256));
  return VerifiedPackage{std::move(meta), std::move(bytes)};
}

Error CheckSHA256(std::string_view bytes, std::string_view want) {
  const std::string got = Sha256Hex(bytes);
  // Hex digests may differ in case: "AB12" and "ab12" are equal.
  if (!strings::EqualFold(got, want))
    return i18n::SayError(i18n::text::kUpdateDigestMismatchFmt, got, std::string(want));
  return {};
}

bool FileSHA256Matches(const std::string& path, std::string_view want) {
  auto f = fileutil::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f) return false;
  Sha256Hasher hasher;
  // Hashing in pieces keeps memory use at 64 KiB whatever the package weighs. With full reads, 150
  // KiB arrives as 64, 64 and 22 KiB, and a read of zero bytes then marks the end.
  std::string chunk(64 << 10, '\0');
  for (;;) {
    auto n = f->Read(chunk.data(), chunk.size());
    if (!n) return false;
    if (*n == 0) break;
    hasher.Update(std::string_view(chunk.data(), *n));
  }
  return strings::EqualFold(hasher.SumHex(), want);
}

std::string AssetFileName(const updatecontract::Asset& asset, std::string_view version,
                          std::string_view platform) {
  auto u = updatecontract::detail::ParseRequestURI(asset.url);
  if (u) {
    // The last segment of the address's path becomes the name, so "/a/b/app.bin" gives "app.bin".
    const std::string name = path::Base(u->path);
    // ".." would name the directory above; the address rules already refuse it.
    if (name != "." && name != "/" && name != "..") return name;
  }
  std::string safe(version);
  for (char& c : safe) {
    // Used when the address yields no name. Separators are replaced so that the version cannot add
    // a directory level: "v1:rc 2" becomes "v1-rc-2".
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  return "Kestrune-" + safe + "-" + std::string(platform) + ".update";
}

}  // namespace kestrune::desktop::update
