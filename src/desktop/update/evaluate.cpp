/*
 * Fills an UpdateInfo from the settings, a manifest and the state of the cache. Evaluate starts
 * from BaseInfo, lays the manifest's facts over it and takes availability from IsNewer.
 */
#include "desktop/update/evaluate.h"

#include "desktop/update/version.h"
#include "updatecontract/urls.h"

namespace kestrune::desktop::update {

UpdateInfo BaseInfo(const Settings& settings) {
  UpdateInfo info;
  info.current = settings.version;
  info.channel = settings.channel;
  info.can_self_update = settings.self_update_allowed;
  info.manual_only = !settings.self_update_allowed;
  if (info.manual_only) {
    info.manual_reason = std::string(i18n::Say(kManualReason));
    info.manual_reason_forms = FormsOf(kManualReason);
  }
  info.download_url = DefaultDownloadPage(settings);
  return info;
}

// A version that cannot be normalised, on either side, gives false, so a build with an invalid
// version of its own is not offered an update.
bool IsNewer(const std::string& release, const std::string& current) {
  const auto r = NormalizeVersion(release), c = NormalizeVersion(current);
  return r && c && CompareVersions(*r, *c) > 0;
}

UpdateInfo Evaluate(const Settings& settings, const std::string& current,
                    const updatecontract::Manifest& manifest, const UpdateCache& cache) {
  UpdateInfo info = BaseInfo(settings);
  info.current = current;
  info.latest = manifest.version;
  info.notes = manifest.notes;
  // The validator returns an Error that is true on refusal. An empty or refused page leaves the
  // default from BaseInfo in place.
  if (!manifest.download_page.empty() &&
      !updatecontract::ValidateDownloadPageURL(manifest.download_page, settings.site_host)) {
    info.download_url = manifest.download_page;
  }
  // Notes and download page are already set, so they accompany the error.
  if (!NormalizeVersion(manifest.version)) {
    info.err = std::string(i18n::Say(i18n::text::kUpdateManifestNoVersion));
    info.err_forms = FormsOf(i18n::text::kUpdateManifestNoVersion);
    return info;
  }
  info.available = IsNewer(manifest.version, current);
  if (const auto asset = manifest.Asset()) {
    info.asset_size = asset->size;
    info.downloaded = cache.Matches(manifest.version, *asset);
  }
  return info;
}

}  // namespace kestrune::desktop::update
