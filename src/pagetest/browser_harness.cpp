#include "pagetest/browser_harness.h"

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/context.h"
#include "base/test_wait.h"
#include "frontend/embedded.h"
#include "netclient/serve_test.h"
#include "platform/shell/assets.h"
#include "platform/shell/loopback.h"
#include "proc/command.h"

namespace kestrune::frontend::testing {

namespace {

// Chromium's headless shell: the same engine as the full browser without its window,
// profile and toolbar pages, so that a start and a fresh context cost a third of the
// full browser's CPU (about 0.05 against 0.2 CPU-s a context), which the two hundred
// page tests each pay.
constexpr const char* kChromium = "/usr/bin/chromium-headless-shell";
// One run loads the page and drives it; a loaded machine under the sanitizers
// still finishes far inside this, and a step that waits in vain ends first, saying
// what it waited for.
constexpr auto kRunLimit = kTestEventWait;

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
    port_ = serving_.Start("127.0.0.1");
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
  // A page a test never loaded stops its server at once: ServeThread waits for the
  // accept loop, which would otherwise miss the stop and keep the join waiting.
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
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

// frontend/tests/browser.mjs, started at the first run and kept for the next ones:
// it takes the path of one run's configuration per line and prints "ready" once the
// page listens, then the run's result line.
class Runner {
 public:
  Error Start() {
    cmd_ = std::make_unique<proc::Command>(ctx_, KESTRUNE_NODE,
                                           std::vector<std::string>{KESTRUNE_FRONTEND_DIR "/tests/browser.mjs"});
    cmd_->dir = KESTRUNE_FRONTEND_DIR;
    cmd_->std_in = proc::Stdio::Pipe();
    cmd_->std_out = proc::Stdio::Pipe();
    cmd_->std_err = proc::Stdio::Inherit();
    return cmd_->Start();
  }
  // Its input ends, so it closes the browser and exits; one that does not within
  // the bound is killed.
  ~Runner() {
    if (!cmd_->Started()) return;
    cmd_->CloseStdinPipe();
    std::string rest;
    while (NextLine(rest, std::chrono::steady_clock::now() + kTestEventWait) == Got::kLine) {
    }
    cancel_();
    (void)cmd_->Wait();
  }
  // Hands it a run; on_ready runs once the page listens. The result line, or an error
  // naming what it printed when it ended or gave no result within the bound.
  Result<std::string> Run(const std::string& cfg_path, const std::function<void()>& on_ready) {
    const std::string request = cfg_path + "\n";
    if (proc::WriteNoSigpipe(cmd_->StdinPipe(), request.data(), request.size()) != ssize_t(request.size()))
      return Fail(Errorf("browser run: the runner took no run: %s", std::strerror(errno)));
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    std::string printed;
    for (;;) {
      std::string line;
      Got got = NextLine(line, deadline);
      if (got != Got::kLine) {
        cancel_();
        return Fail(Errorf("browser run: the runner %s: %s", got == Got::kEnd ? "ended" : "gave no result in time",
                           printed + line));
      }
      if (line == "ready") {
        on_ready();
      } else if (line.starts_with("{")) {
        return line;
      }
      printed += line + "\n";
    }
  }

 private:
  enum class Got { kLine, kEnd, kLate };
  // The next line the runner prints, without its newline.
  Got NextLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return Got::kLine;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::kLate;
      pollfd p{cmd_->StdoutPipe(), POLLIN, 0};
      int n = ::poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Got::kLate;
      char buf[65536];
      ssize_t got = n < 0 ? -1 : ::read(p.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        line = std::exchange(buffered_, {});
        return Got::kEnd;
      }
      buffered_.append(buf, size_t(got));
    }
  }

  CancelableContext cancelable_ = WithCancel(Context::Background());
  Context ctx_ = cancelable_.ctx;
  std::function<void()> cancel_ = cancelable_.cancel;
  std::unique_ptr<proc::Command> cmd_;
  std::string buffered_;
};

struct BrowserHarness::Impl {
  shell::Methods methods;
  PageWindow* window;
  PageServer pages;
  std::vector<std::pair<std::string, Json>> pending;
  std::vector<std::string> chromium_args;
  std::string locale;
  int width = 0, height = 0;
  std::vector<std::string> held_calls;
  std::vector<std::string> held_answers;
  int notice_ms = 0;
  std::string init_script;
  std::string ready_selector = "#workbench";
  std::unique_ptr<Runner> runner;
};

BrowserHarness::BrowserHarness(shell::Methods methods, PageWindow* window)
    : impl_(std::make_unique<Impl>(std::move(methods), window)) {}

BrowserHarness::~BrowserHarness() {
  if (impl_->window) impl_->window->SetDeliver(nullptr);
}

std::string BrowserHarness::Unavailable() {
  if (access(kChromium, X_OK) != 0) return "chromium-headless-shell is not installed (scripts/install-deps.sh installs it)";
  if (!std::filesystem::exists(KESTRUNE_FRONTEND_DIR "/node_modules/playwright-core/package.json"))
    return "playwright-core is not installed (scripts/install-deps.sh installs it)";
  return {};
}

void BrowserHarness::SetChromiumArgs(std::vector<std::string> args) {
  impl_->chromium_args = std::move(args);
}

void BrowserHarness::SetLocale(std::string locale) {
  impl_->locale = std::move(locale);
}

void BrowserHarness::SetWindowSize(int width, int height) {
  impl_->width = width;
  impl_->height = height;
}

void BrowserHarness::SetPage(shell::Middleware middleware, std::string ready_selector) {
  impl_->pages.SetMiddleware(std::move(middleware));
  impl_->ready_selector = std::move(ready_selector);
}

void BrowserHarness::SetHeldCalls(std::vector<std::string> names) {
  impl_->held_calls = std::move(names);
}

void BrowserHarness::SetHeldAnswers(std::vector<std::string> names) {
  impl_->held_answers = std::move(names);
}

void BrowserHarness::SetNoticeLinger(int ms) {
  impl_->notice_ms = ms;
}

void BrowserHarness::SetInitScript(std::string js) {
  impl_->init_script = std::move(js);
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
           {"holdCalls", impl_->held_calls}, {"holdAnswers", impl_->held_answers},
           {"readySelector", impl_->ready_selector},
           {"noticeMs", impl_->notice_ms}, {"initScript", impl_->init_script},
           {"locale", impl_->locale},
           {"window", impl_->width > 0 ? Json::array({impl_->width, impl_->height}) : Json()}};
  char cfg_path[] = "/tmp/kestrune-browser-run-XXXXXX";
  int fd = mkstemp(cfg_path);
  if (fd < 0) return Fail(Error::New("browser run: cannot make its configuration file"));
  close(fd);
  std::ofstream(cfg_path) << cfg.dump();
  if (!impl_->runner) {
    auto runner = std::make_unique<Runner>();
    if (Error err = runner->Start()) {
      std::filesystem::remove(cfg_path);
      return Fail(Errorf("browser run: %w", err));
    }
    impl_->runner = std::move(runner);
  }
  // What the App emits from now on goes to this page: what it answers to the page's
  // first calls (the prompts replayed at load) comes after the page's handlers are in
  // place, as in the window.
  if (impl_->window)
    impl_->window->SetDeliver(
        [&bridge](std::string_view name, const Json& payload) { (void)bridge.Emit(name, payload); });
  Result<std::string> line = impl_->runner->Run(cfg_path, [this, &bridge] {
    for (const auto& [name, payload] : impl_->pending) (void)bridge.Emit(name, payload);
    impl_->pending.clear();
  });
  if (impl_->window) impl_->window->SetDeliver(nullptr);
  std::filesystem::remove(cfg_path);
  // A runner that failed a run starts afresh for the next one.
  if (!line) {
    impl_->runner.reset();
    return Fail(line.error());
  }
  Json result = TRY(ParseJson(*line));
  if (result.contains("failed")) {
    impl_->runner.reset();
    return Fail(Errorf("browser run: %s", result["failed"].get<std::string>()));
  }
  if (!result.contains("calls")) return Fail(Errorf("browser run printed no result: %s", *line));
  return BrowserRun{result["calls"], result["errors"], result["observed"], result["results"], result["sent"]};
}

}  // namespace kestrune::frontend::testing
