#include "agent/gate.h"

namespace kestrune::agent {
namespace {

class AllowAll final : public Gate {
 public:
  GateDecision Check(const Context&, std::string_view, std::string_view, bool) override {
    return {true, "", {}};
  }
};

}  // namespace

GateDecision ForwardingGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                   bool read_only_hint) {
  std::shared_ptr<Gate> target = Target();
  return CheckGate(target.get(), ctx, tool, args, read_only_hint);
}

void ForwardingGate::SetTarget(std::shared_ptr<Gate> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

std::shared_ptr<Gate> ForwardingGate::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::shared_ptr<ForwardingGate> AsForwardingGate(const std::shared_ptr<Gate>& gate) {
  ForwardingGate* forwarding = gate ? gate->Forwarding() : nullptr;
  if (forwarding == nullptr) return nullptr;
  return std::shared_ptr<ForwardingGate>(gate, forwarding);
}

std::shared_ptr<Gate> AllowAllGate() {
  static const auto gate = std::make_shared<AllowAll>();
  return gate;
}

GateDecision CheckGate(Gate* gate, const Context& ctx, std::string_view tool, std::string_view args,
                       bool read_only_hint) {
  if (gate != nullptr) return gate->Check(ctx, tool, args, read_only_hint);
  if (read_only_hint) return {true, "", {}};
  return {false, std::string(kNoGateReason), {}};
}

}  // namespace kestrune::agent
