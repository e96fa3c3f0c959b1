// The prompts and resources an MCP server offers besides its tools: prompts are
// named message templates fetched with arguments, resources are documents read by
// URI. Both are listed once per connection and turned into plain text for the
// person and the model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/client.h"

namespace kestrune::plugin {

struct PromptArg {
  std::string name;
  std::string description;
  bool required = false;

  bool operator==(const PromptArg&) const = default;
};

struct Prompt {
  std::string name;    // "mcp__<server>__<prompt>", as tools are named
  std::string server;  // exactly as configured
  std::string raw;     // the server's own name, sent in requests
  std::string description;
  std::vector<PromptArg> args;
  ClientPtr client;  // the server's main connection

  // The text of the prompt's text messages, joined by blank lines. Missing required
  // arguments are the server's to report.
  Result<std::string> Get(const Context& ctx, const std::map<std::string, std::string>& arguments) const;
};

struct Resource {
  std::string server;
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;

  bool operator==(const Resource&) const = default;
};

// One "prompts/list" request, no paging; client becomes each prompt's connection.
Result<std::vector<Prompt>> listPrompts(const Context& ctx, const ClientPtr& client);
Result<std::string> getPrompt(const Context& ctx, Client& client, const std::string& raw,
                              const std::map<std::string, std::string>& arguments);
// One "resources/list" request, no paging.
Result<std::vector<Resource>> listResources(const Context& ctx, Client& client);
// The resource's items as text; binary items become a one-line note.
Result<std::string> readResource(const Context& ctx, Client& client, const std::string& uri);

}  // namespace kestrune::plugin
