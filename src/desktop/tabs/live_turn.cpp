#include "desktop/tabs/live_turn.h"

#include <string>

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::desktop {

namespace {

constexpr auto kLiveTurnFields =
    json::Fields(json::Field{"seq", &LiveTurnView::seq}, json::Field{"events", &LiveTurnView::events});

std::string KindOf(const Json& wire) {
  auto it = wire.find("kind");
  return it != wire.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Two pieces of the same stream: every key but the piece itself and the number alike.
bool SameStream(const Json& last, const Json& next) {
  if (last.size() != next.size()) return false;
  for (auto it = next.begin(); it != next.end(); ++it) {
    if (it.key() == "seq") continue;
    auto other = last.find(it.key());
    if (other == last.end()) return false;
    if (it.key() == "text" || it.key() == "reasoning") {
      if (!it->is_string() || !other->is_string()) return false;
      continue;
    }
    if (*other != *it) return false;
  }
  return true;
}

std::string ToolID(const Json& wire) {
  auto tool = wire.find("tool");
  if (tool == wire.end() || !tool->is_object()) return "";
  auto id = tool->find("id");
  return id != tool->end() && id->is_string() ? id->get<std::string>() : "";
}

// Folds the record into the last one where the page would show the two as one: the
// next piece of a streamed answer or reasoning, a tool's progress replacing its last.
// A long answer then costs one record, not one per piece.
bool Folded(std::vector<Json>& events, const Json& next) {
  if (events.empty()) return false;
  Json& last = events.back();
  const std::string kind = KindOf(next);
  if (KindOf(last) != kind) return false;
  if (kind == "text" || kind == "reasoning") {
    if (!SameStream(last, next)) return false;
    for (const char* key : {"text", "reasoning"})
      if (auto it = next.find(key); it != next.end()) last[key] = last[key].get<std::string>() + it->get<std::string>();
    last["seq"] = next["seq"];
    return true;
  }
  if (kind == "tool_progress") {
    const std::string id = ToolID(next);
    if (id.empty() || ToolID(last) != id) return false;
    last = next;
    return true;
  }
  return false;
}

}  // namespace

void to_json(Json& j, const LiveTurnView& v) {
  json::Encode(j, v, kLiveTurnFields);
}

KESTRUNE_WIRE_RECORD(LiveTurnView, kLiveTurnFields, "LiveTurn");

uint64_t LiveTurn::Add(Json& wire) {
  const uint64_t seq = ++seq_;
  wire["seq"] = seq;
  const std::string kind = KindOf(wire);
  if (kind == "turn_started") {
    events_.clear();
    running_ = true;
  }
  if (kind == "turn_done") {
    events_.clear();
    running_ = false;
    ended_ = seq;
    return seq;
  }
  if (running_ && !Folded(events_, wire)) events_.push_back(wire);
  return seq;
}

void LiveTurn::Forget() {
  events_.clear();
  running_ = false;
  ended_ = seq_;
}

LiveTurnView LiveTurn::View() const {
  if (!running_) return {ended_, {}};
  return {seq_, events_};
}

}  // namespace kestrune::desktop
