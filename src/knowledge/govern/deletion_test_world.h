// A knowledge base for the deletion tests: two sources of two lineages on one page,
// an item and a claim on each, committed into a fresh state directory; the service
// over it is the program's assembly unless a test asks for the bare service
// (without the search projection hook), on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern::testing {

namespace kt = knowledge::testing;
using Strings = std::vector<std::string>;

// Each source name is also the tail of its records' ids: src-a gives snap-src-a, ev-src-a,
// item-src-a and claim-src-a. Tests can therefore name any of them without a lookup, and both
// sources meet on wiki-1.
class DeletionWorld {
 public:
  DeletionWorld() : clock_(Time::Date(2026, 7, 1, 9, 0, 0, 0)) {
    for (auto [src, lineage, text] : {std::tuple{"src-a", "lineage-a", "Kestrels hover over fields."},
                                      std::tuple{"src-b", "lineage-b", "Herons wade at dawn."}}) {
      Source s = kt::WorldSource(src);
      s.title = std::string("Title of ") + src;
      s.lineage_id = lineage;
      w_.Add("source", s);
      Snapshot snap = kt::WorldSnapshot(std::string("snap-") + src, src, text);
      w_.Add("snapshot", snap);
      EvidenceSpan e = kt::WorldSpan(std::string("ev-") + src, snap);
      // The span is stretched to the end of the snapshot, 27 bytes for the src-a text, and its
      // hash is taken over the whole content. Changing a text above needs no edit here.
      e.end = static_cast<int64_t>(snap.content.size());
      e.span_hash = hashBytes(snap.content);
      w_.Add("evidence_span", e);
      w_.Add("knowledge_item", kt::WorldItem(std::string("item-") + src, {src}, {std::string("ev-") + src}));
      Claim c = kt::ValidClaim(std::string("claim-") + src, "wiki-1");
      c.source_ids = {src};
      c.evidence_ids = {std::string("ev-") + src};
      c.value = std::string("Claim on ") + src;
      w_.Add("claim", c);
    }
    WikiPage p = kt::ValidWikiPage("wiki-1");
    p.source_ids = {"src-a", "src-b"};
    p.claim_ids = {"claim-src-a", "claim-src-b"};
    w_.Add("wiki_page", p);
    w_.Add("wiki_revision", kt::ValidWikiRevision("revision-1", "wiki-1"));
    w_.Commit();
  }

  Service& Open(bool assembled = true) {
    // The old service is destroyed before the next one opens the same state directory; assigning
    // over it would keep both alive for a moment. References returned by an earlier call dangle
    // from here on.
    service_.reset();
    if (assembled) {
      auto s = assembly::OpenService(w_.state_dir());
      EXPECT_TRUE(s) << s.error().Text();
      service_ = std::move(*s);
    } else {
      service_ = w_.Open();
    }
    // A reopened service is a new object and needs the clock again, while clock_ keeps its time
    // across opens.
    service_->setClock(clock_);
    return *service_;
  }
  Service& service() { return *service_; }
  const std::string& state_dir() const { return w_.state_dir(); }
  uint64_t sequence() { return service_->store().Status().sequence; }
  // The clock moves one second after the call, so a step that follows a start made at 09:00:00
  // runs at 09:00:01. A failed start is reported as a test failure and yields an empty job.
  DeletionJob Start(Strings ids) {
    auto job = StartDeletion(Context::Background(), *service_, ids);
    EXPECT_TRUE(job) << job.error().Text();
    clock_.Advance(std::chrono::seconds(1));
    return job.value_or(DeletionJob{});
  }
  // Unlike Start, a failure is handed back without failing the test, so a test can expect one. The
  // clock advances in both cases.
  Result<DeletionJob> Resume(const std::string& id) {
    auto r = ResumeDeletion(Context::Background(), *service_, id);
    clock_.Advance(std::chrono::seconds(1));
    return r;
  }
  void ExpectGone(const DeletionJob& job) {
    for (const std::string& id : *job.object_ids) {
      auto obj = resolveObject(service_->store(), id);
      EXPECT_FALSE(obj) << id << " still resolves";
    }
  }

  FakeClock clock_;

 private:
  kt::ServiceWorld w_;
  // Declared last, so it is destroyed first, while the world and the clock it was opened with
  // still exist.
  std::unique_ptr<Service> service_;
};

}  // namespace kestrune::knowledge::govern::testing
