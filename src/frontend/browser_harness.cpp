#include "frontend/browser_harness.h"

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "base/context.h"
#include "frontend/embedded.h"
#include "platform/shell/assets.h"
#include "platform/shell/loopback.h"
#include "proc/command.h"

namespace kestrune::frontend::testing {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// One run loads the page and drives it; a loaded machine under the sanitizers
// still finishes far inside this.
constexpr auto kRunLimit = std::chrono::seconds(300);

// Serves the embedded files as the window's asset handler does.
class PageServer {
 public:
  PageServer() : files_(shell::ServeFiles(Files())) {
    // httplib would compress the page's script with brotli at its slowest setting on
    // every load (more than a second of CPU); the window's scheme sends the bytes as
    // they are. The request is httplib's own object, not a constant.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      shell::Request r{"GET", req.path, {}, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      shell::Response out = Serve(r);
      res.status = out.status;
      for (const auto& [k, v] : out.headers)
        if (k != "Content-Type" && k != "Content-Length") res.set_header(k, v);
      res.set_content(out.body, shell::HeaderValue(out.headers, "Content-Type"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/index.html"; }
  void SetMiddleware(shell::Middleware m) {
    std::lock_guard lock(mu_);
    middleware_ = std::move(m);
  }

 private:
  shell::Response Serve(const shell::Request& r) {
    shell::Middleware m;
    {
      std::lock_guard lock(mu_);
      m = middleware_;
    }
    return m ? m(r, files_) : files_(r);
  }

  shell::Handler files_;
  std::mutex mu_;
  shell::Middleware middleware_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Collects the runner's output and, when it says the page is ready, runs on_ready
// once: the page only hears events emitted after its handlers are in place.
class RunnerOutput : public proc::Writer {
 public:
  explicit RunnerOutput(std::function<void()> on_ready) : on_ready_(std::move(on_ready)) {}
  void Write(std::string_view data) override {
    text_.append(data);
    if (on_ready_ && text_.find("ready\n") != std::string::npos) std::exchange(on_ready_, nullptr)();
  }
  const std::string& text() const { return text_; }

 private:
  std::function<void()> on_ready_;
  std::string text_;
};

}  // namespace

void PageWindow::SetDeliver(Deliver deliver) {
  std::lock_guard lock(mu_);
  deliver_ = std::move(deliver);
}

void PageWindow::HoldEvents(std::string name) {
  std::lock_guard lock(mu_);
  held_name_ = std::move(name);
}

void PageWindow::ReleaseHeldEvents() {
  std::lock_guard lock(mu_);
  held_name_.clear();
  for (const auto& [name, payload] : std::exchange(held_, {}))
    if (deliver_) deliver_(name, payload);
}

Error PageWindow::Emit(std::string_view event, const Json& payload) {
  TRY(rec_.Emit(event, payload));
  std::lock_guard lock(mu_);
  if (!deliver_) return {};
  if (!held_name_.empty() && event == held_name_)
    held_.emplace_back(std::string(event), payload);
  else
    deliver_(event, payload);
  return {};
}

struct BrowserHarness::Impl {
  shell::Methods methods;
  PageWindow* window;
  PageServer pages;
  std::vector<std::pair<std::string, Json>> pending;
  std::vector<std::string> chromium_args;
  std::vector<std::string> held_calls;
  std::string ready_selector = "#workbench";
};

BrowserHarness::BrowserHarness(shell::Methods methods, PageWindow* window)
    : impl_(std::make_unique<Impl>(std::move(methods), window)) {}

BrowserHarness::~BrowserHarness() {
  if (impl_->window) impl_->window->SetDeliver(nullptr);
}

std::string BrowserHarness::Unavailable() {
  if (access(kChromium, X_OK) != 0) return "chromium is not installed (scripts/install-deps.sh installs it)";
  if (!std::filesystem::exists(KESTRUNE_FRONTEND_DIR "/node_modules/playwright-core/package.json"))
    return "playwright-core is not installed (scripts/install-deps.sh installs it)";
  return {};
}

void BrowserHarness::SetChromiumArgs(std::vector<std::string> args) {
  impl_->chromium_args = std::move(args);
}

void BrowserHarness::SetPage(shell::Middleware middleware, std::string ready_selector) {
  impl_->pages.SetMiddleware(std::move(middleware));
  impl_->ready_selector = std::move(ready_selector);
}

void BrowserHarness::SetHeldCalls(std::vector<std::string> names) {
  impl_->held_calls = std::move(names);
}

Error BrowserHarness::Emit(std::string_view event, const Json& payload) {
  TRY(shell::EncodeEvent(event, payload));
  impl_->pending.emplace_back(std::string(event), payload);
  return {};
}

Result<BrowserRun> BrowserHarness::Run(const Json& actions, int wait_turn_ends,
                                       const std::string& screenshot) {
  // Each run is a fresh page load with a transport of its own: its event stream
  // starts empty, as a newly loaded page hears nothing sent before it.
  shell::LoopbackBridge bridge(impl_->methods);
  std::string bridge_url = TRY(bridge.Start());
  Json cfg{{"chromium", kChromium},    {"page", impl_->pages.Url()},
           {"bridge", bridge_url},     {"bridgeScript", std::string(shell::BridgeScript())},
           {"screenshot", screenshot}, {"waitTurnEnds", wait_turn_ends},
           {"actions", actions},       {"chromiumArgs", impl_->chromium_args},
           {"holdCalls", impl_->held_calls}, {"readySelector", impl_->ready_selector}};
  char cfg_path[] = "/tmp/kestrune-browser-run-XXXXXX";
  int fd = mkstemp(cfg_path);
  if (fd < 0) return Fail(Error::New("browser run: cannot make its configuration file"));
  close(fd);
  std::ofstream(cfg_path) << cfg.dump();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRunLimit);
  auto cmd = std::make_shared<proc::Command>(
      ctx, KESTRUNE_NODE, std::vector<std::string>{KESTRUNE_FRONTEND_DIR "/tests/browser.mjs", cfg_path});
  cmd->dir = KESTRUNE_FRONTEND_DIR;
  cmd->std_err = proc::Stdio::Inherit();
  // What the App emits from now on goes to this page: what it answers to the page's
  // first calls (the prompts replayed at load) comes after the page's handlers are in
  // place, as in the window.
  if (impl_->window)
    impl_->window->SetDeliver(
        [&bridge](std::string_view name, const Json& payload) { (void)bridge.Emit(name, payload); });
  auto out = std::make_shared<RunnerOutput>([this, &bridge] {
    for (const auto& [name, payload] : impl_->pending) (void)bridge.Emit(name, payload);
    impl_->pending.clear();
  });
  cmd->std_out = proc::Stdio::To(out);
  Error err = cmd->Run();
  cancel();
  if (impl_->window) impl_->window->SetDeliver(nullptr);
  std::filesystem::remove(cfg_path);
  if (err) return Fail(Errorf("browser run: %w", err));
  auto at = out->text().rfind("{\"calls\"");
  if (at == std::string::npos) return Fail(Errorf("browser run printed no result: %s", out->text()));
  Json result = TRY(ParseJson(out->text().substr(at)));
  return BrowserRun{result["calls"], result["errors"], result["observed"], result["results"], result["sent"]};
}

}  // namespace kestrune::frontend::testing
