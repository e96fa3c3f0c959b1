/*
 * Runs the three job tools against a real job manager whose timers are faked and whose jobs are
 * held open by a gate, so each state of a job can be reached without sleeping. The fixture ties
 * the manager and session "s1" into one context, and the tests start jobs on the manager directly
 * and then look at them through the tools. Expected texts are compared literally, since they are
 * what the model reads.
 */
#include "tool/builtin/job_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace kestrune::tool::builtin {
namespace {

using namespace std::chrono_literals;

// The manager is declared after the timers and the temporary directory it was built with, so it is
// destroyed before them.
class JobToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ =
        jobs::NewManager(nullptr, {jobs::WithTimer(timers_.Func()), jobs::WithTempRootParent(tmp_.path())});
    ctx_ = jobs::WithSession(jobs::WithManager(Context::Background(), manager_), "s1");
  }
  void TearDown() override {
    // The gate opens before the manager closes, so a job body still waiting on it can return. A
    // test may already have closed the gate, so closing it twice has to be harmless.
    gate_->Close();
    manager_->Close();
  }

  ExecuteResult Call(const ToolPtr& t, std::string_view args) const { return t->Execute(ctx_, args); }

  fileutil::testing::TempDir tmp_;
  jobs::testing::FakeTimers timers_;
  jobs::ManagerPtr manager_;
  Context ctx_;
  std::shared_ptr<jobs::DoneSignal> gate_ = std::make_shared<jobs::DoneSignal>();
  ToolPtr output_ = NewBashOutput(), kill_ = NewKillShell(), wait_ = NewWait();
};

TEST_F(JobToolsTest, ContractTexts) {
  EXPECT_EQ(output_->Name(), "bash_output");
  EXPECT_TRUE(output_->ReadOnly());
  // The comparison is byte for byte, key order included: "type" comes before "properties", which
  // an alphabetically sorted object would not give.
  EXPECT_EQ(
      output_->Schema(),
      R"({"type":"object","properties":{"job_id":{"type":"string","description":"The background job id (e.g. \"bash-1\") returned when it was started."},"filter":{"type":"string","description":"Optional regular expression; only matching lines of the new output are returned."}},"required":["job_id"]})");
  EXPECT_EQ(kill_->Name(), "kill_shell");
  EXPECT_FALSE(kill_->ReadOnly());
  EXPECT_EQ(wait_->Name(), "wait");
  EXPECT_TRUE(wait_->ReadOnly());
  EXPECT_EQ(
      wait_->Schema(),
      R"({"type":"object","properties":{"job_ids":{"type":"array","items":{"type":"string"},"description":"Background job ids to wait for. Omit to wait for every currently-running job."},"timeout_seconds":{"type":"integer","minimum":1,"description":"Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish."}}})");
}

TEST_F(JobToolsTest, RefusalsAsTheModelSeesThem) {
  // want is only a prefix of the error, so the cases ending in "invalid args: " fix the kind of
  // refusal and not its details. The last case passes empty arguments without a manager: it must
  // get past decoding and fail on the lookup.
  struct Case {
    ToolPtr tool;
    Context ctx;
    std::string args, want;
  } cases[] = {
      {output_, ctx_, "[]", "invalid args: json: cannot unmarshal array into Go value of type object"},
      {output_, ctx_, R"({"job_id":""})", "job_id is required"},
      {output_, Context::Background(), R"({"job_id":"bash-1"})",
       "background jobs are not available in this context"},
      {output_, ctx_, R"({"job_id":"bash-9\n"})", R"(no background job "bash-9\n")"},
      {kill_, ctx_, R"({})", "job_id is required"},
      {kill_, Context::Background(), R"({"job_id":"x"})",
       "background jobs are not available in this context"},
      {wait_, ctx_, R"({"timeout_seconds":1.5})", "invalid args: "},
      {wait_, ctx_, R"({"job_ids":"bash-1"})", "invalid args: "},
      {wait_, ctx_, R"({"job_ids":[1]})", "invalid args: "},
      {wait_, Context::Background(), "", "background jobs are not available in this context"},
  };
  for (const auto& c : cases) {
    ExecuteResult r = c.tool->Execute(c.ctx, c.args);
    EXPECT_EQ(r.text, "") << c.args;
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.tool->Name() << " " << c.args << ": " << r.err.Text();
  }
}

TEST_F(JobToolsTest, OutputFiltersAndStatus) {
  jobs::testing::WriterTap tap;
  manager_->StartForSession("s1", "bash", "tail -f log", tap.Job(gate_));
  ASSERT_TRUE(tap.WaitWriter());
  // The steps share one job and one read position, so their order matters: each expects only what
  // was written since the step before, and a reordered or removed step changes what the following
  // ones see.
  struct Step {
    std::string write;  // written by the job before the call
    std::string args;
    std::string want_text, want_err;
  } steps[] = {
      {"", R"({"job_id":"bash-1"})", "[bash-1] running\n(no new output)", ""},
      {"alpha\nbeta\n", R"({"job_id":" bash-1 "})", "[ bash-1 ] running\nalpha\nbeta\n",
       ""},  // trimmed lookup
      {"one\ntwo\nthree\n", R"({"job_id":"bash-1","filter":"^t"})", "[bash-1] running\ntwo\nthree", ""},
      {"zzz\n", R"({"job_id":"bash-1","filter":"^nomatch$"})", "[bash-1] running\n(no new output)", ""},
      {"lost\n", R"({"job_id":"bash-1","filter":"("})", "", "invalid filter regexp: missing ): ("},
      {"", R"({"job_id":"bash-1"})", "[bash-1] running\n(no new output)", ""},  // the failed read consumed it
      {"  \n", R"({"job_id":"bash-1"})", "[bash-1] running\n(no new output)", ""},  // blank output
  };
  for (const auto& s : steps) {
    if (!s.write.empty()) tap.Write(s.write);
    ExecuteResult r = Call(output_, s.args);
    EXPECT_EQ(r.text, s.want_text) << s.args;
    EXPECT_EQ(r.err ? r.err.Text() : "", s.want_err) << s.args;
  }
  // Another session never sees the job.
  Context other = jobs::WithSession(jobs::WithManager(Context::Background(), manager_), "s2");
  // The manager is the same and the job still exists, so the session id alone causes this refusal.
  EXPECT_EQ(output_->Execute(other, R"({"job_id":"bash-1"})").err.Text(), R"(no background job "bash-1")");

  // wait gives the whole output, also what was read or filtered away.
  gate_->Close();
  // The closed gate lets the job end, so a wait without a time-out returns. The unknown id "nope"
  // adds neither an entry nor an error.
  ExecuteResult waited = Call(wait_, R"({"job_ids":["bash-1","nope"]})");
  EXPECT_EQ(waited.text, "[bash-1 (tail -f log)] done\nalpha\nbeta\none\ntwo\nthree\nzzz\nlost\n  \n");
}

TEST_F(JobToolsTest, KillAndWait) {
  // With no job running, both forms of empty arguments must return at once instead of blocking.
  EXPECT_EQ(Call(wait_, "").text, "No background jobs to wait for.");
  EXPECT_EQ(Call(wait_, "{}").text, "No background jobs to wait for.");

  jobs::testing::WriterTap tap;
  // The empty label makes the entries below read "[bash-1]", with no parentheses.
  manager_->StartForSession("s1", "bash", "", tap.Job(gate_));
  tap.Write("so far\n");
  // A time-out returns the running job with its output so far.
  std::thread advance([&] {
    ASSERT_TRUE(timers_.WaitArmed(1));
    EXPECT_EQ(timers_.Armed(), std::vector<std::chrono::nanoseconds>{1s});
    timers_.Advance(1s);
  });
  EXPECT_EQ(Call(wait_, R"({"timeout_seconds":1})").text, "[bash-1] running\nso far\n");
  advance.join();

  EXPECT_EQ(Call(kill_, R"({"job_id":"bash-1"})").text, R"(Killed background job "bash-1".)");
  // A job named by id is reported even after it has ended, with its output; the wait without ids
  // that follows covers running jobs only and finds none.
  ExecuteResult killed = Call(wait_, R"({"job_ids":["bash-1"]})");
  EXPECT_EQ(killed.text, "[bash-1] killed\nso far\n");
  EXPECT_EQ(Call(wait_, "").text, "No background jobs to wait for.");  // none running any more
  EXPECT_EQ(Call(kill_, R"({"job_id":"bash-1"})").text,
            R"(Background job "bash-1" was not running (already finished or unknown).)");
  EXPECT_EQ(Call(kill_, R"({"job_id":"nope"})").text,
            R"(Background job "nope" was not running (already finished or unknown).)");
}

}  // namespace
}  // namespace kestrune::tool::builtin
