// A second transport for the page, for browser tests only (the program never links
// it): the same bound methods as HTTP calls and the same named events as server-sent
// events, on the loopback interface under an unguessable path. The page's bridge
// script uses it when the page defines `__kestruneLoopback` as the base URL and has
// no web-view handler.
//
//   shell::LoopbackBridge bridge(methods);
//   std::string base = TRY(bridge.Start());  // "http://127.0.0.1:PORT/TOKEN"
//   bridge.Emit("tick", {{"n", 1}});
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge.h"

namespace kestrune::shell {

class LoopbackBridge {
 public:
  explicit LoopbackBridge(Methods methods);
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;
  // Ends open event streams and stops the server.
  ~LoopbackBridge();

  // Answers every other request on the port with assets (before Start), so that a
  // browser test can load what the window's asset server serves (media addresses
  // among them) from the same origin.
  void ServeAssets(Handler assets);

  // Listens on a free loopback port; gives the base URL. POST base/call takes a call
  // message and answers the reply; GET base/events streams every event emitted,
  // from the first, one "data:" line of [name, payload] each.
  Result<std::string> Start();

  // Queues an event for every stream, in the order emitted.
  Error Emit(std::string_view event, const Json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::shell
