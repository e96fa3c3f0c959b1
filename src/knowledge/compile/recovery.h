// Recovery after a commit that reached the disk but reported a failure (its HEAD or
// a directory flush failed): the store is reloaded and the object the commit wrote is
// read back, so the caller can go on as after a success when the object carries that
// commit's sequence.
//
//   auto committed = service.store().Commit(ctx, request);
//   if (!committed) TRY(compile::recoverPublishedKnowledgeObject(service, "compilation_run", id, &run,
//                                                                committed.error()));
#pragma once

#include <string_view>

#include "base/error.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::compile {

// The commit's result carried by a failed commit's error, or an empty one (sequence
// 0) when the commit never reached the disk.
CommitResult publishedCommitResult(const Error& commit_error);

// No error when the store, reloaded, holds type/id at result's sequence; *record then
// holds the stored object. A result of sequence 0 gives commit_error back unchanged;
// any later failure is joined after it.
template <class T>
Error recoverPublishedKnowledgeObject(Service& service, std::string_view type, std::string_view id, T* record,
                                      const Error& commit_error, const CommitResult& result) {
  if (result.sequence == 0) return commit_error;
  Store& store = service.store();
  if (Error err = store.Refresh()) return Join({commit_error, Errorf("refresh published knowledge commit: %w", err)});
  auto stored = store.Get(type, id, record);
  if (!stored) return Join({commit_error, Errorf("read published knowledge object: %w", stored.error())});
  if (stored->sequence != result.sequence) {
    return Join({commit_error, Errorf("published knowledge object sequence is %d, want %d", stored->sequence,
                                      result.sequence)});
  }
  return {};
}
template <class T>
Error recoverPublishedKnowledgeObject(Service& service, std::string_view type, std::string_view id, T* record,
                                      const Error& commit_error) {
  return recoverPublishedKnowledgeObject(service, type, id, record, commit_error,
                                         publishedCommitResult(commit_error));
}

}  // namespace kestrune::knowledge::compile
