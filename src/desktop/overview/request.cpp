/*
 * Turns the page's request into one canonical form and computes values that make an overview's
 * inputs comparable: filtered reason codes, a time zone fingerprint, a path identity and a local
 * date. A request arrives as JSON through the field table; NormalizeSettingsOverviewRequest then
 * cleans its values, checks them and derives two keys from them. The functions share no mutable
 * state, so no order of calls is needed between the helpers.
 */
#include "desktop/overview/request.h"

#include <algorithm>
#include <chrono>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop::overview {
namespace {

// Both macros below use this one table, so the JSON record and the wire request cannot drift
// apart. The quoted names are what the page sends; requestKey is the one that differs from its
// member.
constexpr auto kSettingsOverviewRequestFields =
    json::Fields(json::Field{"requestKey", &SettingsOverviewRequest::request_key},
                 json::Field{"range", &SettingsOverviewRequest::range},
                 json::Field{"granularity", &SettingsOverviewRequest::granularity},
                 json::Field{"profile", &SettingsOverviewRequest::profile},
                 json::Field{"force", &SettingsOverviewRequest::force});

}  // namespace

KESTRUNE_JSON_RECORD(SettingsOverviewRequest, kSettingsOverviewRequestFields, "SettingsOverviewRequest")
KESTRUNE_WIRE_REQUEST(SettingsOverviewRequest, kSettingsOverviewRequestFields, "SettingsOverviewRequest");

std::string SettingsOverviewCanonicalKey(std::string_view range, std::string_view granularity,
                                         std::string_view profile) {
  // The values are joined as given, so callers pass normalised ones. The sender must build the
  // same text, so a changed prefix or separator would refuse its requests.
  std::string key = "ov1:";
  key.append(range).append(":").append(granularity).append(":").append(profile);
  return key;
}

bool SettingsOverviewAllowed(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

Result<NormalizedSettingsOverviewRequest> NormalizeSettingsOverviewRequest(std::string_view request_key,
                                                                           std::string_view range,
                                                                           std::string_view granularity,
                                                                           std::string_view profile, bool force) {
  NormalizedSettingsOverviewRequest out;
  // Cleaning comes before the checks because the lists are matched exactly: " 90D\t" becomes "90d"
  // and passes, while a blank value becomes "" and is in no list.
  out.range = strings::ToLower(strings::TrimSpace(range));
  out.granularity = strings::ToLower(strings::TrimSpace(granularity));
  out.profile = strings::ToLower(strings::TrimSpace(profile));
  if (!SettingsOverviewAllowed(out.range, {"30d", "90d", "365d", "all"}) ||
      !SettingsOverviewAllowed(out.granularity, {"day", "week", "month"}) ||
      !SettingsOverviewAllowed(out.profile, {"standard", "student", "all"})) {
    return Fail(kErrInvalidSettingsOverviewRequest);
  }
  // The key is rebuilt from the cleaned values but compared with request_key as sent, so
  // "OV1:90D:WEEK:STANDARD" is refused even when the values themselves pass.
  out.request_key = SettingsOverviewCanonicalKey(out.range, out.granularity, out.profile);
  if (request_key != out.request_key) return Fail(kErrInvalidSettingsOverviewRequest);
  out.force = force;
  // Leaves force out, so a forced request and a plain one get the same key. The zero bytes go in
  // by push_back, since appending the literal "\0" as a C string would add nothing.
  out.internal_key = out.range;
  out.internal_key.push_back('\0');
  out.internal_key.append(out.granularity);
  out.internal_key.push_back('\0');
  out.internal_key.append(out.profile);
  return out;
}

bool IsSettingsOverviewReason(std::string_view code) {
  // Binary search needs kSettingsOverviewReasons in ascending byte order; a new code goes in at
  // its sorted place, or lookups can miss it.
  return std::binary_search(std::begin(kSettingsOverviewReasons), std::end(kSettingsOverviewReasons), code);
}

std::vector<std::string> NormalizeSettingsOverviewReasons(const std::vector<std::string>& reasons) {
  std::vector<std::string> out;
  for (const std::string& r : reasons) {
    if (IsSettingsOverviewReason(r)) out.push_back(r);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string SettingsOverviewTimezoneFingerprint(const Time& t, const LocalZone* zone) {
  if (zone == nullptr) return "";
  using namespace std::chrono;
  Sha256Hasher digest;
  digest.Update(zone->Name());
  const int year = static_cast<int>(zone->Date(t).year());
  // The exclusive end year: for 2026 it is 2029, so the samples run through 2028. The floor of
  // 1970 keeps at least one year sampled when t lies long before it.
  const int last = std::max(year + 2, 1970) + 1;
  const sys_days end = sys_days(std::chrono::year(last) / January / 1);
  static constexpr char kZero[1] = {'\0'};
  // Samples fall at 00:00 UTC. With an end of 2029-01-01 the span is 21550 days, which gives 1540
  // samples, the last on 2028-12-28.
  for (sys_days sample = sys_days(std::chrono::year(1970) / January / 1); sample < end; sample += days(14)) {
    const int64_t seconds = duration_cast<std::chrono::seconds>(sample.time_since_epoch()).count();
    const LocalZone::Offset at = zone->At(Time::Unix(seconds));
    // Zero bytes part the fields, so an abbreviation and the offset after it cannot run together
    // into the text of another pair.
    digest.Update(std::string_view(kZero, 1));
    digest.Update(at.abbreviation);
    digest.Update(std::string_view(kZero, 1));
    digest.Update(Sprintf("%d", at.seconds));
  }
  return digest.SumHex();
}

std::string SettingsOverviewPathIdentityForPlatform(std::string_view path, bool fold_case) {
  std::string trimmed(strings::TrimSpace(path));
  // An empty identity stands for no root: SortedScanRoots drops roots that have one.
  if (trimmed.empty()) return "";
  // Done before Clean, so that repeated, trailing and dot parts written with backslashes are
  // cleaned too.
  if (fold_case) std::replace(trimmed.begin(), trimmed.end(), '\\', '/');
  std::string cleaned = filepath::Clean(trimmed);
  if (fold_case) return telemetry::StableSimpleFoldString(cleaned);
  return cleaned;
}

std::string SettingsOverviewCivilDate(const Time& t, const LocalZone& zone) {
  const std::chrono::year_month_day d = zone.Date(t);
  return Sprintf("%04d-%02d-%02d", static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                 static_cast<int>(static_cast<unsigned>(d.day())));
}

}  // namespace kestrune::desktop::overview
