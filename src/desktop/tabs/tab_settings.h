// What the page is shown of a tab's model and reasoning effort: the models it may
// switch to and the effort levels its provider accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune::desktop {

struct ModelInfo {
  std::string ref;  // "provider/model"
  std::string provider;
  std::string model;
  bool current = false;  // the tab's model as its configuration resolves it
};

struct EffortInfo {
  bool supported = false;
  std::string current = "auto";
  std::string default_level;
  std::vector<std::string> levels;  // never null on the wire
};

Json ToJson(const ModelInfo& m);
Json ToJson(const EffortInfo& e);

// "/effort" alone or with a level (the text trimmed): the tab's own command, answered
// in the tab and never sent to the model.
bool IsEffortCommand(std::string_view trimmed);

}  // namespace kestrune::desktop
