// The settings pages in the desktop language: once the general page switched the
// window to Simplified Chinese, every page shows its own texts in Chinese at once,
// while what the back end says (its refusals, names, reason codes) stays as it came.
#include <gtest/gtest.h>

#include <string>

#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend::testing {
namespace {

// Gives a row's callbacks access to the config file on disk. The rows are typed on Scenarios, so a
// callback has to cast down to this class to reach Append.
class WordsPages : public Scenarios {
 public:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  // Rewrites the whole file: what it held, then the new text. The added text should open with its
  // own table header, since in TOML bare keys would join whichever table the file ends with, and a
  // table already defined there must not be defined again.
  void Append(const std::string& toml) { Write(ConfigPath(), Read(ConfigPath()) + toml); }
};

// Pairs the click with a wait for the page of the same id, so an Eval placed after it cannot read
// the page that was open before. The id stands unquoted in both selectors and so must be a plain
// CSS identifier, such as "mcp".
Json WordsPage(const std::string& id) {
  return Json::array({Click(".settings-nav-item[data-page=" + id + "]"), WaitFor(".settings-page[data-page=" + id + "]")});
}

// A page's texts by what they are: labels, headings, buttons and status lines.
constexpr const char* kWordsTexts = R"js(() => {
  const all = (s) => [...document.querySelectorAll(".settings-page " + s)].map((e) => e.textContent.trim());
  return {
    title: document.querySelector(".settings-page h2")?.textContent ?? "",
    labels: all(".settings-label"),
    headings: all("h3"),
    buttons: all("button"),
    status: all(".settings-status").join(" "),
    text: document.querySelector(".settings-page")?.innerText ?? "",
  };
})js";

// Compares whole texts, not parts: a button "Save hooks" does not count as "Save". An empty list
// gives false, and an entry that is not a string makes get throw.
bool WordsHas(const Json& list, const std::string& text) {
  for (const auto& e : list)
    if (e.get<std::string>() == text) return true;
  return false;
}

// The scheme the back end refuses for a proxy address; its refusal names it.
constexpr const char* kWordsBadProxy = "ftp://proxy.example:21";

// The language is chosen first because later steps find controls by their Chinese words, such as
// the button '保存代理地址'; moved ahead of the switch, they would find nothing. The network page is
// read twice, before and after the refused address, and the second reading has to come before the
// next WordsPage leaves that page.
const Scenario kWordsRows[] = {
    {"EveryPageFollowsTheDesktopLanguageAndTheBackEndsWordsStay",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); },
     {Steps({WaitFor("#settings:not([hidden]) .settings-nav-item"), WordsPage("general"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), WaitFor(".settings-status:not([data-pending])"),
             // Models and providers.
             WordsPage("models"), WaitText(".settings-providers h3", "服务商"), Eval(kWordsTexts),
             // Network: a proxy address the back end refuses, said in its own words.
             WordsPage("network"), WaitFor(".settings-secret-state"), Eval(kWordsTexts),
             Json{{"fill", {".settings-page input[aria-label='代理 URL']", kWordsBadProxy}}},
             Click("button:text-is('保存代理地址')"), WaitText(".settings-page .settings-status", "proxy_url"),
             Eval(kWordsTexts),
             // Snapshots: one taken by hand.
             WordsPage("snapshots"), WaitFor(".snapshot-create"), Click(".snapshot-create"),
             WaitText(".settings-page .settings-status", "已为当前设置拍摄快照"), WaitFor(".snapshot"),
             Eval(kWordsTexts),
             WordsPage("diagnostics"), WaitText(".snapshot-capacity", "快照"), Eval(kWordsTexts),
             WordsPage("bots"), WaitText(".bot-connections h3", "连接"), Eval(kWordsTexts),
             WordsPage("appearance"), WaitFor(".appearance-apply"), Eval(kWordsTexts),
             // The extension pages.
             WordsPage("skills"), WaitText(".skills-actions", "添加路径"), Eval(kWordsTexts),
             WordsPage("capabilities"), WaitText(".capabilities-commands h3", "命令"), Eval(kWordsTexts),
             WordsPage("mcp"), WaitText(".mcp-toolbar", "添加服务器"), Eval(kWordsTexts),
             WordsPage("hooks"), WaitText(".hooks-save", "保存 hooks"), Eval(kWordsTexts),
             WordsPage("plugins"), WaitText(".plugin-install h3", "安装插件包"), Eval(kWordsTexts)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       // Each Eval(kWordsTexts) adds one result, in step order: eleven pages, with network read
       // twice, make 12. An Eval added or moved shifts the indices below. The size is asserted
       // first because indexing a const array past its end is undefined.
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 12u) << r;
       const Json& models = r[0];
       EXPECT_EQ(models["title"], "模型") << models;
       EXPECT_TRUE(WordsHas(models["labels"], "默认模型（当前标签页与新会话）")) << models;
       EXPECT_TRUE(WordsHas(models["headings"], "预设")) << models;
       EXPECT_TRUE(WordsHas(models["buttons"], "添加服务商")) << models;

       const Json& network = r[1];
       EXPECT_TRUE(WordsHas(network["labels"], "代理端口")) << network;
       EXPECT_TRUE(WordsHas(network["buttons"], "清除密码")) << network;
       // The sentence is sought inside the page's whole innerText, hence find rather than
       // WordsHas.
       EXPECT_NE(network["text"].get<std::string>().find("未设置代理密码。"), std::string::npos) << network;
       // The refusal is the back end's, word for word, and the form keeps the address.
       const std::string refused = r[2]["status"];
       // All status lines come joined by spaces, so the refusal is looked for as a part. Its "ftp"
       // is the scheme of kWordsBadProxy; the two change together.
       EXPECT_NE(refused.find("network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"), std::string::npos)
           << refused;

       const Json& snapshots = r[3];
       // The steps took a snapshot and waited for .snapshot before this reading, so the list has
       // an entry by now.
       EXPECT_TRUE(WordsHas(snapshots["buttons"], "立即拍摄快照")) << snapshots;
       EXPECT_TRUE(WordsHas(snapshots["buttons"], "恢复…")) << snapshots;
       EXPECT_NE(snapshots["text"].get<std::string>().find("手动拍摄"), std::string::npos) << snapshots;

       const Json& diagnostics = r[4];
       EXPECT_EQ(diagnostics["title"], "诊断") << diagnostics;
       // The fragment starts after the count and stops before the limit, so neither number is
       // fixed by the test.
       EXPECT_NE(diagnostics["text"].get<std::string>().find("个快照（上限"), std::string::npos) << diagnostics;

       const Json& bots = r[5];
       EXPECT_TRUE(WordsHas(bots["headings"], "密钥")) << bots;
       EXPECT_TRUE(WordsHas(bots["headings"], "机器人运行状态")) << bots;

       const Json& appearance = r[6];
       EXPECT_TRUE(WordsHas(appearance["labels"], "主题")) << appearance;
       EXPECT_TRUE(WordsHas(appearance["labels"], "代码字体")) << appearance;
       EXPECT_TRUE(WordsHas(appearance["buttons"], "应用")) << appearance;

       // From here the indices follow the extension pages in step order: 7 skills, 8 capabilities,
       // 9 mcp, 10 hooks, 11 plugins.
       EXPECT_TRUE(WordsHas(r[7]["labels"], "skill 文件夹路径")) << r[7];
       EXPECT_TRUE(WordsHas(r[8]["headings"], "skill 文件夹")) << r[8];
       EXPECT_TRUE(WordsHas(r[9]["buttons"], "刷新")) << r[9];
       EXPECT_TRUE(WordsHas(r[10]["labels"], "范围")) << r[10];
       EXPECT_TRUE(WordsHas(r[11]["labels"], "安装方式")) << r[11];
       EXPECT_TRUE(WordsHas(r[11]["headings"], "已安装的插件包")) << r[11];

       // No page left an English text of its own behind.
       for (const auto& page : r)
         for (const char* english : {"Save", "Delete", "Remove", "Refresh", "Theme", "Proxy port", "Providers", "Connections", "Scope", "Source"})
           EXPECT_FALSE(WordsHas(page["labels"], english) || WordsHas(page["buttons"], english) ||
                        WordsHas(page["headings"], english))
               << english << " in " << page;
     },
     "保存代理失败：network proxy_url",
     [](Scenarios& s) {
       // The cast holds because these rows are run only by SettingsWords, which derives from
       // WordsPages; under a fixture without that base it would be undefined behaviour. The proxy
       // is given no password, in keeping with the check that the network page says none is set.
       static_cast<WordsPages&>(s).Append(
           "[network]\nproxy_mode = \"custom\"\n[network.proxy]\nserver = \"127.0.0.1\"\nport = 1080\n");
     }},
};

class SettingsWords : public WordsPages {};
TEST_P(SettingsWords, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
// gtest accepts from RowName only unique, non-empty names of ASCII letters, digits and
// underscores, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsWords, ::testing::ValuesIn(kWordsRows), RowName);

}  // namespace
}  // namespace kestrune::frontend::testing
