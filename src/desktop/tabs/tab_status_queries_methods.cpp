// The bound methods of the tab status queries, the job and research actions and the
// context panel. The short names act on the active tab.
#include <algorithm>
#include <cstdint>

#include "desktop/core/page_bind.h"
#include "desktop/tabs/context_panel.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/tabs/tab_status_queries.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "jobs/job.h"

namespace kestrune::desktop {

namespace {

// A query of one tab, bound twice: with the tab id as its first argument under its
// ForTab name, and for the active tab under its short one.
template <page::RowName kActive, page::RowName kForTab, class Query>
void BindTabQuery(shell::Methods& m, Query query) {
  page::Bind<kActive>(m, [query] { return query(""); });
  page::Bind<kForTab>(m, [query](std::string tab) { return query(tab); });
}

// The evidence's own decoder names what is wrong with it; only its absence is refused here.
Error evidenceArg(const Json* arg, AutoResearchEvidenceView* out) {
  if (arg == nullptr) return i18n::SayError(i18n::text::kErrArgEvidenceRecord);
  return FromJson(*arg, out);
}

}  // namespace

void TabStatusQueries::AddMethods(shell::Methods& m) {
  BindTabQuery<"ContextUsage", "ContextUsageForTab">(
      m, [this](std::string_view tab) { return ContextUsageForTab(tab); });
  BindTabQuery<"Balance", "BalanceForTab">(m, [this](std::string_view tab) { return BalanceForTab(tab); });
  BindTabQuery<"Jobs", "JobsForTab">(m, [this](std::string_view tab) { return JobsForTab(tab); });
  BindTabQuery<"Meta", "MetaForTab">(m, [this](std::string_view tab) { return MetaForTab(tab); });
  page::Bind<"InspectJobForTab">(
      m, [this](std::string tab, std::string job) { return InspectJobForTab(tab, job); });
  page::Bind<"StopJobForTab">(m,
                              [this](std::string tab, std::string job) { return StopJobForTab(tab, job); });
  page::Bind<"DismissJobForTab">(
      m, [this](std::string tab, std::string job) { return DismissJobForTab(tab, job); });
  page::Bind<"AutoResearchCurrent">(m, [this] { return AutoResearchStatus(""); });
  page::Bind<"AutoResearchStatus">(m, [this](std::string tab) { return AutoResearchStatus(tab); });
  page::Bind<"AutoResearchList">(m, [this](std::string tab) { return AutoResearchList(tab); });
  page::Bind<"AutoResearchFindings">(m, [this](std::string tab, int64_t limit) {
    return AutoResearchFindings(tab, static_cast<int>(std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX)));
  });
  page::Bind<"AutoResearchOpenTask">(m, [this](std::string tab) { return AutoResearchOpenTask(tab); });
  // The evidence's own decoder names what is wrong with it.
  page::Bind<"AutoResearchRecordEvidence">(
      m, [this](std::string tab, std::string criterion,
                page::Judged<AutoResearchEvidenceView, evidenceArg> evidence) {
        return AutoResearchRecordEvidence(tab, criterion, evidence.value);
      });
  page::Bind<"ContextPanel">(m, [this](std::string tab) { return ContextPanel(tab); });
}

}  // namespace kestrune::desktop
