// Staleness of a stored preview when it is applied, and the apply decision.
#include "provenance/reject_stale.h"

#include <gtest/gtest.h>

#include <functional>

#include "i18n/testing.h"
#include "provenance/reject_fixtures.h"
#include "provenance/reject_service.h"

namespace kestrune::provenance {
namespace {

using testing::AuthorityOf;
using testing::Fp;

// The two texts differ in line five alone, so the diff has a single hunk and rejecting it turns E
// back into e. Ten lines leave room outside that hunk: a case below changes line ten and still
// finds the hunk intact.
const std::string kStaleBefore = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
const std::string kStaleCurrent = "a\nb\nc\nd\nE\nf\ng\nh\ni\nj\n";

// Plans the reject of the first hunk in a. The streamed message is evaluated only when the
// expectation fails, so error() is not read on a preview that was made.
RejectPreview Planned(const RejectSnapshotAuthority& a) {
  auto p = newRejectPreview(a.hunk_result.hunks.at(0).id, a);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return std::move(*p);
}

RejectSnapshotAuthority Fresh() {
  RejectSnapshotAuthority a = AuthorityOf(kStaleBefore, kStaleCurrent);
  // The file has one hunk, so rejecting it must give back the whole earlier text; that is why the
  // expected result is the fingerprint of kStaleBefore.
  a.expected_reject_result = Fp(kStaleBefore);
  return a;
}

TEST(StaleRejectAuthority, FirstFailingCheckInOrder) {
  // The preview is bound to one Fresh() value and compared with others built separately, so a
  // match rests on equal contents, not on a shared object.
  const RejectPreview preview = Planned(Fresh());
  using Change = std::function<void(RejectSnapshotAuthority&)>;
  // Row order is the order of checks being tested. A binding added to staleRejectAuthority needs
  // its row at the same position, or the cumulative loop below reports the wrong name.
  const std::pair<Change, std::string_view> checks[] = {
      {[](auto& a) { a.tab_id = "tab-2"; }, "stale-tab"},
      {[](auto& a) { a.root_identity = "root-other"; }, "stale-root"},
      {[](auto& a) { a.scope.session_id = "session-2"; }, "stale-session"},
      {[](auto& a) { a.controller_boot_id = "boot-2"; }, "stale-controller-boot"},
      {[](auto& a) { a.scope.controller_epoch = 4; }, "stale-controller-epoch"},
      {[](auto& a) { a.scope.journal_generation = 8; }, "stale-journal-generation"},
      {[](auto& a) { a.hunk_result.snapshot_id = "snapshot-other"; }, "stale-snapshot"},
      {[](auto& a) { a.hunk_result.hunks.clear(); }, "stale-hunk"},
      {[](auto& a) { a.file.current = Fp("other"); }, "stale-current-fingerprint"},
      {[](auto& a) { a.expected_reject_result = Fp("other"); }, "stale-result-fingerprint"},
      {[](auto& a) { a.root_handle_identity = "unix:9:9"; }, "stale-root-handle"},
  };
  EXPECT_EQ(staleRejectAuthority(preview, Fresh()), "");
  // Every check from i on fails at once: the i-th is the one reported.
  for (size_t i = 0; i < std::size(checks); ++i) {
    RejectSnapshotAuthority fresh = Fresh();
    // Changes pile up from row i to the end. With i = 9 both the expected result and the root
    // handle are wrong, and "stale-result-fingerprint" must win; with i = 0 all the bindings are
    // wrong and "stale-tab" must.
    for (size_t k = i; k < std::size(checks); ++k) checks[k].first(fresh);
    EXPECT_EQ(staleRejectAuthority(preview, fresh), checks[i].second);
  }
  // Zero fingerprints vouch for nothing and contradict nothing.
  RejectSnapshotAuthority zero = Fresh();
  // These values differ from the preview's just as Fp("other") does in the table, yet they must be
  // passed over, not reported.
  zero.file.current = checkpoint::absentFingerprint();
  zero.expected_reject_result = checkpoint::absentFingerprint();
  EXPECT_EQ(staleRejectAuthority(preview, zero), "");
}

TEST(StaleCurrentReason, WhyTheBytesDiffer) {
  // The planned hunk's new side holds E between its context lines. Altering j leaves it in place,
  // two lines put in front move it down by two, and X in place of E means it is found nowhere. The
  // text with a NUL is given its length, 2, because a plain literal would end at the NUL.
  const RejectPreview preview = Planned(Fresh());
  struct Case {
    std::string name;
    std::string current;
    std::string_view want;
  } cases[] = {
      {"changed elsewhere", "a\nb\nc\nd\nE\nf\ng\nh\ni\nJ\n", "stale-current-fingerprint"},
      {"two lines lower", "0\n00\na\nb\nc\nd\nE\nf\ng\nh\ni\nj\n", "context-shifted"},
      {"the new lines gone", "a\nb\nc\nd\nX\nf\ng\nh\ni\nj\n", "overlapping-edit"},
      {"no longer text", std::string("a\0", 2), "overlapping-edit"},
  };
  for (const auto& c : cases) EXPECT_EQ(staleCurrentReason(c.current, preview), c.want) << c.name;
  RejectSnapshotAuthority without = Fresh();
  RejectPreview lost = Planned(without);
  // With the hunk list emptied after planning, the preview's hunk cannot be looked up, so nothing
  // can be called shifted or overlapping and the fingerprint reason is the fallback, whatever the
  // current bytes are.
  lost.snapshot.hunk_result.hunks.clear();
  EXPECT_EQ(staleCurrentReason("anything", lost), "stale-current-fingerprint");
}

TEST(ApplyRejectCandidate, Outcomes) {
  RejectSnapshotAuthority conflicted = Fresh();
  // This source is what makes a preview planned from the authority a conflict. It is not one of
  // the bindings compared at apply time, so the plain preview still holds against conflicted.
  conflicted.file.sources = {std::string(kSourceExternalAfterAgent)};
  const RejectPreview plain = Planned(Fresh());
  const RejectPreview conflict = Planned(conflicted);
  // The refusal and force rows mean nothing unless planning set this flag, hence an assertion that
  // stops the test.
  ASSERT_TRUE(conflict.conflict);
  std::string written;
  const RejectWrite write = [&](std::string_view bytes) {
    written = bytes;
    return Error();
  };
  const RejectWrite failing = [](std::string_view) { return Error::New("disk full"); };
  RejectSnapshotAuthority moved = Fresh();
  // Only the epoch differs from Fresh(), and its row passes matching bytes, so the authority is
  // the sole cause of that stale outcome.
  moved.scope.controller_epoch = 9;
  // Each row passes the checks that come before the one it aims at. "no writer" needs force to get
  // past the refusal, and its nullptr becomes an empty RejectWrite. "write fails" reaches its
  // writer without force although fresh is conflicted, because the conflict flag is read from the
  // preview.
  struct Case {
    std::string name;
    const RejectPreview* preview;
    const RejectSnapshotAuthority* fresh;
    std::string current;
    bool force;
    RejectWrite write;
    std::string_view outcome;
    std::string_view reason;
  } cases[] = {
      {"authority moved on", &plain, &moved, kStaleCurrent, false, write, kRejectStale,
       "stale-controller-epoch"},
      {"bytes changed", &plain, &conflicted, "a\n", false, write, kRejectStale, "overlapping-edit"},
      {"conflict without force", &conflict, &conflicted, kStaleCurrent, false, write, kRejectRefused,
       "external-after-agent-force-required"},
      {"no writer", &conflict, &conflicted, kStaleCurrent, true, nullptr, kRejectIncomplete,
       "selective reject writer is unavailable"},
      {"write fails", &plain, &conflicted, kStaleCurrent, false, failing, kRejectIncomplete, "disk full"},
      {"applied", &conflict, &conflicted, kStaleCurrent, true, write, kRejectApplied, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share this string through write, so bytes left from an earlier row would hide a
    // write that should not have happened.
    written.clear();
    RejectResult r = applyRejectCandidate(c.current, c.force, c.write, *c.preview, *c.fresh);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.path, "a.txt");
    // Both fingerprints come from the preview, not from the bytes passed in: the "bytes changed"
    // row hands over "a\n" and still expects the planned pair.
    EXPECT_EQ(r.before, Fp(kStaleCurrent));
    EXPECT_EQ(r.result, Fp(kStaleBefore));
    EXPECT_EQ(written, c.outcome == kRejectApplied ? kStaleBefore : "");
  }
}

// The apply's own reason is in the interface's language; a code stays a code.
TEST(ApplyRejectCandidate, ItsOwnReasonIsInTheInterfacesLanguage) {
  RejectSnapshotAuthority conflicted = Fresh();
  conflicted.file.sources = {std::string(kSourceExternalAfterAgent)};
  const RejectPreview conflict = Planned(conflicted);
  struct Case {
    const i18n::Messages* messages;
    std::string_view no_writer;
  } cases[] = {
      {&i18n::English(), "selective reject writer is unavailable"},
      {&i18n::SimplifiedChinese(), "选择性拒绝的写入程序不可用"},
      {&i18n::TraditionalChinese(), "選擇性拒絕的寫入程式無法使用"},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so one row's language ends before the next begins.
    i18n::testing::ScopedInterface in(*c.messages);
    // Force takes the conflicting preview past the refusal, so the missing writer is what gets
    // reported.
    EXPECT_EQ(applyRejectCandidate(kStaleCurrent, true, nullptr, conflict, conflicted).reason, c.no_writer);
    // The writer is missing here too, yet the refusal is returned: force is checked before the
    // writer, and its reason is a code that stays the same in all three languages.
    EXPECT_EQ(applyRejectCandidate(kStaleCurrent, false, nullptr, conflict, conflicted).reason,
              "external-after-agent-force-required");
  }
}

}  // namespace
}  // namespace kestrune::provenance
