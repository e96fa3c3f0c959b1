// Planning a reject: the bytes a reject writes are the file with exactly that hunk
// put back, in the file's own format, and never a change to another hunk.
#include "provenance/reject_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "i18n/testing.h"
#include "provenance/reject_fixtures.h"

namespace kestrune::provenance {
namespace {

using testing::AuthorityOf;
using testing::FailureOf;
using testing::Fp;
using testing::NumberedLines;

const std::string kBOM = "\xEF\xBB\xBF";

// Two changes far enough apart to be two hunks; the first adds two lines, so
// rejecting it moves the second.
const std::string kTwoBefore = NumberedLines(20, "l");
std::string TwoHunks() {
  std::string s = kTwoBefore;
  s.insert(s.find("l3\n"), "new-a\nnew-b\n");
  // l15 and its line feed are four characters, so the whole line is replaced. Because of the two
  // lines added above, it sits two places lower than in kTwoBefore.
  s.replace(s.find("l15\n"), 4, "changed15\n");
  return s;
}

// Each case diffs before against current, rejects one hunk and compares the planned bytes exactly,
// so a lost carriage return, byte order mark or final line break fails the case too.
TEST(PlanReject, ResultBytes) {
  struct Case {
    std::string name;
    std::string before;
    std::string current;
    size_t hunk;  // index of the hunk to reject
    std::string want;
  } cases[] = {
      {"add-only", "a\nb\nc\n", "a\nb\nX\nY\nc\n", 0, "a\nb\nc\n"},
      {"remove-only", "a\nb\nc\nd\n", "a\nd\n", 0, "a\nb\nc\nd\n"},
      {"crlf with a mark", kBOM + "a\r\nb\r\nc\r\n", kBOM + "a\r\nB\r\nc\r\n", 0, kBOM + "a\r\nb\r\nc\r\n"},
      {"before had no final newline", "a\nb", "a\nb\nc\n", 0, "a\nb"},
      {"current without final newline", "a\nb\n", "a\nB", 0, "a\nb\n"},
      // The second hunk is rejected; the first stays and only the second moves back.
      {"one of two hunks", kTwoBefore, TwoHunks(), 1,
       [] {
         // Starting from the current text keeps new-a and new-b, the first hunk's lines; only the
         // ten characters of changed15 and its line feed go back.
         std::string s = TwoHunks();
         s.replace(s.find("changed15\n"), 10, "l15\n");
         return s;
       }()},
      // Rejecting the first moves the second hunk up by two lines: it still passes.
      {"the other hunk moves", kTwoBefore, TwoHunks(), 0,
       [] {
         // Starting from the before text leaves the first hunk out, and the second change is then
         // made by hand at its old place.
         std::string s = kTwoBefore;
         s.replace(s.find("l15\n"), 4, "changed15\n");
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RejectSnapshotAuthority a = AuthorityOf(c.before, c.current);
    ASSERT_FALSE(a.hunk_result.file_level) << a.hunk_result.reason;
    ASSERT_LT(c.hunk, a.hunk_result.hunks.size());
    const std::string& id = a.hunk_result.hunks[c.hunk].id;
    auto got = planRejectCandidate(id, a);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->result_bytes, c.want);
    EXPECT_EQ(got->result_fingerprint, Fp(c.want));
    EXPECT_TRUE(got->unrelated_hunks_preserved);
    // The call that returns only the fingerprint must agree with the full plan, since the host
    // stores its answer in the authority a preview is planned from.
    auto fp = ExpectedRejectResultFingerprint(id, a);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, Fp(c.want));
  }
}

// Each case starts from an authority built from two texts, lets change edit it, and expects the
// same words from both entry points. The exact text matters because it shows which check refused.
TEST(PlanReject, Refusals) {
  struct Case {
    std::string name;
    std::string before;
    std::string current;
    std::function<std::string(RejectSnapshotAuthority&)> change;  // returns the hunk id to reject
    std::string want;
  } cases[] = {
      {"empty current text", "a\nb\n", "", [](auto& a) { return a.hunk_result.hunks[0].id; },
       "selective reject hunk context does not match reviewed bytes"},
      {"a hunk of another snapshot", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // The id is still found in the list, so the refusal comes from comparing the hunk's own
         // snapshot id with the list's.
         a.hunk_result.hunks[0].snapshot_id = "snapshot-00000000000000000000000000000000";
         return a.hunk_result.hunks[0].id;
       },
       "selective reject hunk \"" + AuthorityOf("a\nb\n", "a\nB\n").hunk_result.hunks[0].id +
           "\" not found in snapshot"},
      {"an unknown hunk", "a\nb\n", "a\nB\n", [](auto&) { return std::string("hunk-x"); },
       "selective reject hunk \"hunk-x\" not found in snapshot"},
      {"an unrelated hunk changed", kTwoBefore, TwoHunks(),
       [](auto& a) {
         // The first hunk can still be put back. The second one's signature now holds a line that
         // the new diff does not produce, so the two lists differ.
         a.hunk_result.hunks[1].lines.push_back("+smuggled");
         return a.hunk_result.hunks[0].id;
       },
       "selective reject would alter an unrelated hunk"},
      {"an unrelated hunk too many", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // Rejecting the one real hunk gives back the before text and a diff with no hunks, while
         // the copy under another id still counts as wanted: one signature against none.
         Hunk extra = a.hunk_result.hunks[0];
         extra.id = "hunk-extra";
         a.hunk_result.hunks.push_back(extra);
         return a.hunk_result.hunks[0].id;
       },
       "selective reject would alter an unrelated hunk"},
      {"a file-level change", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // The hunk itself stays in the list, so the flag alone causes the refusal, and the reason
         // set below is carried into its text.
         a.hunk_result.file_level = true;
         a.hunk_result.reason = "binary";
         return a.hunk_result.hunks[0].id;
       },
       "selective reject refused: binary"},
      {"no path", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // The hunk list has no reason of its own here, so the text falls back to hunk-ineligible.
         a.file.path.clear();
         return a.hunk_result.hunks[0].id;
       },
       "selective reject refused: hunk-ineligible"},
      {"current bytes now binary", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // The length is given because the NUL would otherwise end the string after its first
         // character.
         a.current_bytes = std::string("a\0B\n", 4);
         return a.hunk_result.hunks[0].id;
       },
       "selective reject refused: binary"},
      {"the mark differs", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // Only one side now has the mark, and that is checked before the hunk is looked up.
         a.current_bytes = kBOM + a.current_bytes;
         return a.hunk_result.hunks[0].id;
       },
       "selective reject refused: encoding-mismatch"},
      {"the reviewed bytes moved", "a\nb\n", "a\nB\n",
       [](auto& a) {
         // The hunk still names its old start, but the lines now sit one place lower, so its new
         // side no longer matches there.
         a.current_bytes = "top\n" + a.current_bytes;
         return a.hunk_result.hunks[0].id;
       },
       "selective reject hunk context does not match reviewed bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RejectSnapshotAuthority a = AuthorityOf(c.before, c.current);
    ASSERT_FALSE(a.hunk_result.hunks.empty()) << a.hunk_result.reason;
    const std::string id = c.change(a);
    auto got = planRejectCandidate(id, a);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(FailureOf(ExpectedRejectResultFingerprint(id, a)).Text(), c.want);
  }
}

TEST(PlanReject, RevalidatedResultThatIsNoLongerText) {
  // A before state that no longer matches its snapshot makes the result's own hunks
  // file-level: the result cannot be checked, so it is refused.
  RejectSnapshotAuthority a = AuthorityOf("a\nb\n", "a\nB\n");
  // before_bytes keep the old text, so decoding and putting the hunk back succeed, and the
  // mismatch shows only when the result is diffed again.
  a.file.earliest_before->content = "other\n";
  auto got = planRejectCandidate(a.hunk_result.hunks[0].id, a);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "selective reject result cannot be revalidated: before-state-mismatch");
}

// The plan's refusals reach the changes panel: each is said in the interface's
// language, a reason named by a code stays that code, and a hunk the snapshot does
// not hold is known by its cause whatever the words.
TEST(PlanReject, RefusalsAreSaidInTheInterfacesLanguage) {
  struct Case {
    const i18n::Messages* messages;
    std::string_view unknown, context, unrelated, code, revalidated;
  } cases[] = {
      {&i18n::English(), "selective reject hunk \"hunk-x\" not found in snapshot",
       "selective reject hunk context does not match reviewed bytes", "selective reject would alter an unrelated hunk",
       "selective reject refused: encoding-mismatch",
       "selective reject result cannot be revalidated: before-state-mismatch"},
      {&i18n::SimplifiedChinese(), "更改块 \"hunk-x\" 不在这份更改列表中", "更改块的上下文与审阅时的文件内容不一致",
       "这次拒绝会改动另一个无关的更改块", "无法拒绝这个更改块：encoding-mismatch",
       "拒绝后的结果无法重新验证：before-state-mismatch"},
      {&i18n::TraditionalChinese(), "變更區塊 \"hunk-x\" 不在這份變更清單中", "變更區塊的上下文與審閱時的檔案內容不一致",
       "這次拒絕會改動另一個無關的變更區塊", "無法拒絕這個變更區塊：encoding-mismatch",
       "拒絕後的結果無法重新驗證：before-state-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unknown);
    i18n::testing::ScopedInterface in(*c.messages);
    // Each block below takes a new authority, so one block's edit cannot cause another's refusal.
    const auto fresh = [] { return AuthorityOf("a\nb\n", "a\nB\n"); };
    const auto first = [](const RejectSnapshotAuthority& a) { return a.hunk_result.hunks[0].id; };

    const Error unknown = FailureOf(ExpectedRejectResultFingerprint("hunk-x", fresh()));
    EXPECT_EQ(unknown.Text(), c.unknown);
    // The words differ by language, so a caller has to recognise this refusal by the error it
    // wraps and not by its text.
    EXPECT_TRUE(unknown.Is(kErrRejectHunkNotInSnapshot));

    RejectSnapshotAuthority moved = fresh();
    moved.current_bytes = "top\n" + moved.current_bytes;
    EXPECT_EQ(FailureOf(planRejectCandidate(first(moved), moved)).Text(), c.context);

    RejectSnapshotAuthority extra = fresh();
    // Copied out before push_back, which may move the vector's storage and leave a reference
    // dangling.
    Hunk another = extra.hunk_result.hunks[0];
    another.id = "hunk-extra";
    extra.hunk_result.hunks.push_back(another);
    const Error unrelated = FailureOf(planRejectCandidate(first(extra), extra));
    EXPECT_EQ(unrelated.Text(), c.unrelated);
    // This refusal must not carry the same cause, or it would pass for a hunk that had left the
    // list.
    EXPECT_FALSE(unrelated.Is(kErrRejectHunkNotInSnapshot));

    RejectSnapshotAuthority marked = fresh();
    marked.current_bytes = kBOM + marked.current_bytes;
    EXPECT_EQ(FailureOf(planRejectCandidate(first(marked), marked)).Text(), c.code);

    RejectSnapshotAuthority other_before = fresh();
    other_before.file.earliest_before->content = "other\n";
    EXPECT_EQ(FailureOf(planRejectCandidate(first(other_before), other_before)).Text(), c.revalidated);
  }
}

}  // namespace
}  // namespace kestrune::provenance
