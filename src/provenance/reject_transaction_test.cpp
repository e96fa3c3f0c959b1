// The reject transaction's ending for a failure at each of its six steps: nothing
// touched ("incomplete", or "stale" with the intent dropped), or "recovery-required"
// under the intent's id once the file may have changed.
#include "provenance/reject_transaction.h"

#include <gtest/gtest.h>

#include "fileutil/pinned.h"
#include "provenance/reject_recovery.h"

namespace kestrune::provenance {
namespace {

rejectIntent Intent() {
  rejectIntent in;
  in.id = "reject-1";
  in.receipt_id = "receipt-1";
  in.path = "a.txt";
  in.result_bytes = "after\n";
  // Computed from result_bytes because the transaction compares the observed bytes with both; a
  // mismatch here would end every row that gets past observe in recovery.
  in.result = checkpoint::fingerprintBytes(in.result_bytes);
  in.before = checkpoint::fingerprintBytes("before\n");
  return in;
}

TEST(RejectTransaction, EachStepsFailure) {
  const Error boom = Error::New("boom");
  // Wrapped with %w, so the error still matches kErrStaleRootAuthority while its text says more
  // than the bare sentinel.
  const Error stale = Errorf("%w: moved", fileutil::kErrStaleRootAuthority);
  // A fault replaces one or more working steps with versions that do not note themselves.
  // want_calls therefore lists the steps that succeeded, and the failing step is missing from it:
  // "write" expects persist and reauthorize only.
  struct Case {
    const char* name;
    std::function<void(rejectTransactionOps&)> fault;
    std::string outcome;
    std::string reason;
    std::vector<std::string> want_calls;
  };
  // Reauthorize and write appear twice, with a stale error and an ordinary one, since only the
  // stale one drops the intent. "observe other bytes" succeeds as a call but returns "after"
  // without its line feed, so the comparison is what fails.
  const std::vector<Case> cases = {
      {"none",
       [](auto&) {},
       "applied",
       "",
       {"persist", "reauthorize", "write", "observe", "record", "clear"}},
      {"persist",
       [&](auto& o) { o.persist = [&](auto&) { return boom; }; },
       "incomplete",
       "persist intent: boom",
       {}},
      {"reauthorize stale",
       [&](auto& o) { o.reauthorize = [&](auto) { return stale; }; },
       "stale",
       "reauthorize root: " + stale.Text(),
       {"persist", "clear"}},
      {"reauthorize",
       [&](auto& o) { o.reauthorize = [&](auto) { return boom; }; },
       "recovery-required",
       "reauthorize root: boom",
       {"persist"}},
      {"write stale",
       [&](auto& o) { o.write = [&](auto) { return stale; }; },
       "stale",
       "write result: " + stale.Text(),
       {"persist", "reauthorize", "clear"}},
      {"write stale, clear fails",
       [&](auto& o) {
         // Two faults at once: the write finds the path stale, then dropping the intent fails. The
         // outcome turns from stale to recovery-required, and the reason joins both causes with a
         // line break.
         o.write = [&](auto) { return stale; };
         o.clear = [&](auto) { return boom; };
       },
       "recovery-required",
       "clear stale intent: " + stale.Text() + "\nboom",
       {"persist", "reauthorize"}},
      {"write",
       [&](auto& o) { o.write = [&](auto) { return boom; }; },
       "recovery-required",
       "write result: boom",
       {"persist", "reauthorize"}},
      {"observe",
       [&](auto& o) { o.observe = [&]() -> Result<std::string> { return std::unexpected(boom); }; },
       "recovery-required",
       "observe result: boom",
       {"persist", "reauthorize", "write"}},
      {"observe other bytes",
       [](auto& o) { o.observe = []() -> Result<std::string> { return "after"; }; },
       "recovery-required",
       "observe result: exact result fingerprint mismatch",
       {"persist", "reauthorize", "write"}},
      {"record",
       [&](auto& o) { o.record = [&](auto&) { return boom; }; },
       "recovery-required",
       "record receipt: boom",
       {"persist", "reauthorize", "write", "observe"}},
      {"clear",
       [&](auto& o) { o.clear = [&](auto) { return boom; }; },
       "recovery-required",
       "clear intent: boom",
       {"persist", "reauthorize", "write", "observe", "record"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    // Calls are collected afresh for each row, in order, so the comparison below checks sequence
    // as well as presence.
    auto note = [&](const char* step) { calls.push_back(step); };
    rejectTransactionOps ops;
    // The comma operator notes the step first and then yields an empty Error, which counts as
    // success.
    ops.persist = [&](const rejectIntent&) { return note("persist"), Error(); };
    ops.reauthorize = [&](std::string_view) { return note("reauthorize"), Error(); };
    ops.write = [&](std::string_view) { return note("write"), Error(); };
    // Must equal the intent's result_bytes exactly, or the rows meant to reach record and clear
    // would stop at the mismatch.
    ops.observe = [&]() -> Result<std::string> { return note("observe"), std::string("after\n"); };
    ops.record = [&](const checkpoint::EditReceipt&) { return note("record"), Error(); };
    ops.clear = [&](std::string_view) { return note("clear"), Error(); };
    // Applied after the working steps are set; the other way round they would overwrite the fault.
    c.fault(ops);
    RejectResult r = executeRejectTransaction(ops, Intent());
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // The id is handed out only when there is something to recover; the other outcomes must leave
    // it empty.
    EXPECT_EQ(r.recovery_id, c.outcome == kRejectRecoveryRequired ? "reject-1" : "") << c.name;
    EXPECT_EQ(r.receipt_id, "receipt-1") << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
  }
  // With no operations set, the result is built without the intent and has no receipt id, so this
  // case cannot share the loop's expectations.
  EXPECT_EQ(executeRejectTransaction({}, Intent()).reason,
            "selective reject transaction operations are incomplete");
}

}  // namespace
}  // namespace kestrune::provenance
