#include "boot/connector.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "agent/context_values.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "planmode/planmode.h"
#include "plugin/names.h"

namespace kestrune::boot {
namespace {

constexpr std::string_view kDescription =
    "Token economy mode only: enable an optional tool source when the task needs it. Sources: skills, "
    "read_only_skill, mcp, lsp, web_fetch, install_source, task, read_only_task. For mcp, pass the "
    "configured server name; omit name to list servers. Newly enabled tools are available on the next "
    "model request.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"source":{"type":"string","description":"Tool source to enable: )"
    R"(skills, read_only_skill, mcp, lsp, web_fetch, install_source, task, or read_only_task."},"name":)"
    R"({"type":"string","description":"For source=mcp, the configured server name. Omit to list )"
    R"(configured MCP servers without connecting them."}},"required":["source"]})";

struct Args {
  std::string source;
  std::string name;
};

Result<Args> decodeArgs(std::string_view raw) {
  Json doc = TRY(ParseJson(raw));
  Args out;
  if (doc.is_null()) return out;
  if (!doc.is_object())
    return Fail(Errorf("json: cannot unmarshal %s into a value of type connect_tool_source arguments",
                       JsonTypeName(doc)));
  TRY(GetString(doc, "source", &out.source));
  TRY(GetString(doc, "name", &out.name));
  return out;
}

bool planModeAllowsMCPServer(const std::vector<std::string>& allowed, const std::string& prefix) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    std::string_view t = strings::TrimSpace(a);
    return t.size() > prefix.size() && t.starts_with(prefix);
  });
}

class Connector final : public tool::Tool {
 public:
  Connector(Enablers sources, ConnectorOptions options)
      : sources_(std::move(sources)), options_(std::move(options)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return std::string(kConnectToolSourceName); }
  // It reads nothing of the workspace and writes nothing there; it only grows the
  // session's own tool list.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    auto args = decodeArgs(raw);
    if (!args) return {"", Errorf("invalid args: %w", args.error())};
    const std::string source = normalizeToolSource(args->source);
    if (source.empty()) {
      return {"", Errorf("unknown tool source %q; available: %s", args->source,
                         strings::Join(availableSources(), ", "))};
    }
    const std::string name(strings::TrimSpace(args->name));
    std::lock_guard lock(mu_);
    if (auto blocked = planModeSourceBlocked(ctx, source, name)) return {*blocked, {}};
    return dispatch(ctx, source, name);
  }

 private:
  std::vector<std::string> availableSources() const {
    const std::pair<std::string_view, bool> present[] = {
        {"install_source", bool(sources_.installer)},
        {"lsp", bool(sources_.lsp)},
        {"mcp", bool(sources_.mcp) || !options_.mcp_names.empty()},
        {"read_only_skill", bool(sources_.read_only_skill)},
        {"read_only_task", bool(sources_.read_only_task)},
        {"skills", bool(sources_.skills)},
        {"task", bool(sources_.task_tools)},
        {"web_fetch", bool(sources_.web_fetch)},
    };
    std::vector<std::string> out;
    for (const auto& [name, ok] : present) {
      if (ok) out.emplace_back(name);
    }
    return out;
  }

  std::optional<std::string> planModeSourceBlocked(const Context& ctx, const std::string& source,
                                                   const std::string& name) const {
    if (!agent::callInPlanMode(ctx)) return std::nullopt;
    if (source == "mcp") {
      if (name.empty()) return std::nullopt;
      const std::string prefix = plugin::ToolPrefix(name);
      if (planModeAllowsMCPServer(options_.plan_mode_allowed_tools, prefix) ||
          options_.plan_mode_trusted_servers.contains(name))
        return std::nullopt;
      return Sprintf(
          "blocked: MCP source %q is not available in plan mode until at least one concrete tool is trusted. "
          "Connect it outside plan mode, choose always allow from the read-only trust prompt, pre-seed "
          "trusted_read_only_tools, or declare a concrete %q tool in plan_mode_allowed_tools. Keep exploring "
          "with read-only tools, then write your plan for approval before using this MCP server.",
          name, prefix);
    }
    const bool read_only =
        source == "web_fetch" || source == "lsp" || source == "read_only_task" || source == "read_only_skill";
    planmode::Decision d =
        planmode::Policy{}.Decide(source, read_only, false, planmode::PlanSafety::kNone, "");
    if (!d.blocked) return std::nullopt;
    return d.message;
  }

  tool::ExecuteResult dispatch(const Context& ctx, const std::string& source, const std::string& name) const {
    if (source == "mcp") {
      if (!name.empty()) {
        if (!sources_.mcp) return {"", Error::New("MCP source is unavailable in this session")};
        return fromResult(sources_.mcp(ctx, name));
      }
      if (options_.mcp_names.empty()) return {"No configured MCP servers are available in this session.", {}};
      std::vector<std::string> names = options_.mcp_names;
      std::sort(names.begin(), names.end());
      return {"Configured MCP servers: " + strings::Join(names, ", ") +
                  ". Call connect_tool_source again with source=\"mcp\" and name set to connect one server.",
              {}};
    }
    if (source == "web_fetch") return withContext(ctx, source, sources_.web_fetch);
    if (source == "lsp") return withContext(ctx, source, sources_.lsp);
    const std::map<std::string_view, const Enablers::Plain*> plain = {
        {"skills", &sources_.skills},
        {"read_only_skill", &sources_.read_only_skill},
        {"task", &sources_.task_tools},
        {"read_only_task", &sources_.read_only_task},
        {"install_source", &sources_.installer}};
    const Enablers::Plain& enable = *plain.at(source);
    if (!enable) return unavailable(source);
    return {enable(), {}};
  }

  static tool::ExecuteResult withContext(const Context& ctx, const std::string& source,
                                         const Enablers::WithContext& enable) {
    if (!enable) return unavailable(source);
    return fromResult(enable(ctx));
  }
  static tool::ExecuteResult fromResult(Result<std::string> r) {
    if (!r) return {"", r.error()};
    return {*std::move(r), {}};
  }
  static tool::ExecuteResult unavailable(const std::string& source) {
    return {"", Errorf("%s source is unavailable in this session", source)};
  }

  const Enablers sources_;
  const ConnectorOptions options_;
  mutable std::mutex mu_;
};

}  // namespace

std::string normalizeToolSource(std::string_view word) {
  static const std::map<std::string, std::string, std::less<>> kWords = [] {
    std::map<std::string, std::string, std::less<>> m;
    const std::pair<std::string_view, std::vector<std::string_view>> table[] = {
        {"lsp", {"lsp", "language_server", "language-servers"}},
        {"mcp", {"mcp", "plugin", "plugins", "server", "servers"}},
        {"web_fetch", {"web", "fetch", "webfetch", "web_fetch"}},
        {"task", {"task", "subagent", "subagents"}},
        {"skills", {"skill", "skills"}},
        {"install_source", {"install", "installer", "install_source"}},
        {"read_only_task",
         {"readonly_task", "research_task", "read-only-task", "read_only_task", "readonly_subagent",
          "research-subagent", "read-only-subagent", "read_only_subagent"}},
        {"read_only_skill",
         {"readonly_skill", "readonly_skills", "read-only-skill", "read-only-skills", "read_only_skill",
          "read_only_skills"}},
    };
    for (const auto& [canonical, words] : table) {
      for (auto w : words) m.emplace(std::string(w), std::string(canonical));
    }
    return m;
  }();
  auto it = kWords.find(strings::ToLower(strings::TrimSpace(word)));
  return it == kWords.end() ? "" : it->second;
}

tool::ToolPtr newToolSourceConnector(Enablers sources, ConnectorOptions options) {
  return std::make_shared<Connector>(std::move(sources), std::move(options));
}

}  // namespace kestrune::boot
