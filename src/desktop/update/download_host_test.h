// A download host on loopback for the updater's tests: a TLS server with a certificate
// made for the test and trusted through the transport's CA file, serving manifests
// and packages signed with a minisign key made for the test, and recording every
// request. Routes can be replaced while it runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "desktop/update/settings.h"
#include "fileutil/test_util.h"
#include "netclient/testpeers_test.h"
#include "updatecontract/manifest.h"
#include "updatecontract/minisign_test_util.h"

namespace kestrune::desktop::update::testing {

struct Seen {
  std::string path;
  std::string range;
};

using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

class DownloadHostTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kManifestPath = "/downloads/kestrune/stable/latest.json";
  static constexpr std::string_view kPackagePath =
      "/downloads/kestrune/releases/v1.4.0/Kestrune-linux.tar.gz";

  DownloadHostTest()
      : cert_(testpeers::MakeTestCert(dir_.Join("ca.pem"), "IP:127.0.0.1")),
        env_({{"HOME", dir_.Join("home")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt},
              {"KESTRUNE_HOME", std::nullopt},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", std::nullopt},
              {"SSL_CERT_FILE", dir_.Join("ca.pem")},
              {"SSL_CERT_DIR", std::nullopt}}),
        server_(testpeers::StartTLSServer(*cert_, "127.0.0.1")) {
    server_->server.Get(".*",
                        [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    server_->Start();
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    package_ = RandomBytes(1536 << 10);
  }

  std::string host() const { return host_; }
  std::string URL(std::string_view path) const { return "https://" + host_ + std::string(path); }
  std::string cache_root() const { return dir_.Join("cache"); }
  std::string home() const { return dir_.Join("home"); }
  const std::string& package() const { return package_; }

  Settings settings(std::string channel = "preview", bool self_update = true) const {
    Settings s;
    s.version = "v1.3.1";
    s.channel = std::move(channel);
    s.self_update_allowed = self_update;
    s.download_host = host_;
    s.site_host = host_;
    s.public_key = key_.public_key();
    return s;
  }

  // A manifest of version with this platform's entry for the package.
  Json manifestFor(const std::string& version, const std::string& package) const {
    Json entry = {{"url", URL(kPackagePath)},
                  {"sig", URL(kPackagePath) + ".minisig"},
                  {"size", package.size()},
                  {"sha256", Sha256Hex(package)}};
    return Json{{"version", version},
                {"notes", "Faster start"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"download_page", URL("/en/products/vorl")},
                {"platforms", {{updatecontract::CurrentPlatform(), entry}}}};
  }

  // Serves bytes at path and its signature beside it.
  void PublishSigned(std::string_view path, const std::string& bytes) {
    Serve(path, Bytes(bytes));
    Serve(std::string(path) + ".minisig", Bytes(key_.Sign(bytes)));
  }
  void PublishManifest(const Json& manifest) { PublishSigned(kManifestPath, manifest.dump()); }
  // The release: its manifest, the package and the package's signature.
  void PublishRelease(const std::string& version = "v1.4.0") {
    PublishManifest(manifestFor(version, package_));
    PublishSigned(kPackagePath, package_);
  }

  void Serve(std::string_view path, Route route) {
    std::lock_guard lock(mu_);
    routes_[std::string(path)] = std::move(route);
  }

  // A 200 answer with the bytes, or the range asked for as a 206.
  static Route Bytes(std::string bytes) {
    return [bytes = std::move(bytes)](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      size_t from = 0;
      if (range.rfind("bytes=", 0) == 0) from = std::stoull(range.substr(6));
      if (from > 0 && from < bytes.size()) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(bytes.size() - 1) + "/" +
                                            std::to_string(bytes.size()));
      }
      res.set_content(bytes.substr(from), "application/octet-stream");
    };
  }

  // A 200 answer announcing every byte that stops after the first n.
  static Route CutAfter(std::string bytes, size_t n) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return [shared, n](const httplib::Request&, httplib::Response& res) {
      // The provider runs after the route has returned, so it keeps the bytes alive.
      res.set_content_provider(shared->size(), "application/octet-stream",
                               [shared, n](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < n) sink.write(shared->data() + offset, n - offset);
                                 return false;
                               });
    };
  }

  static Route Status(int status) {
    return [status](const httplib::Request&, httplib::Response& res) { res.status = status; };
  }

  // Routes taken in turn, the last one for every later request.
  static Route InTurn(std::vector<Route> routes) {
    auto next = std::make_shared<size_t>(0);
    auto mu = std::make_shared<std::mutex>();
    return [routes = std::move(routes), next, mu](const httplib::Request& req, httplib::Response& res) {
      size_t i;
      {
        std::lock_guard lock(*mu);
        i = std::min(*next, routes.size() - 1);
        ++*next;
      }
      routes[i](req, res);
    };
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seenAt(std::string_view path) const {
    std::vector<Seen> out;
    for (const Seen& s : seen()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // Every answer goes out as the route wrote it: the server's own range handling
    // would otherwise cut each body to the range asked for.
    const_cast<httplib::Request&>(req).ranges.clear();
    Route route;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("Range")});
      if (auto it = routes_.find(req.path); it != routes_.end()) route = it->second;
    }
    if (route) {
      route(req, res);
    } else {
      res.status = 404;
    }
  }

  fileutil::testing::TempDir dir_;
  std::unique_ptr<testpeers::TestCert> cert_;
  ScopedEnv env_;
  updatecontract::testing::MinisignKey key_;
  std::string host_;
  std::string package_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  // Last, so it stops before the routes it serves go away.
  std::unique_ptr<testpeers::HttpServer> server_;
};

}  // namespace kestrune::desktop::update::testing
