#include "boot/gate.h"

namespace kestrune::boot {

agent::GateDecision PermissionGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                          bool read_only_hint) {
  permission::CheckResult r = gate_->Check(ctx, tool, args, read_only_hint);
  return agent::GateDecision{r.allowed, std::move(r.reason), std::move(r.err)};
}

}  // namespace kestrune::boot
