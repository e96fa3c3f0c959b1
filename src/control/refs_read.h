// Reading what one file reference names: a file's text (capped, with binary and image
// files turned into notes), a directory's listing (capped in entries and depth), or a
// PDF's text. Inside a root every open goes through a root-confined handle, so neither
// ".." nor a link can lead a reference out; without a root the path is read as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::control {

inline constexpr size_t kRefFileShowBytes = 65536;
inline constexpr size_t kRefBinaryWindow = 8192;
inline constexpr int kRefDirMaxEntries = 100;
inline constexpr int kRefDirMaxLevels = 16;
inline constexpr std::string_view kAttachmentsPrefix = ".kestrune/attachments/";

namespace detail {

struct RefBody {
  std::string body;
  bool dir = false;
};

// The reference's body below root (empty root: readFileRefUnscoped).
Result<RefBody> readFileRef(std::string_view path, std::string_view root);
Result<RefBody> readFileRefUnscoped(const std::string& path);

struct AbsRef {
  std::string abs;   // the path made absolute (unchanged with an empty root)
  std::string root;  // the absolute root
  std::string rel;   // relative to root, "." for the root itself
};
// path inside root, or nothing when it leaves the root.
std::optional<AbsRef> resolveAbsRef(std::string_view path, std::string_view root);
// The relative path when token names something below root through a confined handle.
std::optional<std::string> workspaceRefPath(std::string_view token, std::string_view root);
// path exists and is no directory (inside root when one is given).
bool fileRefExists(std::string_view path, std::string_view root);

bool isAttachmentRef(std::string_view rel);
bool isImageAttachmentRef(std::string_view rel);
// Names a listing leaves out; a skipped directory is not entered.
bool skipRefDirEntry(std::string_view name, bool is_dir);
// An image type by content, else by extension; empty for anything else.
std::string imageMime(std::string_view bytes, std::string_view path);

}  // namespace detail
}  // namespace kestrune::control

namespace kestrune::control::detail {
struct RefDirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};
// The entries of an open directory with their own types (links not followed);
// shown names the directory in errors.
Result<std::vector<RefDirEntry>> readRefDirEntries(int dirfd, std::string_view shown);
}  // namespace kestrune::control::detail
