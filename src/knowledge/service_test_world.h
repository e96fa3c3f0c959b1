// A knowledge base on real files for the service's tests: a store under a temporary
// state directory and helpers that commit records through the real commit path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::testing {

inline Time WorldTime(int day, int hour = 10) { return Time::Date(2026, 3, day, hour, 0, 0, 0); }

inline Source WorldSource(const std::string& id, std::vector<std::string> ops = {"read", "index"},
                          std::string type = "file") {
  Source s = ValidSource(id);
  s.type = std::move(type);
  s.authorized_ops = std::move(ops);
  s.managed_asset.reset();
  s.superseded_managed_asset_ids.clear();
  return s;
}

inline Snapshot WorldSnapshot(const std::string& id, const std::string& source, std::string content = "hello world") {
  Snapshot s = ValidSnapshot(id, source);
  s.content = std::move(content);
  s.content_hash = hashBytes(s.content);
  return s;
}

// A span over the first byte of the snapshot's content.
inline EvidenceSpan WorldSpan(const std::string& id, const Snapshot& snap) {
  EvidenceSpan e = ValidEvidenceSpan(id, snap.id);
  e.start = 0;
  e.end = 1;
  e.span_hash = hashBytes(snap.content.substr(0, 1));
  return e;
}

inline KnowledgeItem WorldItem(const std::string& id, std::vector<std::string> sources,
                               std::vector<std::string> evidence, Time updated = WorldTime(2)) {
  KnowledgeItem v = ValidKnowledgeItem(id);
  v.source_ids = std::move(sources);
  v.evidence_ids = std::move(evidence);
  if (v.evidence_ids.empty()) v.assertion_state = "user_authored";  // needs no evidence
  v.created_at = WorldTime(1);
  v.valid_from = WorldTime(1);
  v.valid_to = WorldTime(28);
  v.updated_at = updated;
  return v;
}

inline DeletionJob WorldJob(const std::string& id, std::vector<std::string> objects, std::string phase = "planned") {
  DeletionJob j = ValidDeletionJob(id);
  j.object_ids = std::move(objects);
  j.managed_asset_ids.clear();
  j.phase = std::move(phase);
  if (j.phase == "verified") j.verification = {"checked"};
  return j;
}

// The store of a fresh state directory, and one commit per call of Commit.
class ServiceWorld {
 public:
  ServiceWorld() {
    auto store = OpenForStateDir(dir_.path());
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
  }
  const std::string& state_dir() const { return dir_.path(); }
  Store& store() { return *store_; }

  template <class T>
  void Add(std::string_view type, const T& value) {
    auto v = MakeCommitValue(type, value.id, value);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    pending_.push_back(std::move(*v));
  }
  // Commits what was added since the last commit, as one commit.
  void Commit() {
    auto r = commitValues(Context::Background(), *store_, "", "test world", pending_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    pending_.clear();
  }
  // The service over this world's store (which moves into it).
  std::unique_ptr<Service> Open(ServiceHooks hooks = {}) {
    auto service = NewService(std::move(store_), std::move(hooks));
    EXPECT_TRUE(service.has_value()) << service.error().Text();
    return service ? std::move(*service) : nullptr;
  }

 private:
  fileutil::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<CommitValue> pending_;
};

// A reader over bytes, handing out at most chunk bytes a call.
inline Service::AssetReader BytesReader(std::string bytes, size_t chunk = 7) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto at = std::make_shared<size_t>(0);
  return [data, at, chunk](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, chunk, data->size() - *at});
    std::memcpy(buf, data->data() + *at, take);
    *at += take;
    return take;
  };
}

template <class T>
std::vector<std::string> IDsOf(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const T& r : records) out.push_back(r.id);
  return out;
}

}  // namespace kestrune::knowledge::testing
