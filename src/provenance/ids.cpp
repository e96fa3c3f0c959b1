/*
 * Builds ids by hashing text with SHA-256 and keeping the first 32 hex digits behind a prefix,
 * either from one string or from parts fed in one after another.
 */
#include "provenance/ids.h"

#include "base/format.h"

namespace kestrune::provenance {
namespace {

std::string idOf(std::string_view prefix, std::string_view hex) {
  return std::string(prefix) + "-" + std::string(hex.substr(0, 32));
}

std::string fingerprintPart(const checkpoint::Fingerprint& f) {
  return Sprintf("%t:%d:%s", f.exists, f.size, f.sha256);
}

std::string_view flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string hashID(std::string_view prefix, std::string_view text) {
  return idOf(prefix, Sha256Hex(text));
}

void PartsID::Add(std::string_view part) {
  // The separator depends on a flag and not on emptiness, so an empty first part still counts: ""
  // then "a" hashes as "\0a", not as "a".
  if (!first_) hasher_.Update(std::string_view("\0", 1));
  first_ = false;
  hasher_.Update(part);
}

std::string PartsID::Sum() const {
  return idOf(prefix_, hasher_.SumHex());
}

std::string snapshotID(const SnapshotScope& scope, std::string_view path,
                       const checkpoint::Fingerprint& before, const checkpoint::Fingerprint& current,
                       const eligibleText& format) {
  // The order of these parts is itself hashed, so moving or adding one changes every snapshot id
  // and, through it, every hunk id.
  PartsID id("snapshot");
  id.Add(scope.root_id);
  id.Add(scope.session_id);
  id.Add(std::to_string(scope.controller_epoch));
  id.Add(std::to_string(scope.journal_generation));
  id.Add(path);
  id.Add(fingerprintPart(before));
  id.Add(fingerprintPart(current));
  id.Add(format.encoding);
  id.Add(flag(format.bom));
  id.Add(format.eol);
  id.Add(flag(format.final_newline));
  return id.Sum();
}

}  // namespace kestrune::provenance
