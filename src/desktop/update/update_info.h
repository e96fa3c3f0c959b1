// The answers the update methods give the page: the result of a check, of a
// download, and the progress events on the way.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace kestrune::desktop::update {

struct UpdateInfo {
  bool available = false;
  std::string current;
  std::string latest;
  std::string notes;
  std::string channel;
  bool can_self_update = false;
  bool manual_only = false;     // left out when false
  std::string manual_reason;    // left out when empty
  std::string disabled_reason;  // "local" or "manifest_missing"; left out when empty
  bool downloaded = false;
  std::string download_url;
  int64_t asset_size = 0;
  std::string err;  // left out when empty
};
void to_json(Json& j, const UpdateInfo& info);

struct UpdateDownloadResult {
  std::string version;
  std::string channel;
  std::string path;
  int64_t size = 0;
  std::string sha256;
};
void to_json(Json& j, const UpdateDownloadResult& result);

// The payload of "updater:progress".
struct UpdateProgress {
  std::string phase;  // downloading, verifying, downloaded, installing, done, error
  int64_t received = 0;
  int64_t total = 0;
  std::string err;  // left out when empty
};
void to_json(Json& j, const UpdateProgress& progress);

inline constexpr std::string_view kProgressEvent = "updater:progress";

// Why a build that may not install by itself sends the user to the download page.
inline constexpr std::string_view kManualReason =
    "automatic updates are not available for this build; download the new release from the download page";

}  // namespace kestrune::desktop::update
