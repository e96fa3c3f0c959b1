// Arbitrary bytes through the shell parser, the read-only classifier and the rules:
// nothing may crash, and what the parser reports must hang together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "permission/bash.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace {

using namespace kestrune;

// Aborts because libFuzzer treats that as a crash and keeps the input; unlike assert, the check
// also holds in builds that define NDEBUG.
void Require(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n", what, Quote(input).c_str());
  std::abort();
}

// Positions are half-open offsets into the text, so an empty range passes and an end may equal the
// size: for "ls" an end of 2 is valid and 3 is not.
void CheckPositions(const shellparse::File& file, std::string_view text) {
  auto size = static_cast<shellparse::Pos>(text.size());
  shellparse::WalkStmts(file, [&](const shellparse::Stmt& s) {
    Require(s.start >= 0 && s.start <= s.end && s.end <= size, "statement inside the text", text);
    for (const auto& r : s.redirs) {
      Require(r.start >= 0 && r.start <= r.end && r.end <= size, "redirection inside the text", text);
    }
  });
  shellparse::WalkWords(file, [&](const shellparse::Word& w) {
    for (const auto& p : w.parts) {
      Require(p.start >= 0 && p.start <= p.end && p.end <= size, "word part inside the text", text);
    }
  });
}

}  // namespace

// Each stage reads the same raw text whether or not an earlier one accepted it. Calls whose result
// is cast to void are run only to show that they return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto file = shellparse::ParseBash(text);
  if (file) CheckPositions(*file, text);

  auto words = shellparse::StaticFields(text);
  // An empty word list is left out, since the one-segment rule below needs a command to be there.
  if (words && !words->empty()) {
    // A static command reads the same once more: the words do not depend on context.
    auto again = shellparse::StaticFields(text);
    Require(again && *again == *words, "static words are stable", text);
  }
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(text);
  if (words && !words->empty()) {
    Require(split.ok && !split.compound && split.segments.size() == 1, "a static command is one segment",
            text);
    auto again = shellparse::StaticFields(split.segments[0]);
    Require(again && *again == *words, "the segment of a static command has its words", text);
  }
  if (split.ok) {
    for (const auto& seg : split.segments) {
      // Searching the whole text once per segment grows with both counts, so long inputs skip it;
      // the check after it runs at any length.
      if (text.size() < 4096)
        Require(text.find(seg) != std::string_view::npos, "a segment lies inside the text", text);
      // A segment read on its own is that one simple command again.
      shellparse::TopLevelSplit alone = shellparse::SplitTopLevel(seg);
      // Judging a chain segment by segment relies on this: "ls; pwd" gives "ls" and "pwd", and
      // each must split into exactly itself.
      Require(alone.ok && alone.segments.size() == 1 && alone.segments[0] == seg && !alone.compound,
              "a segment splits into itself", text);
    }
  }
  shellsafe::Normalized norm = shellsafe::NormalizeBashSafeRedirectsForMatch(text);
  if (norm.ok) Require(norm.text.size() <= text.size(), "normalising only removes", text);
  (void)shellsafe::CommandIsReadOnly(text);

  permission::BashClassification c = permission::ClassifyBashCommand(text);
  // Checked in one direction only: "'let' x=1" has static words and is still unsafe.
  if (c.kind == permission::BashCommandKind::kAtomic) {
    Require(!shellparse::ContainsShellSyntax(shellsafe::NormalizeBashSafeRedirectsForMatch(text).text),
            "an atomic command is static once its harmless redirections are gone", text);
  }
  (void)permission::detail::IsReadOnlyBashSubject(text);
  std::string rule = permission::RememberRuleForScope("bash", text);
  if (!rule.empty()) {
    // The rule is made from the trimmed command, so the match needs the same trimming: "  ls " is
    // remembered as "Bash(ls)".
    Require(permission::RuleMatchesString(rule, "bash", shellparse::TrimBlanks(text)),
            "a remembered rule allows the command it was made from", text);
  }
  (void)permission::BashDangerWarning(text);
  // Static, so the rules are parsed once and not for each input libFuzzer feeds to this process.
  static const permission::Policy kPolicy = permission::New(
      "allow", {"Bash(git log:*)"}, {"Bash(git push:*)"}, {"Bash(rm:*)", "read_file(secret/*)"});
  (void)kPolicy.DecideSubject("bash", false, text);
  (void)kPolicy.DecideSubject("read_file", false, text);

  permission::Rule r;
  // The input now serves as rule text, and only text that parses as a rule goes on to the
  // comparison.
  if (permission::ParseRule(text, &r)) (void)permission::RuleCoversString(text, "Bash(git log:*)");
  (void)permission::Subjects(text);
  return 0;
}
