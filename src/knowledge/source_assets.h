// Managed source assets: the bytes of a file imported into the knowledge base, kept
// beside the store in "assets-v1" as "<asset id>/source.bin", private (0700
// directories, a 0600 file) and checked against the digest of the source's record
// whenever read. An asset appears by one rename of its hidden staging directory
// ".<asset id>.tmp", so a reader sees it whole or not at all. Every name below the
// assets root is resolved inside one directory handle that follows no link.
//
//   ManagedSourceAsset asset = TRY(service.StoreSourceAsset(reader, "application/pdf", kMaxSourceAssetBytes));
//   std::string bytes = TRY(service.OpenSourceAsset(asset));
//
// The operations are methods of Service (service.h); these are their pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::knowledge {

// The largest asset, and what the desktop's file import passes as the maximum.
inline constexpr int64_t kMaxSourceAssetBytes = int64_t{64} << 20;

// The assets root of a store root: "assets-v1" in the store root's parent.
std::string sourceAssetsRootFor(std::string_view store_root);

// The root opened read-only as a directory, refusing a link as its last element.
Result<fileutil::File> openManagedSourceAssetsRootUnix(const std::string& path);
// Sets the root's bits to 0700 through its handle, then checks it.
Error protectManagedSourceAssetsRoot(const std::string& path);
// "managed source asset root is not a private directory" unless the handle is a
// directory with exactly the bits 0700.
Error validateManagedSourceAssetDirectoryHandle(const fileutil::File& dir);
// "managed source asset file is unavailable" for no file; "managed source asset file
// is not private" unless it is a regular file with exactly the bits 0600.
Error validateManagedSourceAssetFileSecurity(const fileutil::File* file);
// Flushes the root's directory entries; the flush and close failures joined.
Error syncManagedSourceAssetsRoot(const std::string& path);

namespace detail {
// Called before each named step of StoreSourceAsset ("mkdir", "create", "validate",
// "write", "chmod", "fsync", "close", "publish", "sync") and of a deletion's
// purgeManagedSourceAssets ("open" of the root, "remove" before each asset, "sync");
// an error it returns stands for that step's failure. Tests set it, not while assets
// are being stored or removed.
std::function<Error(std::string_view step)>& sourceAssetStepHook();
}  // namespace detail

}  // namespace kestrune::knowledge
