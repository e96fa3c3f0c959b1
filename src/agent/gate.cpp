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
