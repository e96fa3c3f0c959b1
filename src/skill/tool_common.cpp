#include "skill/tool_common.h"

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::skill::detail {

Result<Json> decodeArgs(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return Fail(Errorf("invalid args: %w", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(
        Errorf("invalid args: json: cannot unmarshal %s into a value of type object", JsonTypeName(*parsed)));
  }
  return *parsed;
}

std::string stringField(const Json& args, std::string_view key) {
  const Json* v = FindKeyFold(args, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string cleanSkillName(std::string_view name) {
  std::string t(strings::TrimSpace(name));
  if (t.empty()) return "";
  std::string without;
  for (size_t i = 0; i < t.size();) {
    size_t close = t[i] == '[' ? t.find(']', i) : std::string::npos;
    if (close != std::string::npos) {
      without += ' ';
      i = close + 1;
    } else {
      without += t[i++];
    }
  }
  for (const std::string& word : strings::Fields(without)) {
    unsigned char c = static_cast<unsigned char>(word[0]);
    if (std::isalnum(c) && c < 0x80) return word;
  }
  return "";
}

Error unknownSkill(const Store& store, std::string_view name) {
  std::vector<std::string> names;
  for (const Skill& s : store.List()) names.push_back(s.name);
  std::string available = names.empty() ? "(none — no skills defined)" : strings::Join(names, ", ");
  return Errorf("unknown skill %q — available: %s", name, available);
}

std::optional<Skill> namedSkill(const Store* store, std::string_view args) {
  if (!store) return std::nullopt;
  auto decoded = decodeArgs(args);
  if (!decoded) return std::nullopt;
  std::string name = cleanSkillName(stringField(*decoded, "name"));
  if (name.empty()) return std::nullopt;
  return store->Read(name);
}

std::optional<event::Profile> profileForSkill(const std::optional<Skill>& s,
                                              const ProfileResolver& resolver) {
  if (!s || !s->IsSubagent()) return std::nullopt;
  if (resolver) {
    try {
      if (auto p = resolver(*s)) return p;
    } catch (...) {
      // A resolver that throws resolves nothing; the skill's own values still apply.
    }
  }
  std::string model(strings::TrimSpace(s->model));
  std::string effort(strings::TrimSpace(s->effort));
  if (model.empty() && effort.empty()) return std::nullopt;
  return event::Profile{model, effort};
}

tool::ExecuteResult executeResult(Result<std::string> r) {
  if (!r) return {"", r.error()};
  return {std::move(*r), {}};
}

Result<std::string> callRunner(const SubagentRunner& runner, const Context& ctx, const Skill& s,
                               std::string_view task, const SubagentRunOptions& opts) {
  try {
    return runner(ctx, s, task, opts);
  } catch (...) {
    return Fail(ErrorFromCurrentException());
  }
}

}  // namespace kestrune::skill::detail
