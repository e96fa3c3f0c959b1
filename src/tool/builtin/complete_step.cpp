/*
 * Turns a model's claim that a plan step is finished into either a refusal or a confirmation text.
 * The raw JSON is decoded into StepArgs, reduced to one identity for the step, and checked first
 * on its own and then against the call's context by the three functions of complete_step_checks.
 * The first failure ends the call, so the confirmation is built only after the whole chain has
 * passed. The tool keeps no state and does not change the task list itself; the ledger, messages
 * and host checks are reached through the context.
 */
#include "tool/builtin/complete_step.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/ledger.h"
#include "tool/builtin/complete_step_checks.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

struct StepArgs {
  std::string step;
  // 0 stands for "not given", so an explicit 0 falls back to the step text.
  int64_t step_index = 0;
  std::string result;
  std::vector<StepEvidence> evidence;
  std::string notes;
};

// Appends to out and treats null leniently: a null list adds nothing and a null element becomes an
// empty string, so ["a", null] gives two entries. Another type is an error that names field.
Error decodeStrings(const Json& list, std::string_view field, std::vector<std::string>* out) {
  if (list.is_null()) return {};
  TRY(ExpectType(list, Json::value_t::array, field));
  for (const Json& e : list) {
    std::string s;
    if (!e.is_null()) {
      TRY(ExpectType(e, Json::value_t::string, field));
      s = e.get<std::string>();
    }
    out->push_back(std::move(s));
  }
  return {};
}

Error decodeEvidence(const Json& j, StepEvidence* out) {
  // A null item keeps its defaults instead of failing here; its empty kind is then refused by
  // checkArgs, with the item's number in the message.
  if (j.is_null()) return {};
  TRY(ExpectType(j, Json::value_t::object, "evidence"));
  TRY(GetString(j, "kind", &out->kind));
  TRY(GetString(j, "summary", &out->summary));
  TRY(GetString(j, "command", &out->command));
  Json paths;
  TRY(GetValue(j, "paths", &paths));
  return decodeStrings(paths, "evidence.paths", &out->paths);
}

// Each decoding step is wrapped in argsError, so a wrong type is reported as invalid arguments
// rather than as a failed check. Absent fields are not errors at this stage; checkArgs decides
// which ones are needed.
Result<StepArgs> decodeCompleteStepArgs(std::string_view raw) {
  Json j = TRY(parseToolArgs(raw));
  StepArgs args;
  TRY(argsError(GetString(j, "step", &args.step)));
  TRY(argsError(GetInt(j, "step_index", &args.step_index)));
  TRY(argsError(GetString(j, "result", &args.result)));
  TRY(argsError(GetString(j, "notes", &args.notes)));
  Json list;
  TRY(argsError(GetValue(j, "evidence", &list)));
  if (!list.is_null()) {
    TRY(argsError(ExpectType(list, Json::value_t::array, "evidence")));
    for (const Json& e : list) {
      StepEvidence item;
      TRY(argsError(decodeEvidence(e, &item)));
      args.evidence.push_back(std::move(item));
    }
  }
  return args;
}

// A positive number wins over the text: step "Add the parser" with step_index 2 gives "2". The
// result is also what the task list is matched against and what the confirmation quotes.
std::string completeStepIdentity(const StepArgs& args) {
  if (args.step_index > 0) return std::to_string(args.step_index);
  return std::string(strings::TrimSpace(args.step));
}

// The checks that need nothing but the arguments; the kinds as passed.
Result<std::vector<std::string>> checkArgs(const StepArgs& args, std::string_view identity) {
  // Comes before the sign check, so step_index -2 without a step is reported as no step named;
  // with a step text it reaches the next check and is refused as not positive.
  if (identity.empty()) {
    return Fail(Error::New(
        "step or step_index is required — name the plan step you are completing, or cite its 1-based task-list "
        "number"));
  }
  if (args.step_index < 0) return Fail(Error::New("step_index must be a positive 1-based task-list number"));
  if (strings::TrimSpace(args.result).empty()) {
    return Fail(Error::New("result is required — state what is now true after finishing this step"));
  }
  if (args.evidence.empty()) {
    return Fail(Error::New(
        "at least one evidence item is required — don't mark a step complete without showing why it's done (run a "
        "check, cite the diff, or confirm manually)"));
  }
  std::vector<std::string> kinds;
  for (size_t i = 0; i < args.evidence.size(); ++i) {
    const StepEvidence& item = args.evidence[i];
    // Compared exactly, so "Manual" is refused. verifyStepEvidence relies on this: it picks its
    // check by these same four strings.
    if (item.kind != "verification" && item.kind != "diff" && item.kind != "files" && item.kind != "manual") {
      // Items are numbered from 1 in messages, as in the checks that follow.
      return Fail(Errorf("evidence %d: invalid kind %q (want verification|diff|files|manual)", i + 1, item.kind));
    }
    if (strings::TrimSpace(item.summary).empty()) {
      return Fail(Errorf("evidence %d: summary is required — the evidence is the summary, not just its kind", i + 1));
    }
    kinds.push_back(item.kind);
  }
  return kinds;
}

class CompleteStep final : public Tool, public PlanModeClassifier {
 public:
  std::string Description() const override {
    return "Record the evidence-backed completion of ONE step of an approved plan. Call it as you finish each "
           "step instead of silently moving on: it signs the step off with PROOF it is done — the verification "
           "you ran (command + result), the diff/files you changed, or a manual check. A completion with no "
           "evidence is REJECTED, so don't claim a step is done until you can show why. The host advances the "
           "task list for you when you sign off — it marks this step completed and moves the next to "
           "in_progress, so you don't need a separate todo_write to mark completions. Fields: `step` (which "
           "step — its title or number, matching the task list), `result` (what is now true/changed), "
           "`evidence` (≥1 item, each with `kind` = verification|diff|files|manual and a `summary`, plus "
           "optional `command`/`paths`), and optional `notes`.";
  }
  std::string Name() const override { return std::string(kCompleteStepName); }
  bool ReadOnly() const override { return true; }
  // ReadOnly alone would suggest the tool may run while a plan is still being made; this answer
  // keeps it out, since signing off a step belongs to carrying out an approved plan.
  bool PlanModeSafe() const override { return false; }
  std::string Schema() const override;

  ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    return executeResult(run(ctx, raw));
  }

 private:
  static Result<std::string> run(const Context& ctx, std::string_view raw);
};

// Neither step nor step_index is listed as required, because either one is enough and the required
// list cannot say so; checkArgs enforces it. The host's demands for command and paths likewise
// appear only in the descriptions.
std::string CompleteStep::Schema() const {
  Json item = Json::object();
  item["kind"] = {{"type", "string"},
                  {"enum", Json::array({"verification", "diff", "files", "manual"})},
                  {"description",
                   "verification = a command/test was run (command REQUIRED); diff = a concrete code change (paths "
                   "REQUIRED); files = files created/edited/inspected (paths REQUIRED); manual = a manual check."}};
  item["summary"] = {
      {"type", "string"},
      {"description", "The evidence itself: the test result, what the diff does, or what was confirmed."}};
  item["command"] = {{"type", "string"},
                     {"description",
                      "REQUIRED for verification evidence: the command as it actually ran (e.g. \"go test ./...\") "
                      "— it is checked against this session's real command history."}};
  item["paths"] = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description",
                    "REQUIRED for diff/files evidence: the files this evidence refers to, as the paths were passed "
                    "to the tools that touched them."}};
  Json properties = Json::object();
  properties["step"] = {
      {"type", "string"},
      {"description", "Which plan step this completes — its title or number, matching the task list."}};
  properties["step_index"] = {{"type", "integer"},
                              {"minimum", 1},
                              {"description",
                               "Optional 1-based task-list item number. Prefer this when the step title is long or "
                               "easy to mistype."}};
  properties["result"] = {{"type", "string"},
                          {"description", "What is now true or changed as a result of finishing this step."}};
  properties["evidence"] = {
      {"type", "array"},
      {"minItems", 1},
      {"description", "Proof the step is done. At least one item is required."},
      {"items", {{"type", "object"}, {"properties", item}, {"required", Json::array({"kind", "summary"})}}}};
  properties["notes"] = {{"type", "string"},
                         {"description", "Optional caveats, follow-ups, or anything deferred."}};
  return MustMarshal(
      {{"type", "object"}, {"properties", properties}, {"required", Json::array({"result", "evidence"})}});
}

Result<std::string> CompleteStep::run(const Context& ctx, std::string_view raw) {
  StepArgs args = TRY(decodeCompleteStepArgs(raw));
  const std::string identity = completeStepIdentity(args);
  // Must come before the context checks, which take a non-empty identity and known kinds for
  // granted.
  std::vector<std::string> kinds = TRY(checkArgs(args, identity));
  // Evidence is checked before the task list and the project checks, so a call with several faults
  // reports the unproven evidence first.
  EvidenceCounts counts = TRY(verifyStepEvidence(ctx, args.evidence));
  evidence::TodoStepMatch todo = TRY(verifyTodoStep(ctx, identity));
  int64_t checks = TRY(verifyProjectChecks(ctx, args.evidence));

  std::string parts;
  // Without a ledger nothing was verified, and the counts are left out rather than shown as zeros.
  if (evidence::FromContext(ctx)) {
    parts += Sprintf(" Host evidence: host-verified %d, manual/unverified %d.", counts.host_verified, counts.manual);
  }
  // Not found is no failure at this point: verifyTodoStep has already refused a step that does not
  // fit an existing list.
  if (todo.found) parts += Sprintf(" Todo step: todo-matched %d (%q).", todo.index, todo.content);
  if (checks > 0) parts += Sprintf(" Project checks: project checks %d.", checks);
  // Kinds keep their order and their repeats, so two manual items read "[manual, manual]".
  return Sprintf(
      "Step %q signed off with %d evidence item(s) [%s].%s The host advanced the task list; continue with the next "
      "step.",
      identity, args.evidence.size(), strings::Join(kinds, ", "), parts);
}

}  // namespace

ToolPtr NewCompleteStep() { return std::make_shared<CompleteStep>(); }

}  // namespace kestrune::tool::builtin
