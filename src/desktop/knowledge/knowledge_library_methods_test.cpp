// The knowledge library's bound methods over the App's real store and service: the wiki page's
// read, edit, restore and lifecycle, the alias rules, and the plain search, focus
// graph and wiki check, each with the result and the "knowledge:changed" event the
// page relies on; the service's refusals unchanged and silent; an unavailable
// service failing every method with the opener's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/knowledge/app_methods_knowledge_curation.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "fileutil/without_dac.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/ids.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/wiki.h"
#include "knowledge/store.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// An item that the open's backfill turns into a readable wiki page.
void SeedLibraryItem(knowledge::Service& service) {
  const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
  knowledge::Source src;
  src.id = "src-lib";
  src.type = "file";
  src.title = "Harbour notes";
  src.lineage_id = "lineage-lib";
  src.authorized_ops = {"read", "index"};
  src.created_at = src.updated_at = at;
  knowledge::Snapshot snap;
  snap.id = "snap-lib";
  snap.source_id = src.id;
  snap.content = "The harbour closes at dusk. Boats leave at dawn.";
  snap.content_hash = knowledge::hashBytes(snap.content);
  snap.mime = "text/markdown";
  snap.observed_at = at;
  snap.version = 1;
  knowledge::EvidenceSpan span;
  span.id = "ev-lib";
  span.snapshot_id = snap.id;
  span.end = static_cast<int64_t>(snap.content.size());
  span.line_start = span.line_end = 1;
  span.span_hash = knowledge::hashBytes(snap.content);
  knowledge::KnowledgeItem item;
  item.id = "item-lib";
  item.kind = "note";
  item.capture_mode = "user_saved";
  item.title = "Harbour hours";
  item.body = snap.content;
  item.source_ids = {src.id};
  item.evidence_ids = {span.id};
  item.assertion_state = "extracted";
  item.support_state = "single_lineage";
  item.conflict_state = "clear";
  item.validity_state = "current";
  item.lifecycle_state = "active";
  item.created_at = item.updated_at = at;
  std::vector<knowledge::CommitValue> values;
  values.push_back(knowledge::MakeCommitValue("source", src.id, src).value());
  values.push_back(knowledge::MakeCommitValue("snapshot", snap.id, snap).value());
  values.push_back(knowledge::MakeCommitValue("evidence_span", span.id, span).value());
  values.push_back(knowledge::MakeCommitValue("knowledge_item", item.id, item).value());
  auto done = knowledge::commitValues(Context::Background(), service.store(), "", "library knowledge", values);
  ASSERT_TRUE(done) << done.error().Text();
}

class KnowledgeLibraryMethodsTest : public boot::testing::BootTest {
 protected:
  KnowledgeLibraryMethodsTest() { WriteUserConfig(); }
  ~KnowledgeLibraryMethodsTest() override { app_->ShutdownForExit(); }

  // The one wiki page the seeded item became.
  std::string SeededPage() {
    {
      auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
      EXPECT_TRUE(earlier) << earlier.error().Text();
      if (!earlier) return "";
      SeedLibraryItem(**earlier);
    }
    auto service = app_->knowledge()->OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    auto pages = knowledge::search::ListWikiPages(**service, {});
    EXPECT_TRUE(pages && pages->size() == 1u);
    return pages && !pages->empty() ? pages->at(0).id : "";
  }

  Result<Json> Call(const std::string& method, Json args) {
    auto found = methods_.find(method);
    if (found == methods_.end()) return Fail(Errorf("%s is not bound", method));
    return found->second(Context::Background(), args);
  }

  // The change events, once n of them arrived (every event sent before the nth).
  std::vector<std::pair<std::string, std::string>> Changes(size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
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

  // The page's call through the bridge, as the page sends it: the reply the page reads.
  Json Dispatched(const std::string& method, Json args = Json::array()) {
    const std::string reply =
        shell::Dispatch(methods_, Context::Background(), Json{{"name", method}, {"args", std::move(args)}}.dump());
    auto parsed = ParseJson(reply);
    EXPECT_TRUE(parsed) << reply;
    return parsed ? *parsed : Json();
  }

  void Started() {
    app_->Startup(window_);
    methods_ = app_->Methods();
  }

  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  shell::Methods methods_;
};

// A page read, edited, restored to its first revision and archived; an alias rule
// saved; search, graph and check over the same store. Each change's event carries the
// id the page sent (padding and all) or the one the service gave.
TEST_F(KnowledgeLibraryMethodsTest, TheWikiAndAliasMethodsReachTheStoreAndAnnounceTheirChanges) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();

  auto shown = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ((*shown)["page"]["id"], page);
  ASSERT_EQ((*shown)["revisions"].size(), 1u);
  const std::string first_revision = (*shown)["revisions"][0]["id"];
  const std::string first_body = (*shown)["page"]["body"];

  auto edited = Call("KnowledgeUpdateWikiPage",
                     Json::array({Json{{"pageId", page},
                                       {"title", "Harbour hours"},
                                       {"body", "The harbour closes at nine. Boats leave at six."},
                                       {"tags", {"harbour"}},
                                       {"changeSummary", "later closing"}}}));
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ((*edited)["page"]["body"], "The harbour closes at nine. Boats leave at six.");
  ASSERT_EQ((*edited)["revisions"].size(), 2u);
  EXPECT_EQ((*edited)["revisions"][0]["changeSummary"], "later closing");

  auto restored = Call("KnowledgeRestoreWikiRevision", Json::array({page, first_revision}));
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ((*restored)["page"]["body"], first_body);
  EXPECT_EQ((*restored)["revisions"].size(), 3u);

  auto rule = Call("KnowledgeSaveAliasRule",
                   Json::array({Json{{"canonical", "harbour"}, {"aliases", {"port", "quay"}}, {"active", true}}}));
  ASSERT_TRUE(rule) << rule.error().Text();
  const std::string rule_id = (*rule)["id"];
  EXPECT_EQ(rule_id, knowledge::capture::aliasRuleID("harbour"));

  // The alias widens the search: "quay" finds the harbour's knowledge.
  auto hits = Call("KnowledgeSearch", Json::array({Json{{"query", "quay"}, {"scope", "all_knowledge"}}}));
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_FALSE((*hits)["hits"].empty()) << *hits;
  // The dates the page sends are read as the search reads them.
  Json dated = {{"query", "harbour"}, {"scope", "all_knowledge"}};
  dated["updatedAfter"] = "2000-01-01T00:00:00Z";
  auto after = Call("KnowledgeSearch", Json::array({dated}));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_FALSE((*after)["hits"].empty()) << *after;
  dated.erase("updatedAfter");
  dated["updatedBefore"] = "2000-01-01T23:59:59Z";
  auto before = Call("KnowledgeSearch", Json::array({dated}));
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE((*before)["hits"].empty()) << *before;
  auto graph = Call("KnowledgeFocusGraph", Json::array({Json{{"centerId", page}}}));
  ASSERT_TRUE(graph) << graph.error().Text();
  bool centred = false;
  for (const Json& n : (*graph)["nodes"]) centred |= n["id"] == page;
  EXPECT_TRUE(centred) << *graph;
  EXPECT_FALSE((*graph)["explanation"].get<std::string>().empty());

  auto archived = Call("KnowledgeSetWikiLifecycle", Json::array({" " + page + " ", "archived"}));
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ((*archived)["lifecycleState"], "archived");

  auto report = Call("KnowledgeRunLint", Json::array());
  ASSERT_TRUE(report) << report.error().Text();
  const std::string report_id = (*report)["id"];

  auto changes = Changes(5);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::string>>{{"wiki_updated", page},
                                                                       {"wiki_revision_restored", page},
                                                                       {"alias_rule_saved", rule_id},
                                                                       {"wiki_lifecycle", " " + page + " "},
                                                                       {"wiki_lint", report_id}}));
}

// A health check that cannot finish is marked with its cause, which the page says in
// its own words, in every language the store's report is said in: a record whose
// bytes a failing disk overwrote is damaged, one whose file is gone is missing, one
// whose file the user may not read is not permitted (read by a thread that lost root's
// override of permission bits, as any other user reads it).
TEST_F(KnowledgeLibraryMethodsTest, AHealthCheckThatCannotFinishIsMarkedWithItsCause) {
  enum class Fault { kDamaged, kRemoved, kShut };
  struct Case {
    const char* name;
    Fault fault;
    const char* kind;
  } cases[] = {
      {"damaged", Fault::kDamaged, "store-damaged"},
      {"missing", Fault::kRemoved, "store-file-missing"},
      {"not readable", Fault::kShut, "store-not-permitted"},
  };
  ASSERT_FALSE(SeededPage().empty());
  Started();
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  const std::vector<std::string> types = {"wiki_revision"};
  auto pointers = (*service)->store().ListPointers(types);
  ASSERT_TRUE(pointers && !pointers->empty());
  const std::string hash = pointers->front().object_hash;
  const std::string path = (*service)->store().Root() + "/objects/" + hash.substr(0, 2) + "/" + hash + ".json";
  std::string kept;
  {
    std::ifstream in(path, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(kept.empty());
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault == Fault::kRemoved) {
      std::filesystem::remove(path);
    } else if (c.fault == Fault::kDamaged) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kept.size(), 'x');
    } else {
      ASSERT_EQ(::chmod(path.c_str(), 0), 0) << std::strerror(errno);
    }
    std::string english;
    for (const i18n::Messages* language : languages) {
      i18n::testing::ScopedInterface said(*language);
      Json reply;
      if (c.fault != Fault::kShut) {
        reply = Dispatched("KnowledgeRunLint");
      } else {
        const std::string unprivileged = fileutil::testing::WithoutDACOverride([&] {
          ASSERT_FALSE(std::ifstream(path).is_open()) << "the record is readable to the code under test";
          reply = Dispatched("KnowledgeRunLint");
        });
        ASSERT_EQ(unprivileged, "");
      }
      EXPECT_EQ(reply.value("kind", ""), c.kind) << reply;
      ASSERT_TRUE(reply.contains("error")) << reply;
      // The store's own report stays, in the interface's language.
      if (language == &i18n::English()) english = reply["error"];
      else EXPECT_NE(reply["error"], english) << reply;
    }
    if (c.fault == Fault::kShut) {
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kept;
  }
  // Mended, the check finishes.
  auto report = Call("KnowledgeRunLint", Json::array());
  EXPECT_TRUE(report) << report.error().Text();
}

// A health check whose report the system refuses to keep (a folder of the store the
// user may not write, a full disk, a file system mounted read-only) is marked with
// that cause, in every language; the refusal names the store's step and the system's
// cause in the interface's language, and nothing is written. The errno is given where
// the report's object is written, as the kernel would give it to a user who is not root.
TEST_F(KnowledgeLibraryMethodsTest, AHealthCheckWhoseReportTheSystemRefusesIsMarkedWithTheSystemsCause) {
  struct Case {
    int errno_value;
    const char* kind;
    std::array<const char*, 3> cause;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {EACCES, "store-not-permitted", {"Permission denied", "权限不够", "權限不足"}},
      {EPERM, "store-not-permitted", {"Operation not permitted", "不允许的操作", "不允許的操作"}},
      {ENOSPC, "disk-full", {"No space left on device", "设备上没有空间", "裝置上已無空間"}},
      {EROFS, "store-read-only", {"Read-only file system", "只读文件系统", "唯讀檔案系統"}},
  };
  ASSERT_FALSE(SeededPage().empty());
  Started();
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  struct Restore {
    ~Restore() {
      knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
    }
  } restore;
  const std::array<const char*, 3> heads = {"knowledge write object ", "无法写入知识对象 ",
                                            "無法寫入知識物件 "};
  const std::array<const char*, 3> colons = {": ", "：", "："};
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                       &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + std::string(" ") + c.cause[0]);
    auto& ops = knowledge::detail::knowledgeStoreFileOps();
    ops = knowledge::detail::defaultKnowledgeStoreFileOps();
    ops.atomic_write = [real = ops.atomic_write, e = c.errno_value](
                           const std::string& path, std::string_view data, mode_t perm) -> Error {
      if (data.find("\"healthScore\"") != std::string_view::npos) return fileutil::SystemErrnoError(e);
      return real(path, data, perm);
    };
    const uint64_t before = (*service)->store().Status().sequence;
    for (size_t lang = 0; lang < 3; ++lang) {
      i18n::testing::ScopedInterface said(*languages[lang]);
      const Json reply = Dispatched("KnowledgeRunLint");
      EXPECT_EQ(reply.value("kind", ""), c.kind) << reply;
      const std::string error = reply.value("error", "");
      EXPECT_TRUE(error.starts_with(heads[lang])) << error;
      EXPECT_TRUE(error.ends_with(colons[lang] + std::string(c.cause[lang]))) << error;
    }
    EXPECT_EQ((*service)->store().Status().sequence, before) << "a refused check wrote nothing";
  }
  knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
  // With the system willing again, the check finishes and keeps its report.
  auto report = Call("KnowledgeRunLint", Json::array());
  ASSERT_TRUE(report) << report.error().Text();
  auto stored = knowledge::search::LatestWikiLintReport(**service);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->id, (*report)["id"]);
}

// A health check over unchanged knowledge gives back the report it stored, made in
// the language the interface had then; after a change of language its findings'
// titles, explanations and advice read in the new one, in the check's answer and in
// the library view alike.
TEST_F(KnowledgeLibraryMethodsTest, AHealthCheckMadeInEnglishReadsInChineseAfterAChange) {
  ASSERT_FALSE(SeededPage().empty());
  Started();
  {
    // A newer snapshot of the page's source, not organised yet: the check finds it.
    auto service = app_->knowledge()->OrvelKnowledge();
    ASSERT_TRUE(service) << service.error().Text();
    knowledge::Snapshot snap;
    snap.id = "snap-lib-2";
    snap.source_id = "src-lib";
    snap.content = "The harbour closes at ten.";
    snap.content_hash = knowledge::hashBytes(snap.content);
    snap.mime = "text/markdown";
    snap.observed_at = Time::Date(2099, 1, 1, 0, 0, 0, 0);
    snap.version = 2;
    std::vector<knowledge::CommitValue> values{knowledge::MakeCommitValue("snapshot", snap.id, snap).value()};
    auto done = knowledge::commitValues(Context::Background(), (*service)->store(), "", "newer snapshot", values);
    ASSERT_TRUE(done) << done.error().Text();
  }
  auto english = Call("KnowledgeRunLint", Json::array());
  ASSERT_TRUE(english) << english.error().Text();
  ASSERT_FALSE((*english)["findings"].empty()) << *english;
  // Each finding's texts, as a table of the three fields per finding id.
  auto texts = [](const Json& report) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Json& f : report["findings"])
      out[f["id"]] = {f.value("title", ""), f.value("explanation", ""), f.value("action", "")};
    return out;
  };
  const auto made = texts(*english);
  // What each English text reads as in Chinese, from the catalogue.
  auto chinese_of = [](const std::string& en) {
    for (const i18n::Text& t : i18n::AllTexts())
      if (t.en == en) return std::string(t.zh);
    return en;
  };
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto again = Call("KnowledgeRunLint", Json::array());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["id"], (*english)["id"]) << "the same input gives the same report";
  auto wb = Call("KnowledgeWorkbench", Json::array());
  ASSERT_TRUE(wb) << wb.error().Text();
  for (const auto& shown : {texts(*again), texts((*wb)["health"])}) {
    ASSERT_EQ(shown.size(), made.size());
    for (const auto& [id, fields] : made) {
      ASSERT_TRUE(shown.contains(id)) << id;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        EXPECT_EQ(shown.at(id)[i], chinese_of(fields[i])) << id << " field " << i;
        EXPECT_NE(shown.at(id)[i], fields[i]) << id << " field " << i << " stayed English";
      }
    }
  }
}

// A page's history made in English: the first revision's note, a hand edit's and a
// restore's, whose number the note carries. After a change of language each reads in
// the new one, the restore's with its number.
TEST_F(KnowledgeLibraryMethodsTest, ARevisionHistoryMadeInEnglishReadsInTheLanguageOfTheReading) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  auto first = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(first) << first.error().Text();
  const std::string first_revision = (*first)["revisions"][0]["id"];
  ASSERT_TRUE(Call("KnowledgeUpdateWikiPage",
                   Json::array({Json{{"pageId", page}, {"title", "Harbour hours"}, {"body", "The harbour closes at nine."}}})));
  ASSERT_TRUE(Call("KnowledgeRestoreWikiRevision", Json::array({page, first_revision})));

  struct Note {
    int revision;
    std::string en, zh, tw;
  };
  const Note notes[] = {
      {1, "Built the wiki from the saved original", "从已保存的原始资料建立 Wiki", "從已儲存的原始資料建立 Wiki"},
      {2, "Edited the wiki by hand", "用户编辑 Wiki", "使用者編輯 Wiki"},
      {3, "Restored the content of revision 1", "恢复第 1 版内容", "還原第 1 版內容"},
  };
  auto shown = [&]() {
    std::map<int, std::string> out;
    auto detail = Call("KnowledgeWikiPage", Json::array({page}));
    EXPECT_TRUE(detail) << detail.error().Text();
    if (detail)
      for (const Json& r : (*detail)["revisions"]) out[r["revision"].get<int>()] = r.value("changeSummary", "");
    return out;
  };
  auto want = [&](std::string Note::*form) {
    std::map<int, std::string> out;
    for (const Note& n : notes) out[n.revision] = n.*form;
    return out;
  };
  EXPECT_EQ(shown(), want(&Note::en));
  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_EQ(shown(), want(&Note::zh));
  }
  {
    i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
    EXPECT_EQ(shown(), want(&Note::tw));
  }
  // The store keeps what was written then.
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto stored = knowledge::search::GetWikiPage(**service, page);
  ASSERT_TRUE(stored) << stored.error().Text();
  for (const auto& r : stored->revisions)
    EXPECT_EQ(r.change_summary, want(&Note::en)[static_cast<int>(r.revision)]) << r.revision;
}

// The service's own texts reach the page unchanged and announce nothing: the only
// event after all of them is the one successful change made last.
TEST_F(KnowledgeLibraryMethodsTest, RefusalsPassUnchangedAndAnnounceNothing) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  struct Case {
    const char* method;
    Json args;
    std::string want;
  } cases[] = {
      {"KnowledgeWikiPage", Json::array({"wiki-none"}), "knowledge object not found"},
      {"KnowledgeWikiPage", Json::array({7}), "argument 1 must be a text"},
      {"KnowledgeUpdateWikiPage", Json::array({Json{{"pageId", page}, {"title", " "}, {"body", "x"}}}),
       "wiki update requires pageId, title, and body"},
      {"KnowledgeUpdateWikiPage", Json::array({"page"}), "argument 1 must be a wiki page update"},
      {"KnowledgeRestoreWikiRevision", Json::array({page, "rev-other"}), "knowledge object not found"},
      {"KnowledgeRestoreWikiRevision", Json::array({page}), "argument 2 must be a text"},
      {"KnowledgeSetWikiLifecycle", Json::array({page, "deleted"}), "unsupported wiki lifecycle \"deleted\""},
      {"KnowledgeSaveAliasRule", Json::array({Json{{"canonical", "harbour"}, {"aliases", {"harbour"}}, {"active", true}}}),
       "alias rule requires a canonical term and at least one distinct alias"},
      {"KnowledgeSearch", Json::array({"harbour"}), "argument 1 must be a knowledge search request"},
      {"KnowledgeFocusGraph", Json::array({Json{{"mode", "spiral"}}}), "unsupported graph mode \"spiral\""},
  };
  for (const Case& c : cases) {
    auto got = Call(c.method, c.args);
    ASSERT_FALSE(got) << c.method << " " << c.args;
    EXPECT_EQ(got.error().Text(), c.want) << c.method << " " << c.args;
  }
  auto page_now = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(page_now) << page_now.error().Text();
  EXPECT_EQ((*page_now)["revisions"].size(), 1u);
  EXPECT_EQ((*page_now)["page"]["lifecycleState"], "active");
  ASSERT_TRUE(Call("KnowledgeSetWikiLifecycle", Json::array({page, "trashed"})));
  EXPECT_EQ(Changes(1), (std::vector<std::pair<std::string, std::string>>{{"wiki_lifecycle", page}}));
}

// The program's screen of secrets works without a vault: an edit pasting a key is
// refused and writes nothing.
TEST_F(KnowledgeLibraryMethodsTest, AnEditHoldingASecretIsRefused) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  auto edited = Call("KnowledgeUpdateWikiPage",
                     Json::array({Json{{"pageId", page},
                                       {"title", "Harbour hours"},
                                       {"body", "The deploy key is AKIAIOSFODNN7EXAMPLE."}}}));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Text(), knowledge::search::kErrWikiEditProtected.Text());
  EXPECT_EQ((*Call("KnowledgeWikiPage", Json::array({page})))["revisions"].size(), 1u);
}

// What a person reads of a refused page edit or state, in each interface language;
// the refusals a caller checks by Is are still found, and nothing is written.
TEST_F(KnowledgeLibraryMethodsTest, ARefusedEditIsSaidInTheInterfacesLanguage) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  struct Case {
    const char* method;
    Json args;
    const Error* refusal;  // the one Is finds, where there is one
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {"KnowledgeUpdateWikiPage", Json::array({Json{{"pageId", page}, {"title", " "}, {"body", "x"}}}),
       &knowledge::search::kErrWikiEditRequired,
       {"wiki update requires pageId, title, and body", "保存 Wiki 页面需要页面、标题和正文", "儲存 Wiki 頁面需要頁面、標題和內文"}},
      {"KnowledgeUpdateWikiPage",
       Json::array({Json{{"pageId", page}, {"title", "Harbour hours"}, {"body", "The deploy key is AKIAIOSFODNN7EXAMPLE."}}}),
       &knowledge::search::kErrWikiEditProtected,
       {"wiki edit contains protected content; save the secret in protected knowledge instead",
        "这次编辑包含受保护内容；请改为把秘密保存到受保护知识中", "這次編輯包含受保護內容；請改為把秘密儲存到受保護知識中"}},
      {"KnowledgeSetWikiLifecycle", Json::array({page, "deleted"}), nullptr,
       {R"(unsupported wiki lifecycle "deleted")", R"(不支持的 Wiki 页面状态 "deleted")", R"(不支援的 Wiki 頁面狀態 "deleted")"}},
  };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(c.want[lang]);
      i18n::testing::ScopedInterface said(*languages[lang]);
      auto got = Call(c.method, c.args);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want[lang]);
      if (c.refusal != nullptr) {
        EXPECT_TRUE(got.error().Is(*c.refusal));
      }
      // The page is given every form beside the words, so a line of the refusal that
      // stays in sight reads in the language the person switches to.
      Result<Json> reply = ParseJson(shell::Dispatch(methods_, Context::Background(),
                                                     Json{{"name", c.method}, {"args", c.args}}.dump()));
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["error"], c.want[lang]);
      EXPECT_EQ((*reply)["forms"], (Json{{"en", c.want[0]}, {"zh", c.want[1]}, {"zh-TW", c.want[2]}}));
    }
  }
  auto page_now = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(page_now) << page_now.error().Text();
  EXPECT_EQ((*page_now)["revisions"].size(), 1u);
  EXPECT_EQ((*page_now)["page"]["lifecycleState"], "active");
}

// An edit that landed although its page cannot be read back (a source of the page may
// now be read but not indexed) is refused by its kind, which the page acts on: its
// words stay the library's in every language, and the edit is stored once.
TEST_F(KnowledgeLibraryMethodsTest, AnEditCommittedButNotReadBackIsKnownByItsKind) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::Source src;
  ASSERT_TRUE((*service)->store().Get("source", "src-lib", &src));
  src.authorized_ops = {"read"};
  auto narrowed = knowledge::commitValues(Context::Background(), (*service)->store(), "", "library knowledge",
                                          {knowledge::MakeCommitValue("source", src.id, src).value()});
  ASSERT_TRUE(narrowed) << narrowed.error().Text();
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                       &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    i18n::testing::ScopedInterface said(*languages[lang]);
    const Json edit{
        {"pageId", page}, {"title", "Harbour hours"}, {"body", "Edit " + std::to_string(lang) + "."}};
    Result<Json> reply = ParseJson(
        shell::Dispatch(methods_, Context::Background(),
                        Json{{"name", "KnowledgeUpdateWikiPage"}, {"args", Json::array({edit})}}.dump()));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["kind"], kWikiEditCommittedReply) << *reply;
    const std::string words = (*reply)["error"];
    EXPECT_TRUE(words.ends_with("\nwiki edit was committed; reload the page")) << words;
  }
  knowledge::WikiPage stored;
  ASSERT_TRUE((*service)->store().Get("wiki_page", page, &stored));
  knowledge::WikiRevision current;
  ASSERT_TRUE((*service)->store().Get("wiki_revision", stored.current_revision_id, &current));
  EXPECT_EQ(current.revision, 4) << "each edit stored once, on the first revision";
  EXPECT_EQ(stored.body, "Edit 2.");
}

// A service that cannot open fails every library method, each row of the curation table
// among them, with the opener's text, before any argument is read, and announces nothing.
TEST_F(KnowledgeLibraryMethodsTest, AnUnavailableServiceFailsEveryMethodWithTheOpenersText) {
  // The curation table is exactly these thirteen methods.
  const std::vector<std::string_view> curation = {
      "KnowledgeResolveAIWikiSynthesis", "KnowledgeResolveCandidate",     "KnowledgeResolveClaimConflict",
      "KnowledgeResolveConflict",        "KnowledgeRestoreWikiRevision",  "KnowledgeResumeDeletion",
      "KnowledgeRollbackCompilation",    "KnowledgeSaveAliasRule",        "KnowledgeSetWikiLifecycle",
      "KnowledgeStartDeletion",          "KnowledgeSubmitAIWikiSynthesis", "KnowledgeUpdateWikiPage",
      "KnowledgeWikiPage"};
  const std::span<const std::string_view> rows = KnowledgeCurationMethodNames();
  ASSERT_EQ(std::vector<std::string_view>(rows.begin(), rows.end()), curation);
  KnowledgeDesktopSeams seams;
  seams.resolve_roots = []() -> Result<config::UserRoots> {
    return Fail(Error::New("Kestrune configuration directory is unavailable"));
  };
  ASSERT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  Started();
  const std::string want = "Orvel Knowledge unavailable: Kestrune configuration directory is unavailable";
  std::vector<std::string> methods(rows.begin(), rows.end());
  methods.insert(methods.end(), {"KnowledgeFocusGraph", "KnowledgeRunLint", "KnowledgeSearch"});
  for (const std::string& method : methods) {
    auto got = Call(method, Json::array());
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().Text(), want) << method;
  }
  // An event from the bridge itself shows that none came before it.
  app_->knowledge()->EmitKnowledgeChanged("probe", "p");
  EXPECT_EQ(Changes(1), (std::vector<std::pair<std::string, std::string>>{{"probe", "p"}}));
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

const std::array<const i18n::Messages*, 3> kLanguages = {&i18n::English(), &i18n::SimplifiedChinese(),
                                                         &i18n::TraditionalChinese()};

// A store that cannot be opened (its folder is a file now) fails every library call
// with the store's words in the language of each call, marked as the kept failure it
// is: the failure is kept after the first call, in English, and read again in Chinese
// after a change of language.
TEST_F(KnowledgeLibraryMethodsTest, AStoreThatCannotOpenIsSaidInTheLanguageOfEachCall) {
  const std::string root = home_.Join("state") + "/knowledge/v1";
  std::filesystem::create_directories(home_.Join("state") + "/knowledge");
  std::ofstream(root) << "not a folder";
  Started();
  const std::array<std::string, 3> want = {"knowledge directory is unsafe: " + root,
                                           "知识库文件夹不安全：" + root, "知識庫資料夾不安全：" + root};
  for (size_t lang = 0; lang < kLanguages.size(); ++lang) {
    i18n::testing::ScopedInterface said(*kLanguages[lang]);
    for (const char* method : {"KnowledgeWorkbench", "KnowledgeSearch", "KnowledgeRunLint"}) {
      const Json reply = Dispatched(method);
      EXPECT_EQ(reply.value("error", ""), want[lang]) << method << " " << reply;
      // Known by its kind: the page offers no retry of a failure kept until a restart.
      EXPECT_EQ(reply.value("kind", ""), kKnowledgeUnopenedReply) << method << " " << reply;
    }
  }
  std::ifstream kept(root);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder") << "the damage is left as it is";
}

// Folders that cannot be named close the library with the program's own words, kept
// for every later call and said in the language of each, with their forms for the page.
TEST_F(KnowledgeLibraryMethodsTest, AnUnavailableLibraryIsSaidAgainInEachLanguageWithItsForms) {
  // The resolver's own failure: no Kestrune folder named, and no home to put one in.
  Result<config::UserRoots> unresolved = [] {
    ScopedEnv none({{"KESTRUNE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    return config::ResolveUserRoots();
  }();
  ASSERT_FALSE(unresolved);
  // Its English stays as the start-up's message and the log have it.
  EXPECT_EQ(unresolved.error().Text(), "Kestrune configuration directory is unavailable");
  KnowledgeDesktopSeams seams;
  seams.resolve_roots = [err = unresolved.error()]() -> Result<config::UserRoots> { return Fail(err); };
  ASSERT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  Started();
  const std::array<std::string, 3> want = {
      "Orvel Knowledge unavailable: Kestrune configuration directory is unavailable",
      "Orvel 知识库无法使用：无法使用 Kestrune 的配置目录", "Orvel 知識庫無法使用：無法使用 Kestrune 的設定目錄"};
  for (size_t lang : {0u, 1u, 2u, 0u}) {
    i18n::testing::ScopedInterface said(*kLanguages[lang]);
    const Json reply = Dispatched("KnowledgeWorkbench");
    EXPECT_EQ(reply.value("error", ""), want[lang]) << reply;
    EXPECT_EQ(reply["forms"], (Json{{"en", want[0]}, {"zh", want[1]}, {"zh-TW", want[2]}})) << reply;
  }
}

// A wiki edit whose commit the disk refuses at one of its steps (full while an object
// is written, failing while the manifest is, read-only when the commit is published),
// or that finds a file where the commits folder belongs, is refused with the store's step and the
// system's cause in the language of the call, with every form; the page is as it was.
TEST_F(KnowledgeLibraryMethodsTest, ACommitTheDiskRefusesIsSaidInEachLanguageAndChangesNothing) {
  const std::string page = SeededPage();
  ASSERT_FALSE(page.empty());
  Started();
  auto before = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(before) << before.error().Text();
  const std::string root = home_.Join("state") + "/knowledge/v1";
  using Ops = knowledge::detail::KnowledgeStoreFileOps;
  struct Restore {
    ~Restore() { knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps(); }
  } restore;
  struct Case {
    const char* name;
    std::function<void(Ops&)> fault;  // nothing: the commits folder is a file instead
    // The text's start and end in English, Simplified and Traditional Chinese.
    std::array<std::pair<std::string, std::string>, 3> want;
  } cases[] = {
      {"disk full",
       [](Ops& ops) {
         ops.atomic_write = [](const std::string&, std::string_view, mode_t) {
           return fileutil::SystemErrnoError(ENOSPC);
         };
       },
       {{{"knowledge write object ", ": No space left on device"},
         {"无法写入知识对象 ", "：设备上没有空间"},
         {"無法寫入知識物件 ", "：裝置上已無空間"}}}},
      {"disk failing",
       [](Ops& ops) { ops.write = [](int, std::string_view) { return fileutil::SystemErrnoError(EIO); }; },
       {{{"knowledge write manifest: Input/output error", ""},
         {"无法写入知识提交的清单：输入/输出错误", ""},
         {"無法寫入知識提交的清單：輸入/輸出錯誤", ""}}}},
      {"read-only",
       [](Ops& ops) {
         ops.rename = [](const std::string& from, const std::string& to) {
           return Errorf("rename %s %s: %w", from, to, fileutil::SystemErrnoError(EROFS));
         };
       },
       {{{"knowledge publish commit: rename " + root + "/commits/.tmp-", ": Read-only file system"},
         {"无法发布知识提交：rename " + root + "/commits/.tmp-", ": 只读文件系统"},
         {"無法發佈知識提交：rename " + root + "/commits/.tmp-", ": 唯讀檔案系統"}}}},
      // Found before anything is written, as the store checks its folders first.
      {"a file for a folder", nullptr,
       {{{"knowledge directory is unsafe: " + root + "/commits", ""},
         {"知识库文件夹不安全：" + root + "/commits", ""},
         {"知識庫資料夾不安全：" + root + "/commits", ""}}}},
  };
  const char* kForms[] = {"en", "zh", "zh-TW"};
  int edit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string commits = root + "/commits";
    if (c.fault) {
      c.fault(knowledge::detail::knowledgeStoreFileOps());
    } else {
      std::filesystem::rename(commits, commits + ".aside");
      std::ofstream(commits) << "not a folder";
    }
    for (size_t lang = 0; lang < kLanguages.size(); ++lang) {
      i18n::testing::ScopedInterface said(*kLanguages[lang]);
      const Json args = Json::array(
          {Json{{"pageId", page}, {"title", "Harbour hours"}, {"body", "Edit " + std::to_string(++edit) + "."}}});
      const Json reply = Dispatched("KnowledgeUpdateWikiPage", args);
      ASSERT_TRUE(reply.contains("forms")) << reply;
      EXPECT_EQ(reply["error"], reply["forms"][kForms[lang]]) << reply;
      for (size_t form = 0; form < std::size(kForms); ++form) {
        const std::string text = reply["forms"].value(kForms[form], "");
        const auto& [head, tail] = c.want[form];
        // A whole text has no end of its own; the others hold a name between.
        EXPECT_TRUE(tail.empty() ? text == head
                                 : text.starts_with(head) && text.ends_with(tail) &&
                                       text.size() > head.size() + tail.size())
            << kForms[form] << ": " << text;
      }
    }
    knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
    if (!c.fault) {
      std::filesystem::remove(commits);
      std::filesystem::rename(commits + ".aside", commits);
    }
  }
  // Nothing of the refused edits was kept, and the store takes the next one.
  auto now = Call("KnowledgeWikiPage", Json::array({page}));
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ((*now)["revisions"], (*before)["revisions"]);
  EXPECT_EQ((*now)["page"]["body"], (*before)["page"]["body"]);
  auto saved = Call("KnowledgeUpdateWikiPage",
                    Json::array({Json{{"pageId", page}, {"title", "Harbour hours"}, {"body", "Kept."}}}));
  ASSERT_TRUE(saved) << saved.error().Text();
}

// A store whose newest commit names an object that was damaged on disk opens
// read-only at the commits before it. The library shows it with the damage said in
// the language of the reading, and a change it refuses says why in the same words.
TEST_F(KnowledgeLibraryMethodsTest, ADamagedStoreOpensReadOnlyAndSaysTheDamageInEachLanguage) {
  std::string hash;
  uint64_t sequence = 0;
  {
    auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    SeedLibraryItem(**earlier);
    ASSERT_FALSE(BackfillWikiProjections(Context::Background(), **earlier));
    knowledge::Source late;
    late.id = "src-late";
    late.type = "file";
    late.title = "Late notes";
    late.lineage_id = "lineage-late";
    late.authorized_ops = {"read"};
    late.created_at = late.updated_at = Time::Date(2026, 3, 3, 10, 0, 0, 0);
    std::vector<knowledge::CommitValue> values{knowledge::MakeCommitValue("source", late.id, late).value()};
    auto done = knowledge::commitValues(Context::Background(), (*earlier)->store(), "", "late source", values);
    ASSERT_TRUE(done) << done.error().Text();
    sequence = done->sequence;
    auto stored = (*earlier)->store().Get("source", late.id);
    ASSERT_TRUE(stored) << stored.error().Text();
    hash = stored->object_hash;
  }
  const std::string object =
      home_.Join("state") + "/knowledge/v1/objects/" + hash.substr(0, 2) + "/" + hash + ".json";
  ASSERT_TRUE(std::filesystem::exists(object)) << object;
  std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::ofstream(object, std::ios::trunc) << "{\"id\":\"src-late\",\"damaged\":true}";
  Started();
  const std::string n = std::to_string(sequence);
  const std::array<std::string, 3> issue = {
      "knowledge store is corrupt: commit " + n + " object: knowledge store is corrupt: object " + hash +
          " failed verification",
      "知识库已损坏：第 " + n + " 次提交的对象：知识库已损坏：对象 " + hash + " 未通过校验",
      "知識庫已損壞：第 " + n + " 次提交的物件：知識庫已損壞：物件 " + hash + " 未通過校驗"};
  const std::array<std::string, 3> read_only = {"knowledge store is read-only: " + issue[0],
                                                "知识库是只读的：" + issue[1], "知識庫是唯讀的：" + issue[2]};
  for (size_t lang = 0; lang < kLanguages.size(); ++lang) {
    i18n::testing::ScopedInterface said(*kLanguages[lang]);
    const Json wb = Dispatched("KnowledgeWorkbench");
    ASSERT_TRUE(wb.contains("result")) << wb;
    EXPECT_EQ(wb["result"]["overview"]["status"]["readOnly"], true) << wb["result"]["overview"];
    EXPECT_EQ(wb["result"]["overview"]["status"].value("issue", ""), issue[lang]);
    const Json refused = Dispatched(
        "KnowledgeSaveAliasRule",
        Json::array({Json{{"canonical", "harbour"}, {"aliases", {"port"}}, {"active", true}}}));
    EXPECT_EQ(refused.value("error", ""), read_only[lang]) << refused;
  }
  // The store keeps its English words.
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ((*service)->GetStoreStatus().issue, issue[0]);
}

// A damaged store whose knowledge still waits for its upgrade: the opening upgrade's
// commit is refused by the read-only store, and the library stays closed with the
// program's words around the store's, each said in the language of every call, with
// their forms.
TEST_F(KnowledgeLibraryMethodsTest, AnUpgradeRefusedByADamagedStoreIsSaidInEachLanguageWithItsForms) {
  std::string hash;
  {
    auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    SeedLibraryItem(**earlier);
    auto stored = (*earlier)->store().Get("knowledge_item", "item-lib");
    ASSERT_TRUE(stored) << stored.error().Text();
    hash = stored->object_hash;
  }
  const std::string object =
      home_.Join("state") + "/knowledge/v1/objects/" + hash.substr(0, 2) + "/" + hash + ".json";
  std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::ofstream(object, std::ios::trunc) << "{}";
  Started();
  const std::array<std::string, 3> want = {
      "Orvel Knowledge migration unavailable: knowledge store is read-only: knowledge store is corrupt: commit 1 "
      "object: knowledge store is corrupt: object " + hash + " failed verification",
      "Orvel 知识库无法升级旧的知识，暂时不能使用：知识库是只读的：知识库已损坏：第 1 次提交的对象：知识库已损坏：对象 " +
          hash + " 未通过校验",
      "Orvel 知識庫無法升級舊的知識，暫時無法使用：知識庫是唯讀的：知識庫已損壞：第 1 次提交的物件：知識庫已損壞：物件 " +
          hash + " 未通過校驗"};
  for (size_t lang : {0u, 1u, 2u}) {
    i18n::testing::ScopedInterface said(*kLanguages[lang]);
    for (const char* method : {"KnowledgeWorkbench", "KnowledgeSearch"}) {
      const Json reply = Dispatched(method);
      EXPECT_EQ(reply.value("error", ""), want[lang]) << method << " " << reply;
      EXPECT_EQ(reply["forms"], (Json{{"en", want[0]}, {"zh", want[1]}, {"zh-TW", want[2]}})) << reply;
    }
  }
  auto kept = app_->knowledge()->OrvelKnowledge();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(knowledge::kErrStoreReadOnly)) << kept.error().Text();
}

}  // namespace
}  // namespace kestrune::desktop
