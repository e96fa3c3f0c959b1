/*
 * Turns the update answers into the JSON the page reads, and an error into words for a person.
 * Three constexpr tables pair wire names with struct members, and the to_json functions hand their
 * table to json::Encode. Updater fills the structs, taking error text and forms from SayReason,
 * before they are encoded here.
 */
#include "desktop/update/update_info.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "i18n/said_forms.h"

namespace kestrune::desktop::update {
namespace {

// Names without an Omit mark are written even at zero or empty, so the page can count on them:
// with no release known, latest still goes out as "" and assetSize as 0. The marked ones disappear
// instead.
constexpr auto kUpdateInfoFields = json::Fields(
    json::Field{"available", &UpdateInfo::available}, json::Field{"current", &UpdateInfo::current},
    json::Field{"latest", &UpdateInfo::latest}, json::Field{"notes", &UpdateInfo::notes},
    json::Field{"channel", &UpdateInfo::channel}, json::Field{"canSelfUpdate", &UpdateInfo::can_self_update},
    json::Field{"manualOnly", &UpdateInfo::manual_only, json::Omit::kZero},
    json::Field{"manualReason", &UpdateInfo::manual_reason, json::Omit::kEmpty},
    json::Field{"manualReasonForms", &UpdateInfo::manual_reason_forms, json::Omit::kEmpty},
    json::Field{"disabledReason", &UpdateInfo::disabled_reason, json::Omit::kEmpty},
    json::Field{"downloaded", &UpdateInfo::downloaded}, json::Field{"downloadUrl", &UpdateInfo::download_url},
    json::Field{"assetSize", &UpdateInfo::asset_size},
    json::Field{"err", &UpdateInfo::err, json::Omit::kEmpty},
    json::Field{"errForms", &UpdateInfo::err_forms, json::Omit::kEmpty});

constexpr auto kDownloadResultFields = json::Fields(
    json::Field{"version", &UpdateDownloadResult::version},
    json::Field{"channel", &UpdateDownloadResult::channel}, json::Field{"path", &UpdateDownloadResult::path},
    json::Field{"size", &UpdateDownloadResult::size}, json::Field{"sha256", &UpdateDownloadResult::sha256});

constexpr auto kProgressFields = json::Fields(
    json::Field{"phase", &UpdateProgress::phase}, json::Field{"received", &UpdateProgress::received},
    json::Field{"total", &UpdateProgress::total},
    json::Field{"err", &UpdateProgress::err, json::Omit::kEmpty},
    json::Field{"errForms", &UpdateProgress::err_forms, json::Omit::kEmpty});

}  // namespace

// SayReason writes the same three keys; a change to one must reach both.
Forms FormsOf(const i18n::Text& text) {
  return {{"en", std::string(text.en)}, {"zh", std::string(text.zh)}, {"zh-TW", std::string(text.tw)}};
}

SaidReason SayReason(const Error& err) {
  SaidReason out{i18n::SaidKeptOrCause(err), {}};
  // KeptForms is asked about the very text just chosen, so the text must be set first. When it
  // gives nothing, forms stays empty and errForms is left out of the JSON.
  if (auto forms = i18n::KeptForms(err, out.text))
    out.forms = {{"en", forms->en}, {"zh", forms->zh}, {"zh-TW", forms->tw}};
  return out;
}

void to_json(Json& j, const UpdateInfo& info) {
  json::Encode(j, info, kUpdateInfoFields);
}
KESTRUNE_WIRE_RECORD(UpdateInfo, kUpdateInfoFields, "UpdateInfo");

void to_json(Json& j, const UpdateDownloadResult& result) {
  json::Encode(j, result, kDownloadResultFields);
}
KESTRUNE_WIRE_RECORD(UpdateDownloadResult, kDownloadResultFields, "UpdateDownloadResult");

void to_json(Json& j, const UpdateProgress& progress) {
  json::Encode(j, progress, kProgressFields);
}
KESTRUNE_WIRE_RECORD(UpdateProgress, kProgressFields, "UpdateProgress");

}  // namespace kestrune::desktop::update
