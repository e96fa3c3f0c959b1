// Content-bound identifiers: a prefix and a digest of exactly what the id stands
// for, so that the same change under the same authority always gets the same id
// and any other byte, epoch or session gets another.
#pragma once

#include <string>
#include <string_view>

#include "base/hash.h"
#include "checkpoint/records.h"
#include "provenance/records.h"
#include "provenance/text.h"

namespace kestrune::provenance {

// prefix, "-", and the first 16 bytes of the SHA-256 of text in lower-case hex.
std::string hashID(std::string_view prefix, std::string_view text);

// hashID over parts joined by one NUL byte, hashed as they are added.
class PartsID {
 public:
  explicit PartsID(std::string_view prefix) : prefix_(prefix) {}
  void Add(std::string_view part);
  std::string Sum() const;

 private:
  std::string prefix_;
  Sha256Hasher hasher_;
  bool first_ = true;
};

// The id of one file's change snapshot: the scope, the path, both sides'
// fingerprints and the current side's text format.
std::string snapshotID(const SnapshotScope& scope, std::string_view path,
                       const checkpoint::Fingerprint& before, const checkpoint::Fingerprint& current,
                       const eligibleText& format);

}  // namespace kestrune::provenance
