// The verdict on text extracted from a document (PDF text is often garbage: wrong
// font maps give rare CJK extension characters, private-use code points or
// replacement characters), and the map of PDF sources whose newest snapshot is not
// reliable, which the read guards use to keep such text out of compilation, search
// and view.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

// "ok", "empty", "invalid_utf8", "control_characters", "replacement_character",
// "low_readable_ratio", "suspicious_cjk_mapping" or "suspicious_unicode".
using TextQualityCode = std::string;

struct TextQualityAssessment {
  bool reliable = false;  // only for "ok"
  TextQualityCode code;
  // Counts over the trimmed text; all 0 for "invalid_utf8" and "empty".
  int64_t total_runes = 0;
  int64_t readable_runes = 0;
  int64_t cjk_runes = 0;
  int64_t cjk_extension_runes = 0;
  int64_t suspicious_unicode_runes = 0;

  bool operator==(const TextQualityAssessment&) const = default;
};

// JSON keys in order: "reliable", "code", "totalRunes", "readableRunes", "cjkRunes",
// "cjkExtensionRunes", "suspiciousUnicodeRunes", none left out.
void to_json(Json& j, const TextQualityAssessment& v);
Error FromJson(const Json& j, TextQualityAssessment* out);

// Rates text; pure, never fails, one pass.
TextQualityAssessment AssessExtractedText(std::string_view text);

// For every source of type "pdf" whose newest snapshot (highest version; on equal
// versions the later observedAt; on a full tie the first given) is not reliable,
// that snapshot's assessment under the source's id. Other sources, and PDF sources
// without a snapshot, are never in the map.
std::map<std::string, TextQualityAssessment> unreliablePDFSourceIDs(std::span<const Source> sources,
                                                                    std::span<const Snapshot> snapshots);

}  // namespace kestrune::knowledge
