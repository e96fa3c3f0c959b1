// The scheduled prompt engine over the App: the App's operations as the engine's host
// (heartbeat_engine.h), and the one engine of the process, made and started when the
// signed-in runtime starts and stopped at shutdown.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/heartbeat_engine.h"

namespace kestrune::desktop {

class App;

class HeartbeatScheduler {
 public:
  // options.path defaults to HeartbeatTasksPath() at Start.
  explicit HeartbeatScheduler(std::function<HeartbeatEngineOptions()> options = nullptr);
  ~HeartbeatScheduler();
  // Makes and starts the engine over app, once per App; a stopped one is not started
  // again. Another App (services handed to a second App) gets an engine of its own.
  void Start(App& app);
  void Stop();
  // None before Start.
  std::shared_ptr<HeartbeatEngine> Engine();

 private:
  std::function<HeartbeatEngineOptions()> options_;
  std::mutex mu_;
  App* app_ = nullptr;
  // Shares the life of a bundle with its host, so that a holder of the engine never
  // outlives the host it runs on.
  std::shared_ptr<HeartbeatEngine> engine_;
};

}  // namespace kestrune::desktop
