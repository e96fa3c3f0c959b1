// GitHub's raw file host and contents API played on loopback for the package's
// tests, over one table of files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "installsource/names.h"
#include "netclient/testpeers_test.h"

namespace kestrune::installsource::testing {

// GitHub's raw file host and contents API on loopback, over one table of files keyed
// by "owner/repo/branch/path".
class FakeGitHub {
 public:
  // Both handlers are registered before Start and capture this; files may still be filled after
  // construction, because they are looked up per request.
  FakeGitHub() {
    http_.server.Get("/raw/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Logged before the lookup, so a request that ends in 404 shows in the log too.
      log("raw " + req.matches[1].str());
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    http_.server.Get("/base/api/repos/([^/]+)/([^/]+)/contents(/.*)?",
                     [this](const httplib::Request& req, httplib::Response& res) { list(req, res); });
    http_.Start();
  }

  // The API base carries a path and a query, so a client must join its own path between them and
  // keep the query; list checks that unused=1 arrives.
  GitHubHosts Hosts() const { return {"github.test", http_.URL("/raw"), http_.URL("/base/api/?unused=1")}; }
  std::string Raw(const std::string& key) const { return http_.URL("/raw/" + key); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // Fill it before sending requests, since mu_ guards only the log.
  std::map<std::string, std::string> files;

 private:
  void log(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }

  Json entry(const std::string& prefix, const std::string& path, bool dir) const {
    Json e = {{"name", filepath::Base(path)}, {"path", path}, {"type", dir ? "dir" : "file"}};
    e["download_url"] = dir ? Json(nullptr) : Json(Raw(prefix + path));
    return e;
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("unused"), "1");
    const std::string folder(strings::Trim(req.matches[3].str(), "/"));
    const std::string repo =
        req.matches[1].str() + "/" + req.matches[2].str() + "/" + req.get_param_value("ref") + "/";
    log("list " + repo + folder);
    // A path that is itself a key is a file, answered with one object instead of an array.
    if (files.count(repo + folder) != 0) {
      res.set_content(entry(repo, folder, false).dump(), "application/json");
      return;
    }
    // The closing "/" keeps folder "fmt" from matching a key under "fmt-extra/".
    const std::string under = repo + (folder.empty() ? "" : folder + "/");
    std::map<std::string, bool> children;  // path -> is a folder
    for (const auto& [key, _] : files) {
      if (!key.starts_with(under)) continue;
      const std::string rest = key.substr(under.size());
      const size_t slash = rest.find('/');
      // For folder "skills" and key "o/r/main/skills/fmt/SKILL.md", rest is "fmt/SKILL.md" and the
      // child is "skills/fmt", a folder. Without a slash, min cuts npos to the length of rest,
      // leaving the whole file path. Several keys below one folder merge into one child.
      children[key.substr(repo.size(), under.size() - repo.size() + std::min(slash, rest.size()))] |=
          slash != std::string::npos;
    }
    // Folders exist only through the files below them, so no children means no such folder.
    if (children.empty()) {
      res.status = 404;
      return;
    }
    Json out = Json::array();
    // Entries go out in reverse path order, so a caller that needs them sorted must sort them.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      out.push_back(entry(repo, it->first, it->second));
    res.set_content(out.dump(), "application/json");
  }

  testpeers::HttpServer http_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace kestrune::installsource::testing
