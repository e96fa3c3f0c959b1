#include <algorithm>
#include <numeric>

#include "base/hash.h"
#include "base/json.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource::detail {
namespace {

std::string planKey(const Action& a) {
  return a.profile + ":" + a.kind + ":" + a.name + ":" + a.action + ":" + a.source + ":" + a.target + ":" +
         a.config_path;
}

// The public action with the digests of the content the apply step will write, and
// the branch a clone will take: a body or manifest changed after planning then gives
// another identity although nothing the model sees changed.
Json identityAction(const Action& original, const Action& shown) {
  Json j = shown;
  std::vector<std::string> digests = original.content_digests;
  if (original.skill) digests.push_back(Sha256Hex(original.skill->content));  // a folder's SKILL.md too
  if (!digests.empty()) j["contentSha256"] = digests;
  if (!original.branch.empty()) j["branch"] = original.branch;  // what the clone will take
  return j;
}

Json sortedMap(const std::optional<config::StringMap>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

}  // namespace

std::string installSourceTool::computePlanID(const std::vector<Action>& actions, const Request& req) const {
  const std::vector<Action> shown = publicActions(actions);
  std::vector<size_t> order(actions.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return planKey(shown[a]) < planKey(shown[b]); });
  Json sorted = Json::array();
  for (size_t i : order) sorted.push_back(identityAction(actions[i], shown[i]));

  Json record = {{"op", req.op},
                 {"source", req.source},
                 {"kind", req.kind},
                 {"scope", commonActionScope(actions)},
                 {"mode", req.mode},
                 {"name", req.name},
                 {"transport", req.transport},
                 {"command", req.command}};
  if (!req.args.empty()) record["args"] = req.args;
  if (req.env && !req.env->empty()) record["env"] = sortedMap(req.env);
  if (req.headers && !req.headers->empty()) record["headers"] = sortedMap(req.headers);
  record["tier"] = req.tier;
  record["replace"] = req.replace;
  record["strict"] = req.Strict();
  record["actions"] = std::move(sorted);
  const std::string digest = Sha256Hex(MustMarshal(record));
  return "sha256:" + digest.substr(0, 32);
}

}  // namespace kestrune::installsource::detail
