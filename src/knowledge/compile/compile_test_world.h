// A knowledge base for the compilation tests: the capture world's real store and
// service, with sources captured for real or, where a shape cannot be captured (every
// span aggregate, a span of blanks), written straight into the store; a fixed clock;
// and the identity of a model request.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/runs.h"
#include "knowledge/compile/window.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::compile::testing {

inline const std::string kWorldFingerprint(64, 'a');
inline const std::string kWorldPromptHash(64, 'b');

// A request with a complete model identity and the given sources.
inline CompilationManifestRequest WorldRequest(std::vector<std::string> source_ids = {}, uint64_t epoch = 1) {
  CompilationManifestRequest r;
  r.provider = "openai";
  r.model = "gpt-test";
  r.model_ref = "default";
  r.config_fingerprint = kWorldFingerprint;
  r.policy_epoch = epoch;
  r.prompt_hash = kWorldPromptHash;
  r.source_ids = std::move(source_ids);
  return r;
}

template <class T>
T WorldMust(Result<T> got) {
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? std::move(*got) : T{};
}

class CompileWorld : public capture::testing::CaptureWorld {
 public:
  CompileWorld() { service().setClock(clock_); }
  explicit CompileWorld(ServiceHooks hooks) : CaptureWorld(std::move(hooks)) { service().setClock(clock_); }

  FakeClock& clock() { return clock_; }
  // Opens the store and service again from disk, keeping the clock.
  void ReopenWorld() {
    Reopen();
    service().setClock(clock_);
  }
  Context ctx() const { return Context::Background(); }

  // A file captured for real; its source id.
  std::string CaptureFile(std::string content, std::string title = "Notes",
                          void (*edit)(capture::CaptureRequest&) = nullptr) {
    capture::CaptureRequest r = capture::testing::FileRequest(std::move(content), std::move(title));
    if (edit != nullptr) edit(r);
    return WorldMust(Capture(std::move(r))).source_id;
  }
  // A conversation captured for real: one aggregate span and one per message.
  capture::CaptureResult CaptureConversation(std::string title, std::vector<std::string> turns) {
    capture::CaptureRequest r;
    r.source_type = "conversation";
    r.title = std::move(title);
    r.session_path = "/sessions/" + r.title + ".jsonl";
    for (size_t i = 0; i < turns.size(); ++i) {
      r.messages.push_back({Sprintf("m%d", i + 1), i % 2 == 0 ? "user" : "assistant", turns[i]});
    }
    return WorldMust(Capture(std::move(r)));
  }
  // A managed asset of bytes, stored for real.
  ManagedSourceAsset StoreAsset(std::string bytes, std::string media_type) {
    return WorldMust(service().StoreSourceAsset(knowledge::testing::BytesReader(std::move(bytes)), media_type, 1 << 20));
  }
  // A file capture whose text is unreadable and whose content is the asset.
  std::string CaptureAsset(const ManagedSourceAsset& asset, std::string title, std::string type = "file") {
    capture::CaptureRequest r = capture::testing::FileRequest("scanned " + title, std::move(title));
    r.source_type = std::move(type);
    r.managed_asset = asset;
    r.text_status = "unavailable";
    return WorldMust(Capture(std::move(r))).source_id;
  }

  // A source with its snapshot and spans written as given, in one commit.
  void Put(const Source& source, const std::vector<Snapshot>& snapshots, const std::vector<EvidenceSpan>& spans) {
    CommitRequest request;
    request.mutations.push_back(WorldMust(NewUpsert("source", source.id, source)));
    for (const Snapshot& s : snapshots) request.mutations.push_back(WorldMust(NewUpsert("snapshot", s.id, s)));
    for (const EvidenceSpan& e : spans) request.mutations.push_back(WorldMust(NewUpsert("evidence_span", e.id, e)));
    WorldMust(store().Commit(ctx(), request));
  }
  // Replaces a stored source by edit's result.
  template <class F>
  void EditSource(const std::string& id, F edit) {
    Source s = Get<Source>("source", id);
    edit(s);
    WorldMust(store().Save(ctx(), "", "edit source", "source", id, s));
  }
  void AddGrant(uint64_t epoch, std::string id = "") {
    PolicyGrant g;
    g.id = id.empty() ? Sprintf("grant-%d", epoch) : id;
    g.source_ids = {"any"};
    g.operations = std::vector<std::string>{"send"};
    g.provider = "openai";
    g.model = "gpt-test";
    g.purpose = "organize knowledge";
    g.granted_by = "user";
    g.granted_at = clock_.Now();
    g.epoch = epoch;
    WorldMust(store().Save(ctx(), "", "grant", "policy_grant", g.id, g));
  }
  // Puts ids behind an unfinished deletion barrier.
  void Block(std::vector<std::string> ids) {
    DeletionJob job;
    job.id = WorldMust(NewID("deletion"));
    job.object_ids = std::move(ids);
    job.phase = "barrier";
    job.barrier_sequence = store().Status().sequence + 1;
    job.created_at = clock_.Now();
    job.updated_at = clock_.Now();
    WorldMust(store().Save(ctx(), "", "block", "deletion_job", job.id, job));
  }

  Result<CompilationInputManifest> Prepare(CompilationManifestRequest request) {
    return PrepareCompilationInputManifest(ctx(), service(), std::move(request));
  }

 private:
  // Captures stamp their records with the system clock, and a run's later writes must
  // not be dated before them: the fixed clock stands far beyond any real run.
  FakeClock clock_{Time::Date(2200, 5, 1, 9, 0, 0, 0)};
};

// A source ready to be written with Put: readable, authorised, text available.
inline Source WorldSource(std::string id, std::string type = "file") {
  Source s;
  s.id = std::move(id);
  s.type = std::move(type);
  s.title = "Title of " + s.id;
  s.lineage_id = "lineage-" + s.id;
  s.authorized_ops = {"read", "index"};
  s.processing_status = "saved";
  s.text_status = "available";
  s.coverage = {1, 1, 0, {}};
  s.created_at = Time::Date(2026, 4, 1, 0, 0, 0, 0);
  s.updated_at = s.created_at;
  return s;
}
inline Snapshot WorldSnapshot(const Source& source, std::string content, int64_t version = 1,
                              Time observed = Time::Date(2026, 4, 1, 0, 0, 0, 0)) {
  Snapshot s;
  s.id = Sprintf("snapshot-%s-%d", source.id, version);
  s.source_id = source.id;
  s.content = std::move(content);
  s.content_hash = hashBytes(s.content);
  s.observed_at = observed;
  s.version = version;
  return s;
}
// The span of snapshot bytes [start, end), hashed as captured spans are.
inline EvidenceSpan WorldSpan(const Snapshot& snap, std::string id, int64_t start, int64_t end,
                              bool aggregate = false) {
  EvidenceSpan e;
  e.id = std::move(id);
  e.snapshot_id = snap.id;
  e.start = start;
  e.end = end;
  e.aggregate = aggregate;
  if (aggregate) e.speaker_role = "mixed";
  e.span_hash = hashBytes(std::string_view(snap.content).substr(start, end - start));
  return e;
}

}  // namespace kestrune::knowledge::compile::testing
