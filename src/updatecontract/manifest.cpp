/*
 * Decodes a manifest in two passes over one parsed document: field tables fill the plain members,
 * then readPlatforms fills the map, whose keys are not known beforehand. The first error ends
 * decoding, so a caller never receives a partly filled manifest. PlatformKey builds the map key
 * that Manifest::Asset later looks up.
 */
#include "updatecontract/manifest.h"

#include "base/arch.h"
#include "base/json_table.h"

namespace kestrune::updatecontract {
namespace {

constexpr auto kAssetFields =
    json::Fields(json::Field{"url", &Asset::url}, json::Field{"sig", &Asset::sig},
                 json::Field{"size", &Asset::size}, json::Field{"sha256", &Asset::sha256});

Error readPlatforms(const Json& object, std::string_view key, std::map<std::string, Asset>* out) {
  const Json* value = FindKeyFold(object, key);
  // An absent or null member counts as no platforms and leaves the map empty.
  if (value == nullptr || value->is_null()) return {};
  TRY(ExpectType(*value, Json::value_t::object, key));
  for (const auto& [name, entry] : value->items()) {
    Asset asset;
    // A null entry skips decoding but is still stored, so its platform is present with empty
    // strings and size 0.
    if (!entry.is_null()) TRY(json::Decode(entry, &asset, kAssetFields, "Asset"));
    (*out)[name] = std::move(asset);
  }
  return {};
}

constexpr auto kManifestFields = json::Fields(
    json::Field{"version", &Manifest::version}, json::Field{"notes", &Manifest::notes},
    json::Field{"pub_date", &Manifest::pub_date}, json::Field{"download_page", &Manifest::download_page});

}  // namespace

// Returns a copy, which stays valid after the manifest is gone. The key must match exactly, unlike
// the member names of the document.
std::optional<Asset> Manifest::Asset() const {
  auto it = platforms.find(CurrentPlatform());
  if (it == platforms.end()) return std::nullopt;
  return it->second;
}

Result<Manifest> DecodeManifest(std::string_view bytes) {
  Json doc = TRY(ParseJson(bytes));
  Manifest m;
  TRY(json::Decode(doc, &m, kManifestFields, "Manifest"));
  TRY(readPlatforms(doc, "platforms", &m.platforms));
  return m;
}

std::string PlatformKey(std::string_view os, std::string_view arch) {
  return std::string(os) + "-" + std::string(arch);
}

std::string CurrentPlatform() {
  return PlatformKey("linux", BuildArch());
}

}  // namespace kestrune::updatecontract
