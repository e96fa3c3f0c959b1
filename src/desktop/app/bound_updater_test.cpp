// The updater's failures as the page reads them: through the bound table the page
// calls, against a download host on loopback, in each language of the interface. Each
// reason comes with its three forms, so the updates page turns it on a change of
// language without checking again.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/bound_services.h"
#include "desktop/update/download_host_test.h"
#include "desktop/update/updater.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class BoundUpdaterTest : public update::testing::DownloadHostTest {
 protected:
  // The updater bound as the program binds it, its progress events kept.
  shell::Methods bind(update::Settings s, std::optional<std::string> cache = std::nullopt) {
    update::UpdaterDeps deps;
    deps.settings = std::move(s);
    deps.cache_root = cache.value_or(cache_root());
    deps.config_root = home();
    deps.emit = [this](std::string_view, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    };
    deps.open_url = [](std::string_view) { return Error(); };
    deps.retry_delay = [](int) { return 0ms; };
    updater_.emplace(std::move(deps));
    shell::Methods m;
    BindUpdater(*updater_, m);
    return m;
  }

  Json dispatch(const shell::Methods& m, std::string_view name) {
    const std::string reply =
        shell::Dispatch(m, Context::Background(), Json{{"name", name}, {"args", Json::array()}}.dump());
    auto parsed = ParseJson(reply);
    EXPECT_TRUE(parsed) << reply;
    return parsed ? *parsed : Json();
  }

  Json lastEvent() {
    std::lock_guard lock(mu_);
    return events_.empty() ? Json() : events_.back();
  }

  std::optional<update::Updater> updater_;
  std::mutex mu_;
  std::vector<Json> events_;
};

const i18n::Messages* const kLanguages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                            &i18n::TraditionalChinese()};

Json Forms(std::string en, std::string zh, std::string tw) {
  return {{"en", std::move(en)}, {"zh", std::move(zh)}, {"zh-TW", std::move(tw)}};
}

TEST_F(BoundUpdaterTest, ACheckThatFailsSaysItsReasonInEachForm) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;  // of the signed manifest published
    Json forms;
  };
  const Case cases[] = {
      {"a signed manifest without a version", [](Json& m) { m["version"] = "soon"; },
       Forms("manifest has no valid version", "版本清单没有有效的版本号", "版本清單沒有有效的版本號")},
      {"a manifest whose download page is off the site",
       [](Json& m) { m["download_page"] = "http://elsewhere.example/page"; }, Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest = manifestFor("v1.4.0", package());
    c.edit(manifest);
    PublishManifest(manifest);
    const shell::Methods m = bind(settings("preview", false));
    Json english;
    for (const i18n::Messages* language : kLanguages) {
      i18n::testing::ScopedInterface said(*language);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json reply = dispatch(m, "CheckUpdate");
      ASSERT_TRUE(reply.contains("result")) << reply;
      const Json& info = reply["result"];
      ASSERT_TRUE(info.contains("err")) << info;
      ASSERT_TRUE(info.contains("errForms")) << info;
      const Json& forms = info["errForms"];
      EXPECT_EQ(info["err"], forms[active]) << info;
      if (!c.forms.is_null()) {
        EXPECT_EQ(forms, c.forms);
      }
      if (english.is_null()) english = forms;
      // The same reason in each language the check is made in.
      EXPECT_EQ(forms, english);
      // A build that may not install by itself sends the user to the download page, said in each form too.
      EXPECT_EQ(info["manualReasonForms"],
                Forms("automatic updates are not available for this build; download the new release from the "
                      "download page",
                      "这个版本不能自动更新；请从下载页面下载新版本",
                      "這個版本不能自動更新；請從下載頁面下載新版本"));
      EXPECT_EQ(info["manualReason"], info["manualReasonForms"][active]);
    }
    // The frames of an address the manifest may not name are the updater's own, in each
    // form; the address rule's own words inside them stay as the contract says them.
    if (c.forms.is_null()) {
      EXPECT_TRUE(english["en"].get<std::string>().starts_with(
          "update: fetch manifest: update: validate manifest URLs: "))
          << english;
      EXPECT_TRUE(
          english["zh"].get<std::string>().starts_with("更新：获取版本清单：更新：检查版本清单中的地址："))
          << english;
      EXPECT_TRUE(
          english["zh-TW"].get<std::string>().starts_with("更新：取得版本清單：更新：檢查版本清單中的網址："))
          << english;
    }
  }
}

// Nothing listening where the feed should be: the frame in each form, the network's
// cause in each language inside it, the Chinese forms without curl's English.
TEST_F(BoundUpdaterTest, AFeedOutOfReachSaysTheFrameAndTheCauseInEachForm) {
  update::Settings s = settings("preview", false);
  s.download_host = "127.0.0.1:1";
  const shell::Methods m = bind(s);
  for (const i18n::Messages* language : kLanguages) {
    i18n::testing::ScopedInterface said(*language);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const Json info = dispatch(m, "CheckUpdate")["result"];
    ASSERT_TRUE(info.contains("errForms")) << info;
    const Json& forms = info["errForms"];
    EXPECT_EQ(info["err"], forms[active]);
    EXPECT_TRUE(forms["en"].get<std::string>().starts_with("update: fetch manifest: Get ")) << forms;
    // The client's request and curl's words stay for the log alone.
    EXPECT_EQ(forms["zh"], "更新：获取版本清单：连接被拒绝") << forms;
    EXPECT_EQ(forms["zh-TW"], "更新：取得版本清單：連線遭到拒絕") << forms;
    for (const char* form : {"zh", "zh-TW"})
      EXPECT_EQ(forms[form].get<std::string>().find("connect"), std::string::npos) << forms;
  }
}

// An install refused: the reply's refusal and the progress event's error both carry
// the reason's three forms.
TEST_F(BoundUpdaterTest, AnInstallRefusedSaysItsReasonInEachForm) {
  const update::UpdateCache other(cache_root(), "canary", updatecontract::CurrentPlatform(), SystemClock());
  const updatecontract::Asset asset{URL(kPackagePath), URL(kPackagePath) + ".minisig",
                                    static_cast<int64_t>(package().size()), Sha256Hex(package())};
  ASSERT_TRUE(other.Save("v1.4.0", asset, package()));
  const shell::Methods m = bind(settings());
  const Json forms = Forms("update: cached update is for canary channel, current channel is preview",
                           "更新：已下载的更新属于 canary 渠道，当前渠道是 preview",
                           "更新：已下載的更新屬於 canary 通道，目前通道是 preview");
  for (const i18n::Messages* language : kLanguages) {
    i18n::testing::ScopedInterface said(*language);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const Json reply = dispatch(m, "InstallUpdate");
    EXPECT_FALSE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["error"], forms[active]) << reply;
    EXPECT_EQ(reply.value("forms", Json()), forms) << reply;
    const Json event = lastEvent();
    EXPECT_EQ(event["phase"], "error") << event;
    EXPECT_EQ(event["err"], forms[active]) << event;
    EXPECT_EQ(event["errForms"], forms) << event;
  }
}

// Each refusal of a download or an install, as the updates page reads it through the
// bound table in each language: the reply's error in the language of the call, its
// three forms beside it and on the progress event, each form whole in its language.
// The feed plays each fault as a download host would: a signature missing or made
// with another key, a release not newer, no package for this platform, a partial
// answer that does not continue where it was asked to; the cache each fault a disk
// can hold.
TEST_F(BoundUpdaterTest, EachRefusedDownloadOrInstallSaysItsReasonInEachForm) {
  const std::string platform = updatecontract::CurrentPlatform();
  const std::string manifest_sig = URL(kManifestPath) + ".minisig";
  const updatecontract::testing::MinisignKey stranger;
  const std::string total = std::to_string(package().size());
  const std::string meta_path = cache_root() + "/updates/downloaded.json";
  const auto cached = [this](const std::string& version) {
    const update::UpdateCache c(cache_root(), "preview", updatecontract::CurrentPlatform(), SystemClock());
    const updatecontract::Asset asset{URL(kPackagePath), URL(kPackagePath) + ".minisig",
                                      static_cast<int64_t>(package().size()), Sha256Hex(package())};
    ASSERT_TRUE(c.Save(version, asset, package()));
  };
  const auto edit_meta = [meta_path](const std::function<void(Json&)>& edit) {
    Json meta = *ParseJson(fileutil::testing::ReadFileOrDie(meta_path));
    edit(meta);
    fileutil::testing::WriteFileOrDie(meta_path, meta.dump());
  };
  const std::string signature_en = "update: signature verification failed";
  const std::string signature_zh = "更新：签名验证失败";
  const std::string signature_tw = "更新：簽章驗證失敗";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* method;
    bool empty_cache = false;
    Json forms;
  };
  const Case cases[] = {
      {"the manifest's signature is missing",
       [&] {
         PublishRelease();
         Serve(std::string(kManifestPath) + ".minisig", Status(404));
       },
       "DownloadUpdate", false,
       Forms("update: fetch manifest: update: fetch manifest signature: GET " + manifest_sig + ": 404 Not Found",
             "更新：获取版本清单：更新：获取版本清单的签名：服务器答复 HTTP 404（未找到）",
             "更新：取得版本清單：更新：取得版本清單的簽章：伺服器回覆 HTTP 404（找不到）")},
      {"the manifest signed with another key",
       [&] {
         PublishRelease();
         Serve(std::string(kManifestPath) + ".minisig", Bytes(stranger.Sign(manifestFor("v1.4.0", package()).dump())));
       },
       "DownloadUpdate", false,
       Forms("update: fetch manifest: update: manifest signature verification: " + signature_en,
             "更新：获取版本清单：更新：验证版本清单的签名：" + signature_zh,
             "更新：取得版本清單：更新：驗證版本清單的簽章：" + signature_tw)},
      {"the package signed with another key",
       [&] {
         PublishRelease();
         Serve(std::string(kPackagePath) + ".minisig", Bytes(stranger.Sign(package())));
       },
       "DownloadUpdate", false, Forms(signature_en, signature_zh, signature_tw)},
      {"no package for this platform",
       [&] { PublishManifest(Json{{"version", "v1.4.0"}, {"platforms", Json::object()}}); }, "DownloadUpdate",
       false,
       Forms("no update artifact for " + platform, "没有适用于 " + platform + " 的更新包",
             "沒有適用於 " + platform + " 的更新套件")},
      {"a release that is not newer", [&] { PublishRelease("v1.3.1"); }, "DownloadUpdate", false,
       Forms("update: release v1.3.1 is not newer than v1.3.1", "更新：版本 v1.3.1 并不比 v1.3.1 新",
             "更新：版本 v1.3.1 並不比 v1.3.1 新")},
      {"a partial answer that starts elsewhere",
       [&] {
         PublishRelease();
         Serve(kPackagePath, [bytes = package()](const httplib::Request&, httplib::Response& res) {
           res.status = 206;
           res.set_header("Content-Range", "bytes 5-" + std::to_string(bytes.size() - 1) + "/" +
                                               std::to_string(bytes.size()));
           res.set_content(bytes.substr(5), "application/octet-stream");
         });
       },
       "DownloadUpdate", false,
       Forms("GET " + URL(kPackagePath) + ": partial answer \"bytes 5-" + std::to_string(package().size() - 1) +
                 "/" + total + "\" does not continue at byte 0",
             URL(kPackagePath) + " 的部分应答 \"bytes 5-" + std::to_string(package().size() - 1) + "/" +
                 total + "\" 没有从第 0 字节接着发送",
             URL(kPackagePath) + " 的部分回應 \"bytes 5-" + std::to_string(package().size() - 1) + "/" +
                 total + "\" 沒有從第 0 位元組接著傳送")},
      {"no cache directory to keep the download in", [&] { PublishRelease(); }, "DownloadUpdate", true,
       Forms("Kestrune cache directory is unavailable", "Kestrune 的缓存目录不可用", "Kestrune 的快取目錄無法使用")},
      {"no cache directory to install from", [] {}, "InstallUpdate", true,
       Forms("Kestrune cache directory is unavailable", "Kestrune 的缓存目录不可用", "Kestrune 的快取目錄無法使用")},
      {"a cached release that is not newer", [&] { cached("v1.3.0"); }, "InstallUpdate", false,
       Forms("update: cached release v1.3.0 is not newer than v1.3.1", "更新：已下载的版本 v1.3.0 并不比 v1.3.1 新",
             "更新：已下載的版本 v1.3.0 並不比 v1.3.1 新")},
      {"a cache record without its digest",
       [&] {
         cached("v1.4.0");
         edit_meta([](Json& m) { m.erase("sha256"); });
       },
       "InstallUpdate", false,
       Forms("update: cached metadata is incomplete", "更新：已下载更新的记录不完整", "更新：已下載更新的記錄不完整")},
      {"a cached package of another platform",
       [&] {
         cached("v1.4.0");
         edit_meta([](Json& m) { m["platform"] = "windows-arm64"; });
       },
       "InstallUpdate", false,
       Forms("update: cached update is for windows-arm64, current platform is " + platform,
             "更新：已下载的更新适用于 windows-arm64，当前平台是 " + platform,
             "更新：已下載的更新適用於 windows-arm64，目前平台是 " + platform)},
      {"a build that cannot install by itself", [&] { cached("v1.4.0"); }, "InstallUpdate", false,
       Forms("this build cannot install an update by itself; download the new release from the download page",
             "这个版本不能自行安装更新；请从下载页面下载新版本", "這個版本不能自行安裝更新；請從下載頁面下載新版本")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_root());
    c.plant();
    const shell::Methods m = bind(settings(), c.empty_cache ? std::optional<std::string>("") : std::nullopt);
    for (const i18n::Messages* language : kLanguages) {
      i18n::testing::ScopedInterface said(*language);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json reply = dispatch(m, c.method);
      EXPECT_FALSE(reply.contains("result")) << reply;
      EXPECT_EQ(reply.value("error", Json()), c.forms[active]) << reply;
      EXPECT_EQ(reply.value("forms", Json()), c.forms) << reply;
      const Json event = lastEvent();
      EXPECT_EQ(event["phase"], "error") << event;
      EXPECT_EQ(event["errForms"], c.forms) << event;
    }
    // A refused download keeps nothing an install would take.
    if (std::string_view(c.method) == "DownloadUpdate") {
      EXPECT_FALSE(std::filesystem::exists(meta_path));
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
