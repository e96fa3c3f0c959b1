// install_skill: the model writes a new skill package. The file is read back through
// the store's own parser before the call answers, so a skill that would load with
// other limits than the ones asked for (a wider tool list, another run mode) is
// removed again instead of being left to run.
#include <unistd.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "skill/tool_common.h"

namespace kestrune::skill {
namespace {

constexpr std::string_view kInstallSchema = R"({
  "type": "object",
  "properties": {
    "name": {
      "type": "string",
      "description": "Skill identifier: letters, digits, '_', '-', '.', 1-64 characters, beginning alphanumeric. Becomes the skill's folder name."
    },
    "description": {
      "type": "string",
      "description": "One-liner (at most 120 characters) shown in the Skills index; future agents read it to decide whether to invoke the skill."
    },
    "body": {
      "type": "string",
      "description": "The Markdown playbook. For subagent skills this is the subagent's persona and rules: it gets no other context than the arguments."
    },
    "scope": {
      "type": "string",
      "enum": ["project", "global"],
      "description": "Defaults to project when a workspace exists, else global."
    },
    "runAs": {
      "type": "string",
      "enum": ["inline", "subagent"],
      "description": "'inline' (default) folds the body into the parent turn; 'subagent' spawns an isolated child loop that returns only its final answer."
    },
    "model": {
      "type": "string",
      "description": "Optional model for subagent skills (a configured provider or model name); ignored otherwise."
    },
    "effort": {
      "type": "string",
      "description": "Optional effort for subagent skills (e.g. high, max); ignored otherwise."
    },
    "allowedTools": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Optional tool allowlist for subagent skills (e.g. ['read_file','grep'])."
    }
  },
  "required": ["name", "description", "body"]
})";

// A YAML double-quoted scalar: every character that could end the value or be folded
// (line breaks of any kind, other controls) is escaped.
std::string yamlQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    auto r = strings::DecodeRune(v, i);
    std::string_view raw = v.substr(i, r.size ? r.size : 1);
    i += r.size ? r.size : 1;
    switch (r.rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7f) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(r.rune));
        } else {
          out += raw;
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> cleanTools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const std::string& t : tools) {
    std::string v(strings::TrimSpace(t));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

struct Request {
  std::string name, description, body, scope, run_as, model, effort;
  std::vector<std::string> tools;
};

Result<Request> decodeRequest(const Store& store, std::string_view args) {
  Json a = TRY(detail::decodeArgs(args));
  Request r;
  r.name = std::string(strings::TrimSpace(detail::stringField(a, "name")));
  r.description = strings::Join(strings::Fields(detail::stringField(a, "description")), " ");
  r.body = detail::stringField(a, "body");
  if (Error e = GetStrings(a, "allowedTools", &r.tools)) return Fail(Errorf("invalid args: %w", e));
  if (r.name.empty()) return Fail(Error::New("install_skill requires a non-empty 'name'"));
  if (r.description.empty()) {
    return Fail(Error::New(
        "install_skill requires a non-empty 'description' — it is what appears in the Skills index"));
  }
  if (strings::TrimSpace(r.body).empty()) {
    return Fail(Error::New("install_skill requires a non-empty 'body' — the playbook the skill executes"));
  }
  std::string scope(strings::TrimSpace(detail::stringField(a, "scope")));
  if (scope != kScopeGlobal && scope != kScopeProject) {
    scope = std::string(store.HasProjectScope() ? kScopeProject : kScopeGlobal);
  }
  if (scope == kScopeProject && !store.HasProjectScope()) {
    return Fail(Error::New("install_skill: scope='project' requires a workspace — use scope='global'"));
  }
  r.scope = scope;
  bool sub = strings::TrimSpace(detail::stringField(a, "runAs")) == kRunSubagent;
  r.run_as = std::string(sub ? kRunSubagent : kRunInline);
  r.model = std::string(strings::TrimSpace(detail::stringField(a, "model")));
  r.effort = std::string(strings::TrimSpace(detail::stringField(a, "effort")));
  return r;
}

// The first field that reads back differently from what was asked, or "".
std::string mismatch(const Request& r, const Skill& got) {
  bool sub = r.run_as == kRunSubagent;
  if (got.name != r.name) return "name";
  if (got.description != r.description) return "description";
  if (got.run_as != r.run_as) return "runAs";
  if (got.model != (sub ? r.model : "")) return "model";
  if (got.effort != (sub ? r.effort : "")) return "effort";
  if (got.allowed_tools != (sub ? cleanTools(r.tools) : std::vector<std::string>{})) return "allowedTools";
  return "";
}

class InstallSkillTool : public tool::Tool {
 public:
  InstallSkillTool(std::shared_ptr<const Store> store, InstalledHook hook)
      : store_(std::move(store)), hook_(std::move(hook)) {}
  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kInstallSchema); }
  std::string Description() const override {
    std::string scope =
        store_->HasProjectScope()
            ? "'project' (default) writes to <repo>/.kestrune/skills/ (this workspace only); "
              "'global' writes to the Kestrune home skills directory (every project)."
            : "'global' (only option — no project workspace) writes to the Kestrune home skills "
              "directory.";
    return "Author and save a new skill — a reusable playbook future turns invoke via run_skill (or "
           "/<name>). "
           "Runnable immediately this turn; appears in the pinned Skills index on the next launch. " +
           scope;
  }
  tool::ExecuteResult Execute(const Context&, std::string_view args) const override {
    return detail::executeResult(install(args));
  }

 private:
  Result<std::string> install(std::string_view args) const {
    Request r = TRY(decodeRequest(*store_, args));
    std::string content =
        RenderSkillFile(r.name, r.description, r.body, r.run_as, r.model, r.effort, r.tools);
    std::string path = TRY(store_->CreateWithContent(r.name, r.scope, content));
    auto got = store_->ReadFile(path, r.name, r.scope);
    std::string field = got ? mismatch(r, *got) : "file";
    if (!field.empty()) {
      ::unlink(path.c_str());
      ::rmdir(filepath::Dir(path).c_str());
      return Fail(
          Errorf("install_skill: skill %q does not read back as given (%s differs); nothing was installed",
                 r.name, field));
    }
    if (hook_) {
      try {
        hook_(r.name, path, r.scope);
      } catch (...) {
        // The skill is written and usable; a failing observer does not undo that.
      }
    }
    Json out = Json::object();
    out["name"] = r.name;
    out["note"] = "Callable now via run_skill({name}) or /" + r.name +
                  ". Appears in the pinned Skills index on the next launch.";
    out["ok"] = true;
    out["path"] = path;
    out["runAs"] = r.run_as;
    out["scope"] = r.scope;
    return MustMarshal(out);
  }

  std::shared_ptr<const Store> store_;
  InstalledHook hook_;
};

}  // namespace

std::string RenderSkillFile(std::string_view name, std::string_view description, std::string_view body,
                            std::string_view run_as, std::string_view model, std::string_view effort,
                            const std::vector<std::string>& allowed_tools) {
  std::string out = "---\nname: " + yamlQuoted(name) + "\ndescription: " + yamlQuoted(description) + "\n";
  if (run_as == kRunSubagent) {
    out += "runAs: " + yamlQuoted(kRunSubagent) + "\n";
    if (!model.empty()) out += "model: " + yamlQuoted(model) + "\n";
    if (!effort.empty()) out += "effort: " + yamlQuoted(effort) + "\n";
    std::vector<std::string> tools = cleanTools(allowed_tools);
    if (!tools.empty()) out += "allowed-tools: " + yamlQuoted(strings::Join(tools, ", ")) + "\n";
  }
  return out + "---\n\n" + std::string(strings::TrimRight(body, " \t\n\r")) + "\n";
}

tool::ToolPtr NewInstallSkillTool(std::shared_ptr<const Store> store, InstalledHook hook) {
  return std::make_shared<InstallSkillTool>(std::move(store), std::move(hook));
}

}  // namespace kestrune::skill
