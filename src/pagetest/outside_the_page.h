// What the person (or another program) does outside the page while it is open, when
// the page's runner asks for it: a loopback address the runner fetches at the step
// where it must happen, so the act falls between two steps by an event, not a time.
//
//   OutsideThePage renamed([&] { ... });
//   Steps({..., Json{{"fetch", renamed.URL()}}, ...})
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "netclient/serve_test.h"

namespace kestrune::frontend {

class OutsideThePage {
 public:
  explicit OutsideThePage(std::function<void()> act) {
    server_.Get("/act", [act = std::move(act)](const httplib::Request&, httplib::Response& res) {
      act();
      res.set_content("done", "text/plain");
    });
    // Serving until it goes, even when the page never asks: a stop that came before
    // the loop began would leave it listening, and its join hanging.
    port_ = serving_.Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/act"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
};

}  // namespace kestrune::frontend
