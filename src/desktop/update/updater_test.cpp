/*
 * Drives Updater against a local download host and checks what the page, the log, the cache and
 * the server see. make builds an updater whose callbacks record events, opened pages and quits in
 * the fixture; a test publishes or breaks a release, calls the updater and compares those records.
 * Because the cache directory and clock are the fixture's, a test can save a package directly and
 * let an updater install it, or run several updaters one after another over the same files. The
 * last test calls Evaluate alone, without the host.
 */
#include "desktop/update/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "base/log.h"
#include "desktop/update/download_host_test.h"
#include "desktop/update/evaluate.h"
#include "fileutil/mkdir.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop::update {
namespace {

using namespace std::chrono_literals;

// Holds what the callbacks record. The lambdas from make capture this, so an updater must not
// outlive its test; mu_ guards events_ and opened_, while quits_ is counted without it.
class UpdaterTest : public testing::DownloadHostTest {
 protected:
  // Settings, paths, event and page callbacks, quit, retry delay and clock are overwritten here;
  // what a test sets in deps beforehand survives only in the other members, such as apply.
  Updater make(Settings s, UpdaterDeps deps = {}) {
    deps.settings = std::move(s);
    deps.cache_root = cache_root();
    deps.config_root = home();
    deps.emit = [this](std::string_view event, const Json& payload) {
      EXPECT_EQ(event, kProgressEvent);
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    };
    deps.open_url = [this](std::string_view url) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return Error();
    };
    deps.quit = [this] { ++quits_; };
    deps.retry_delay = [](int) { return 0ms; };
    deps.clock = &clock_;
    return Updater(std::move(deps));
  }

  std::vector<std::string> phases() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Json& e : events_) {
      const std::string phase = e["phase"];
      // Runs of the same phase collapse into one, so a test need not know how many "downloading"
      // events a transfer sends: downloading, downloading, verifying gives two entries.
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
  Json lastEvent() {
    std::lock_guard lock(mu_);
    return events_.empty() ? Json() : events_.back();
  }

  // Every file of the cache with its bytes.
  std::map<std::string, std::string> cacheFiles() const {
    std::map<std::string, std::string> out;
    const std::string dir = cache_root() + "/updates";
    for (const std::string& name : fileutil::testing::ListNames(dir)) {
      out[name] = fileutil::testing::ReadFileOrDie(dir + "/" + name);
    }
    return out;
  }

  // Opens the same directory with the same clock as make's updaters, so a package saved here is
  // one they find. Another channel name gives an entry that a preview updater turns down.
  UpdateCache cache(const std::string& channel = "preview") const {
    return UpdateCache(cache_root(), channel, updatecontract::CurrentPlatform(), clock_);
  }
  updatecontract::Asset assetOf(const std::string& bytes) const {
    return {URL(kPackagePath), URL(kPackagePath) + ".minisig", static_cast<int64_t>(bytes.size()),
            Sha256Hex(bytes)};
  }

  std::string defaultPage() const { return URL("/zh/products/vorl"); }
  std::string manifestPage() const { return URL("/en/products/vorl"); }

  // The odd nanoseconds show whether a stored time is cut to whole seconds: the download test
  // expects 09:01:02Z in the metadata.
  FakeClock clock_{Time::Date(2026, 12, 16, 9, 1, 2, 345678901)};
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::string> opened_;
  int quits_ = 0;
};

TEST_F(UpdaterTest, ALocalBuildNeverAsksTheNetwork) {
  Updater u = make(settings("local", false));
  // manualReason, err and the forms are missing from the expected JSON because they are empty,
  // while latest and notes are written as empty strings.
  EXPECT_EQ(Json(u.CheckUpdate(Context::Background())).dump(), Json({{"available", false},
                                                                     {"current", "v1.3.1"},
                                                                     {"latest", ""},
                                                                     {"notes", ""},
                                                                     {"channel", "local"},
                                                                     {"canSelfUpdate", false},
                                                                     {"manualOnly", true},
                                                                     {"disabledReason", "local"},
                                                                     {"downloaded", false},
                                                                     {"downloadUrl", defaultPage()},
                                                                     {"assetSize", 0}})
                                                                   .dump());
  u.OpenDownloadPage(Context::Background());
  // Without self-install both steps of ApplyUpdate turn to OpenDownloadPage, which returns at once
  // for the local channel: hence success with no page opened and no request seen.
  EXPECT_TRUE(u.ApplyUpdate(Context::Background()).ok());
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(u.Version(), "v1.3.1");
}

TEST_F(UpdaterTest, AnUnpublishedManifestDisablesTheCheck) {
  // Nothing is published first, so the host has no manifest to give. That is told by
  // disabledReason and leaves err empty.
  const UpdateInfo info = make(settings()).CheckUpdate(Context::Background());
  EXPECT_EQ(info.disabled_reason, "manifest_missing");
  EXPECT_TRUE(info.manual_only);
  EXPECT_FALSE(info.can_self_update);
  EXPECT_EQ(info.download_url, defaultPage());
  EXPECT_EQ(info.err, "");
}

TEST_F(UpdaterTest, ANetworkFailureIsToldInTheAnswer) {
  Settings s = settings("preview", false);
  // Nothing listens on port 1, so the connection itself fails; the answer then carries err and
  // keeps BaseInfo's page and manual reason.
  s.download_host = "127.0.0.1:1";
  const Json info = make(s).CheckUpdate(Context::Background());
  EXPECT_TRUE(info["err"].get<std::string>().starts_with("update: fetch manifest: ")) << info.dump();
  EXPECT_EQ(info["downloadUrl"], defaultPage());
  EXPECT_EQ(info["manualReason"], std::string(kManualReason.en));
  EXPECT_FALSE(info.contains("disabledReason"));
}

// A check that met a common network cause says the cause in the interface's language,
// chosen by curl's code, in place of curl's own words (kept for the log); English byte
// for byte.
TEST_F(UpdaterTest, ANetworkFailureSaysItsCauseInTheInterfacesLanguage) {
  PublishRelease();
  testpeers::RawServer closing(std::vector<std::string>(64, ""));
  struct Case {
    const char* name;
    std::string host, zh, tw;
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:1", "连接被拒绝", "連線遭到拒絕"},
      // The test certificate names 127.0.0.1 only.
      {"a certificate for another name", "localhost:" + host().substr(host().rfind(':') + 1),
       "服务器的证书不受信任", "伺服器的憑證不受信任"},
      // A label longer than DNS allows, under .invalid: refused before any name server is asked.
      {"a name that resolves nowhere", "x." + std::string(70, 'a') + ".invalid", "找不到主机", "找不到主機"},
      // Every attempt of every check below, each closed as soon as the client's greeting
      // is read: the secure connection is never set up.
      {"a server that closes without a word", "127.0.0.1:" + std::to_string(closing.port()),
       "TLS 安全连接失败", "TLS 安全連線失敗"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings("preview", false);
    s.download_host = c.host;
    // curl's words tell how long the connect took ("after 0 ms"), which differs from
    // one call to the next on a busy machine: the figure is not what is compared.
    auto error = [&] {
      return std::regex_replace(make(s).CheckUpdate(Context::Background()).err, std::regex("after [0-9]+ ms"),
                                "after N ms");
    };
    const std::string english = error();
    // "update: fetch manifest: Get "<url>": <curl's words>": only curl's words give way to the cause.
    const size_t words = english.find("\": ");
    ASSERT_TRUE(english.starts_with("update: fetch manifest: Get \"https://" + c.host + "/")) << english;
    ASSERT_NE(words, std::string::npos) << english;
    // The frame is the updater's own entry and turns with the language; the client's
    // request ("Get <url>") is the library's frame and gives way with its words.
    const std::string tail = english.substr(words + 3);
    struct Said {
      const i18n::Messages* lang;
      std::string frame, cause;
    };
    for (const Said& s : {Said{&i18n::SimplifiedChinese(), "更新：获取版本清单：", c.zh},
                          Said{&i18n::TraditionalChinese(), "更新：取得版本清單：", c.tw}}) {
      i18n::testing::ScopedInterface said(*s.lang);
      // The log keeps the failure as the library worded it, whatever the page's language.
      std::vector<std::string> logged;
      log::SetOutput([&](std::string_view record) { logged.emplace_back(record); });
      EXPECT_EQ(error(), s.frame + s.cause);
      // Put back before the ASSERT below, which could return while the logger still held a
      // reference to logged.
      log::SetOutput(nullptr);
      ASSERT_EQ(logged.size(), 1u);
      const std::string record = std::regex_replace(logged[0], std::regex("after [0-9]+ ms"), "after N ms");
      EXPECT_NE(record.find("msg=\"update check failed\""), std::string::npos) << record;
      EXPECT_NE(record.find("err=" + Quote(english)), std::string::npos) << record;
      EXPECT_EQ(error().find(tail), std::string::npos);
    }
    // The language set inside the loop has ended with its scope, so the same check gives the
    // English words again, unchanged.
    EXPECT_EQ(error(), english);
  }
}

// A server that answers with a status other than success, or stops answering, at
// each of the updater's fetches: the page reads the status by its number and plain
// words, or the cause, in the interface's language, with every form beside it; the log
// and the English keep the request and the status line.
TEST_F(UpdaterTest, AFailedAnswerSaysItsStatusOrCauseInTheInterfacesLanguage) {
  const std::string manifest_url = URL(kManifestPath), package_url = URL(kPackagePath);
  struct Case {
    const char* name;
    std::function<void()> serve;
    bool download;  // the failure meets the download, not the check
    std::string en;
    std::string zh, tw;
  };
  const std::string manifest = std::string(kManifestPath);
  // en is compared with the English text and with the log; zh and tw carry no request line. 599
  // has no standard wording, so its translations end at the number, whereas 500 adds words in
  // brackets.
  const Case cases[] = {
      {"a manifest the server fails to give", [&] { Serve(manifest, Status(500)); }, false,
       "update: fetch manifest: GET " + manifest_url + ": 500 Internal Server Error",
       "更新：获取版本清单：服务器答复 HTTP 500（服务器内部错误）",
       "更新：取得版本清單：伺服器回覆 HTTP 500（伺服器內部錯誤）"},
      {"a manifest behind a refusal", [&] { Serve(manifest, Status(403)); }, false,
       "update: fetch manifest: GET " + manifest_url + ": 403 Forbidden",
       "更新：获取版本清单：服务器答复 HTTP 403（拒绝访问）",
       "更新：取得版本清單：伺服器回覆 HTTP 403（拒絕存取）"},
      {"a status without words of its own", [&] { Serve(manifest, Status(599)); }, false,
       "update: fetch manifest: GET " + manifest_url + ": 599 status code 599",
       "更新：获取版本清单：服务器答复 HTTP 599", "更新：取得版本清單：伺服器回覆 HTTP 599"},
      {"a signature that is not there",
       [&] {
         PublishRelease();
         // The manifest is good and only its signature answers 404. That counts as a failed check
         // with two nested frames, not as an unpublished manifest.
         Serve(manifest + ".minisig", Status(404));
       },
       false,
       "update: fetch manifest: update: fetch manifest signature: GET " + manifest_url +
           ".minisig: 404 Not Found",
       "更新：获取版本清单：更新：获取版本清单的签名：服务器答复 HTTP 404（未找到）",
       "更新：取得版本清單：更新：取得版本清單的簽章：伺服器回覆 HTTP 404（找不到）"},
      {"a package that is not there",
       [&] {
         PublishRelease();
         Serve(kPackagePath, Status(404));
       },
       true, "GET " + package_url + ": 404 Not Found", "服务器答复 HTTP 404（未找到）",
       "伺服器回覆 HTTP 404（找不到）"},
      {"a package the server fails to give",
       [&] {
         PublishRelease();
         Serve(kPackagePath, Status(503));
       },
       true, "GET " + package_url + ": 503 Service Unavailable", "服务器答复 HTTP 503（服务暂时不可用）",
       "伺服器回覆 HTTP 503（服務暫時無法使用）"},
      {"a package cut short",
       [&] {
         PublishRelease();
         // The body ends after 1000 bytes, which surfaces as a broken-off answer rather than as a
         // status.
         Serve(kPackagePath, CutAfter(package(), 1000));
       },
       true, "unexpected EOF", "服务器的答复中途中断了", "伺服器的回覆中途中斷了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    Forms forms;
    for (const i18n::Messages* lang :
         {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const std::string want = active == "en" ? c.en : active == "zh" ? c.zh : c.tw;
      std::vector<std::string> logged;
      log::SetOutput([&](std::string_view record) { logged.emplace_back(record); });
      std::string shown;
      if (c.download) {
        auto got = make(settings()).DownloadUpdate(Context::Background());
        ASSERT_FALSE(got);
        // A failed download returns no answer struct to carry forms, so they are read from the
        // "error" event.
        const Json event = lastEvent();
        ASSERT_EQ(event["phase"], "error") << event.dump();
        shown = event.value("err", "");
        forms = event.value("errForms", Forms{});
      } else {
        const UpdateInfo info = make(settings()).CheckUpdate(Context::Background());
        shown = info.err;
        forms = info.err_forms;
      }
      log::SetOutput(nullptr);
      EXPECT_EQ(shown, want);
      // The same three forms come back in each pass, whichever language is active, so the page can
      // switch without a new request.
      EXPECT_EQ(forms, (Forms{{"en", c.en}, {"zh", c.zh}, {"zh-TW", c.tw}}));
      ASSERT_FALSE(logged.empty());
      EXPECT_NE(logged.back().find("err=" + Quote(c.en)), std::string::npos) << logged.back();
    }
    EXPECT_TRUE(cacheFiles().empty());
  }
}

TEST_F(UpdaterTest, AProxySettingThatCannotWorkIsToldToo) {
  PublishRelease();
  ASSERT_FALSE(fileutil::MkdirAllPath(home() + "/.config/Kestrune", 0700));
  // The release on the host is good; a proxy scheme the client refuses makes newClient fail before
  // any request.
  fileutil::testing::WriteFileOrDie(
      home() + "/.config/Kestrune/config.toml",
      "[network]\nproxy_mode = \"custom\"\nproxy_url = \"ftp://proxy.example:21\"\n");
  const UpdateInfo info = make(settings()).CheckUpdate(Context::Background());
  EXPECT_NE(info.err.find("ftp"), std::string::npos) << info.err;
  EXPECT_EQ(info.download_url, defaultPage());
  auto got = make(settings()).DownloadUpdate(Context::Background());
  ASSERT_FALSE(got);
  // Check and download both stop at newClient, so the same words reach the answer, the returned
  // error and the event.
  EXPECT_EQ(got.error().Text(), info.err);
  EXPECT_EQ(lastEvent()["err"], info.err);
  EXPECT_TRUE(seen().empty());
}

TEST_F(UpdaterTest, ACheckReportsTheReleaseAndTheCache) {
  PublishRelease();
  // One updater serves the whole test: the second check sees downloaded turn true because the
  // cache is looked up on each call, not remembered from the first.
  Updater u = make(settings());
  UpdateInfo info = u.CheckUpdate(Context::Background());
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "v1.4.0");
  EXPECT_EQ(info.notes, "Faster start");
  EXPECT_TRUE(info.can_self_update);
  EXPECT_FALSE(Json(info).contains("manualOnly"));
  EXPECT_EQ(info.download_url, manifestPage());
  EXPECT_EQ(info.asset_size, static_cast<int64_t>(package().size()));
  EXPECT_FALSE(info.downloaded);

  ASSERT_TRUE(u.DownloadUpdate(Context::Background()));
  EXPECT_TRUE(u.CheckUpdate(Context::Background()).downloaded);
  u.OpenDownloadPage(Context::Background());
  EXPECT_EQ(opened_, (std::vector<std::string>{manifestPage()}));
}

TEST_F(UpdaterTest, DownloadVerifiesSavesAndReports) {
  PublishRelease();
  auto got = make(settings()).DownloadUpdate(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(Json(**got).dump(), Json({{"version", "v1.4.0"},
                                      {"channel", "preview"},
                                      {"path", cache_root() + "/updates/Kestrune-linux.tar.gz"},
                                      {"size", package().size()},
                                      {"sha256", Sha256Hex(package())}})
                                    .dump());
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "downloaded"}));
  EXPECT_EQ(
      lastEvent().dump(),
      Json({{"phase", "downloaded"}, {"received", package().size()}, {"total", package().size()}}).dump());
  const std::string meta = cacheFiles()["downloaded.json"];
  EXPECT_NE(meta.find("\"downloadedAt\": \"2026-12-16T09:01:02Z\"\n}\n"), std::string::npos) << meta;
}

TEST_F(UpdaterTest, ADigestMismatchIsNeverSaved) {
  Json manifest = manifestFor("v1.4.0", package());
  // Only the digest is wrong: the package is signed as it stands, so it passes the signature check
  // and is stopped by CheckSHA256, the last step before saving.
  manifest["platforms"][updatecontract::CurrentPlatform()]["sha256"] = Sha256Hex("another package");
  PublishManifest(manifest);
  PublishSigned(kPackagePath, package());
  auto got = make(settings()).DownloadUpdate(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "update: sha256 mismatch: got " + Sha256Hex(package()) + " want " + Sha256Hex("another package"));
  EXPECT_TRUE(cacheFiles().empty());
  // The progress event carries the reason's other forms, so the page turns it later.
  const std::string got_hash = Sha256Hex(package()), want_hash = Sha256Hex("another package");
  EXPECT_EQ(lastEvent().dump(),
            Json({{"phase", "error"},
                  {"received", 0},
                  {"total", 0},
                  {"err", got.error().Text()},
                  {"errForms",
                   {{"en", got.error().Text()},
                    {"zh", "更新：sha256 不一致：得到 " + got_hash + "，应为 " + want_hash},
                    {"zh-TW", "更新：sha256 不一致：得到 " + got_hash + "，應為 " + want_hash}}}})
                .dump());
}

TEST_F(UpdaterTest, NoPackageByteBeforeTheReleaseIsTrusted) {
  // url and sig are both changed, so the pair still matches and the missing version is the one
  // thing wrong with it.
  Json unversioned = manifestFor("v1.4.0", package());
  unversioned["platforms"][updatecontract::CurrentPlatform()]["url"] =
      URL("/downloads/kestrune/latest.tar.gz");
  unversioned["platforms"][updatecontract::CurrentPlatform()]["sig"] =
      URL("/downloads/kestrune/latest.tar.gz.minisig");
  // The manifests fail at three gates of a download: the address rules, the newer-than test and
  // the lookup of the platform. v1.3.1-rc.1 is a prerelease and sorts below v1.3.1, so it is
  // refused like the equal version.
  const std::pair<Json, std::string> cases[] = {
      {unversioned, "update: fetch manifest: update: validate manifest URLs: platform " +
                        updatecontract::CurrentPlatform() +
                        ": asset URL is not a versioned Kestrune download: \"" +
                        URL("/downloads/kestrune/latest.tar.gz") + "\""},
      {manifestFor("v1.3.1", package()), "update: release v1.3.1 is not newer than v1.3.1"},
      {manifestFor("v1.3.1-rc.1", package()), "update: release v1.3.1-rc.1 is not newer than v1.3.1"},
      {Json{{"version", "v1.4.0"}, {"platforms", Json::object()}},
       "no update artifact for " + updatecontract::CurrentPlatform()},
  };
  // The package is on offer, so the empty request list at the end shows that the updater held
  // back, not that there was nothing to fetch.
  PublishSigned(kPackagePath, package());
  for (const auto& [manifest, want] : cases) {
    PublishManifest(manifest);
    auto got = make(settings()).DownloadUpdate(Context::Background());
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
  EXPECT_TRUE(seenAt(kPackagePath).empty());
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(UpdaterTest, WithoutSelfInstallApplyOpensThePageFromEachStep) {
  PublishRelease();
  EXPECT_TRUE(make(settings("preview", false)).ApplyUpdate(Context::Background()).ok());
  // One page comes from DownloadUpdate and one from InstallUpdate. Both fetched the manifest, as
  // the opened page is the one it names.
  EXPECT_EQ(opened_, (std::vector<std::string>{manifestPage(), manifestPage()}));
  EXPECT_TRUE(seenAt(kPackagePath).empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdaterTest, InstallTakesOnlyANewerPackageOfThisChannel) {
  // Saved for canary in the directory the preview updater reads; the version is newer, so the
  // channel alone is the reason for refusal.
  ASSERT_TRUE(cache("canary").Save("v1.4.0", assetOf(package()), package()));
  Error err = make(settings()).InstallUpdate(Context::Background());
  EXPECT_EQ(err.Text(), "update: cached update is for canary channel, current channel is preview");
  EXPECT_EQ(lastEvent()["err"], err.Text());

  // v1.3.0 is now the cached version, below the running v1.3.1: the right channel does not help an
  // older package.
  ASSERT_TRUE(cache().Save("v1.3.0", assetOf(package()), package()));
  err = make(settings()).InstallUpdate(Context::Background());
  EXPECT_EQ(err.Text(), "update: cached release v1.3.0 is not newer than v1.3.1");
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterTest, InstallHandsTheVerifiedPackageToTheApplier) {
  ASSERT_TRUE(cache().Save("v1.4.0", assetOf(package()), package()));
  // With no apply given, the default ApplyPackage runs and fails. "installing" has gone out by
  // then, "error" follows, and quit is not reached.
  Error err = make(settings()).InstallUpdate(Context::Background());
  EXPECT_EQ(err.Text(),
            "this build cannot install an update by itself; download the new release from the download page");
  EXPECT_EQ(phases(), (std::vector<std::string>{"installing", "error"}));
  EXPECT_EQ(quits_, 0);

  // Cleared so the phases below belong to the second run alone. The package is not saved again:
  // the failed attempt left it in the cache.
  events_.clear();
  std::string applied;
  UpdaterDeps deps;
  deps.apply = [&](const Settings&, const std::string& path) {
    applied = path;
    return Error();
  };
  EXPECT_TRUE(make(settings(), std::move(deps)).InstallUpdate(Context::Background()).ok());
  EXPECT_EQ(applied, cache_root() + "/updates/Kestrune-linux.tar.gz");
  EXPECT_EQ(phases(), (std::vector<std::string>{"installing", "done"}));
  EXPECT_EQ(quits_, 1);
}

TEST_F(UpdaterTest, AThrowingApplierIsAnError) {
  ASSERT_TRUE(cache().Save("v1.4.0", assetOf(package()), package()));
  UpdaterDeps deps;
  // The exception is caught by guarded inside install and its what() text becomes the error;
  // without that it would leave InstallUpdate as an exception.
  deps.apply = [](const Settings&, const std::string&) -> Error { throw std::runtime_error("swap broke"); };
  EXPECT_EQ(make(settings(), std::move(deps)).InstallUpdate(Context::Background()).Text(), "swap broke");
  EXPECT_EQ(lastEvent()["err"], "swap broke");
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterTest, ADownloadCutAnywhereLeavesTheCacheAsItWas) {
  // v1.3.5 is newer than the running v1.3.1 and so a usable cached update, which a broken download
  // of v1.4.0 must not spoil.
  ASSERT_TRUE(cache().Save("v1.3.5", assetOf("an earlier package"), "an earlier package"));
  const auto before = cacheFiles();
  PublishRelease();
  // The cuts run from no byte at all through 1 MiB (1 << 20 is 1048576) to one byte short of the
  // whole.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{300000}, size_t{1} << 20, package().size() - 1}) {
    Serve(kPackagePath, CutAfter(package(), cut));
    auto got = make(settings()).DownloadUpdate(Context::Background());
    EXPECT_FALSE(got) << "cut at " << cut;
    // Names and contents are compared, so a leftover partial file would show as well as a changed
    // one.
    EXPECT_EQ(cacheFiles(), before) << "cut at " << cut;
  }
}

// Calls Evaluate directly, with no fixture or network; the manifest is built by hand and the
// current version is passed apart from Settings, which lets a case use "dev".
TEST(Evaluate, VersionsAndThePlatformEntry) {
  fileutil::testing::TempDir dir;
  Settings s;
  s.version = "v1.3.1";
  s.channel = "preview";
  s.site_host = "downloads.example.org";
  const UpdateCache cache(dir.path(), "preview", updatecontract::CurrentPlatform());
  const std::string bytes = "pkg";
  const std::string url = "https://downloads.example.org/downloads/kestrune/releases/v1.4/K.tar.gz";
  updatecontract::Manifest m;
  m.platforms[updatecontract::CurrentPlatform()] = {url, url + ".minisig", 3, Sha256Hex(bytes)};
  // "1.4" is accepted without the v or a patch number and counts as newer than v1.3.1. A manifest
  // version that cannot be read is an error, but an unreadable current version, "dev", only means
  // that nothing is available.
  struct Case {
    std::string manifest, current;
    bool available;
    std::string err;
  } cases[] = {
      {"1.4", "v1.3.1", true, ""},
      {"v1.3.1-rc.1", "v1.3.1", false, ""},
      {"dev", "v1.3.1", false, "manifest has no valid version"},
      {"latest", "v1.3.1", false, "manifest has no valid version"},
      {"v1.4.0", "dev", false, ""},
  };
  ASSERT_TRUE(cache.Save("v1.4.0", m.platforms.begin()->second, bytes));
  for (const Case& c : cases) {
    m.version = c.manifest;
    const UpdateInfo info = Evaluate(s, c.current, m, cache);
    EXPECT_EQ(info.available, c.available) << c.manifest << " vs " << c.current;
    EXPECT_EQ(info.err, c.err) << c.manifest;
    // 3 is the length of "pkg"; a manifest with a bad version reports no size.
    EXPECT_EQ(info.asset_size, c.err.empty() ? 3 : 0) << c.manifest;
    // downloaded needs the exact cached version: "1.4" gives false though v1.4.0 is stored, and
    // the last case gives true even with nothing available.
    EXPECT_EQ(info.downloaded, c.manifest == "v1.4.0") << c.manifest;
  }

  m.version = "v1.4.0";
  // The fr path is not accepted as a download page, so the answer falls back to the default zh
  // one.
  m.download_page = "https://downloads.example.org/fr/products/vorl";
  // With no entry for the platform there is nothing to match against the cache, so downloaded is
  // false though v1.4.0 is still stored.
  m.platforms.clear();
  const UpdateInfo bare = Evaluate(s, "v1.3.1", m, cache);
  EXPECT_EQ(bare.asset_size, 0);
  EXPECT_FALSE(bare.downloaded);
  EXPECT_EQ(bare.download_url, "https://downloads.example.org/zh/products/vorl")
      << "an invalid page is not offered";
}

}  // namespace
}  // namespace kestrune::desktop::update
