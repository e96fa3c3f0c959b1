// A session for tests of a tab's modes: it keeps its mode the way a controller does
// and writes down every change in order.
#pragma once

#include <string>
#include <vector>

#include "desktop/sessions/session_stub_test.h"

namespace kestrune::desktop::testing {

// Setting the mode resets the approval word to "yolo" or "ask", as a controller's does.
class ModeSession : public control::stub::StubSession {
 public:
  std::vector<std::string> calls;
  bool plan = false, yolo = false;
  std::string approval = "ask";

  void SetMode(bool p, bool y) override {
    plan = p;
    yolo = y;
    approval = y ? "yolo" : "ask";
    calls.push_back(std::string("mode ") + (p ? "plan" : "-") + (y ? "+yolo" : ""));
  }
  void SetToolApprovalMode(std::string_view mode) override {
    approval = mode;
    calls.push_back("approval " + approval);
  }
  std::string ToolApprovalMode() const override { return approval; }
  bool PlanMode() const override { return plan; }
  bool AutoApproveTools() const override { return yolo; }
  void SetPlanMode(bool on) override {
    plan = on;
    calls.push_back(std::string("plan ") + (on ? "on" : "off"));
  }
  void SetGoal(std::string_view text) override { calls.push_back("goal " + std::string(text)); }
};

}  // namespace kestrune::desktop::testing
