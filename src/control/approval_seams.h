// What the approver of a session consults beside the user: a reviewing model that
// may approve a call in the user's place, and the user hooks told that a prompt
// waits. A session's guardian and hooks offer these faces when they have them; the
// approver skips a face that is absent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::control {

struct ToolCallReview {
  bool allowed = false;
  std::string reason;  // shown to the user when the call is put to them
};

// Reviews one tool call that would otherwise go to the user; session is the
// conversation the call came from (may be null).
class ToolCallReviewer {
 public:
  virtual ~ToolCallReviewer() = default;
  virtual Result<ToolCallReview> Review(const Context& ctx, std::string_view tool, std::string_view args,
                                        const std::shared_ptr<agent::Session>& session) = 0;
};

// Hooks that hear of a prompt; they run beside the prompt and never change its answer.
class ApprovalHooks {
 public:
  virtual ~ApprovalHooks() = default;
  virtual void PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                                 std::string_view args) = 0;
  virtual void Notification(const Context& ctx, std::string_view message) = 0;
};

}  // namespace kestrune::control
