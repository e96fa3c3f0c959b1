// The answers the update methods give the page: the result of a check, of a
// download, and the progress events on the way.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "i18n/shown.h"

namespace kestrune::desktop::update {

// A text's forms by language ("en", "zh", "zh-TW"), so the page turns the words it shows
// with a later change of language without asking again.
using Forms = std::map<std::string, std::string>;

// An entry's three forms.
Forms FormsOf(const i18n::Text& text);

// An error's words as a person reads them now, and their forms where the words are
// the program's own entries (none for a peer's or the system's words alone).
struct SaidReason {
  std::string text;
  Forms forms;
};
SaidReason SayReason(const Error& err);

struct UpdateInfo {
  bool available = false;
  std::string current;
  std::string latest;
  std::string notes;
  std::string channel;
  bool can_self_update = false;
  bool manual_only = false;     // left out when false
  std::string manual_reason;    // left out when empty
  Forms manual_reason_forms;    // left out when empty
  std::string disabled_reason;  // "local" or "manifest_missing"; left out when empty
  bool downloaded = false;
  std::string download_url;
  int64_t asset_size = 0;
  std::string err;  // left out when empty
  Forms err_forms;  // left out when empty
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
  Forms err_forms;  // left out when empty
};
void to_json(Json& j, const UpdateProgress& progress);

inline constexpr std::string_view kProgressEvent = "updater:progress";

// Why a build that may not install by itself sends the user to the download page.
inline constexpr const i18n::Text& kManualReason = i18n::text::kUpdateManualReason;

}  // namespace kestrune::desktop::update
