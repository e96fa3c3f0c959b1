// What the page polls of one tab (tab_status.h has the records): its context and
// cost gauge, the provider balance, its background jobs, its status record, its
// research task and the context panel, with the job and research actions forwarded
// to the tab's controller. A blank tab id means the active tab (the context panel
// excepted), and a missing tab or controller gives a neutral record or an empty list,
// never an error in a query.
//
//   TabStatusQueries status(registry, reveal_path, [&] { return app.tab_host().BootContext(); });
//   TabStatusMeta meta = status.MetaForTab("");  // the active tab
//   status.AddMethods(methods);                  // "Meta", "MetaForTab", ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/tabs/context_panel.h"
#include "desktop/tabs/tab_status.h"
#include "jobs/job.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct ProviderEntry;
}
namespace kestrune::control {
class SessionAPI;
}
namespace kestrune::desktop::telemetry {
class TabTelemetry;
}

namespace kestrune::desktop {

class TabRegistry;
struct WorkspaceTab;

// The research task of a controller as the tab list shows it; none without a task.
std::optional<AutoResearchCompactView> CompactAutoResearch(const control::SessionAPI* ctrl);

class TabStatusQueries {
 public:
  // reveal_path shows a path of a tab's workspace in the file manager (the workspace
  // files' RevealPath). boot_context is the context the tabs' runtimes run under (one
  // that never ends before the runtime starts); a balance is fetched under it.
  TabStatusQueries(TabRegistry& registry, std::function<Error(std::string_view path)> reveal_path,
                   std::function<Context()> boot_context)
      : registry_(registry), reveal_path_(std::move(reveal_path)), boot_context_(std::move(boot_context)) {}
  TabStatusQueries(const TabStatusQueries&) = delete;
  TabStatusQueries& operator=(const TabStatusQueries&) = delete;

  ContextInfo ContextUsageForTab(std::string_view tab_id);
  BalanceInfo BalanceForTab(std::string_view tab_id);
  std::vector<jobs::View> JobsForTab(std::string_view tab_id);
  Result<JobDetailView> InspectJobForTab(std::string_view tab_id, std::string_view job_id);
  Error StopJobForTab(std::string_view tab_id, std::string_view job_id);
  Error DismissJobForTab(std::string_view tab_id, std::string_view job_id);
  TabStatusMeta MetaForTab(std::string_view tab_id);
  bool ImageInputEnabledForTab(std::string_view tab_id);
  bool ImageGenerationEnabledForTab(std::string_view tab_id);
  AutoResearchStatusView AutoResearchStatus(std::string_view tab_id);
  std::vector<AutoResearchStatusView> AutoResearchList(std::string_view tab_id);
  std::vector<AutoResearchFindingView> AutoResearchFindings(std::string_view tab_id, int limit);
  // Reveals the research task's folder in the file manager.
  Error AutoResearchOpenTask(std::string_view tab_id);
  Error AutoResearchRecordEvidence(std::string_view tab_id, std::string_view criterion_id,
                                   const AutoResearchEvidenceView& evidence);
  // The context panel of the tab with exactly this id (tab_status_queries_context_panel.cpp).
  ContextPanelInfo ContextPanel(std::string_view tab_id);

  // Adds the queries' methods to m; the short names act on the active tab.
  void AddMethods(shell::Methods& m);

 private:
  // The tab with its controller and usage record, read together under the App's lock.
  struct TabRefs {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::shared_ptr<telemetry::TabTelemetry> telemetry;
  };
  TabRefs TabRefsByID(std::string_view id) const;
  // The tab's stored model (trimmed when asked), else the configuration's default,
  // resolved in the configuration of the tab's root.
  std::optional<config::ProviderEntry> ResolvedTabModel(std::string_view tab_id, bool trim);

  TabRegistry& registry_;
  std::function<Error(std::string_view path)> reveal_path_;
  std::function<Context()> boot_context_;
};

}  // namespace kestrune::desktop
