// A knowledge base for the wiki tests on real files: the service exactly as the
// program assembles it (the vault's own classifier included), a fake clock so every
// stamped time is known, the built-in schema stored, and helpers that commit
// sources with a snapshot and an evidence span over chosen text, wiki pages with
// their current revision and claims, and knowledge items without a page.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/schema.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/service.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::search::testing {

using knowledge::testing::WorldTime;
using Strings = std::vector<std::string>;

inline const Time kWikiEditTime = Time::Date(2026, 3, 10, 9, 30, 0, 0);

// Another service over the store of state_dir, as a second process of the program opens it.
inline std::unique_ptr<Service> OpenWikiService(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  auto service = NewService(std::move(*store), assembly::Hooks());
  return service ? std::move(*service) : nullptr;
}

// A fixed clock that runs hook (once) the first time it is read: an operation that
// stamps its time between its reads and its commit lets another writer in there.
class HookClock : public Clock {
 public:
  HookClock(Time t, std::function<void()> hook) : t_(t), hook_(std::move(hook)) {}
  Time Now() const override {
    if (!fired_.exchange(true) && hook_) hook_();
    return t_;
  }

 private:
  Time t_;
  std::function<void()> hook_;
  mutable std::atomic<bool> fired_{false};
};

// A clock one millisecond further on at every reading, from start: operations that
// follow each other get distinct times, as on the system clock.
class TickClock : public Clock {
 public:
  explicit TickClock(Time start) : start_(start) {}
  Time Now() const override { return start_.Add(std::chrono::milliseconds(ticks_.fetch_add(1) + 1)); }

 private:
  Time start_;
  mutable std::atomic<int64_t> ticks_{0};
};

class WikiWorld {
 public:
  WikiWorld() : clock_(kWikiEditTime) {
    service_ = OpenWikiService(dir_.path());
    EXPECT_NE(service_, nullptr);
    service_->setClock(clock_);
    auto schema = service_->EnsureKnowledgeSchema(Context::Background());
    EXPECT_TRUE(schema) << schema.error().Text();
  }

  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  FakeClock& clock() { return clock_; }
  const std::string& state_dir() const { return dir_.path(); }
  uint64_t Sequence() { return store().Status().sequence; }

  template <class T>
  void Add(std::string_view type, const T& value) {
    auto v = MakeCommitValue(type, value.id, value);
    ASSERT_TRUE(v) << v.error().Text();
    pending_.push_back(std::move(*v));
  }
  void Commit() {
    auto r = commitValues(Context::Background(), store(), "", "wiki test world", pending_);
    ASSERT_TRUE(r) << r.error().Text();
    pending_.clear();
  }

  // Source id with snapshot "snap-<id>" of content and span "ev-<id>" over [start, end)
  // (the whole content by default).
  void AddSource(const std::string& id, std::string content = "Tides rise twice a day.",
                 Strings ops = {"read", "index"}, std::string type = "file", int64_t start = 0, int64_t end = -1) {
    Source s = knowledge::testing::WorldSource(id, std::move(ops), std::move(type));
    s.lineage_id = "lineage-" + id;
    s.title = "Source " + id;
    s.location = "/notes/" + id + ".md";
    Add("source", s);
    Snapshot snap = knowledge::testing::WorldSnapshot("snap-" + id, id, std::move(content));
    snap.mime = "text/markdown";
    Add("snapshot", snap);
    EvidenceSpan e = knowledge::testing::WorldSpan("ev-" + id, snap);
    e.start = start;
    e.end = end < 0 ? static_cast<int64_t>(snap.content.size()) : end;
    e.span_hash = hashBytes(std::string_view(snap.content).substr(e.start, e.end - e.start));
    Add("evidence_span", e);
  }

  static Claim PageClaim(const std::string& id, const std::string& page, std::string subject,
                         std::string predicate, std::string value, const std::string& source) {
    Claim c = knowledge::testing::ValidClaim(id, page);
    c.subject = std::move(subject);
    c.predicate = std::move(predicate);
    c.value = std::move(value);
    c.source_ids = {source};
    c.evidence_ids = {"ev-" + source};
    c.qualifiers.clear();
    return c;
  }

  static WikiPage Page(const std::string& id, std::string title, Strings sources, Time updated = WorldTime(3)) {
    WikiPage p = knowledge::testing::ValidWikiPage(id);
    p.title = std::move(title);
    p.source_ids = std::move(sources);
    p.updated_at = updated;
    p.schema_id = std::string(kBuiltInKnowledgeSchemaID);
    return p;
  }

  // page over its claims with revision "rev-<id>" number 1 citing "ev-" of its first source.
  void AddPage(WikiPage page, std::vector<Claim> claims = {}) {
    page.current_revision_id = "rev-" + page.id;
    page.claim_ids.clear();
    for (Claim& c : claims) {
      c.page_id = page.id;
      page.claim_ids.push_back(c.id);
      Add("claim", c);
    }
    WikiRevision rev = knowledge::testing::ValidWikiRevision(page.current_revision_id, page.id);
    rev.title = page.title;
    rev.body = page.body;
    rev.schema_id = page.schema_id;
    rev.source_ids = page.source_ids;
    if (!page.source_ids.empty()) rev.evidence_ids = {"ev-" + page.source_ids.front()};
    Add("wiki_revision", rev);
    Add("wiki_page", page);
  }

  // A knowledge item of the sources, citing "ev-" of each.
  static KnowledgeItem Item(const std::string& id, std::string title, Strings sources, Time updated = WorldTime(2)) {
    Strings evidence;
    for (const std::string& s : sources) evidence.push_back("ev-" + s);
    KnowledgeItem v = knowledge::testing::WorldItem(id, std::move(sources), std::move(evidence), updated);
    v.title = std::move(title);
    v.kind = "note";
    return v;
  }

  WikiPageDetail MustGet(std::string_view id) {
    auto got = GetWikiPage(service(), id);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : WikiPageDetail{};
  }
  WikiPageDetail MustEdit(UpdateWikiPageRequest r) {
    auto got = UpdateWikiPage(Context::Background(), service(), std::move(r));
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : WikiPageDetail{};
  }
  template <class T>
  T MustLoad(std::string_view type, std::string_view id) {
    T out;
    auto got = store().Get(type, id, &out);
    EXPECT_TRUE(got) << type << "/" << id << ": " << got.error().Text();
    return out;
  }
  int64_t MustBackfill() {
    auto got = BackfillWikiProjections(Context::Background(), service());
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(-1);
  }

 private:
  fileutil::testing::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<Service> service_;
  std::vector<CommitValue> pending_;
};

}  // namespace kestrune::knowledge::search::testing
