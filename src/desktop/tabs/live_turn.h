// What a tab's running turn has sent the page so far. A page loads again in the middle
// of a turn (a reload, a renderer brought back) and hears only what comes after it
// listens: the listing carries the turn's events so far with the number of the last
// event sent, and the page takes the stream from there, dropping what it already holds.
//
//   uint64_t n = live.Add(wire);   // numbers the wire record ("seq") and keeps it
//   LiveTurnView v = live.View();  // the running turn's events, or none
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"

namespace kestrune::desktop {

// seq: the number of the last event the listing covers; events: the running turn's
// records in order (consecutive pieces of text or reasoning joined, a tool's progress
// only as it stands), empty while no turn runs.
struct LiveTurnView {
  uint64_t seq = 0;
  std::vector<Json> events;
};
void to_json(Json& j, const LiveTurnView& v);

// One sink's numbering and the running turn's records. Not locked: the sink numbers
// an event and queues it for the page under one lock of its own, so the numbers run
// in the order the page receives the events.
class LiveTurn {
 public:
  // Sets "seq" on the record, keeps it while a turn runs and answers the number.
  uint64_t Add(Json& wire);
  // The sink carries another binding now: what its turn said is not this one's.
  void Forget();
  // While a turn runs, its records up to the last number given; otherwise none, with
  // the number of the last turn's end: what came after it is not in a listing, and a
  // page that holds it shows it.
  LiveTurnView View() const;

 private:
  uint64_t seq_ = 0;
  uint64_t ended_ = 0;
  bool running_ = false;
  std::vector<Json> events_;
};

}  // namespace kestrune::desktop
