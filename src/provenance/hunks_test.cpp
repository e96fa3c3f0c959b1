// Agent hunks: refusals in their order, ids bound to the bytes and the authority,
// and hunks that GNU patch can take back out of the current file.
#include "provenance/hunks.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "provenance/ids.h"
#include "provenance/test_fixtures.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Fp;
using testing::TextSnap;

// One call's worth of arguments, held by value so that a test can copy it, alter a single field
// and build again. The default scope is valid, which lets a case fail for the one thing it
// changes.
struct Input {
  SnapshotScope scope{"root-0123456789abcdef0123456789abcdef", "session-1", 3, 7};
  std::optional<std::string> before;
  FileState file;
  std::string current;

  // The view points into this object's own string, which outlives the call. An unset before is
  // passed on as absent, not as empty bytes.
  HunkResult Build() const {
    return BuildHunks(scope, before ? std::optional<std::string_view>(*before) : std::nullopt, file, current);
  }
};

// An eligible file whose before bytes are before and whose bytes now are current.
Input Change(std::string before, std::string current, std::string path = "a.txt") {
  // The snapshot's content is set to the raw before bytes, which fits text without a byte order
  // mark; a test that adds a mark has to set the content itself.
  Input in;
  in.file.path = path;
  in.file.hunk_eligible = true;
  // The snapshot and the fingerprint are taken before the strings are moved into the input below;
  // after the moves the parameters no longer hold the text.
  in.file.earliest_before = TextSnap(path, before);
  in.file.current = Fp(current);
  in.before = std::move(before);
  in.current = std::move(current);
  return in;
}

std::string Lines(int n, std::string_view tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(tag) + std::to_string(i) + "\n";
  return out;
}

// Many cases break two things at once. The expected reason belongs to the check that runs first,
// so swapping two checks in BuildHunks makes a case fail even though the input is still refused.
TEST(BuildHunks, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    std::string reason;
    bool snapshot_id;  // filled only for refusals after the diff was made
    bool format;       // filled once both sides decoded and matched
  } cases[] = {
      {"ineligible",
       [](Input& in) {
         in.file.hunk_eligible = false;
         // The surrounding spaces must be trimmed from the reported reason. The blank root id
         // below would give invalid-snapshot-scope if eligibility were not checked first.
         in.file.hunk_unavailable_reason = " history-incomplete ";
         in.scope.root_id = "";
       },
       "history-incomplete", false, false},
      {"ineligible without a reason", [](Input& in) { in.file.hunk_eligible = false; }, "hunk-ineligible",
       false, false},
      {"no before-state",
       [](Input& in) {
         in.file.earliest_before.reset();
         in.scope.root_id = "";
       },
       "missing-before-state", false, false},
      {"before-state not text", [](Input& in) { in.file.earliest_before->content.reset(); },
       "missing-before-state", false, false},
      {"blank root id",
       [](Input& in) {
         in.scope.root_id = " ";
         // These bytes are refused as unsupported-encoding when they get as far as decoding, so
         // the case shows that the scope is checked before any bytes are decoded.
         in.before = "\xFF\xFE";
       },
       "invalid-snapshot-scope", false, false},
      {"blank session id", [](Input& in) { in.scope.session_id = ""; }, "invalid-snapshot-scope", false,
       false},
      // The before side is judged first.
      {"before UTF-16",
       [](Input& in) {
         in.before = "\xFF\xFE";
         // A lone NUL would make the current side binary; the expected reason comes from the
         // before side.
         in.current = std::string("\0", 1);
       },
       "unsupported-encoding", false, false},
      {"before binary",
       [](Input& in) {
         in.before = std::string("a\0", 2);
         // Mixed line ends would refuse the current side as mixed-eol, but the before side's NUL
         // byte is reported first.
         in.current = "a\r\nb\n";
       },
       "binary", false, false},
      {"current mixed", [](Input& in) { in.current = "a\r\nb\n"; }, "mixed-eol", false, false},
      {"current lone CR", [](Input& in) { in.current = "a\rb"; }, "mixed-eol", false, false},
      {"agent added a mark",
       [](Input& in) {
         in.current = "\xEF\xBB\xBF" + in.current;
         // The wrong content would give before-state-mismatch, so this shows that the encodings
         // are compared before the snapshot's text.
         in.file.earliest_before->content = "other";
       },
       "encoding-mismatch", false, false},
      {"LF became CRLF",
       [](Input& in) {
         in.current = "a\r\nB\r\nc\r\n";
         in.file.earliest_before->content = "other";
       },
       "eol-changed", false, false},
      {"snapshot differs from the before bytes",
       [](Input& in) { in.file.earliest_before->content = "a\nb\n"; }, "before-state-mismatch", false, false},
      {"absent before bytes", [](Input& in) { in.before.reset(); }, "before-state-mismatch", false, false},
      {"file changed since it was classified", [](Input& in) { in.file.current = Fp("else"); },
       "stale-current-fingerprint", false, true},
      {"too large to diff",
       [](Input& in) {
         in.before = Lines(1500, "old ");
         // Content and fingerprint have to follow the new bytes, or before-state-mismatch or the
         // stale check would stop the input before the diff is made.
         in.file.earliest_before->content = in.before;
         in.current = Lines(1500, "new ");
         in.file.current = Fp(in.current);
       },
       "diff-too-large", true, true},
  };
  // Each case starts from a fresh input that would build into a hunk, so whatever is refused is
  // due to the case's own change.
  for (const auto& c : cases) {
    Input in = Change("a\nb\nc\n", "a\nB\nc\n");
    c.change(in);
    HunkResult r = in.Build();
    EXPECT_TRUE(r.file_level) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_TRUE(r.hunks.empty()) << c.name;
    EXPECT_EQ(!r.snapshot_id.empty(), c.snapshot_id) << c.name;
    EXPECT_EQ(r.encoding == "utf-8" && r.eol == "lf" && r.final_newline, c.format) << c.name;
    // The JSON form leaves the format keys out when no format was filled, so a reader can tell
    // "not decoded" from a real format.
    EXPECT_EQ(Json(r).contains("encoding"), c.format) << c.name;
  }
}

TEST(BuildHunks, AcceptedFormats) {
  // A state without a current fingerprint is never stale.
  Input in = Change("a\nb\nc\n", "a\nB\nc\n");
  // The absent fingerprint skips the stale comparison in cutHunks, yet the hunk still carries the
  // fingerprint of the actual current bytes, as the JSON below shows with its size of 6.
  in.file.current = checkpoint::absentFingerprint();
  HunkResult r = in.Build();
  EXPECT_FALSE(r.file_level);
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].lines, (std::vector<std::string>{" a", "-b", "+B", " c"}));
  EXPECT_EQ(
      *Marshal(Json(r.hunks[0])),
      R"({"id":")" + r.hunks[0].id + R"(","snapshotId":")" + r.snapshot_id +
          R"(","path":"a.txt","before":{"start":1,"count":3},"after":{"start":1,"count":3},)"
          R"("header":"@@ -1,3 +1,3 @@","lines":[" a","-b","+B"," c"],"currentFingerprint":{"exists":true,)"
          R"("size":6,"sha256":")" +
          Fp("a\nB\nc\n").sha256 + R"("}})");

  // A before side without line breaks takes the current side's CRLF.
  in = Change("abc", "abc\r\nd\r\n");
  // The lines expected below have no carriage return, and the marker line stays in the body as a
  // line of its own.
  r = in.Build();
  EXPECT_FALSE(r.file_level) << r.reason;
  EXPECT_EQ(r.eol, "crlf");
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].lines,
            (std::vector<std::string>{"-abc", "\\ No newline at end of file", "+abc", "+d"}));

  // With a mark on both sides.
  in = Change(
      "\xEF\xBB\xBF"
      "x\n",
      "\xEF\xBB\xBF"
      "y\n");
  // Change stored the mark as part of the content, while decoding strips it; without this line the
  // build would end in before-state-mismatch.
  in.file.earliest_before->content = "x\n";
  r = in.Build();
  EXPECT_FALSE(r.file_level) << r.reason;
  EXPECT_EQ(r.encoding, "utf-8-bom");
  EXPECT_TRUE(r.bom);

  // Nothing changed: no hunks, but a snapshot and its format.
  r = Change("same\n", "same\n").Build();
  EXPECT_FALSE(r.file_level);
  EXPECT_TRUE(r.hunks.empty());
  // An id is its prefix, a hyphen and 32 hex digits, which are 16 bytes of the digest.
  EXPECT_EQ(r.snapshot_id.size(), std::string("snapshot-").size() + 32);
  EXPECT_EQ(r.eol, "lf");
  EXPECT_EQ(
      *Marshal(Json(r)),
      R"({"snapshotId":")" + r.snapshot_id +
          R"(","hunks":[],"fileLevel":false,"encoding":"utf-8","bom":false,"eol":"lf","finalNewline":true})");
}

TEST(BuildHunks, IdsAreBoundToTheBytesAndTheAuthority) {
  // The SHA-256 of "abc" is a published test value, so this pins the digest, its case and the cut
  // after 16 bytes.
  EXPECT_EQ(hashID("root", "abc"), "root-ba7816bf8f01cfea414140de5dae2223");
  const std::string before = Lines(40, "line ");
  std::string after = before;
  after.replace(after.find("line 2\n"), 7, "line two\n");
  after.replace(after.find("line 30\n"), 8, "line thirty\n");
  Input base = Change(before, after);
  HunkResult r = base.Build();
  ASSERT_EQ(r.hunks.size(), 2u);
  EXPECT_EQ(r.hunks[0].header, "@@ -1,6 +1,6 @@");
  EXPECT_EQ(r.hunks[1].before.start, 28);
  EXPECT_EQ(r.hunks[1].after.count, 7);
  for (const Hunk& h : r.hunks) {
    EXPECT_EQ(h.snapshot_id, r.snapshot_id);
    EXPECT_EQ(h.current_fingerprint, Fp(after));
    EXPECT_EQ(h.path, "a.txt");
    EXPECT_TRUE(h.id.starts_with("hunk-")) << h.id;
  }
  EXPECT_NE(r.hunks[0].id, r.hunks[1].id);
  // The same inputs, the same ids.
  HunkResult again = base.Build();
  EXPECT_EQ(again.snapshot_id, r.snapshot_id);
  EXPECT_EQ(again.hunks[1].id, r.hunks[1].id);

  // Expects the same two hunks as the base but other ids throughout. An ASSERT that fails in here
  // ends this lambda only, and the test goes on with the next variation.
  auto ids_differ = [&](const Input& in, const std::string& what) {
    HunkResult other = in.Build();
    ASSERT_FALSE(other.file_level) << what << ": " << other.reason;
    ASSERT_EQ(other.hunks.size(), 2u) << what;
    EXPECT_NE(other.snapshot_id, r.snapshot_id) << what;
    EXPECT_NE(other.hunks[0].id, r.hunks[0].id) << what;
    EXPECT_NE(other.hunks[1].id, r.hunks[1].id) << what;
  };
  Input epoch = base;
  epoch.scope.controller_epoch++;
  ids_differ(epoch, "epoch");
  Input generation = base;
  generation.scope.journal_generation++;
  ids_differ(generation, "generation");
  Input session = base;
  session.scope.session_id = "session-2";
  ids_differ(session, "session");
  // One byte far from the first hunk still changes its id: the hunk belongs to these
  // exact current bytes.
  std::string elsewhere = after;
  elsewhere.replace(elsewhere.find("line 15\n"), 8, "line 15!\n");
  Input bytes = Change(before, elsewhere);
  HunkResult three = bytes.Build();
  ASSERT_EQ(three.hunks.size(), 3u);
  EXPECT_EQ(three.hunks[0].lines, r.hunks[0].lines);
  EXPECT_NE(three.hunks[0].id, r.hunks[0].id);
  // The path is cleaned before it is hashed and stored, so the hunk below reports "b.txt" without
  // the leading "./".
  Input path = Change(before, after, "./b.txt");
  ids_differ(path, "path");
  EXPECT_EQ(path.Build().hunks[0].path, "b.txt");
}

// An empty want list can stand for failure because the parser does not return an empty list: text
// without a single complete hunk gives no value at all.
TEST(ParseUnifiedHunks, HeadersAndBodies) {
  const checkpoint::Fingerprint fp = Fp("x");
  struct Case {
    std::string name;
    std::string diff;
    std::vector<std::pair<LineRange, LineRange>> want;  // empty: the parse fails
  } cases[] = {
      {"counts omitted", "--- before/a\n+++ current/a\n@@ -3 +4 @@\n-x\n+y\n", {{{3, 1}, {4, 1}}}},
      {"empty side", "@@ -0,0 +1,2 @@ trailing text\n+a\n+b\n", {{{0, 0}, {1, 2}}}},
      {"two hunks",
       "@@ -1,2 +1,2 @@\n a\n-b\n@@ -9 +9,0 @@\n-z\n\\ No newline at end of file\n",
       {{{1, 2}, {1, 2}}, {{9, 1}, {9, 0}}}},
      {"no header", "--- a\n+++ b\n", {}},
      {"nothing", "", {}},
      {"header without a body", "@@ -1 +1 @@\n", {}},
      {"empty body before the next header", "@@ -1 +1 @@\n@@ -2 +2 @@\n-x\n", {}},
      {"number too large", "@@ -99999999999999999999 +1 @@\n-x\n", {}},
      {"not a header", "@@ -1 +1@@\n-x\n", {}},
  };
  for (const auto& c : cases) {
    auto hunks = parseUnifiedHunks(c.diff, "snapshot-1", "a", fp);
    if (c.want.empty()) {
      EXPECT_FALSE(hunks) << c.name;
      continue;
    }
    ASSERT_TRUE(hunks) << c.name;
    ASSERT_EQ(hunks->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*hunks)[i].before.start, c.want[i].first.start) << c.name;
      EXPECT_EQ((*hunks)[i].before.count, c.want[i].first.count) << c.name;
      EXPECT_EQ((*hunks)[i].after.start, c.want[i].second.start) << c.name;
      EXPECT_EQ((*hunks)[i].after.count, c.want[i].second.count) << c.name;
    }
  }
  // The marker line stays in the body; the final line feed adds no empty line.
  auto two = parseUnifiedHunks(cases[2].diff, "snapshot-1", "a", fp);
  EXPECT_EQ((*two)[1].lines, (std::vector<std::string>{"-z", "\\ No newline at end of file"}));
  EXPECT_EQ((*two)[1].header, "@@ -9 +9,0 @@");
  // The id covers the snapshot, the header and the body, separated.
  EXPECT_EQ((*two)[0].id, hashID("hunk", std::string("snapshot-1\0@@ -1,2 +1,2 @@\0 a\0-b", 32)));
}

// The hunks written back as a patch, reversed by GNU patch on the current file.
std::string ReversePatched(const TempDir& tmp, const std::string& current, const HunkResult& r) {
  // Each hunk is written from its header and lines alone, so a wrong start, count or body line
  // shows up as a patch failure or as different bytes.
  std::string patch = "--- before/f.txt\n+++ current/f.txt\n";
  for (const Hunk& h : r.hunks) {
    patch += h.header + "\n";
    for (const std::string& line : h.lines) patch += line + "\n";
  }
  WriteFileOrDie(tmp.Join("f.txt"), current);
  WriteFileOrDie(tmp.Join("f.patch"), patch);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // With --batch, patch does not stop to ask questions, and the file named after "--" is the one
  // patched, whatever names the patch text carries.
  proc::Command cmd(ctx, "patch",
                    {"--reverse", "--batch", "--no-backup-if-mismatch", "--input=" + tmp.Join("f.patch"),
                     "--", tmp.Join("f.txt")});
  auto out = cmd.CombinedOutput();
  cancel();
  EXPECT_TRUE(out.err.ok()) << out.err.Text() << "\n" << out.output << patch;
  return ReadFileOrDie(tmp.Join("f.txt"));
}

TEST(BuildHunks, GnuPatchTakesTheHunksBackOut) {
  const std::string lines = Lines(60, "row ");
  std::string edited = lines;
  edited.replace(edited.find("row 0\n"), 6, "first\n");
  // Two lines of 7 bytes each, rows 20 and 21, make up the 14 bytes removed. With the insertion
  // before row 41, later hunks have different start lines on the two sides.
  edited.replace(edited.find("row 20\n"), 14, "");  // two lines gone
  edited.insert(edited.find("row 41\n"), "new a\nnew b\n");
  std::string tail = lines.substr(0, lines.size() - 1);  // no final newline
  struct Case {
    // Every pair here differs, and together they cover shifted line numbers, a final newline lost
    // or gained, and a side with no lines at all.
    std::string name;
    std::string before, current;
  } cases[] = {
      {"three hunks", lines, edited},
      {"last line loses its newline", lines, tail + " end"},
      {"last line gains one", tail, tail + "\n"},
      {"from empty", "", "a\nb\n"},
      {"to empty", "a\nb\n", ""},
      // Hundreds of short lines: every one is counted, so the header fits the body.
      {"short lines rewritten", Lines(300, ""), Lines(299, "#")},
      {"multibyte text", "h\xC3\xA9llo\nw\xC3\xB6rld\n", "h\xC3\xA9llo\nw\xC3\xB6rld!\n"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    HunkResult r = Change(c.before, c.current).Build();
    ASSERT_FALSE(r.file_level) << c.name << ": " << r.reason;
    // A result without hunks is legal in BuildHunks, but here it would leave patch nothing to
    // reverse.
    ASSERT_FALSE(r.hunks.empty()) << c.name;
    EXPECT_EQ(ReversePatched(tmp, c.current, r), c.before) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::provenance
