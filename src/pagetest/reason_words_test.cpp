// The changes panel's reasons, read by the real node from the page's own module: a
// code the back end sends is said in words through the catalogue, with its Chinese
// forms there, and any other reason (a path, git's or a failed write's own text) is
// shown exactly as it came, its dashes kept.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

// Loads the page's reason module and catalogue as the build's check does, and
// answers each reason given with what the panel shows for it in English, and every
// code whose words have no Chinese forms in the catalogue.
constexpr const char* kScript = R"js(
import { withCatalogues } from "./scripts/catalogues.mjs";
const reasons = JSON.parse(process.argv[1]);
await withCatalogues(async (load) => {
  const { reasonWords, REASONS } = await load("ui/reason_words.mjs");
  const { CATALOGUE } = await load("ui/settings/words_catalogue.mjs");
  const untranslated = Object.entries(REASONS).filter(([, en]) => !Object.prototype.hasOwnProperty.call(CATALOGUE, en)).map(([code]) => code);
  process.stdout.write(JSON.stringify({ shown: reasons.map((r) => reasonWords(r)), untranslated }));
});
)js";

struct ReasonRow {
  const char* reason;
  const char* shown;
};

const ReasonRow kReasons[] = {
    // Codes, by what they are.
    {"stale-current-fingerprint", "the file changed since the preview"},
    {"external-after-agent-force-required", "the file was changed outside the agent after its last write"},
    {"missing-writer-receipt", "the agent did not write this file, so there is no record of what it held before"},
    {"binary", "it is a binary file"},
    {"mixed-eol", "it mixes line endings"},
    // Text: a hyphenated path, words with dashes, a code-like word the page does not
    // know, and names an object has of its own.
    {"write my-file.txt: permission denied", "write my-file.txt: permission denied"},
    {"src/a-b/c--d.txt", "src/a-b/c--d.txt"},
    {"resolve receipt turn: turn-7 — not found - gave up", "resolve receipt turn: turn-7 — not found - gave up"},
    {"not-applied", "not-applied"},
    {"-", "-"},
    {"", ""},
    {"constructor", "constructor"},
    {"__proto__", "__proto__"},
    {"toString", "toString"},
};

TEST(ReasonWords, CodesAreSaidInWordsAndOtherReasonsAsTheyCame) {
  Json in = Json::array();
  for (const ReasonRow& r : kReasons) in.push_back(r.reason);
  proc::Command node(Context::Background(), KESTRUNE_NODE, {"--input-type=module", "-e", kScript, in.dump()});
  node.dir = KESTRUNE_FRONTEND_DIR;
  auto r = node.Output();
  ASSERT_FALSE(r.err) << r.err.Text();
  const Json got = Json::parse(r.output);
  ASSERT_EQ(got["shown"].size(), std::size(kReasons)) << got;
  for (size_t i = 0; i < std::size(kReasons); ++i) EXPECT_EQ(got["shown"][i], kReasons[i].shown) << kReasons[i].reason;
  // Every code's words can be said in Chinese too.
  EXPECT_EQ(got["untranslated"], Json::array()) << got;
}

}  // namespace
}  // namespace kestrune::frontend
