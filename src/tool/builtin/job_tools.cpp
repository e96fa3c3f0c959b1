/*
 * Turns three model-facing tool calls into calls on the background job manager carried by the
 * context. Each tool supplies a private run that yields either text or an error, and the Execute
 * they share turns that into an ExecuteResult, so a refusal arrives as an error with empty text.
 * Arguments are decoded before the manager is looked up, so malformed input is reported even where
 * jobs are unavailable. The tool objects hold no state: how far a job's output has been read is
 * kept by the manager, under the session and job id.
 */
#include "tool/builtin/job_tools.h"

#include <re2/re2.h>

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

const Error kErrNoJobs = Error::New("background jobs are not available in this context");

// The manager of the call, or the refusal.
Result<std::shared_ptr<jobs::Manager>> managerOf(const Context& ctx) {
  auto manager = jobs::FromContext(ctx);
  if (!manager) return Fail(kErrNoJobs);
  return manager;
}

// An absent job_id leaves the string empty, so a missing and an empty id get the same refusal. The
// id is not trimmed here.
Result<std::string> requiredJobID(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  std::string job_id;
  TRY(argsError(GetString(json, "job_id", &job_id)));
  if (job_id.empty()) return Fail(Error::New("job_id is required"));
  return job_id;
}

// The lines of output in which pattern matches anywhere.
Result<std::string> filterLines(std::string_view output, const std::string& pattern) {
  RE2::Options options;
  // RE2 logs pattern errors by default; here the pattern is call input, and its error goes back to
  // the caller instead.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return Fail(Errorf("invalid filter regexp: %w", Error::New(re.error())));
  std::vector<std::string> kept;
  // Matching one line at a time lets ^ and $ anchor at each line without a multi-line flag. Output
  // ending in a newline also yields a final empty piece: "one\ntwo\nthree\n" with "^t" keeps two
  // and three and returns "two\nthree", with no newline at the end.
  for (auto& line : strings::Split(output, "\n")) {
    if (RE2::PartialMatch(line, re)) kept.push_back(std::move(line));
  }
  return strings::Join(kept, "\n");
}

// Whitespace alone counts as no output, but other output is appended untrimmed. when_empty follows
// head directly, so a caller that wants it on its own line must pass the newline with it.
std::string withOutput(std::string head, std::string_view output, std::string_view when_empty) {
  if (strings::TrimSpace(output).empty()) return head + std::string(when_empty);
  return head + "\n" + std::string(output);
}

// Execute is final, so a job tool can only provide run and all of them report success and failure
// in the same shape.
class JobTool : public Tool {
 public:
  ExecuteResult Execute(const Context& ctx, std::string_view raw) const final {
    auto text = run(ctx, raw);
    if (!text) return {"", text.error()};
    return {*std::move(text), {}};
  }

 private:
  virtual Result<std::string> run(const Context& ctx, std::string_view raw) const = 0;
};

class BashOutput final : public JobTool {
 public:
  std::string Name() const override { return std::string(kBashOutputName); }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Read new output from a background job started with bash(run_in_background=true) or "
           "task(run_in_background=true). Returns the output produced since the last bash_output call for "
           "that "
           "job, plus its status (running/done/failed/killed). Does not block.";
  }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["job_id"] = {
        {"type", "string"},
        {"description", "The background job id (e.g. \"bash-1\") returned when it was started."}};
    properties["filter"] = {
        {"type", "string"},
        {"description", "Optional regular expression; only matching lines of the new output are returned."}};
    return MustMarshal(
        {{"type", "object"}, {"properties", properties}, {"required", Json::array({"job_id"})}});
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const override {
    Json json = TRY(parseToolArgs(raw));
    std::string job_id, filter;
    TRY(argsError(GetString(json, "job_id", &job_id)));
    TRY(argsError(GetString(json, "filter", &filter)));
    if (job_id.empty()) return Fail(Error::New("job_id is required"));
    auto manager = TRY(managerOf(ctx));
    // This read moves the job's read position before the filter is looked at. Lines the filter
    // drops, or text read with an invalid pattern, therefore do not come back in a later
    // bash_output call; wait still returns them.
    jobs::OutputRead read = manager->OutputForSession(jobs::SessionFromContext(ctx), job_id);
    if (!read.found) return Fail(Error::New(Sprintf("no background job %q", job_id)));
    std::string output = std::move(read.text);
    // With nothing new to read the pattern is not even compiled, so an invalid one goes unreported
    // in that case. A filter that keeps no line leaves an empty string, which is shown as no new
    // output.
    if (!filter.empty() && !output.empty()) output = TRY(filterLines(output, filter));
    // The id is echoed as the caller wrote it, so " bash-1 " gives "[ bash-1 ] running".
    return withOutput(Sprintf("[%s] %s", job_id, read.status), output, "\n(no new output)");
  }
};

class KillShell final : public JobTool {
 public:
  std::string Name() const override { return std::string(kKillShellName); }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Terminate a running background job (bash or task) started with run_in_background. A no-op if the "
           "job "
           "has already finished or the id is unknown.";
  }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["job_id"] = {{"type", "string"},
                            {"description", "The background job id to terminate (e.g. \"bash-1\")."}};
    return MustMarshal(
        {{"type", "object"}, {"properties", properties}, {"required", Json::array({"job_id"})}});
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const override {
    std::string job_id = TRY(requiredJobID(raw));
    auto manager = TRY(managerOf(ctx));
    // A false result becomes ordinary text and not an error, so killing a job twice is harmless; a
    // finished and an unknown id share one message.
    if (manager->KillForSession(jobs::SessionFromContext(ctx), job_id)) {
      return Sprintf("Killed background job %q.", job_id);
    }
    return Sprintf("Background job %q was not running (already finished or unknown).", job_id);
  }
};

class Wait final : public JobTool {
 public:
  std::string Name() const override { return std::string(kWaitName); }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Block until background jobs finish, then return each job's status and final output/answer. Use "
           "to "
           "collect the result of a task(run_in_background) or bash(run_in_background) before continuing. "
           "Omit "
           "job_ids to wait for every running job.";
  }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["job_ids"] = {
        {"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "Background job ids to wait for. Omit to wait for every currently-running job."}};
    properties["timeout_seconds"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"description",
         "Optional maximum seconds to block before returning current progress. Omit to wait until the jobs "
         "finish."}};
    return MustMarshal({{"type", "object"}, {"properties", properties}});
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const override {
    std::vector<std::string> job_ids;
    int64_t timeout_seconds = 0;
    // Empty input is accepted because no argument is required. The list then stays empty and the
    // time-out 0, which asks for every running job with no time limit.
    if (!raw.empty()) TRY(decode(raw, job_ids, timeout_seconds));
    auto manager = TRY(managerOf(ctx));
    auto results = manager->WaitForSession(ctx, jobs::SessionFromContext(ctx), job_ids, timeout_seconds);
    // Ids unknown to the manager get no entry, so a list made only of such ids also ends here.
    if (results.empty()) return std::string("No background jobs to wait for.");
    std::vector<std::string> entries;
    for (const auto& r : results) {
      // A labelled job reads "[bash-1 (tail -f log)] done", one without a label "[bash-1] done".
      const std::string name = r.label.empty() ? r.id : Sprintf("%s (%s)", r.id, r.label);
      entries.push_back(withOutput(Sprintf("[%s] %s", name, r.status), r.output, ""));
    }
    return strings::Join(entries, "\n\n");
  }

  // Fills the two out parameters step by step, so after an error job_ids may hold the ids that
  // came before the bad one; the caller must then drop them, as run does by returning.
  static Error decode(std::string_view raw, std::vector<std::string>& job_ids, int64_t& timeout_seconds) {
    Json json = TRY(parseToolArgs(raw));
    Json ids;
    TRY(argsError(GetValue(json, "job_ids", &ids)));
    // An explicit null is treated like an absent list.
    if (!ids.is_null()) {
      TRY(argsError(ExpectType(ids, Json::value_t::array, "job_ids")));
      for (const auto& id : ids) {
        TRY(argsError(ExpectType(id, Json::value_t::string, "job_ids")));
        job_ids.push_back(id.get<std::string>());
      }
    }
    return argsError(GetInt(json, "timeout_seconds", &timeout_seconds));
  }
};

}  // namespace

ToolPtr NewBashOutput() {
  return std::make_shared<BashOutput>();
}
ToolPtr NewKillShell() {
  return std::make_shared<KillShell>();
}
ToolPtr NewWait() {
  return std::make_shared<Wait>();
}

}  // namespace kestrune::tool::builtin
