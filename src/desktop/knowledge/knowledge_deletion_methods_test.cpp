// The deletion methods over the App's real store and service: the preview that
// commits nothing, the start that hides the closure at once, the resume that
// verifies it (also of a verified job, announced each time), the service's refusals
// unchanged and silent, and an unavailable service failing every method with the
// opener's text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <tuple>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "knowledge/seed_test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using Changed = std::vector<std::pair<std::string, std::string>>;

// A source with its snapshot, span and the item resting on it; the open's backfill
// makes the item's wiki page.
void SeedDeletionSource(knowledge::Service& service) {
  auto done = knowledge::commitValues(
      Context::Background(), service.store(), "", "deletion knowledge",
      knowledge::testing::SeedNoteValues({.key = "del",
                                          .title = "Tides",
                                          .sources = {{"del", "Tide tables", "High tide is at noon."}},
                                          .at = Time::Date(2026, 4, 2, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
}

// An item resting on two sources, whose page the open's backfill makes from the
// first; deleting the second leaves a part of the item, its page and its claim.
void SeedSharedSources(knowledge::Service& service) {
  auto done = knowledge::commitValues(
      Context::Background(), service.store(), "", "shared knowledge",
      knowledge::testing::SeedNoteValues({.key = "two",
                                          .title = "Charts",
                                          .sources = {{"kept", "Harbour guide", "The channel is deep."},
                                                      {"gone", "Old charts", "The reef lies north."}},
                                          .at = Time::Date(2026, 4, 3, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
}

// Whether a text holds a Han character (the CJK ideograph blocks).
bool HoldsHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if ((cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FFFF))
      return true;
    i += len;
  }
  return false;
}

class KnowledgeDeletionMethodsTest : public boot::testing::BootTest {
 protected:
  KnowledgeDeletionMethodsTest() { WriteUserConfig(); }
  ~KnowledgeDeletionMethodsTest() override { app_->ShutdownForExit(); }

  void Seeded() {
    auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    SeedDeletionSource(**earlier);
  }

  void Started() {
    app_->Startup(window_);
    methods_ = app_->Methods();
  }

  std::shared_ptr<knowledge::Service> Service() {
    auto service = app_->knowledge()->OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    return service.value_or(nullptr);
  }

  Result<Json> Call(const std::string& method, Json args) {
    auto found = methods_.find(method);
    if (found == methods_.end()) return Fail(Errorf("%s is not bound", method));
    return found->second(Context::Background(), args);
  }

  // The change events, once n of them arrived.
  Changed Changes(size_t n) {
    Changed out;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      out.clear();
      for (const auto& e : window_.Events())
        if (e.name == "knowledge:changed") out.emplace_back(e.payload["kind"], e.payload["id"]);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(out.size(), n) << "awaited " << n << " knowledge:changed events";
    return out;
  }

  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  shell::Methods methods_;
};

std::vector<std::string> Ids(const Json& objects) {
  std::vector<std::string> out;
  for (const Json& o : objects) out.push_back(o["id"]);
  return out;
}

// Previewed, the source's closure is named with types and titles and the store is
// unchanged; started, it is hidden at once; resumed, it is gone and the job
// verified; resumed again, the verified job comes back and is announced again.
TEST_F(KnowledgeDeletionMethodsTest, APreviewedDeletionStartsHidesAndIsVerified) {
  Seeded();
  Started();
  auto service = Service();
  ASSERT_NE(service, nullptr);
  auto pages = knowledge::search::ListWikiPages(*service, {});
  ASSERT_TRUE(pages && pages->size() == 1u);
  const std::string page = pages->at(0).id;
  const uint64_t before = service->store().Status().sequence;

  auto preview = Call("KnowledgeDeletionPreview", Json::array({Json::array({" src-del ", "src-del"})}));
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ((*preview)["targets"], Json::array({"src-del"}));
  const std::vector<std::string> removed = Ids((*preview)["removed"]);
  for (const std::string& want : std::vector<std::string>{"src-del", "snap-del", "ev-del", "item-del", page})
    EXPECT_NE(std::ranges::find(removed, want), removed.end()) << want << " in " << (*preview)["removed"];
  for (const Json& o : (*preview)["removed"]) {
    if (o["id"] == "src-del") {
      EXPECT_EQ(o, (Json{{"id", "src-del"}, {"type", "source"}, {"title", "Tide tables"}}));
    }
    if (o["id"] == "item-del") {
      EXPECT_EQ(o["title"], "Tides");
    }
  }
  EXPECT_EQ(service->store().Status().sequence, before) << "a preview committed";

  auto started = Call("KnowledgeStartDeletion", Json::array({Json::array({"src-del"})}));
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ((*started)["phase"], "barrier");
  const std::string job = (*started)["id"];
  std::vector<std::string> hidden = (*started)["objectIds"];
  EXPECT_EQ(hidden, [&] {
    auto s = removed;
    std::ranges::sort(s);
    return s;
  }());
  auto item = service->GetKnowledgeItem("item-del");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "knowledge object item-del is behind an active deletion barrier");
  // What another deletion hides is named by type only.
  auto again = Call("KnowledgeDeletionPreview", Json::array({Json::array({"snap-del"})}));
  ASSERT_TRUE(again) << again.error().Text();
  for (const Json& o : (*again)["removed"]) {
    EXPECT_TRUE(o.value("hidden", false)) << o;
    EXPECT_FALSE(o.contains("title")) << o;
  }

  auto resumed = Call("KnowledgeResumeDeletion", Json::array({job}));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ((*resumed)["phase"], "verified");
  EXPECT_EQ((*resumed)["verification"].size(), 5u);
  for (const std::string& id : hidden)
    EXPECT_FALSE(knowledge::govern::resolveObject(service->store(), id)) << id;
  auto twice = Call("KnowledgeResumeDeletion", Json::array({job}));
  ASSERT_TRUE(twice) << twice.error().Text();
  EXPECT_EQ((*twice)["phase"], "verified");
  EXPECT_EQ(Changes(3),
            (Changed{{"deletion_barrier", job}, {"deletion_verified", job}, {"deletion_verified", job}}));
}

// A deletion that leaves part of a page rewrites it and its claims with the library's
// fixed texts: a revision note and the predicate of a kept claim. The store keeps
// those bytes in Chinese, as other records and peers read them; the library view and
// the page's detail say them in the interface's language, and in English no Han
// text is left of them. An event written in English reads in Chinese after a
// change; a title taken from a source stays as its source wrote it.
TEST_F(KnowledgeDeletionMethodsTest, WhatADeletionLeavesIsShownInTheInterfacesLanguage) {
  {
    auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    SeedSharedSources(**earlier);
  }
  Started();
  auto service = Service();
  ASSERT_NE(service, nullptr);
  auto pages = knowledge::search::ListWikiPages(*service, {});
  ASSERT_TRUE(pages && pages->size() == 1u);
  const std::string page = pages->at(0).id;

  auto started = Call("KnowledgeStartDeletion", Json::array({Json::array({"src-gone"})}));
  ASSERT_TRUE(started) << started.error().Text();
  auto resumed = Call("KnowledgeResumeDeletion", Json::array({(*started)["id"]}));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  ASSERT_EQ((*resumed)["phase"], "verified");

  // Stored as the other records and peers read them, whatever the interface.
  auto stored = knowledge::search::GetWikiPage(*service, page);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->revisions.size(), 1u);
  EXPECT_EQ(stored->revisions[0].change_summary, "移除已删除来源及其派生内容");
  ASSERT_EQ(stored->claims.size(), 1u);
  EXPECT_EQ(stored->claims[0].predicate, "内容");
  const std::string claim = stored->claims[0].id;

  auto find = [](const Json& list, std::string_view id) {
    for (const Json& o : list)
      if (o.value("id", "") == id) return o;
    return Json::object();
  };
  struct Shown {
    const char* what;
    std::function<Json(const Json& workbench, const Json& detail)> at;
    std::string en, zh, tw;
  };
  const std::vector<Shown> shown = {
      {"the item's title",
       [&](const Json& wb, const Json&) { return find(wb["items"], "item-two")["title"]; }, "Harbour guide",
       "Harbour guide", "Harbour guide"},
      {"the page's title", [&](const Json& wb, const Json&) { return find(wb["pages"], page)["title"]; },
       "Harbour guide", "Harbour guide", "Harbour guide"},
      {"the kept claim's predicate",
       [&](const Json& wb, const Json&) { return find(wb["claims"], claim)["predicate"]; },
       "— content:", "内容", "內容"},
      {"the page detail's claim", [](const Json&, const Json& d) { return d["claims"][0]["predicate"]; },
       "— content:", "内容", "內容"},
      {"the rewritten revision's note",
       [](const Json&, const Json& d) { return d["revisions"][0]["changeSummary"]; },
       "Removed a deleted source and what was made from it", "移除已删除来源及其派生内容",
       "移除已刪除來源及其衍生內容"},
      {"the current revision's note",
       [](const Json&, const Json& d) { return d["revision"]["changeSummary"]; },
       "Removed a deleted source and what was made from it", "移除已删除来源及其派生内容",
       "移除已刪除來源及其衍生內容"},
      // Written when the library first opened, in the interface's language then.
      {"the writing rules' event",
       [](const Json& wb, const Json&) {
         for (const Json& e : wb["events"])
           if (e.value("kind", "") == "schema_changed") return e["summary"];
         return Json();
       },
       "Turned on the Orvel Knowledge writing rules", "启用 Orvel Knowledge 自动编纂规范", "啟用 Orvel Knowledge 自動編纂規範"},
  };
  auto read = [&](const char* language) {
    auto wb = Call("KnowledgeWorkbench", Json::array());
    EXPECT_TRUE(wb) << language << ": " << wb.error().Text();
    auto detail = Call("KnowledgeWikiPage", Json::array({page}));
    EXPECT_TRUE(detail) << language << ": " << detail.error().Text();
    return std::pair{wb.value_or(Json::object()), detail.value_or(Json::object())};
  };
  auto [wb_en, detail_en] = read("en");
  for (const Shown& s : shown) EXPECT_EQ(s.at(wb_en, detail_en), s.en) << s.what;
  for (const char* list : {"items", "pages", "claims"})
    for (const Json& o : wb_en[list]) EXPECT_FALSE(HoldsHan(o.dump())) << list << ": " << o;
  // What the page is shown of itself; the usable projection is the text a model
  // is given, which the page does not show.
  detail_en.erase("usableProjection");
  EXPECT_FALSE(HoldsHan(detail_en.dump())) << detail_en;
  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    const auto [wb, detail] = read("zh");
    for (const Shown& s : shown) EXPECT_EQ(s.at(wb, detail), s.zh) << s.what;
  }
  {
    i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
    const auto [wb, detail] = read("zh-TW");
    for (const Shown& s : shown) EXPECT_EQ(s.at(wb, detail), s.tw) << s.what;
  }
  // Showing wrote nothing: the store still holds the Chinese bytes.
  auto again = knowledge::search::GetWikiPage(*service, page);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->revisions[0].change_summary, "移除已删除来源及其派生内容");
  EXPECT_EQ(again->claims[0].predicate, "内容");
}

// The service's refusals reach the page unchanged in English, in the interface's
// language otherwise, and commit and announce nothing.
TEST_F(KnowledgeDeletionMethodsTest, RefusedDeletionsPassUnchangedAndAnnounceNothing) {
  Seeded();
  Started();
  auto service = Service();
  ASSERT_NE(service, nullptr);
  auto pending = Call("KnowledgeStartDeletion", Json::array({Json::array({"item-del"})}));
  ASSERT_TRUE(pending) << pending.error().Text();
  const std::string job = (*pending)["id"];
  const uint64_t before = service->store().Status().sequence;
  struct Case {
    const char* method;
    Json args;
    std::string want;
  } cases[] = {
      {"KnowledgeDeletionPreview", Json::array({Json::array({" "})}),
       "deletion requires at least one object"},
      {"KnowledgeDeletionPreview", Json::array({Json::array({"item-none"})}), "knowledge object not found"},
      {"KnowledgeDeletionPreview", Json::array({Json::array({job})}),
       "deletion job " + job + " is not verified and cannot be deleted"},
      {"KnowledgeDeletionPreview", Json::array({"src-del"}), "argument 1 must be a list of texts"},
      {"KnowledgeStartDeletion", Json::array({Json::array()}), "deletion requires at least one object"},
      {"KnowledgeStartDeletion", Json::array({Json::array({"item-none"})}), "knowledge object not found"},
      {"KnowledgeStartDeletion", Json::array({Json::array({job})}),
       "deletion job " + job + " is not verified and cannot be deleted"},
      {"KnowledgeStartDeletion", Json::array({Json::array({1})}), "argument 1 must be a list of texts"},
      // Ids from the page are only ever looked up, and the store refuses any id that
      // could name something else before it looks.
      {"KnowledgeStartDeletion", Json::array({Json::array({"../../state/knowledge"})}),
       "knowledge identifier \"../../state/knowledge\" contains unsafe characters"},
      {"KnowledgeStartDeletion", Json::array({Json::array({std::string("src-del\0x", 9)})}),
       "knowledge identifier \"src-del\\x00x\" contains unsafe characters"},
      {"KnowledgeStartDeletion", Json::array({Json::array({std::string(4096, 's')})}),
       "knowledge identifier is empty or too long"},
      {"KnowledgeDeletionPreview", Json::array({Json::array({"*"})}),
       "knowledge identifier \"*\" contains unsafe characters"},
      {"KnowledgeResumeDeletion", Json::array({"../" + job}),
       "knowledge identifier \"../" + job + "\" contains unsafe characters"},
      {"KnowledgeResumeDeletion", Json::array({"deletion-none"}), "knowledge object not found"},
      {"KnowledgeResumeDeletion", Json::array({Json::array({job})}), "argument 1 must be a text"},
  };
  for (const Case& c : cases) {
    auto got = Call(c.method, c.args);
    ASSERT_FALSE(got) << c.method << " " << c.args;
    EXPECT_EQ(got.error().Text(), c.want) << c.method << " " << c.args;
  }
  EXPECT_EQ(service->store().Status().sequence, before);
  app_->knowledge()->EmitKnowledgeChanged("probe", "p");
  EXPECT_EQ(Changes(2), (Changed{{"deletion_barrier", job}, {"probe", "p"}}));

  // In a Chinese interface the page reads the same refusals in its language, and
  // still nothing is written.
  struct Said {
    const i18n::Messages& language;
    const char* method;
    Json args;
    std::string want;
  } said[] = {
      {i18n::SimplifiedChinese(), "KnowledgeDeletionPreview", Json::array({Json::array({"item-none"})}),
       "找不到这条知识"},
      {i18n::TraditionalChinese(), "KnowledgeStartDeletion", Json::array({Json::array({job})}),
       "刪除工作 " + job + " 尚未完成驗證，無法刪除"},
      {i18n::SimplifiedChinese(), "KnowledgeStartDeletion", Json::array({Json::array({"../../state/knowledge"})}),
       "知识标识 \"../../state/knowledge\" 含有不安全的字符"},
      {i18n::TraditionalChinese(), "KnowledgeResumeDeletion", Json::array({"deletion-none"}), "找不到這筆知識"},
      {i18n::SimplifiedChinese(), "KnowledgeDeletionPreview", Json::array({Json::array({" "})}),
       "删除至少需要选择一个对象"},
  };
  for (const Said& c : said) {
    i18n::testing::ScopedInterface in(c.language);
    auto got = Call(c.method, c.args);
    ASSERT_FALSE(got) << c.method << " " << c.args;
    EXPECT_EQ(got.error().Text(), c.want) << c.method << " " << c.args;
  }
  EXPECT_EQ(service->store().Status().sequence, before);
}

TEST_F(KnowledgeDeletionMethodsTest, AnUnavailableServiceFailsEveryDeletionMethodWithTheOpenersText) {
  KnowledgeDesktopSeams seams;
  seams.resolve_roots = []() -> Result<config::UserRoots> {
    return Fail(Error::New("Kestrune configuration directory is unavailable"));
  };
  ASSERT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  Started();
  for (const char* method :
       {"KnowledgeDeletionPreview", "KnowledgeResumeDeletion", "KnowledgeStartDeletion"}) {
    auto got = Call(method, Json::array());
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().Text(),
              "Orvel Knowledge unavailable: Kestrune configuration directory is unavailable")
        << method;
  }
  app_->knowledge()->EmitKnowledgeChanged("probe", "p");
  EXPECT_EQ(Changes(1), (Changed{{"probe", "p"}}));
}

}  // namespace
}  // namespace kestrune::desktop
