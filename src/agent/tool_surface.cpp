#include "agent/tool_surface.h"

#include "base/strings.h"

namespace kestrune::agent {
namespace {

// Offers the whole registry every round: nothing is ever hidden, so there is no
// catalogue and failing open changes nothing.
class FullSurface final : public ToolSurface {
 public:
  explicit FullSurface(ToolSurfaceOptions options) : options_(std::move(options)) {}
  void beginTurn() override {}
  std::vector<provider::ToolSchema> schemas(const tool::Registry* registry, int) override {
    if (registry == nullptr) return {};
    return registry->Schemas();
  }
  void pinCalls(const std::vector<provider::ToolCall>&) override {}
  void observeCalls(const std::vector<provider::ToolCall>&) override {}
  bool activate(std::string_view name, const tool::Registry* registry) override {
    return registry != nullptr && registry->Get(strings::TrimSpace(name)) != nullptr;
  }
  void failOpen() override {}
  tool::ToolPtr catalogTool(const tool::Registry*) override { return nullptr; }
  const ToolSurfaceOptions& options() const override { return options_; }

 private:
  ToolSurfaceOptions options_;
};

}  // namespace

std::unique_ptr<ToolSurface> newToolSurface(const ToolSurfaceOptions& options) {
  ToolSurfaceOptions normalized = options;
  if (normalized.narrow_after_rounds <= 0) normalized.narrow_after_rounds = 3;
  if (normalized.min_savings_tokens <= 0) normalized.min_savings_tokens = 1000;
  return std::make_unique<FullSurface>(std::move(normalized));
}

}  // namespace kestrune::agent
