// The deletion methods over the App's real store and service: the preview that
// commits nothing, the start that hides the closure at once, the resume that
// verifies it (also of a verified job, announced each time), the service's refusals
// unchanged and silent, and an unavailable service failing every method with the
// opener's text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boot/test_util.h"
#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "event/event.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using Changed = std::vector<std::pair<std::string, std::string>>;

// A source with its snapshot, span and the item resting on it; the open's backfill
// makes the item's wiki page.
void SeedDeletionSource(knowledge::Service& service) {
  const Time at = Time::Date(2026, 4, 2, 10, 0, 0, 0);
  knowledge::Source src{.id = "src-del", .type = "file", .title = "Tide tables", .lineage_id = "lineage-del"};
  src.authorized_ops = {"read", "index"};
  src.created_at = src.updated_at = at;
  knowledge::Snapshot snap{.id = "snap-del", .source_id = src.id, .content = "High tide is at noon."};
  snap.content_hash = knowledge::hashBytes(snap.content);
  snap.mime = "text/markdown";
  snap.observed_at = at;
  snap.version = 1;
  knowledge::EvidenceSpan span{.id = "ev-del", .snapshot_id = snap.id};
  span.end = static_cast<int64_t>(snap.content.size());
  span.line_start = span.line_end = 1;
  span.span_hash = knowledge::hashBytes(snap.content);
  knowledge::KnowledgeItem item{
      .id = "item-del", .kind = "note", .capture_mode = "user_saved", .title = "Tides"};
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
  auto done =
      knowledge::commitValues(Context::Background(), service.store(), "", "deletion knowledge", values);
  ASSERT_TRUE(done) << done.error().Text();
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

  // Declared first, so that it outlives the App and the tasks the App ends on its way out.
  shell::RecordingWindow window_;
  std::unique_ptr<App> app_ = std::make_unique<App>();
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

// The service's refusals reach the page unchanged and commit and announce nothing.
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
