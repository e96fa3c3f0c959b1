// A tab's controller that moved to another session file on its own ("/new", "/clear",
// "/branch" and "/switch" typed to it): the tab follows it there, on the desktop's own
// path and never under the holds the move was signalled from. The controller's
// binding-changed handler only marks the tab and queues one follow-up among the tabs'
// tasks; the follow-up, or anything that takes the tab's controller lock first (the
// workspace repair every turn passes), runs the owner's follow once the command let go.
// The controller marks the tab before its settled path shows the move, so a reader of
// that path that finds no mark due reads a path the tab has followed.
//
//   auto moves = std::make_shared<ControllerMoves>(go);
//   o.OnCheckpointBindingChanged = [moves, id] { moves->Moved(id); };  // under the holds
//   moves->Open([&](const std::string& id, bool held) { resets.FollowControllerSession(id, held); });
//   moves->FollowDue(tab->id);   // with the tab's controller lock held
//   if (moves->Due(tab->id)) ...    // after ctrl->SettledSessionPath(): follow first
//   moves->Close();              // before the follower goes
//
// It holds the marked tabs and the follower under its own lock, which is taken last:
// nothing is locked under it, and the follower runs outside it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kestrune::desktop {

class ControllerMoves : public std::enable_shared_from_this<ControllerMoves> {
 public:
  // How a follow-up starts among the tabs' tasks.
  using Go = std::function<void(std::string label, std::function<void()> fn)>;
  // Moves the tab of that id onto its controller's session; it takes the tab's
  // controller lock itself when held is false, else the caller holds it.
  using Follow = std::function<void(const std::string& tab_id, bool held)>;

  explicit ControllerMoves(Go go) : go_(std::move(go)) {}
  ControllerMoves(const ControllerMoves&) = delete;
  ControllerMoves& operator=(const ControllerMoves&) = delete;

  // Until opened, moves are only marked.
  void Open(Follow follow);
  // No move is followed from now on; waits for the follow-ups under way. Never called
  // from a follow-up.
  void Close();
  // From the binding-changed handler, under the controller's holds: marks the tab and
  // starts one follow-up unless one is queued already.
  void Moved(const std::string& tab_id);
  // Follows the tab's move here when one is due; the caller holds its controller lock.
  void FollowDue(const std::string& tab_id);
  // Whether a move of the tab waits for a follower that would run.
  bool Due(const std::string& tab_id);
  // Whether a move of the tab waits to be followed; the follower takes the mark.
  bool TakeMark(const std::string& tab_id);
  // Gives back a mark taken by a follower that could not follow yet (the tab's build
  // under way); no follow-up starts for it: the next holder of the controller lock
  // that follows due moves (FollowDue) follows it, and the next move starts one.
  void KeepMarked(const std::string& tab_id);

 private:
  // The follower to run, counted as under way; none once closed.
  Follow enter();
  void leave();

  const Go go_;
  std::mutex mu_;
  std::condition_variable idle_;
  Follow follow_;               // under mu_
  bool closed_ = false;         // under mu_
  int running_ = 0;             // under mu_
  std::set<std::string> marked_;  // under mu_
  std::set<std::string> queued_;  // tabs whose follow-up is queued, not started; under mu_
};

}  // namespace kestrune::desktop
