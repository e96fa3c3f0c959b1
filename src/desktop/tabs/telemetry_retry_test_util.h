// The telemetry retry tests' fixture over either composition of the tab owners (the
// App, or the tab owners alone as it composes them): retry owners over real sidecar
// files and real session leases; the disk fails through the records' save function
// and timers fire when the test says so.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/store/lease.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/telemetry/sidecar.h"
#include "desktop/telemetry/test_events.h"
#include "desktop/telemetry/test_flush.h"

namespace kestrune::desktop::testing {

// Owners: the App or owners composed as it composes them, made once the private roots
// are in place.
template <typename Owners>
class TelemetryRetryOver : public PrivateRootsTest {
 protected:
  std::string Session(const std::string& name = "s.jsonl") {
    std::filesystem::create_directories(dir_.Join("sessions"));
    const std::string path = dir_.Join("sessions/" + name);
    Write(path, "{}\n");
    return path;
  }

  // A tab bound to the session, holding its lease, with turns unsaved.
  std::shared_ptr<WorkspaceTab> DirtyTab(const std::string& id, const std::string& session, int turns = 1) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->session_path = session;
    tab->telemetry = telemetry::TabTelemetry::Create({timers_.Factory(), Save(), nullptr});
    if (auto lease = agent::TryAcquireSessionLease(session)) tab->session_lease = std::move(*lease);
    telemetry::testing::FakeTab view;
    view.session_path = session;
    for (int i = 0; i < turns; ++i) {
      telemetry::testing::Emit(tab->telemetry, view, telemetry::testing::TurnStarted());
      telemetry::testing::Emit(tab->telemetry, view, telemetry::testing::TurnDone());
    }
    return tab;
  }

  telemetry::TelemetrySaveFunc Save() {
    return [this](const std::string& path, const telemetry::TabTelemetrySnapshot& s) {
      if (hold_) hold_(path);
      if (disk_failing_) return telemetry::TelemetrySaveResult{false, 0, Error::New("disk full")};
      return telemetry::DefaultTelemetrySave(path, s);
    };
  }

  // The tab's final write fails and an owner takes the session over.
  std::shared_ptr<WorkspaceTab> SplitAfterFailure(const std::shared_ptr<WorkspaceTab>& tab,
                                                  const std::string& session) {
    disk_failing_ = true;
    EXPECT_FALSE(tab->telemetry->FlushTelemetryNow(TelemetrySidecarPath(session)).ok());
    app_.tab_runtimes().telemetry_retries().ManageTelemetryRetryAfterFailure(tab, session);
    return app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session);
  }

  static bool LeaseFree(const std::string& session) {
    return agent::TryAcquireSessionLease(session).has_value();
  }

  telemetry::testing::FakeTimers timers_;
  std::atomic<bool> disk_failing_{true};
  std::function<void(const std::string&)> hold_;
  Owners app_;
};

}  // namespace kestrune::desktop::testing
