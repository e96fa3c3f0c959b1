// The slash_command tool: how the model lists and expands the session's custom
// commands and skills by name, as a user would type "/name args". The tool is a
// value over a fixed list of entries; reloading the commands builds a new one.
//
//   auto entries = command::EntriesFor(skills, loaded.commands);   // skills first
//   registry.Add(command::NewSlashCommandTool(std::move(entries)));  // replaces the old one
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/command.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestrune::command {

inline constexpr std::string_view kSlashCommandToolName = "slash_command";

// One name the tool answers to; render expands it with the argument words.
struct SlashEntry {
  std::string name;
  std::string description;
  std::string arg_hint;
  std::function<std::string(const std::vector<std::string>& args)> render;
};

// A skill rendered with its words joined by blanks as its arguments.
SlashEntry SkillEntry(skill::Skill s);
SlashEntry CommandEntry(Command c);

// The skills' entries, then the commands', so that a command replaces a skill of the
// same name.
std::vector<SlashEntry> EntriesFor(const std::vector<skill::Skill>& skills,
                                   const std::vector<Command>& commands);

// Names are trimmed and lose one leading "/"; an empty one is left out, and of two
// entries with one name the later stays.
tool::ToolPtr NewSlashCommandTool(std::vector<SlashEntry> entries);

}  // namespace kestrune::command
