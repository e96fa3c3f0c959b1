/*
 * Shrinks the tool list sent to the model once a turn has run for some rounds, leaving the core,
 * pinned and used tools plus a catalogue tool that names the hidden ones. NarrowingSurface holds
 * the state of the turn: beginTurn clears it, pinCalls, observeCalls and activate add visible
 * tools, and schemas decides when to narrow. When something goes wrong it fails open, and the full
 * list is sent again until the next turn. A mutex guards that state, because callers share one
 * surface.
 */
#include "agent/narrowing.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/schema.h"
#include "tool/registry.h"

namespace kestrune::agent {

// The set removes duplicates and sorts, so {" b", "a", "b"} becomes {"a", "b"}. Blank names and
// the catalogue's own name are dropped; the catalogue must not offer itself.
std::vector<std::string> normalizedToolNames(const std::vector<std::string>& names) {
  std::set<std::string> unique;
  for (const auto& n : names) {
    std::string_view name = strings::TrimSpace(n);
    if (!name.empty() && name != kCatalogToolName) unique.emplace(name);
  }
  return {unique.begin(), unique.end()};
}

int64_t schemaTokenEstimate(const std::vector<provider::ToolSchema>& schemas) {
  Json array = Json::array();
  for (const auto& s : schemas) array.push_back(s);
  auto text = Marshal(array);
  if (!text) return 0;
  // A rough four bytes per token, rounded down: 4003 bytes count as 1000.
  return static_cast<int64_t>(text->size() / 4);
}

namespace {

Result<std::string> DecodeName(std::string_view args) {
  Json j = TRY(ParseJson(args));
  std::string name;
  TRY(ExpectType(j, Json::value_t::object, "arguments"));
  TRY(GetString(j, "name", &name));
  return std::string(strings::TrimSpace(name));
}

// Execute checks the name and answers with text, without touching the surface. The tool becomes
// visible through NarrowingSurface::activate, so the two have to go together.
class ConnectAvailableTool final : public tool::Tool {
 public:
  explicit ConnectAvailableTool(std::vector<std::string> names)
      : names_(normalizedToolNames(names)), allowed_(names_.begin(), names_.end()) {}
  std::string Name() const override { return std::string(kCatalogToolName); }
  std::string Description() const override { return std::string(kCatalogToolDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    Json name = {{"type", "string"},
                 {"description", "Exact registered tool name to expose on the next request."},
                 {"enum", names_}};
    Json schema = {{"type", "object"},
                   {"properties", {{"name", name}}},
                   {"required", Json::array({"name"})},
                   {"additionalProperties", false}};
    return provider::CanonicalizeSchema(MustMarshal(schema));
  }
  tool::ExecuteResult Execute(const Context&, std::string_view args) const override {
    auto name = DecodeName(args);
    if (!name) return {"", Errorf("connect available tool: %w", name.error())};
    if (!allowed_.contains(*name)) return {"", Errorf("tool %q is not in the current hidden-tool catalog", *name)};
    return {Sprintf("tool %q will be available on the next request", *name), {}};
  }

 private:
  // Must stay declared before allowed_, which the constructor fills from it; members are
  // initialised in declaration order.
  std::vector<std::string> names_;
  std::set<std::string> allowed_;
};

class NarrowingSurface final : public ToolSurface {
 public:
  explicit NarrowingSurface(ToolSurfaceOptions options) : opts_(std::move(options)) {
    // Zero or negative settings mean the defaults of 3 rounds and 1000 tokens.
    if (opts_.narrow_after_rounds <= 0) opts_.narrow_after_rounds = 3;
    if (opts_.min_savings_tokens <= 0) opts_.min_savings_tokens = 1000;
    opts_.core = normalizedToolNames(opts_.core);
    opts_.policy_pinned = normalizedToolNames(opts_.policy_pinned);
    // Has to follow the normalisation, as it copies core and policy_pinned into the active set.
    resetActiveLocked();
  }

  void beginTurn() override {
    std::lock_guard lock(mu_);
    resetActiveLocked();
    narrowed_ = failed_open_ = successful_tool_round_ = false;
  }

  // Returns the full list until all conditions for narrowing hold. Once narrowed, the turn stays
  // so without measuring the savings again, unless it fails open; tools activated since then are
  // included.
  std::vector<provider::ToolSchema> schemas(const tool::Registry* registry, int round) override {
    if (registry == nullptr) return {};
    std::lock_guard lock(mu_);
    auto all = registry->Schemas();
    if (!opts_.enabled || failed_open_ || round < opts_.narrow_after_rounds) return all;
    if (narrowed_) return narrowedLocked(*registry);
    if (!successful_tool_round_ || !hasCoreTool(*registry)) return all;
    auto narrowed = narrowedLocked(*registry);
    // The narrowed list already contains the catalogue tool, so its cost is counted. With
    // estimates of 2500 and 1700 the saving of 800 is below 1000, everything is sent and the next
    // call tries again.
    if (schemaTokenEstimate(all) - schemaTokenEstimate(narrowed) < opts_.min_savings_tokens) return all;
    narrowed_ = true;
    return narrowed;
  }

  // Keeps the tools of these calls visible but, unlike observeCalls, does not allow narrowing to
  // start.
  void pinCalls(const std::vector<provider::ToolCall>& calls) override {
    std::lock_guard lock(mu_);
    addCallsLocked(calls);
  }

  void observeCalls(const std::vector<provider::ToolCall>& calls) override {
    std::lock_guard lock(mu_);
    // Any eligible successful call starts narrowing, also one of a tool already
    // visible: a turn that only uses core tools is the one that gains most.
    if (addCallsLocked(calls)) successful_tool_round_ = true;
  }

  bool activate(std::string_view name, const tool::Registry* registry) override {
    std::string trimmed(strings::TrimSpace(name));
    std::lock_guard lock(mu_);
    // A name that cannot be resolved opens the list for the rest of the turn, so the model sees
    // every tool instead of guessing again.
    if (trimmed.empty() || registry == nullptr || registry->Get(trimmed) == nullptr) {
      failed_open_ = true;
      return false;
    }
    active_.insert(std::move(trimmed));
    return true;
  }

  void failOpen() override {
    std::lock_guard lock(mu_);
    failed_open_ = true;
  }

  tool::ToolPtr catalogTool(const tool::Registry* registry) override {
    if (registry == nullptr) return nullptr;
    std::lock_guard lock(mu_);
    if (!opts_.enabled || !narrowed_) return nullptr;
    auto hidden = hiddenLocked(*registry);
    // Narrowing did happen this turn, so the model may still call the catalogue it was shown; it
    // then accepts every registered name.
    if (failed_open_ || hidden.empty()) return NewConnectAvailableTool(registry->Names());
    return NewConnectAvailableTool(std::move(hidden));
  }

  // Needs no lock, as opts_ is not changed after construction.
  const ToolSurfaceOptions& options() const override { return opts_; }

 private:
  // Methods ending in Locked expect mu_ to be held and must not take it themselves, since
  // std::mutex is not recursive. The constructor calls this one without it, before the object is
  // shared.
  void resetActiveLocked() {
    active_.clear();
    active_.insert(opts_.core.begin(), opts_.core.end());
    active_.insert(opts_.policy_pinned.begin(), opts_.policy_pinned.end());
  }

  // True when at least one call names a tool (not the catalogue).
  bool addCallsLocked(const std::vector<provider::ToolCall>& calls) {
    bool any = false;
    for (const auto& c : calls) {
      std::string_view name = strings::TrimSpace(c.name);
      if (name.empty() || name == kCatalogToolName) continue;
      // The name is not checked against the registry. An unknown one never shows up as hidden,
      // because hiddenLocked walks the registered names.
      active_.emplace(name);
      any = true;
    }
    return any;
  }

  bool hasCoreTool(const tool::Registry& registry) const {
    return std::ranges::any_of(opts_.core, [&](const std::string& n) { return registry.Get(n) != nullptr; });
  }

  std::vector<std::string> hiddenLocked(const tool::Registry& registry) const {
    std::vector<std::string> hidden;
    for (auto& n : registry.Names()) {
      if (!active_.contains(n)) hidden.push_back(std::move(n));
    }
    std::ranges::sort(hidden);
    return hidden;
  }

  std::vector<provider::ToolSchema> narrowedLocked(const tool::Registry& registry) const {
    auto list = registry.SchemasFor(active_);
    auto hidden = hiddenLocked(registry);
    if (!hidden.empty()) {
      ConnectAvailableTool catalog(std::move(hidden));
      list.push_back({catalog.Name(), catalog.Description(), catalog.Schema()});
    }
    // Sorting after the catalogue is added makes the order depend on the names alone, not on when
    // a tool became active.
    std::ranges::sort(list, {}, &provider::ToolSchema::name);
    return list;
  }

  std::mutex mu_;
  ToolSurfaceOptions opts_;
  std::set<std::string> active_;
  bool narrowed_ = false;
  bool failed_open_ = false;
  bool successful_tool_round_ = false;
};

}  // namespace

tool::ToolPtr NewConnectAvailableTool(std::vector<std::string> names) {
  return std::make_shared<ConnectAvailableTool>(std::move(names));
}

std::unique_ptr<ToolSurface> newNarrowingToolSurface(const ToolSurfaceOptions& options) {
  return std::make_unique<NarrowingSurface>(options);
}

// Decodes the arguments as Execute does, so both see the same trimmed name. Malformed arguments
// and a blank name give nullopt; whether the tool exists is not checked here.
std::optional<std::string> parseConnectAvailableToolName(std::string_view args) {
  auto name = DecodeName(args);
  if (!name || name->empty()) return std::nullopt;
  return *name;
}

}  // namespace kestrune::agent
