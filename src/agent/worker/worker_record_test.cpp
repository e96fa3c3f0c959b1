/*
 * Checks the record's rules without a store or any files. The validation cases start from one
 * valid record and change it, expecting the exact error text or "<ok>". The other tests cover the
 * normalising functions, the list of recent submissions, the generated ids and tokens, and the
 * JSON text with its way back into a record.
 */
#include "agent/worker/worker_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/worker/worker_test_util.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using testing::errText;

// The base of the validation and JSON tests, and it must itself pass validation: otherwise many
// cases would report its fault instead of their own. The fields left unset here are those that may
// be empty.
PersistentWorker validWorker() {
  PersistentWorker w;
  w.version = 1;
  w.id = "wk_20260101_000000_000000000_0123456789abcdef";
  w.owner_session = "session-a";
  w.label = "reviewer";
  w.status = std::string(kWorkerIdle);
  w.capability.access = kWorkerReadOnly;
  // The odd 5 nanoseconds make the JSON test show that the fraction survives in full, as
  // "00:00:00.000000005Z".
  w.created_at = Time::Unix(1767225600, 5);
  // Equal times are the earliest permitted update; the case "updated 1ns early" steps just past
  // that limit.
  w.updated_at = w.created_at;
  return w;
}

TEST(ValidatePersistentWorker, FirstBrokenRuleDecides) {
  using Change = std::function<void(PersistentWorker&)>;
  // The name appears only in failure messages. Most rows break a single rule, and the "<ok>" rows
  // mark what is still allowed, such as an id of one letter after the prefix.
  struct Case {
    const char* name;
    Change change;
    const char* want;
  } cases[] = {
      {"valid", [](auto&) {}, "<ok>"},
      {"version 2", [](auto& w) { w.version = 2; }, "unsupported worker metadata version 2"},
      {"bare prefix id", [](auto& w) { w.id = "wk_"; }, "invalid worker id \"wk_\""},
      {"id with dot", [](auto& w) { w.id = "wk_a.b"; }, "invalid worker id \"wk_a.b\""},
      {"one letter id", [](auto& w) { w.id = "wk_a"; }, "<ok>"},
      {"owner padded", [](auto& w) { w.owner_session = " session-a"; }, "worker owner session is invalid"},
      {"owner blank", [](auto& w) { w.owner_session = "  "; }, "worker owner session is invalid"},
      {"label padded", [](auto& w) { w.label = "reviewer\n"; }, "worker label is invalid"},
      {"status unknown", [](auto& w) { w.status = "paused"; }, "unsupported worker status \"paused\""},
      {"running without token", [](auto& w) { w.status = "running"; }, "running worker has no run token"},
      {"running with token",
       [](auto& w) {
         // Status and token have to change together: either one alone is an error, as the cases
         // around this one show.
         w.status = "running";
         w.active_run_token = "t";
       },
       "<ok>"},
      {"idle keeps token", [](auto& w) { w.active_run_token = "t"; },
       "terminal worker status \"idle\" retains active execution identity"},
      {"archived keeps job",
       [](auto& w) {
         w.status = "archived";
         // One leftover field is enough for refusal, even with no token present.
         w.active_job_id = "job";
       },
       "terminal worker status \"archived\" retains active execution identity"},
      {"done keeps owner",
       [](auto& w) {
         w.status = "done";
         // The recorded process counts as execution identity too, so a pid by itself is refused
         // once the run is over.
         w.active_run_owner.pid = 7;
       },
       "terminal worker status \"done\" retains active execution identity"},
      {"ref with slash", [](auto& w) { w.transcript_ref = "sa_../x"; },
       "invalid subagent reference \"sa_../x\""},
      {"bare ref", [](auto& w) { w.transcript_ref = "sa_"; }, "<ok>"},
      {"updated 1ns early", [](auto& w) { w.updated_at = w.created_at.Add(std::chrono::nanoseconds(-1)); },
       "worker timestamps are invalid"},
      {"no created", [](auto& w) { w.created_at = Time(); }, "worker timestamps are invalid"},
      {"empty access", [](auto& w) { w.capability.access = ""; }, "worker capability is not normalized"},
      {"Writer access", [](auto& w) { w.capability.access = "Writer"; },
       "unsupported worker access \"Writer\""},
      {"unsorted tools",
       [](auto& w) {
         // Both names are fine in themselves; only their order is wrong.
         w.capability.tools = {"read", "grep"};
       },
       "worker capability is not normalized"},
      {"padded model", [](auto& w) { w.capability.model = " m"; }, "worker capability is not normalized"},
      {"active id with tab",
       [](auto& w) {
         // The record must be validly running first, or the identity check would refuse it before
         // the submission id is looked at.
         w.status = "running";
         w.active_run_token = "t";
         w.active_submission_id = "a\tb";
       },
       "active submission id is invalid: worker submission id contains control characters"},
      {"recent blank", [](auto& w) { w.recent_submission_ids = {""}; },
       "recent submission id \"\" is invalid"},
      {"recent padded", [](auto& w) { w.recent_submission_ids = {" a"}; },
       "recent submission id \" a\" is invalid"},
      {"recent repeated",
       [](auto& w) {
         w.recent_submission_ids = {"a", "b", "a"};
       },
       "recent submission id \"a\" is duplicated"},
      {"recent 33",
       [](auto& w) {
         // The ids are all distinct, so the length of the list is the only rule broken.
         for (int i = 0; i < 33; ++i) w.recent_submission_ids.push_back(Sprintf("s%d", i));
       },
       "recent submission history exceeds 32 entries"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so no change leaks into the next.
    PersistentWorker w = validWorker();
    c.change(w);
    EXPECT_EQ(errText(validatePersistentWorker(w)), c.want) << c.name;
  }
}

TEST(NormalizeWorkerCapability, ToolsTrimmedDistinctSorted) {
  // Five entries become three: the blank one and the second "grep" go, and "bash" and "read_file"
  // lose their spaces before sorting.
  auto c = normalizeWorkerCapability("", {"grep", " ", " read_file", "grep", "bash "}, 3, " m ", " high ");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access, kWorkerReadOnly);
  EXPECT_EQ(c->tools, (std::vector<std::string>{"bash", "grep", "read_file"}));
  EXPECT_EQ(c->max_steps, 3);
  EXPECT_EQ(c->model, "m");
  EXPECT_EQ(c->effort, "high");
  // Tools, model and effort are trimmed, but access has to match exactly.
  EXPECT_EQ(errText(normalizeWorkerCapability(" writer", {}, 0, "", "")),
            "unsupported worker access \" writer\"");
  EXPECT_EQ(errText(normalizeWorkerCapability("writer", {}, -1, "", "")),
            "worker max steps cannot be negative");
}

TEST(NormalizeWorkerSubmissionID, LengthAndControlCharacters) {
  // The lengths sit on both sides of the limit: 128 bytes pass, also with padding around them, and
  // 129 do not. The last row shows that bytes of non-ASCII letters are not taken for control
  // characters.
  struct Case {
    std::string in;
    std::string want;  // the normalised id or the error text
  } cases[] = {
      {"  abc  ", "abc"},
      {"", ""},
      {std::string(128, 'x'), std::string(128, 'x')},
      {" " + std::string(128, 'x') + " ", std::string(128, 'x')},
      {std::string(129, 'x'), "worker submission id exceeds 128 bytes"},
      {"a\tb", "worker submission id contains control characters"},
      {"a\x7f", "worker submission id contains control characters"},
      {"größe-\u00e9", "größe-\u00e9"},
  };
  for (const auto& c : cases) {
    auto got = normalizeWorkerSubmissionID(c.in);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.in;
  }
}

// After s0 to s31 the list is full. Adding " s0 " again moves s0 to the end and leaves 32 entries,
// s1 first. Adding s32 makes 33, so s1 is dropped and s2 leads.
TEST(RememberWorkerSubmission, MovesRepeatsToTheEndAndKeepsTheNewest32) {
  PersistentWorker w;
  for (int i = 0; i < 32; ++i) rememberWorkerSubmission(w, Sprintf("s%d", i));
  rememberWorkerSubmission(w, " s0 ");
  EXPECT_EQ(w.recent_submission_ids.size(), 32u);
  EXPECT_EQ(w.recent_submission_ids.front(), "s1");
  EXPECT_EQ(w.recent_submission_ids.back(), "s0");
  rememberWorkerSubmission(w, "s32");
  EXPECT_EQ(w.recent_submission_ids.size(), 32u);
  EXPECT_EQ(w.recent_submission_ids.front(), "s2");
  auto before = w.recent_submission_ids;
  // A blank id and one with a newline inside are ignored without an error, so the list must stay
  // exactly as it was.
  rememberWorkerSubmission(w, "  ");
  rememberWorkerSubmission(w, "bad\nid");
  EXPECT_EQ(w.recent_submission_ids, before);
}

TEST(WorkerIDs, FormsAndValidity) {
  // The time is 05:06:07 at an offset of 3600 seconds, and the id is expected to show 040607: ids
  // are stamped in UTC, whatever the offset of the clock's time.
  FakeClock clock(Time::Date(2026, 3, 4, 5, 6, 7, 890, 3600));
  std::string id = newWorkerID(clock);
  // 3 characters of prefix, 26 for the time groups with their underscores, and 16 random hex
  // digits.
  EXPECT_EQ(id.size(), 45u);
  EXPECT_TRUE(id.starts_with("wk_20260304_040607_000000000_")) << id;
  EXPECT_TRUE(validWorkerID(id));
  // The clock has not moved, so the random digits alone keep the two ids apart.
  EXPECT_NE(newWorkerID(clock), id);
  std::string token = newWorkerRunToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An id with the prefix of queued assignments is not a worker id, even though its characters are
  // allowed.
  EXPECT_FALSE(validWorkerID("wq_abc"));
  EXPECT_FALSE(validWorkerID("wk_a b"));
}

// Compares the whole text, so the order of the keys counts as well as their presence. Unset fields
// such as role, maxSteps and transcriptRef must not appear, and "<" and ">" are written as
// escapes.
TEST(PersistentWorkerJson, KeysInOrderAndEmptyFieldsLeftOut) {
  PersistentWorker w = validWorker();
  w.status = kWorkerRunning;
  w.active_run_token = "tok";
  w.capability.tools = {"grep"};
  w.recent_submission_ids = {"s<1>"};
  EXPECT_EQ(MustMarshal(Json(w)),
            R"({"version":1,"id":"wk_20260101_000000_000000000_0123456789abcdef","ownerSession":"session-a",)"
            R"("label":"reviewer","status":"running","capability":{"access":"read_only","tools":["grep"]},)"
            R"("activeRunToken":"tok","recentSubmissionIds":["s\u003c1\u003e"],)"
            R"("createdAt":"2026-01-01T00:00:00.000000005Z","updatedAt":"2026-01-01T00:00:00.000000005Z"})");
  // Keys that were left out keep the defaults of this fresh record, which is why the result can
  // equal the original.
  PersistentWorker back;
  ASSERT_TRUE(FromJson(Json(w), &back).ok());
  EXPECT_EQ(back, w);
}

}  // namespace
}  // namespace kestrune::agent
