// What starts the language server of each language: the built-in table, which the
// user's configured servers overlay.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrune::lsp {

struct ServerSpec {
  std::string command;  // a bare name or an absolute path; empty: no server
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the server's environment
  std::string language_id;                 // sent when a document is opened
  std::vector<std::string> extensions;     // dot included, matched without regard to case
  std::string install_hint;                // shown when the command is not found

  bool operator==(const ServerSpec&) const = default;
};

// A fresh copy of the built-in servers, by language name.
std::map<std::string, ServerSpec> DefaultSpecs();

}  // namespace kestrune::lsp
