/*
 * Turns skills and commands into entries of one shape, a name with some texts and a render
 * closure, and answers the model's calls from a table of them. The constructor cleans and keys the
 * entries once and nothing changes them afterwards, so the description, the listing and the lookup
 * agree with one another. A call is decoded from JSON and its name cleaned by the same function as
 * the entries' names. It then gets either the listing or the text that the entry's closure makes
 * from the argument words.
 */
#include "command/slashtool.h"

#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "skill/index.h"

namespace kestrune::command {
namespace {

constexpr std::string_view kIntro =
    "Invoke a project slash command (a reusable prompt template or skill) by name. Returns the command's "
    "expanded prompt text for you to act on in this turn — it does not run on its own. Call with an empty "
    "command (or \"list\") to see what's available. ";
constexpr std::string_view kNoCommands = "No slash commands are configured in this project.";

constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "command": {
      "type": "string",
      "description": "Slash command name (with or without a leading slash). Empty or \"list\" returns the available commands."
    },
    "arguments": {
      "type": "string",
      "description": "Arguments passed to the command, as you'd type them after the name (space-separated)."
    }
  }
})";

std::string CleanName(std::string_view name) {
  // Blanks go first, then a single slash: " /deploy " becomes "deploy", " / " becomes empty, and
  // "//x" keeps one slash as "/x".
  return std::string(strings::TrimPrefix(strings::TrimSpace(name), "/"));
}

class SlashCommandTool : public tool::Tool {
 public:
  explicit SlashCommandTool(std::vector<SlashEntry> entries) {
    for (SlashEntry& e : entries) {
      std::string name = CleanName(e.name);
      if (name.empty()) continue;
      e.name = name;
      // Assigning over an existing key is what lets the later of two equal names win. The name was
      // copied into the entry above because it is moved into the key here.
      entries_.insert_or_assign(std::move(name), std::move(e));
    }
    // Filled from the finished map, so a replaced name appears once and the order is the map's.
    for (const auto& [name, e] : entries_) names_.push_back(name);
  }

  std::string Name() const override { return std::string(kSlashCommandToolName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  std::string Description() const override {
    if (names_.empty()) return std::string(kIntro) + std::string(kNoCommands);
    return std::string(kIntro) + "Available: " + strings::Join(names_, ", ") + ".";
  }

  tool::ExecuteResult Execute(const Context& /*ctx*/, std::string_view args) const override {
    std::string command, arguments;
    if (Error err = decode(args, &command, &arguments)) return {"", Errorf("invalid args: %w", err)};
    const std::string name = CleanName(command);
    // Tested before the lookup, so "list" in any case gives the listing even if an entry has that
    // name.
    if (name.empty() || strings::EqualFold(name, "list")) return {listing(), {}};
    // The lookup is exact: "Deploy" does not find "deploy", and the error then names what is
    // available.
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return {"", Errorf("no slash command %q; available: %s", name, strings::Join(names_, ", "))};
    }
    std::string rendered = it->second.render ? it->second.render(strings::Fields(arguments)) : "";
    return {Sprintf("Expanded /%s — follow these instructions now:\n\n%s", name, rendered), {}};
  }

 private:
  // As a struct decoder reads it: keys matched without regard to case, other keys
  // and null ignored.
  static Error decode(std::string_view args, std::string* command, std::string* arguments) {
    // Empty input and a JSON null leave both strings empty, which Execute answers with the
    // listing.
    if (args.empty()) return {};
    Result<Json> parsed = ParseJson(args);
    if (!parsed) return parsed.error();
    if (parsed->is_null()) return {};
    if (!parsed->is_object()) {
      return Errorf("json: cannot unmarshal %s into Go value of type object", JsonTypeName(*parsed));
    }
    if (Error err = GetString(*parsed, "command", command)) return err;
    return GetString(*parsed, "arguments", arguments);
  }

  std::string listing() const {
    if (names_.empty()) return std::string(kNoCommands);
    std::string out = "Available slash commands:";
    for (const std::string& name : names_) {
      // at() cannot miss here, since names_ holds exactly the map's keys.
      const SlashEntry& e = entries_.at(name);
      out += "\n- /" + name;
      if (!e.arg_hint.empty()) out += " " + e.arg_hint;
      if (!e.description.empty()) out += " — " + e.description;
    }
    return out;
  }

  std::map<std::string, SlashEntry> entries_;  // byte order, as listed
  std::vector<std::string> names_;
};

}  // namespace

SlashEntry SkillEntry(skill::Skill s) {
  // The texts are copied before the skill is moved into the closure below; the other order would
  // read a moved-from skill. The closure owns its skill, so the entry may outlive the list it came
  // from.
  SlashEntry e{s.name, s.description, "", nullptr};
  e.render = [s = std::move(s)](const std::vector<std::string>& args) {
    // The words were split at runs of blanks, so arguments typed as "a   b" reach the skill as "a
    // b".
    return skill::Render(strings::Join(args, " "), s);
  };
  return e;
}

SlashEntry CommandEntry(Command c) {
  SlashEntry e{c.name, c.description, c.arg_hint, nullptr};
  e.render = [c = std::move(c)](const std::vector<std::string>& args) { return c.Render(args); };
  return e;
}

std::vector<SlashEntry> EntriesFor(const std::vector<skill::Skill>& skills,
                                   const std::vector<Command>& commands) {
  std::vector<SlashEntry> entries;
  entries.reserve(skills.size() + commands.size());
  for (const skill::Skill& s : skills) entries.push_back(SkillEntry(s));
  for (const Command& c : commands) entries.push_back(CommandEntry(c));
  return entries;
}

tool::ToolPtr NewSlashCommandTool(std::vector<SlashEntry> entries) {
  return std::make_shared<SlashCommandTool>(std::move(entries));
}

}  // namespace kestrune::command
