#include "control/guardian_reviewer.h"

#include "control/approval_seams.h"
#include "fileutil/os_error.h"
#include "guardian/session.h"

namespace kestrune::control {
namespace {

class GuardianReviewer final : public GuardianSession, public ToolCallReviewer {
 public:
  explicit GuardianReviewer(std::shared_ptr<guardian::Session> g) : g_(std::move(g)) {}

  ToolCallReviewer* Reviewer() override { return this; }
  void ResetTurn() override { g_->ResetTurn(); }
  Error Save(std::string_view path) override { return g_->Save(path); }
  // A session that was never reviewed has no guardian file; that is no failure.
  Error Load(std::string_view path) override {
    Error err = g_->Load(path);
    if (err && fileutil::IsNotExist(err)) return {};
    return err;
  }
  void Reset() override { g_->Reset(); }

  // The guardian fails closed by itself: every failure is a denial with its reason.
  Result<ToolCallReview> Review(const Context& ctx, std::string_view tool, std::string_view args,
                                const std::shared_ptr<agent::Session>& session) override {
    guardian::ReviewResult r = g_->Review(ctx, tool, args, session);
    return ToolCallReview{r.allowed, std::move(r.reason)};
  }

 private:
  std::shared_ptr<guardian::Session> g_;
};

}  // namespace

std::shared_ptr<GuardianSession> NewGuardianReviewer(std::shared_ptr<guardian::Session> guardian) {
  if (!guardian) return nullptr;
  return std::make_shared<GuardianReviewer>(std::move(guardian));
}

}  // namespace kestrune::control
