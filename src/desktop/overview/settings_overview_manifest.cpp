/*
 * Copies each contributing entry into a stamp that holds a hash in place of its path, then
 * fingerprints the stamps in entry order.
 */
#include "desktop/overview/scan.h"

#include <string>

#include "base/hash.h"

namespace kestrune::desktop::overview {

SettingsOverviewSourceManifest SettingsOverviewManifest::Pathless() const {
  SettingsOverviewSourceManifest m;
  m.persistable = true;
  std::string key;  // reused for every entry
  for (const SettingsOverviewManifestEntry& e : entries) {
    if (!e.contributes) continue;
    SettingsOverviewManifestStamp s;
    key.assign(e.root_identity);
    // The zero byte separates the parts: root "ab" with name "c" must not hash like root "a" with
    // name "bc".
    key.push_back('\0');
    key.append(e.relative_name);
    s.key_hash = Sha256Bytes(key);
    s.kind = e.kind;
    s.file_id = e.file_id;
    s.file_id_known = e.file_id_known;
    s.size = e.size;
    s.mod_unix_nano = e.mod_unix_nano;
    if (!e.file_id_known) m.persistable = false;
    m.stamps.push_back(s);
  }
  m.fingerprint = FingerprintSettingsOverviewStamps(m.stamps);
  return m;
}

}  // namespace kestrune::desktop::overview
