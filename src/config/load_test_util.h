// For the loading tests: a private configuration home (user file, credentials file)
// and a workspace beside it, with none of the variables that would move the roots
// or choose the credentials store from outside.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>

#include "base/env.h"
#include "config/credentials.h"
#include "config/trust.h"
#include "fileutil/test_util.h"

namespace kestrune::config::testing {

// Trusts exactly the roots it is given once installed; a test puts nullptr back.
class TrustedRoots : public WorkspaceTrust {
 public:
  static std::shared_ptr<TrustedRoots> Install(std::set<std::string> roots) {
    auto t = std::make_shared<TrustedRoots>();
    t->roots_ = std::move(roots);
    SetWorkspaceTrust(t);
    return t;
  }
  bool IsTrusted(const std::string& root) const override { return roots_.contains(root); }

 private:
  std::set<std::string> roots_;
};

class LoadHome {
 public:
  LoadHome()
      : env_({{"HOME", home_.path()},
              {"KESTRUNE_HOME", home_.Join("cfg")},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"KESTRUNE_CREDENTIALS_STORE", std::nullopt}}) {
    // Whatever an earlier test left in the store or in place of its lookup goes.
    Credentials().LoadFile(CredentialsPath());
    InstallCredentialStoreLookup();
  }

  std::string UserPath() const { return home_.Join("cfg/config.toml"); }
  std::string CredentialsPath() const { return home_.Join("cfg/.env"); }
  std::string Home() const { return home_.path(); }
  std::string Root() const { return work_.path(); }
  std::string InRoot(const std::string& name) const { return work_.Join(name); }

  void WriteUser(const std::string& text) const { Write(UserPath(), text); }
  void WriteProject(const std::string& text) const { Write(InRoot("kestrune.toml"), text); }
  void WriteMCP(const std::string& text) const { Write(InRoot(".mcp.json"), text); }
  void WriteCredentials(const std::string& text) const { Write(CredentialsPath(), text); }

  static void Write(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    fileutil::testing::WriteFileOrDie(path, text, 0600);
  }

 private:
  fileutil::testing::TempDir home_;
  fileutil::testing::TempDir work_;
  ScopedEnv env_;
};

}  // namespace kestrune::config::testing
