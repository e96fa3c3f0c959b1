// The bound methods of the tab status queries, the job and research actions and the
// context panel. The short names act on the active tab.
#include <algorithm>
#include <cstdint>

#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "jobs/job.h"

namespace kestrune::desktop {

using methods::Done;
using methods::IntArg;
using methods::StringArg;

namespace {

// A query of one tab, bound twice: with the tab id as its first argument under
// name + "ForTab", and for the active tab under name.
template <class Query>
void BindTabQuery(shell::Methods& m, const std::string& name, Query query) {
  m[name] = [query](const Context&, const Json&) -> Result<Json> { return Json(query("")); };
  m[name + "ForTab"] = [query](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0));
    return Json(query(tab));
  };
}

}  // namespace

void App::BindStatusMethods(shell::Methods& m) {
  BindTabQuery(m, "ContextUsage", [this](std::string_view tab) { return ContextUsageForTab(tab); });
  BindTabQuery(m, "Balance", [this](std::string_view tab) { return BalanceForTab(tab); });
  BindTabQuery(m, "Jobs", [this](std::string_view tab) { return JobsForTab(tab); });
  BindTabQuery(m, "Meta", [this](std::string_view tab) { return MetaForTab(tab); });
  m["InspectJobForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), job = TRY(StringArg(args, 1));
    return Json(TRY(InspectJobForTab(tab, job)));
  };
  m["StopJobForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), job = TRY(StringArg(args, 1));
    return Done(StopJobForTab(tab, job));
  };
  m["DismissJobForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), job = TRY(StringArg(args, 1));
    return Done(DismissJobForTab(tab, job));
  };
  m["AutoResearchCurrent"] = [this](const Context&, const Json&) -> Result<Json> {
    return Json(AutoResearchStatus(""));
  };
  m["AutoResearchStatus"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(AutoResearchStatus(TRY(StringArg(args, 0))));
  };
  m["AutoResearchList"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(AutoResearchList(TRY(StringArg(args, 0))));
  };
  m["AutoResearchFindings"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0));
    int64_t limit = TRY(IntArg(args, 1));
    return Json(
        AutoResearchFindings(tab, static_cast<int>(std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX))));
  };
  m["AutoResearchOpenTask"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(AutoResearchOpenTask(TRY(StringArg(args, 0))));
  };
  m["AutoResearchRecordEvidence"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), criterion = TRY(StringArg(args, 1));
    AutoResearchEvidenceView evidence;
    if (args.size() < 3) return Fail(Error::New("argument 3 must be an evidence record"));
    TRY(FromJson(args[2], &evidence));
    return Done(AutoResearchRecordEvidence(tab, criterion, evidence));
  };
  m["ContextPanel"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(ContextPanel(TRY(StringArg(args, 0))));
  };
}

}  // namespace kestrune::desktop
