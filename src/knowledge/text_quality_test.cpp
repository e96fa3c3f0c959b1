/*
 * Pins the verdicts and counters of the text assessment, its exact JSON form, and the choice of
 * the snapshot that decides for a PDF source. The first test runs a table of texts placed on both
 * sides of the thresholds; the second builds small sources and snapshots in memory and checks
 * which ids come back as unreliable.
 */
#include "knowledge/text_quality.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrune::knowledge {
namespace {

// Neighbouring rows differ by little, so that a moved threshold or a reordered condition changes
// at least one expected code.
TEST(AssessExtractedText, Verdicts) {
  // Literals such as "a\x1B" "b" are split because a hex escape takes every hex digit that
  // follows, and b is one.
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view code;
    // The rows are aggregates, so their numbers must follow this order. In the zero-width space
    // rows, 5 readable of 6 gives 83 per cent and fails, while 6 of 7 gives 85 and passes.
    int64_t total, readable, cjk, extension, suspicious;
  } cases[] = {
      {"only white space", " \n\t\u3000 ", "empty", 0, 0, 0, 0, 0},
      {"not UTF-8", "abc\xFF", "invalid_utf8", 0, 0, 0, 0, 0},
      {"not UTF-8 though blank", "  \xC3 ", "invalid_utf8", 0, 0, 0, 0, 0},
      {"a replacement character beats a control", "a\x1B" "b\uFFFD", "replacement_character", 4, 3, 0, 0, 0},
      {"tabs, line feeds and returns are readable", "a\tb\nc\rd", "ok", 7, 7, 0, 0, 0},
      {"a form feed inside", "a\x0C" "b", "control_characters", 3, 2, 0, 0, 0},
      {"an escape", "a\x1B" "b", "control_characters", 3, 2, 0, 0, 0},
      {"one zero-width space in six", "ab\u200B" "cde", "low_readable_ratio", 6, 5, 0, 0, 0},
      {"one zero-width space in seven", "ab\u200B" "cdef", "ok", 7, 6, 0, 0, 0},
      {"one private-use character", "hello\uE000world", "suspicious_unicode", 11, 10, 0, 0, 1},
      {"a noncharacter", "abcdefghij\uFDD0", "suspicious_unicode", 11, 10, 0, 0, 1},
      {"the last code point of plane 16", "abcdefghij\U0010FFFF", "suspicious_unicode", 11, 10, 0, 0, 1},
      {"fifteen extension characters", strings::Repeat("\u3400", 15), "ok", 15, 15, 15, 15, 0},
      {"two extension characters in sixteen", "\u3400\U00020000" + strings::Repeat("中", 14), "suspicious_cjk_mapping",
       16, 16, 16, 2, 0},
      {"one extension character in sixteen", "\u3400" + strings::Repeat("中", 15), "ok", 16, 16, 16, 1, 0},
      {"surrounding white space is not counted", "  中文 text \n", "ok", 7, 7, 2, 0, 0},
  };
  // The name is streamed into each expectation, since a failure would otherwise not tell which row
  // it came from.
  for (const Case& c : cases) {
    const TextQualityAssessment a = AssessExtractedText(c.text);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.reliable, c.code == "ok") << c.name;
    EXPECT_EQ(a.total_runes, c.total) << c.name;
    EXPECT_EQ(a.readable_runes, c.readable) << c.name;
    EXPECT_EQ(a.cjk_runes, c.cjk) << c.name;
    EXPECT_EQ(a.cjk_extension_runes, c.extension) << c.name;
    EXPECT_EQ(a.suspicious_unicode_runes, c.suspicious) << c.name;
  }
  // Compares the whole string, so a renamed, reordered or omitted key fails here even if the
  // counters are right.
  EXPECT_EQ(MustMarshal(Json(AssessExtractedText("ab\u200B" "cde"))),
            R"({"reliable":false,"code":"low_readable_ratio","totalRunes":6,"readableRunes":5,"cjkRunes":0,)"
            R"("cjkExtensionRunes":0,"suspiciousUnicodeRunes":0})");
}

// Except in the web source, the snapshots come in pairs that differ in version, in time or only in
// content, so each pair isolates one rule for picking the newest.
TEST(UnreliablePDFSourceIDs, NewestSnapshotDecides) {
  // Valid UTF-8 that holds U+FFFD itself, hence "replacement_character" below and not
  // "invalid_utf8".
  const std::string garbled = "\uFFFD\uFFFD";
  const std::string clean = "readable text";
  const Time t1 = Time::Unix(100);
  const Time t2 = Time::Unix(200);
  // Sets only the two fields that the function reads from a source.
  auto source = [](std::string id, std::string type) {
    Source s;
    s.id = std::move(id);
    s.type = std::move(type);
    return s;
  };
  auto snap = [](std::string source_id, int64_t version, Time at, std::string content) {
    Snapshot s;
    s.source_id = std::move(source_id);
    s.content = std::move(content);
    s.observed_at = at;
    s.version = version;
    return s;
  };
  // The web source has garbled text and the last PDF source has no snapshot; neither may appear in
  // the result.
  const std::vector<Source> sources = {source("clean-now", "pdf"), source("garbled-now", "pdf"),
                                       source("tie-garbled-first", "pdf"), source("tie-clean-first", "pdf"),
                                       source("later-garbled", "pdf"), source("web", "web"),
                                       source("no-snapshot", "pdf")};
  // In the first two pairs the lower version has the later time, which shows that version outranks
  // time. In the tie pairs both are equal, so the snapshot listed first decides.
  const std::vector<Snapshot> snapshots = {
      snap("clean-now", 2, t1, clean),         snap("clean-now", 1, t2, garbled),
      snap("garbled-now", 2, t1, garbled),     snap("garbled-now", 1, t2, clean),
      snap("tie-garbled-first", 1, t1, garbled), snap("tie-garbled-first", 1, t1, clean),
      snap("tie-clean-first", 1, t1, clean),   snap("tie-clean-first", 1, t1, garbled),
      snap("later-garbled", 1, t1, clean),     snap("later-garbled", 1, t2, garbled),
      snap("web", 1, t1, garbled),
  };
  const auto map = unreliablePDFSourceIDs(sources, snapshots);
  std::vector<std::string> ids;
  for (const auto& [id, a] : map) {
    ids.push_back(id);
    EXPECT_EQ(a.code, "replacement_character") << id;
  }
  // The result is a std::map, so the ids come out in alphabetical order, not in the order of the
  // sources.
  EXPECT_EQ(ids, (std::vector<std::string>{"garbled-now", "later-garbled", "tie-garbled-first"}));

  // The versions the other way round change the verdict.
  const std::vector<Snapshot> swapped = {snap("clean-now", 1, t1, clean), snap("clean-now", 2, t2, garbled)};
  // Here the higher version comes second and must replace the one already kept; in the list above
  // the higher version always comes first.
  EXPECT_EQ(unreliablePDFSourceIDs(sources, swapped).count("clean-now"), 1u);
}

}  // namespace
}  // namespace kestrune::knowledge
