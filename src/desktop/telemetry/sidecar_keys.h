// The strict reading rule of the sidecar (and of other documents the desktop keeps):
// one JSON value, nested at most 64 levels below the top, whose objects never repeat
// a key, where keys that differ only in letter case count as the same. Go's decoder,
// which matches keys without regard to case, would otherwise pick one of two such
// keys silently, so a file that holds both is refused instead.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::desktop::telemetry {

inline constexpr int kMaxTelemetryJsonDepth = 64;

// Streams over the bytes without building a document, so a hostile file costs no more
// than reading it. False for anything that is not exactly one such value.
bool TelemetryJsonHasUniqueObjectKeys(std::string_view text);

// Every character replaced by the smallest member of its simple case-folding orbit:
// "k", "K" and the Kelvin sign all become "K". Bytes that are not UTF-8 stay as they
// are.
std::string StableSimpleFoldString(std::string_view text);

}  // namespace kestrune::desktop::telemetry
