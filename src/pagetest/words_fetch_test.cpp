// The words of a Chinese script come in a chunk of their own, fetched the first time
// the window turns to that language. Here the page's file server refuses that chunk
// until the page itself asks for it to be let go: the change of language is said to
// have failed once, in the language the window has, the window stays whole in that
// language while the page asks again, and it turns to the new one once the words come.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pagetest/held_words.h"
#include "pagetest/live_app.h"
#include "pagetest/test_output.h"
#include "platform/shell/assets.h"

namespace kestrune::frontend {
namespace {

using testing::LiveApp;
using testing::WordsChunk;

// The page's scripts wait as a person does: for what they need, bounded far above any
// machine's slowness.
constexpr const char* kPageUntil = R"js(
  const until = async (what, ok, ms = 120000) => {
    for (const end = Date.now() + ms; Date.now() < end;) {
      const v = await ok();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error("waited in vain for " + what);
  };
)js";

// A page script: its head, the wait above, then its body.
std::string PageScript(std::string_view head, std::string_view body) {
  return std::string(head) + kPageUntil + std::string(body);
}

struct WordsFetchRow {
  const char* name;
  const char* start;       // the desktop language the program starts in
  const char* to;          // the general page's choice
  const char* chunk;       // the file name the chosen script's words come in begins so
  const char* before;      // the settings window's title before the change
  const char* after;       // and once the words are in
  const char* said;        // how the failure begins, in the language the window has
  const char* said_after;  // and once the window turned, said again in its new language
  const char* ready_before;  // the status row's word for ready, before and after
  const char* ready_after;
  const char* tag_before;  // the settings window's language tag, before and after
  const char* tag_after;
  const char* saved_before;  // the general page's status once the change is saved, in the
  const char* saved_after;   // language the window had, and said again once it turned
  friend void PrintTo(const WordsFetchRow& row, std::ostream* out) { *out << row.name; }
};

// Turns the window to the row's language on the general page while its words are
// refused; what the window shows once the failure is said and the page's change is
// saved (its status said in the language the window still has), once the page asked
// again, and once the words were let go.
const std::string kTurnWhileRefused = PageScript("async ({ to, said, saidAfter, after }) => {", R"js(  const q = (s) => document.querySelector(s);
  const notices = () => [...document.querySelectorAll(".notice")].map((n) => n.textContent.trim());
  const failures = (begins = said) => notices().filter((n) => n.startsWith(begins)).length;
  const blanks = () => [...document.querySelectorAll("#settings button, #settings label, #settings h1, #settings h2, .status-ready")]
    .filter((e) => e.offsetParent !== null && !e.textContent.trim() && !e.getAttribute("aria-label") && !e.title).length;
  const shown = () => ({
    title: q("#settings .settings-header h1")?.textContent ?? "",
    ready: q(".status-ready")?.textContent ?? "",
    lang: q("#settings")?.lang ?? "",
    status: q("#settings .settings-general > .settings-status")?.textContent ?? "",
    failures: failures(),
    failuresAfter: failures(saidAfter),
    blanks: blanks(),
  });
  await until("the workbench", () => q(".status-ready") && !q("#workbench").inert);
  q(".open-settings").click();
  await until("the settings pages", () => q("#settings:not([hidden]) .settings-nav-item[data-page=general]"));
  q(".settings-nav-item[data-page=general]").click();
  const field = await until("the language field", () => q("[data-field=general-language]") && q(".settings-status:not([data-pending])") && q("[data-field=general-language]"));
  field.value = to;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.dispatchEvent(new Event("change", { bubbles: true }));
  const fetches = async () => Number(await (await fetch("/__words-fetches")).text());
  await until("the failure said", () => failures() > 0);
  await until("the change saved", () => q("#settings .settings-general > .settings-status:not([data-pending])")?.textContent);
  const failed = shown();
  // The page asks again, and the next fetch is refused too.
  const then = await fetches();
  await until("a fetch after the failure", async () => (await fetches()) > then);
  const retried = shown();
  await fetch("/__release-words");
  await until("the new language", () => shown().title === after);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { failed, retried, turned: shown() };
})js");

// Writes the desktop language into the test's configuration before the program starts.
void StartIn(const std::string& dir, const char* language) {
  const std::string path = dir + "/config.toml";
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 10, std::string("language = \"") + language + "\"\n");
  std::ofstream(path, std::ios::binary) << text;
}

class WordsFetch : public LiveApp, public ::testing::WithParamInterface<WordsFetchRow> {};

TEST_P(WordsFetch, AChangeOfLanguageWhoseWordsCannotBeFetchedIsSaidOnceAndMadeWhenTheyCome) {
  REQUIRE_BROWSER();
  const WordsFetchRow& row = GetParam();
  if (*row.start) StartIn(dir_.Join("config"), row.start);
  Start();
  auto refused = std::make_shared<WordsChunk>();
  refused->prefix = row.chunk;
  page_.SetPage(refused->Middleware(), "#workbench");
  auto run = page_.Run(Json::array({Json{{"eval", {kTurnWhileRefused, Json{{"to", row.to}, {"said", row.said}, {"saidAfter", row.said_after}, {"after", row.after}}}}}}),
                       0, testing::OutputPath(std::string("words-fetch-") + row.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump();
  const Json& r = run->results[0];
  // Said once, in the window's language, which the window keeps, whole, meanwhile.
  for (const char* when : {"failed", "retried"}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(r[when]["title"], row.before) << r.dump();
    EXPECT_EQ(r[when]["ready"], row.ready_before) << r.dump();
    EXPECT_EQ(r[when]["lang"], row.tag_before) << r.dump();
    EXPECT_EQ(r[when]["failures"], 1) << r.dump();
    EXPECT_EQ(r[when]["blanks"], 0) << r.dump();
    EXPECT_EQ(r[when]["status"], row.saved_before) << r.dump();
  }
  // Then the window turns, the workbench under the settings with it, and the failure
  // stays said once, now in the new language as every notice in sight is.
  EXPECT_EQ(r["turned"]["title"], row.after) << r.dump();
  EXPECT_EQ(r["turned"]["ready"], row.ready_after) << r.dump();
  EXPECT_EQ(r["turned"]["lang"], row.tag_after) << r.dump();
  EXPECT_EQ(r["turned"]["failures"], 0) << r.dump();
  EXPECT_EQ(r["turned"]["failuresAfter"], 1) << r.dump();
  EXPECT_EQ(r["turned"]["blanks"], 0) << r.dump();
  // Its status is no part of what the page draws again once the words came: what it
  // said is said again in the new language.
  EXPECT_EQ(r["turned"]["status"], row.saved_after) << r.dump();
  std::lock_guard lock(refused->mu);
  EXPECT_GE(refused->fetches, 3) << "refused, asked again and refused, then fetched";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, WordsFetch,
    ::testing::Values(WordsFetchRow{"FromEnglishToSimplified", "", "zh", "zh-", "Settings", "设置",
                                    "Loading the words of the chosen language failed: ", "加载所选语言的文字失败：", "Ready", "就绪", "en",
                                    "zh-CN", "Saved.", "已保存。"},
                      WordsFetchRow{"FromSimplifiedToTraditional", "zh", "zh-TW", "zh-TW-", "设置", "設定",
                                    "加载所选语言的文字失败：", "載入所選語言的文字失敗：", "就绪", "就緒", "zh-CN", "zh-TW", "已保存。", "已儲存。"}),
    [](const ::testing::TestParamInfo<WordsFetchRow>& info) { return std::string(info.param.name); });

// Once the held words were asked for, and well after the wait the first paint had
// before, whether the window is still covered; then what the window holds at the
// moment it is shown, once they are let go.
const std::string kFirstPaintWhileHeld = PageScript("async () => {", R"js(  const covered = () => getComputedStyle(document.body).visibility === "hidden";
  const fetches = async () => Number(await (await fetch("/__words-fetches")).text());
  await until("the words asked for", async () => (await fetches()) > 0);
  const asked = performance.now();
  await until("a while after", () => performance.now() - asked > 2500);
  const held = covered();
  let shown = null;
  const look = () => {
    if (shown || covered()) return;
    const text = (s) => document.querySelector(s)?.textContent ?? "";
    shown = { send: text("#composer .send"), knowledge: text("#composer .use-knowledge"), lang: document.documentElement.lang };
  };
  new MutationObserver(look).observe(document.body, { attributes: true, attributeFilter: ["style"] });
  look();
  await fetch("/__release-words");
  await until("the window shown", () => shown);
  return { held, shown };
})js");

// A window that starts in Chinese is shown only once its script's words are in, however
// late they come: its first frame is never in English.
struct FirstPaintRow {
  const char* name;
  const char* start;  // the desktop language the program starts in
  const char* chunk;  // the file name its script's words come in begins so
  const char* send;   // the composer's two buttons and the document's language tag
  const char* knowledge;
  const char* lang;
  friend void PrintTo(const FirstPaintRow& row, std::ostream* out) { *out << row.name; }
};

class FirstPaintWords : public LiveApp, public ::testing::WithParamInterface<FirstPaintRow> {};

TEST_P(FirstPaintWords, AWindowStartingInChineseIsFirstShownInItsLanguageHoweverLateItsWordsCome) {
  REQUIRE_BROWSER();
  const FirstPaintRow& row = GetParam();
  StartIn(dir_.Join("config"), row.start);
  Start();
  auto held = std::make_shared<WordsChunk>();
  held->prefix = row.chunk;
  held->hold = true;
  page_.SetPage(held->Middleware(), "#workbench");
  auto run = page_.Run(Json::array({Json{{"eval", {kFirstPaintWhileHeld}}}}), 0,
                       testing::OutputPath(std::string("words-fetch-first-paint-") + row.name + ".png"));
  held->Release();  // a run that failed early leaves no fetch waiting
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump();
  const Json& r = run->results[0];
  EXPECT_EQ(r["held"], true) << "shown before its words came: " << r.dump();
  EXPECT_EQ(r["shown"], (Json{{"send", row.send}, {"knowledge", row.knowledge}, {"lang", row.lang}})) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FirstPaintWords,
    ::testing::Values(FirstPaintRow{"Simplified", "zh", "zh-", "发送", "使用我的知识", "zh-CN"},
                      FirstPaintRow{"Traditional", "zh-TW", "zh-TW-", "傳送", "使用我的知識", "zh-TW"}),
    [](const ::testing::TestParamInfo<FirstPaintRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::frontend
