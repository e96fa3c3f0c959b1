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
  // Makes and starts the engine over app, once; a stopped one is not started again.
  void Start(App& app);
  void Stop();
  // None before Start.
  std::shared_ptr<HeartbeatEngine> Engine();

 private:
  std::function<HeartbeatEngineOptions()> options_;
  std::mutex mu_;
  std::unique_ptr<HeartbeatHost> host_;
  std::shared_ptr<HeartbeatEngine> engine_;
};

}  // namespace kestrune::desktop
