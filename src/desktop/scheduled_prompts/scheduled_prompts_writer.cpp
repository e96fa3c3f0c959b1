// Child of the task file's crash test: saves numbered task lists through the engine
// in a loop and reports each saved version on standard output as a line, until it is
// killed.
//   desktop_scheduled_prompts_writer tasks <dir> <first version>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"

using namespace kestrune;
using namespace kestrune::desktop;

namespace {

// Saving never runs a task, so nothing of the host is reached.
class NoHost final : public ScheduledPromptHost {
 public:
  Result<std::string> CreateTopic(std::string_view, std::string_view, std::string_view) override {
    return Fail(Error::New("no topics"));
  }
  Result<std::string> OpenProjectTabInactive(std::string_view, std::string_view) override {
    return Fail(Error::New("no tabs"));
  }
  Result<std::string> OpenGlobalTabInactive(std::string_view) override { return Fail(Error::New("no tabs")); }
  std::optional<control::RuntimeStatus> ControllerStatus(std::string_view) override { return std::nullopt; }
  void SetToolApprovalMode(std::string_view, std::string_view) override {}
  bool SubmitUserTurn(std::string_view, std::string_view) override { return false; }
  bool SetBotSink(std::string_view, event::SinkPtr) override { return false; }
  ScheduledPromptBotRuntime* BotRuntime() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s tasks dir first\n", argv[0]);
    return 2;
  }
  NoHost host;
  ScheduledPromptEngineOptions options;
  options.path = std::string(argv[2]) + "/heartbeat-tasks.json";
  options.log = [](const std::string&) {};
  ScheduledPromptEngine engine(host, std::move(options));
  for (uint64_t v = std::strtoull(argv[3], nullptr, 10);; ++v) {
    // A length that changes with every version, so a torn file cannot pass for a whole one.
    std::vector<ScheduledPromptTask> tasks(v % 5 + 1);
    for (size_t i = 0; i < tasks.size(); ++i) {
      tasks[i].id = "t" + std::to_string(i);
      tasks[i].title = "v" + std::to_string(v);
      tasks[i].prompt = std::string(static_cast<size_t>(v * 7919 % 9000), 'p');
    }
    if (Error err = engine.ReplaceTasks(std::move(tasks))) {
      std::fprintf(stderr, "save %llu: %s\n", static_cast<unsigned long long>(v), err.Text().c_str());
      return 1;
    }
    std::string line = std::to_string(v) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
