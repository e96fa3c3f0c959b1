// What starts the language server of each language: the built-in table, which the
// user's configured servers overlay.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrune::lsp {

struct ServerDefinition {
  std::string command;  // a bare name or an absolute path; empty: no server
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the server's environment
  std::string language_id;                 // sent when a document is opened
  std::vector<std::string> extensions;     // dot included, matched without regard to case
  std::string install_hint;                // shown when the command is not found

  bool operator==(const ServerDefinition&) const = default;
};

// A fresh copy of the built-in servers, by language name.
std::map<std::string, ServerDefinition> DefaultServers();

// How a server may start in a workspace the user has not trusted. Every server
// reads the workspace, whose files can come from a cloned repository; many also
// run what it names (its build scripts, toolchain, compiler or own copy of the
// server). Only the servers whose start can be kept from that start there.
struct UntrustedStart {
  // Empty: the server may start, as below; otherwise what it would run from the
  // workspace, and it does not start.
  std::string refusal;
  std::vector<std::string> args;           // replace the definition's
  std::map<std::string, std::string> env;  // added after the definition's
  // The TypeScript server must be told which tsserver to run, one found beside it,
  // since on its own it prefers a copy in the workspace.
  bool pin_tsserver = false;
};

// The untrusted start of server, chosen by its program's name; a program not known
// to leave the workspace's code alone is refused.
UntrustedStart UntrustedStartFor(const ServerDefinition& server);

}  // namespace kestrune::lsp
