// The updater's failures as the page reads them: through the bound table the page
// calls, against a download host on loopback, in each language of the interface. Each
// reason comes with its three forms, so the updates page turns it on a change of
// language without checking again.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "desktop/bound_services.h"
#include "desktop/update/download_host_test.h"
#include "desktop/update/updater.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class BoundUpdaterTest : public update::testing::DownloadHostTest {
 protected:
  // The updater bound as the program binds it, its progress events kept.
  shell::Methods bind(update::Settings s) {
    update::UpdaterDeps deps;
    deps.settings = std::move(s);
    deps.cache_root = cache_root();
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
    EXPECT_TRUE(forms["zh"].get<std::string>().starts_with("更新：获取版本清单：Get ")) << forms;
    EXPECT_NE(forms["zh"].get<std::string>().find("连接被拒绝"), std::string::npos) << forms;
    EXPECT_TRUE(forms["zh-TW"].get<std::string>().starts_with("更新：取得版本清單：Get ")) << forms;
    EXPECT_NE(forms["zh-TW"].get<std::string>().find("連線遭到拒絕"), std::string::npos) << forms;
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

}  // namespace
}  // namespace kestrune::desktop
