// How actions and results reach the model: the public copy of an action (hidden
// fields cleared), the JSON of actions and of the response, and the summaries over a
// list of actions (kind, counts by kind, common scope).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "installsource/install_source.h"

namespace kestrune::installsource {

// A risk level with the reasons for it.
struct Risk {
  std::string level;
  std::vector<std::string> reasons;
};

struct KindTally {
  int64_t skill = 0;
  int64_t mcp = 0;
  int64_t plugin = 0;
};

struct Response {
  bool ok = false;
  std::string status;
  std::string op;
  bool applied = false;
  std::string source;
  std::string name;
  std::string kind;
  KindTally kinds;
  std::string scope;
  std::string mode;
  std::string plan_id;
  std::vector<Action> actions;  // written as null when empty
  std::vector<std::string> warnings;
  // Beside each warning its words in each language (empty where it has none), for a
  // window's page only (NewShownTool): the model's tool leaves them out.
  std::vector<std::map<std::string, std::string>> warning_forms;
  std::string next;
};

void to_json(Json& j, const Action& a);
void to_json(Json& j, const KindTally& t);
void to_json(Json& j, const Response& r);

// The response as the tool's result text.
std::string responseText(const Response& r);

std::vector<Action> publicActions(const std::vector<Action>& actions);
std::string summarizeKind(const std::vector<Action>& actions);
KindTally kindCounts(const std::vector<Action>& actions);
std::string commonActionScope(const std::vector<Action>& actions);

}  // namespace kestrune::installsource
