// The updates page in Chromium against the started App whose updater reads a release
// feed on loopback, over TLS with a certificate made for the test, as the publisher's
// download host serves it.
#include <httplib.h>

#include <fstream>
#include <sstream>

#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/roots.h"
#include "netclient/testpeers_test.h"
#include "pagetest/feed_updater.h"
#include "pagetest/live_app.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "updatecontract/manifest.h"
#include "updatecontract/minisign_test_util.h"

namespace kestrune::frontend {
namespace {

using testing::Click;
using testing::Eval;
using testing::Steps;
using testing::WaitFor;
using testing::WaitText;

constexpr std::string_view kManifestPath = "/downloads/kestrune/stable/latest.json";
constexpr std::string_view kPackagePath = "/downloads/kestrune/releases/v1.4.0/Kestrune-linux.tar.gz";

// A feed whose release manifest is signed with a key other than the one the build
// trusts, as a feed taken over by someone else would serve it.
struct StrangersFeed {
  StrangersFeed()
      : cert(testpeers::MakeTestCert(dir.Join("ca.pem"), "IP:127.0.0.1")),
        env({{"SSL_CERT_FILE", dir.Join("ca.pem")}, {"SSL_CERT_DIR", std::nullopt}}),
        server(testpeers::StartTLSServer(*cert, "127.0.0.1")) {
    // The feed's addresses name its port, known once it listens.
    server->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (req.path == kManifestPath && manifest_status != 0) {
        res.status = manifest_status;
      } else if (req.path == kManifestPath) {
        res.set_content(manifest, "application/json");
      } else if (req.path == std::string(kManifestPath) + ".minisig") {
        res.set_content(signature, "text/plain");
      } else if (req.path == kPackagePath) {
        res.set_content(package, "application/gzip");
      } else if (req.path == std::string(kPackagePath) + ".minisig") {
        res.set_content(package_signature, "text/plain");
      } else {
        res.status = 404;
      }
    });
    server->Start();
    host = "127.0.0.1:" + std::to_string(server->port());
    SignWith(stranger);
  }

  // The release manifest and the package, both signed with key.
  void SignWith(const updatecontract::testing::MinisignKey& key) {
    const std::string url = "https://" + host + std::string(kPackagePath);
    std::lock_guard lock(mu);
    manifest = Json{{"version", "v1.4.0"},
                    {"notes", "Faster start"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"download_page", "https://" + host + "/en/products/vorl"},
                    {"platforms",
                     {{updatecontract::CurrentPlatform(),
                       {{"url", url},
                        {"sig", url + ".minisig"},
                        {"size", package.size()},
                        {"sha256", Sha256Hex(package)}}}}}}
                   .dump();
    signature = key.Sign(manifest);
    package_signature = key.Sign(package);
  }

  fileutil::testing::TempDir dir;
  std::unique_ptr<testpeers::TestCert> cert;
  ScopedEnv env;
  updatecontract::testing::MinisignKey trusted, stranger;
  std::string host;
  std::mutex mu;
  std::string manifest, signature;
  int manifest_status = 0;  // a status the manifest is answered with in its place
  const std::string package = "the v1.4.0 package of this platform";
  std::string package_signature;
  // Last, so it stops before what it serves goes away.
  std::unique_ptr<testpeers::HttpServer> server;
};

struct CheckIn {
  const char* language;
  const char* check;   // the button that checks now
  const char* failed;  // the line of the check that failed, whole
  const char* failed_by_server;  // the same when the feed's server fails
};
constexpr CheckIn kCheckIn[] = {
    {"zh", "立即检查", "检查失败：更新：获取版本清单：更新：验证版本清单的签名：更新：签名验证失败",
     "检查失败：更新：获取版本清单：服务器答复 HTTP 500（服务器内部错误）"},
    {"zh-TW", "立即檢查", "檢查失敗：更新：取得版本清單：更新：驗證版本清單的簽章：更新：簽章驗證失敗",
     "檢查失敗：更新：取得版本清單：伺服器回覆 HTTP 500（伺服器內部錯誤）"},
};
void PrintTo(const CheckIn& c, std::ostream* os) { *os << c.language; }

class UpdatesPage : public StrangersFeed, public testing::LiveApp, public ::testing::WithParamInterface<CheckIn> {
 protected:
  UpdatesPage()
      : LiveApp(nullptr, [this](desktop::AppServices& s) {
          s.updater = std::make_shared<testing::FeedUpdater>(host, trusted.public_key());
        }) {}

  // Checks now on the updates page in the parameter's language and expects the check
  // to fail with the line failed, whole, and "Check now" there again.
  void ExpectTheCheckToFail(const std::string& failed, const std::string& shot) {
    const CheckIn& l = GetParam();
    testing::WalkLanguageInConfig(config::UserConfigPath(), l.language);
    Start();
    EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
    auto run = page_.Run(
        Steps({WaitFor("#settings:not([hidden]) .settings-nav-item[data-page=updates]"),
               Click("#settings .settings-nav-item[data-page=updates]"),
               WaitFor(".settings-page[data-page=updates] .update-check"),
               Click(std::string(".update-check:text-is('") + l.check + "')"),
               WaitFor(".update-found .update-check-failed"), WaitFor(".update-check:not([disabled])"),
               WaitText(".update-found .update-check-failed", failed),
               Eval("() => document.querySelector('.update-found .update-check-failed').textContent")}),
        0, testing::OutputPath("settings-updates-" + shot + "-" + l.language + ".png"));
    ASSERT_TRUE(run) << run.error().Text();
    ExpectOnlyBoundCalls(*run);
    EXPECT_EQ(run->results, Json::array({failed})) << run->results.dump();
  }
};

// A check whose manifest is signed with a stranger's key: the page says the check
// failed and why, whole in the interface's language, and "Check now" is there again.
TEST_P(UpdatesPage, AManifestSignedByAStrangerIsRefusedInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  ExpectTheCheckToFail(GetParam().failed, "stranger");
}

// A feed whose server fails: the page says the status by its number and plain words in
// the interface's language, without the request or the status line the log keeps.
TEST_P(UpdatesPage, AFeedWhoseServerFailsIsSaidByItsStatusInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  {
    std::lock_guard lock(mu);
    manifest_status = 500;
  }
  ExpectTheCheckToFail(GetParam().failed_by_server, "server-fails");
}

INSTANTIATE_TEST_SUITE_P(Languages, UpdatesPage, ::testing::ValuesIn(kCheckIn),
                         [](const ::testing::TestParamInfo<CheckIn>& info) {
                           std::string n = info.param.language;
                           std::erase(n, '-');
                           return n;
                         });

// A build that installs by itself: "Download and install" downloads the release,
// checks its signature and hands the package to the swap, with each step said on the
// page as it goes (a click that only installed would find nothing downloaded).
class SelfInstallingBuild : public StrangersFeed, public testing::LiveApp {
 protected:
  SelfInstallingBuild()
      : LiveApp(nullptr, [this](desktop::AppServices& s) {
          s.updater = std::make_shared<testing::FeedUpdater>(
              host, trusted.public_key(),
              testing::FeedUpdater::SelfInstall{
                  dir.Join("updates"), [this](const desktop::update::Settings&, const std::string& path) {
                    std::lock_guard lock(mu);
                    swapped = path;
                    return Error();
                  }});
        }) {
    SignWith(trusted);
  }
  std::string swapped;  // the package the swap was handed, under mu
};

TEST_F(SelfInstallingBuild, DownloadAndInstallDownloadsTheReleaseThenInstallsIt) {
  REQUIRE_BROWSER();
  Start();
  EXPECT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(
      Steps({WaitFor("#settings:not([hidden]) .settings-nav-item[data-page=updates]"),
             Click("#settings .settings-nav-item[data-page=updates]"),
             WaitFor(".settings-page[data-page=updates] .update-check"), Click(".update-check"),
             WaitText(".update-found", "Version v1.4.0 is available"),
             Click(".update-found button:text-is('Download and install')"),
             WaitText(".update-progress .update-phase", "Installed."),
             Eval("() => document.querySelector('.update-found').textContent")}),
      0, testing::OutputPath("settings-updates-self-install.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const std::string found = run->results.at(0);
  EXPECT_FALSE(strings::Contains(found, "failed")) << found;
  std::lock_guard lock(mu);
  ASSERT_FALSE(swapped.empty()) << found;
  std::ostringstream held;
  held << std::ifstream(swapped, std::ios::binary).rdbuf();
  EXPECT_EQ(held.str(), package);
}

}  // namespace
}  // namespace kestrune::frontend
