/*
 * Decides whether extracted text is usable, and which PDF sources currently hold text that is not.
 * AssessExtractedText returns early on invalid UTF-8 or blank text; otherwise one pass over the
 * characters fills the counters, and a chain of conditions turns them into a single code.
 * unreliablePDFSourceIDs first reduces the snapshots to the newest of each source, then runs that
 * assessment on the PDF sources alone. No state is kept between calls.
 */
#include "knowledge/text_quality.h"

#include <unordered_map>

#include "base/json_table.h"
#include "base/strings.h"

namespace kestrune::knowledge {

// The order of the fields is the key order of the written JSON, which the test compares as one
// exact string.
constexpr auto kTextQualityAssessmentFields =
    json::Fields(json::Field{"reliable", &TextQualityAssessment::reliable},
                 json::Field{"code", &TextQualityAssessment::code},
                 json::Field{"totalRunes", &TextQualityAssessment::total_runes},
                 json::Field{"readableRunes", &TextQualityAssessment::readable_runes},
                 json::Field{"cjkRunes", &TextQualityAssessment::cjk_runes},
                 json::Field{"cjkExtensionRunes", &TextQualityAssessment::cjk_extension_runes},
                 json::Field{"suspiciousUnicodeRunes", &TextQualityAssessment::suspicious_unicode_runes});
KESTRUNE_JSON_RECORD(TextQualityAssessment, kTextQualityAssessmentFields, "TextQualityAssessment")

namespace {

// The readable share, in per cent, below which a text is refused.
constexpr int64_t kQualityMinReadablePercent = 85;
// Fewer CJK characters than this say too little about their mapping.
constexpr int64_t kQualityMinCJKRunes = 16;
// The share of extension characters among CJK ones from which a mapping is suspect.
constexpr int64_t kQualityMaxExtensionPercent = 8;

bool QualityIsCJKExtension(char32_t r) {
  return (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x20000 && r <= 0x323AF);
}

bool QualityIsCJK(char32_t r) {
  return QualityIsCJKExtension(r) || (r >= 0x4E00 && r <= 0x9FFF);
}

bool QualityIsSuspicious(char32_t r) {
  // The ranges of planes 15 and 16 stop at FFFD because the last two code points of a plane are
  // noncharacters, caught by the next test.
  const bool private_use = (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) ||
                           (r >= 0x100000 && r <= 0x10FFFD);
  // The mask drops the plane bits and the lowest bit, so one comparison matches the last two code
  // points of every plane: U+10FFFF and U+FFFE both give 0xFFFE.
  const bool noncharacter = (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
  return private_use || noncharacter;
}

bool QualityIsRefusedControl(char32_t r) {
  const bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
  return control && r != '\t' && r != '\n' && r != '\r';
}

// For verdicts reached before any counting; the counters keep their default of 0.
TextQualityAssessment QualityVerdict(std::string_view code) {
  return TextQualityAssessment{.reliable = code == "ok", .code = std::string(code)};
}

}  // namespace

TextQualityAssessment AssessExtractedText(std::string_view text) {
  // Runs on the untrimmed text, so blank text with a broken byte is "invalid_utf8" and not
  // "empty". Past this line, a U+FFFD met in the loop was really in the input.
  if (!strings::ValidUTF8(text)) return QualityVerdict("invalid_utf8");
  const std::string_view trimmed = strings::TrimSpace(text);
  // From here on at least one character gets counted, so total_runes is a valid divisor below.
  if (trimmed.empty()) return QualityVerdict("empty");
  TextQualityAssessment a;
  int64_t replacements = 0;
  int64_t controls = 0;
  for (size_t i = 0; i < trimmed.size();) {
    const strings::DecodedRune d = strings::DecodeRune(trimmed, i);
    i += d.size;
    const char32_t r = d.rune;
    ++a.total_runes;
    // U+FFFD also counts as readable, so the ratio alone would not reveal it.
    if (r == strings::kRuneError) ++replacements;
    if (QualityIsRefusedControl(r)) {
      ++controls;
      // Leaves the control in total_runes only; a form feed is white space in Unicode and must not
      // reach the readable test.
      continue;
    }
    if (strings::IsGraphic(r) || strings::IsSpace(r)) ++a.readable_runes;
    if (QualityIsCJK(r)) {
      ++a.cjk_runes;
      if (QualityIsCJKExtension(r)) ++a.cjk_extension_runes;
    }
    if (QualityIsSuspicious(r)) ++a.suspicious_unicode_runes;
  }
  std::string_view code = "ok";
  // The first match wins, so order matters when several apply: one private-use character in eleven
  // leaves 90 per cent readable and gives "suspicious_unicode", two leave 81 and give
  // "low_readable_ratio".
  if (replacements > 0) {
    code = "replacement_character";
  } else if (controls > 0) {
    code = "control_characters";
  } else if (a.readable_runes * 100 / a.total_runes < kQualityMinReadablePercent) {
    // The division truncates: 5 of 6 gives 83 and is refused, 6 of 7 gives 85 and passes.
    code = "low_readable_ratio";
  } else if (a.suspicious_unicode_runes >= 1) {
    code = "suspicious_unicode";
  } else if (a.cjk_runes >= kQualityMinCJKRunes &&
             a.cjk_extension_runes * 100 / a.cjk_runes >= kQualityMaxExtensionPercent) {
    // 2 extension characters of 16 give 12 and are refused, 1 of 16 gives 6 and passes. The
    // minimum count, tested first, also keeps the divisor from being 0.
    code = "suspicious_cjk_mapping";
  }
  a.code = std::string(code);
  a.reliable = code == "ok";
  return a;
}

std::map<std::string, TextQualityAssessment> unreliablePDFSourceIDs(std::span<const Source> sources,
                                                                    std::span<const Snapshot> snapshots) {
  // Keys and pointers borrow from the snapshots span, so they hold only while its elements stay in
  // place.
  std::unordered_map<std::string_view, const Snapshot*> newest;
  for (const Snapshot& s : snapshots) {
    auto [it, added] = newest.emplace(s.source_id, &s);
    if (added) continue;
    const Snapshot& kept = *it->second;
    // Both comparisons are strict, so on a full tie the snapshot given first stays.
    if (s.version > kept.version || (s.version == kept.version && s.observed_at.After(kept.observed_at))) {
      it->second = &s;
    }
  }
  std::map<std::string, TextQualityAssessment> unreliable;
  for (const Source& source : sources) {
    if (source.type != "pdf") continue;
    auto it = newest.find(source.id);
    if (it == newest.end()) continue;
    TextQualityAssessment a = AssessExtractedText(it->second->content);
    if (!a.reliable) unreliable.emplace(source.id, std::move(a));
  }
  return unreliable;
}

}  // namespace kestrune::knowledge
