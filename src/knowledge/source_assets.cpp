/*
 * Stores the bytes of imported files below an assets root, reads them back against their record
 * and removes them on request. A store fills a hidden staging directory, flushes it, renames it to
 * the asset's id and then flushes the root. Storing, discarding and purging hold source_assets_mu_
 * exclusively while reading shares it, so within one Service no read overlaps a removal.
 * Discarding spares an asset that a source names in any way, purging only one that is a source's
 * current asset. The steps that can fail ask a hook first, through which tests put an error in
 * their place.
 */
#include "knowledge/source_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/store.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge {

namespace {

constexpr std::string_view kSourceAssetFileName = "source.bin";
// Counted in bytes after trimming, so blanks around the type do not use it up.
constexpr size_t kSourceAssetMaxMediaTypeBytes = 160;
// 65536 bytes at a time, so a store does not hold the whole asset in memory.
constexpr size_t kSourceAssetCopyChunk = size_t{64} << 10;

Error SourceAssetStep(std::string_view step) {
  auto& hook = detail::sourceAssetStepHook();
  return hook ? hook(step) : Error{};
}

std::string SourceAssetFileName(std::string_view id) {
  return std::string(id) + "/" + std::string(kSourceAssetFileName);
}

// The rooted handle on the assets root: opened without following a link and proven
// to be the same directory as a handle opened with O_NOFOLLOW, so a root swapped for
// a link between the checks is refused rather than followed.
Result<fileutil::Root> SourceAssetOpenRoot(const std::string& path) {
  fileutil::File plain = TRY(openManagedSourceAssetsRootUnix(path));
  fileutil::Root root = TRY(fileutil::Root::Open(path, fileutil::RootLinks::kRefuse));
  struct stat a{}, b{};
  // A failed fstat on either handle counts as a mismatch, so the root is handed out only after
  // both were compared.
  if (::fstat(plain.fd(), &a) != 0 || ::fstat(root.fd(), &b) != 0 || !fileutil::SameFile(a, b)) {
    return Fail(Error::New("managed source asset root is not a private directory"));
  }
  return root;
}

Result<std::string> SourceAssetMediaType(std::string_view media_type) {
  std::string normal = strings::ToLower(strings::TrimSpace(media_type));
  // Trimming came first, so "text/plain\r" passes while a carriage return inside the text does
  // not. The explicit length 3 keeps the zero byte in the searched set; a plain literal would end
  // before it.
  if (normal.empty() || normal.size() > kSourceAssetMaxMediaTypeBytes ||
      normal.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(Error::New("managed source asset requires a safe media type"));
  }
  return normal;
}

// Copies at most max + 1 bytes of reader into file and the digest; the byte count.
Result<int64_t> SourceAssetCopy(const Service::AssetReader& reader, fileutil::File& file, Sha256Hasher& digest,
                                int64_t max_bytes) {
  std::string buf(kSourceAssetCopyChunk, '\0');
  int64_t copied = 0;
  Error failed;
  // The one byte past the limit is how too long an input shows. With max_bytes 10 and eleven bytes
  // on offer, copied reaches 11, the loop ends and the caller sees 11 > 10. Exactly ten bytes lead
  // to one more read, which asks for 1 byte and gets 0.
  while (copied <= max_bytes) {
    // With max_bytes 100000 the first read asks for 65536 bytes and the second for at most 34465.
    size_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), max_bytes + 1 - copied);
    auto n = reader(buf.data(), want);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    // A reader that reports more than it was asked for is cut to want, which keeps the view inside
    // buf.
    std::string_view chunk(buf.data(), std::min(*n, want));
    if (Error err = SourceAssetStep("write")) {
      failed = err;
      break;
    }
    if (Error err = file.WriteAll(chunk)) {
      failed = err;
      break;
    }
    // Hashed from the chunk just written, so the digest, the count and the file cover the same
    // bytes.
    digest.Update(chunk);
    copied += static_cast<int64_t>(chunk.size());
  }
  // The loop leaves by break, not by return, so that the buffer is cleared after a failure too.
  clearBytes(buf);
  if (failed) return Fail(failed);
  return copied;
}

// Steps 9 to 14 of a store: the file inside the staging directory and its record.
Result<ManagedSourceAsset> SourceAssetWriteStaged(const fileutil::Root& root, const std::string& staging,
                                                  const std::string& id, const std::string& media_type,
                                                  const Service::AssetReader& reader, int64_t max_bytes) {
  // The lambda gives TRY its own scope to return from, so a hook error and an open error get the
  // same prefix below.
  auto created = [&]() -> Result<fileutil::File> {
    TRY(SourceAssetStep("create"));
    // O_EXCL refuses a name that exists, so the bytes go into a file this call made.
    return root.OpenFile(staging + "/" + std::string(kSourceAssetFileName), O_WRONLY | O_CREAT | O_EXCL, 0600);
  }();
  if (!created) return Fail(Errorf("create managed source asset: %w", created.error()));
  fileutil::File file = std::move(*created);
  // Checked before copying, so no byte of the asset enters a file that others could open.
  Error security = SourceAssetStep("validate");
  if (!security) security = validateManagedSourceAssetFileSecurity(&file);
  if (security) return Fail(Errorf("validate managed source asset permissions: %w", security));

  Sha256Hasher digest;
  int64_t copied = TRY(SourceAssetCopy(reader, file, digest, max_bytes));
  // By now max_bytes + 1 bytes are on disk; StoreSourceAsset removes them with the staging
  // directory.
  if (copied > max_bytes) return Fail(Errorf("managed source asset exceeds %d bytes", max_bytes));
  TRY(SourceAssetStep("chmod"));
  TRY(file.Chmod(0600));
  // Contents are flushed and the close is checked before the caller renames, so an asset is not
  // published while a write error is still to come.
  TRY(SourceAssetStep("fsync"));
  TRY(file.Sync());
  TRY(SourceAssetStep("close"));
  TRY(file.Close());

  ManagedSourceAsset asset{id, media_type, copied, digest.SumHex()};
  // An empty input gets this far with byte_size 0 and is refused by the record check.
  TRY(validateManagedSourceAsset(asset));
  return asset;
}

}  // namespace

std::function<Error(std::string_view step)>& detail::sourceAssetStepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

std::string sourceAssetsRootFor(std::string_view store_root) {
  return filepath::Join(filepath::Dir(store_root), "assets-v1");
}

Result<fileutil::File> openManagedSourceAssetsRootUnix(const std::string& path) {
  return fileutil::File::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Error protectManagedSourceAssetsRoot(const std::string& path) {
  fileutil::File dir = TRY(openManagedSourceAssetsRootUnix(path));
  // Going through the handle means a path swapped after the open cannot redirect the change.
  TRY(dir.Chmod(0700));
  return validateManagedSourceAssetDirectoryHandle(dir);
}

Error validateManagedSourceAssetDirectoryHandle(const fileutil::File& dir) {
  auto st = dir.Stat();
  // The mask looks at the nine permission bits only: a setgid directory with 02700 still passes,
  // 0750 does not.
  if (!st || !S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode) || (st->st_mode & 0777) != 0700) {
    return Error::New("managed source asset root is not a private directory");
  }
  return {};
}

Error validateManagedSourceAssetFileSecurity(const fileutil::File* file) {
  if (file == nullptr || !file->valid()) return Error::New("managed source asset file is unavailable");
  auto st = file->Stat();
  if (!st || !S_ISREG(st->st_mode) || S_ISLNK(st->st_mode) || (st->st_mode & 0777) != 0600) {
    return Error::New("managed source asset file is not private");
  }
  return {};
}

Error syncManagedSourceAssetsRoot(const std::string& path) {
  fileutil::File dir = TRY(openManagedSourceAssetsRootUnix(path));
  Error synced = SourceAssetStep("sync");
  if (!synced) synced = dir.Sync();
  // Closes even after a failed flush, so that neither error hides the other.
  Error closed = dir.Close();
  return Join({synced, closed});
}

std::string Service::sourceAssetsRoot() const { return sourceAssetsRootFor(store_->Root()); }

Result<ManagedSourceAsset> Service::StoreSourceAsset(const AssetReader& reader, std::string_view media_type,
                                                     int64_t max_bytes) {
  // Bounds from 1 to 67108864 are accepted. The check comes before the lock and before anything
  // touches the disk.
  if (!store_ || !reader || max_bytes < 1 || max_bytes > kMaxSourceAssetBytes) {
    return Fail(Error::New("managed source asset requires a bounded reader"));
  }
  // Held while reader runs, so a reader must not call back into the asset methods of the same
  // Service.
  std::unique_lock lock(source_assets_mu_);
  std::string normal_type = TRY(SourceAssetMediaType(media_type));
  std::string id = TRY(NewID("asset"));
  const std::string root_path = sourceAssetsRoot();
  // Makes a missing root; a link in its place already fails here. The call below then narrows an
  // existing root to 0700.
  TRY(detail::ensurePrivateDir(root_path));
  if (Error err = protectManagedSourceAssetsRoot(root_path)) {
    return Fail(Errorf("protect managed source asset root: %w", err));
  }
  auto root = SourceAssetOpenRoot(root_path);
  if (!root) return Fail(Errorf("open managed source asset root: %w", root.error()));

  // The leading dot keeps staging names apart from published ids, which start with "asset-". Both
  // names lie in the same directory, so publishing is a single rename.
  const std::string staging = "." + id + ".tmp";
  Error made = SourceAssetStep("mkdir");
  // Made relative to the checked handle, not by path, so replacing the root meanwhile does not
  // move the work elsewhere.
  if (!made && ::mkdirat(root->fd(), staging.c_str(), 0700) != 0) {
    made = fileutil::PathError("mkdirat", staging, errno);
  }
  if (made) return Fail(Errorf("create managed source asset staging directory: %w", made));

  auto asset = SourceAssetWriteStaged(*root, staging, id, normal_type, reader, max_bytes);
  Error failed = asset ? Error{} : asset.error();
  if (!failed) {
    Error err = SourceAssetStep("publish");
    if (!err) err = root->Rename(staging, id);
    if (err) failed = Errorf("publish managed source asset: %w", err);
  }
  // Covers every failure from the created staging directory up to the rename. A failed clean-up is
  // dropped, so the caller gets the error that came first.
  if (failed) {
    (void)root->RemoveAll(staging);
    return Fail(failed);
  }
  // The asset is already published here, though its directory entry may not have reached the disk.
  // The error therefore carries the record, which a caller can take out to open or discard the
  // asset.
  if (Error err = syncManagedSourceAssetsRoot(root_path)) {
    Error wrapped = Errorf("sync managed source asset directory: %w", err);
    return Fail(Error::WithDetail(wrapped.Text(), *asset, {wrapped}));
  }
  return asset;
}

Result<std::string> Service::OpenSourceAsset(const ManagedSourceAsset& asset) {
  if (!store_) return Fail(Error::New("managed source asset service is unavailable"));
  std::shared_lock lock(source_assets_mu_);
  // Must come before the id becomes part of a path: "../outside" stops here.
  TRY(validateManagedSourceAsset(asset));
  auto root = SourceAssetOpenRoot(sourceAssetsRoot());
  if (!root) return Fail(Errorf("open managed source asset root: %w", root.error()));
  // The recorded size is the bound, so a file that has grown fails in the read, while a shrunken
  // one comes back short and fails the comparison below.
  auto bytes = fileutil::ReadFileRootStrictReauthorizedBounded(&*root, SourceAssetFileName(asset.id), asset.byte_size);
  if (!bytes) return Fail(Errorf("read managed source asset: %w", bytes.error()));
  // Digests are compared as text, so an upper-case one does not match.
  if (static_cast<int64_t>(bytes->size()) != asset.byte_size || hashBytes(*bytes) != asset.content_digest) {
    clearOwnedBytes(byteClearObserver, *bytes);
    return Fail(Error::New("managed source asset failed integrity verification"));
  }
  return std::move(*bytes);
}

Error Service::DiscardUnreferencedSourceAsset(const ManagedSourceAsset& asset) {
  if (!store_) return Error::New("managed source asset service is unavailable");
  std::unique_lock lock(source_assets_mu_);
  TRY(validateManagedSourceAsset(asset));
  // If the sources cannot be listed, nothing is removed, as a reference could not be ruled out.
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  for (const Source& s : sources) {
    bool current = s.managed_asset && s.managed_asset->id == asset.id;
    if (current || containsOperation(s.superseded_managed_asset_ids, asset.id)) {
      return Error::New("managed source asset is referenced by canonical knowledge");
    }
  }
  const std::string root_path = sourceAssetsRoot();
  auto root = SourceAssetOpenRoot(root_path);
  if (!root) return Errorf("open managed source asset root: %w", root.error());
  if (Error err = root->RemoveAll(asset.id)) return Errorf("discard managed source asset: %w", err);
  return syncManagedSourceAssetsRoot(root_path);
}

// Must run while the sources are still in the store, since the ids come from their records. The
// purge comes after their deletion, because it skips what is still current.
Result<std::vector<std::string>> Service::managedAssetIDsForDeletion(std::span<const std::string> object_ids) {
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  // Holds views into object_ids, which outlives the set.
  std::unordered_set<std::string_view> wanted(object_ids.begin(), object_ids.end());
  std::vector<std::string> taken;
  for (const Source& s : sources) {
    if (!wanted.contains(s.id)) continue;
    if (s.managed_asset) taken.push_back(s.managed_asset->id);
    taken.insert(taken.end(), s.superseded_managed_asset_ids.begin(), s.superseded_managed_asset_ids.end());
  }
  return uniqueStrings(taken);
}

Error Service::purgeManagedSourceAssets(std::span<const std::string> asset_ids) {
  std::unique_lock lock(source_assets_mu_);
  std::vector<std::string> ids = uniqueStrings(asset_ids);
  // Blanks and duplicates are gone by now, so a list of blanks ends here without opening the root.
  if (ids.empty()) return {};
  const std::string root_path = sourceAssetsRoot();
  Error opened = SourceAssetStep("open");
  std::optional<fileutil::Root> root;
  if (!opened) {
    auto got = SourceAssetOpenRoot(root_path);
    if (got) {
      root = std::move(*got);
    } else {
      opened = got.error();
    }
  }
  // No assets root holds no asset: what was to be removed is gone already, and a
  // deletion whose assets went with their folder must still finish.
  if (opened && fileutil::ErrnoOf(opened) == ENOENT) {
    // The ids are judged even with nothing to remove, so a bad one is refused whether or not the
    // root exists.
    for (const std::string& id : ids) {
      if (validateIdentifier(id) || !id.starts_with("asset-")) {
        return Error::New("managed source asset deletion scope is invalid");
      }
    }
    return {};
  }
  if (opened) return Errorf("open managed source asset root: %w", opened);
  std::vector<Source> sources = TRY(listDecoded<Source>(*store_, "source"));
  std::unordered_set<std::string> current;
  for (const Source& s : sources) {
    if (s.managed_asset) current.insert(s.managed_asset->id);
  }
  // Ids are judged as the loop reaches them, so removals before a bad id stay done and the ids
  // after it are left alone.
  for (const std::string& id : ids) {
    // validateIdentifier returns an Error, so true means refused. The prefix also keeps staging
    // directories out of reach.
    if (validateIdentifier(id) || !id.starts_with("asset-")) {
      return Error::New("managed source asset deletion scope is invalid");
    }
    if (current.contains(id)) continue;
    Error removed = SourceAssetStep("remove");
    if (!removed) removed = root->RemoveAll(id);
    if (removed) return Errorf("remove managed source asset: %w", removed);
  }
  // One flush after the loop covers all the removals.
  if (Error err = syncManagedSourceAssetsRoot(root_path)) {
    return Errorf("sync managed source asset directory: %w", err);
  }
  return {};
}

}  // namespace kestrune::knowledge
