/*
 * Answers questions about a shell command from its text, without running it. The keepalive test
 * parses the command and asks for the program name of each simple command it visits, while the
 * chaining test and the preview work on the raw text and need no parse.
 */
#include "tool/builtin/bash_command.h"

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace kestrune::tool::builtin {

bool hasExplicitBackgroundKeepalive(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  // Text that does not parse counts as having no keepalive.
  if (!file) return false;
  bool background = false, keepalive = false;
  shellparse::WalkStmts(*file, [&](const shellparse::Stmt& stmt) {
    // The two need not meet in one statement: "nohup a; b &" sets both.
    if (background && keepalive) return;
    if (stmt.background) background = true;
    if (stmt.cmd && stmt.cmd->kind == shellparse::CommandKind::kSimple) {
      auto name = staticShellCallName(*stmt.cmd);
      if (name && (*name == "nohup" || *name == "disown" || *name == "setsid")) keepalive = true;
    }
  });
  return background && keepalive;
}

std::optional<std::string> staticShellCallName(const shellparse::Command& cmd) {
  for (const auto& word : cmd.args) {
    auto literal = shellparse::StaticWord(&word);
    if (!literal) return std::nullopt;
    // "FOO=1 env /usr/bin/nohup x" passes over two words here and below, then gives "nohup".
    if (shellparse::IsAssignment(*literal)) continue;
    std::string base(shellparse::WordBase(*literal));
    if (base == "command" || base == "env") continue;
    return base;
  }
  return std::nullopt;
}

bool hasUnquotedSeq(std::string_view command, std::string_view seq) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote) {
      // Only the mark that opened a quote closes it, so an apostrophe between double quotes
      // changes nothing.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (command.substr(i, seq.size()) == seq) {
      return true;
    }
  }
  return false;
}

std::string commandPreview(std::string_view command) {
  const std::string flat = strings::ReplaceAll(command, "\n", " ");
  std::string_view text = strings::TrimSpace(flat);
  if (strings::RuneCount(text) <= 48) return std::string(text);
  size_t pos = 0;
  // Moves by whole code points, so the cut does not split a character.
  for (int i = 0; i < 48; ++i) pos += strings::DecodeRune(text, pos).size;
  return std::string(text.substr(0, pos)) + "…";
}

}  // namespace kestrune::tool::builtin
