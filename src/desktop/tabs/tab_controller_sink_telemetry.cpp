// A tab's usage record joined to the tab: begun when its build binds a session, fed
// by every event of the tab's sink, and written a last time when the App shuts down.
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab_controller_sink.h"

#include "base/filepath.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/record_rules.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// What the record reads of its tab, copied under the App lock as the transaction
// opens: the record's lock is held while it is read, and the App lock must not be.
class TabFields final : public telemetry::TabView {
 public:
  explicit TabFields(const WorkspaceTab& tab)
      : model_(tab.settings.model),
        profile_(telemetry::TelemetryProfile(tab.settings.student_mode, tab.settings.skill_profile)),
        session_path_(tab.ctrl ? tab.ctrl->SessionPath() : "") {}
  std::string TelemetryModel() const override { return model_; }
  std::string TelemetryProfile() const override { return profile_; }
  std::string ControllerSessionPath() const override { return session_path_; }

 private:
  std::string model_, profile_, session_path_;
};

}  // namespace

void TabControllerSink::BeginTabTelemetryFor(const std::shared_ptr<WorkspaceTab>& tab,
                                             const std::string& session_path, bool existed) {
  std::shared_ptr<telemetry::TabTelemetry> record;
  bool made = false;
  {
    auto lock = registry_.LockForWriting();
    if (!tab->telemetry) {
      tab->telemetry = telemetry::TabTelemetry::Create();
      made = true;
    }
    record = tab->telemetry;
    tab->shutdown.flush_telemetry = [record](const std::string& sidecar) {
      return record->FlushTelemetryNow(sidecar);
    };
    tab->shutdown.retire_telemetry = [record, id = tab->id] { telemetry::ShutdownTabTelemetry(*record, id); };
  }
  // A tab's first record, made after its build began, gets the hook now.
  if (made) options_.install_overview_hooks(*tab);
  // Unsaved changes for this very session (taken back from a retry owner) are newer
  // than its sidecar: they are kept, not reloaded over.
  const auto state = record->PersistenceState();
  if (state.dirty && !state.path.empty() &&
      filepath::Clean(state.path) == filepath::Clean(TelemetrySidecarPath(session_path)))
    return;
  telemetry::BeginTabTelemetry(*record, session_path, existed, tab->id);
}

void TabControllerSink::RecordTabEventTelemetry(const std::shared_ptr<WorkspaceTab>& tab,
                                                const event::Event& e) {
  telemetry::RecordEventTelemetry(e, [&]() -> telemetry::TelemetryTransaction {
    std::shared_ptr<telemetry::TabTelemetry> record;
    std::shared_ptr<TabFields> fields;
    {
      auto lock = registry_.LockForReading();
      record = tab->telemetry;
      if (record) fields = std::make_shared<TabFields>(*tab);
    }
    if (!record) return {};
    const TabFields& view = *fields;
    return record->LockTelemetryTransaction(view, std::move(fields));
  });
}

}  // namespace kestrune::desktop
