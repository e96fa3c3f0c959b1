// The program the real-window streaming benchmark starts through WebKitWebDriver: the
// App in the real window with the embedded page, assembled as the program assembles
// it, with one method of its own that streams a long answer into a tab at a steady
// rate of tokens, each token its own event through the window's own event path, as
// the App's event sink sends a model's pieces.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/app/main_window.h"
#include "desktop/bound_services.h"
#include "event/event.h"
#include "stream_tokens.h"

namespace {

using namespace kestrune;

Json Event(const std::string& tab, const char* kind, const std::string* text = nullptr) {
  Json e{{"kind", kind}, {"tabId", tab}};
  if (text != nullptr) e["text"] = *text;
  return e;
}

// Streams one answer on its own thread; a later call waits for the one before.
class Streamer {
 public:
  ~Streamer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Start(shell::Window* w, std::string tab, std::vector<std::string> tokens, double rate) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this, w, tab = std::move(tab), tokens = std::move(tokens), rate] {
      (void)w->Emit("agent:event", Event(tab, "turn_started"));
      const auto start = std::chrono::steady_clock::now();
      size_t sent = 0;
      while (sent < tokens.size() && !stop_) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const size_t due = std::min(tokens.size(), static_cast<size_t>(ms * rate / 1000));
        for (; sent < due; ++sent) (void)w->Emit("agent:event", Event(tab, "text", &tokens[sent]));
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
      (void)w->Emit("agent:event", Event(tab, "turn_done"));
    });
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto paths = desktop::CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(stderr, "Error: %s\n", paths.error().Text().c_str());
    return 1;
  }
  desktop::App app(desktop::WithBoundServices(desktop::AppServices::Program()));
  shell::Options o = desktop::ShellOptions(app, *paths, desktop::SavedInitialWindow());
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
    else if (std::strcmp(argv[i], "--gpu=on") == 0) o.disable_gpu = false;
    else if (std::strcmp(argv[i], "--gpu=off") == 0) o.disable_gpu = true;
  Streamer streamer;
  // [tab, kind ("prose", "code" or "mix"), tokens, tokens per second]
  o.methods["EmitBenchStream"] = [&app, &streamer](const Context&, const Json& args) -> Result<Json> {
    shell::Window* w = app.window();
    if (w == nullptr) return Fail(Error::New("no window"));
    if (!args.is_array() || args.size() != 4 || !args[0].is_string() || !args[1].is_string() ||
        !args[2].is_number_integer() || !args[3].is_number())
      return Fail(Error::New("want [tab, kind, tokens, rate]"));
    streamer.Start(w, args[0].get<std::string>(),
                   bench::StreamTokens(args[1].get<std::string>(), args[2].get<int>()), args[3].get<double>());
    return nullptr;
  };
  if (Error err = shell::Run(std::move(o))) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 0;
}
