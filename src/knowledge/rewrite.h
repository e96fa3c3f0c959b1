// Read-modify-write of stored records that several writers may change: each rewrite
// commits only while the record is still what the writer read, so that no writer, in
// this process or another, silently replaces a change committed after its read.
//
//   for (int attempt = 1;; ++attempt) {
//     StoredObject obj = TRY(store.Get("source", id, &src));
//     ...change src...
//     auto r = store.Commit(ctx, {.mutations = {m}, .preconditions = {expectStored(obj)}});
//     if (r || !isStalePrecondition(r.error()) || attempt == kRewriteAttempts) return r;
//   }
#pragma once

#include "base/error.h"
#include "knowledge/store.h"

namespace kestrune::knowledge {

// How often a rewrite whose record changed under it reads again before it gives up
// with the store's error.
inline constexpr int kRewriteAttempts = 3;

// The condition that obj is still live with the hash it was read with.
ObjectPrecondition expectStored(const StoredObject& obj);
// The condition that type/id is live with the hash hash.
ObjectPrecondition expectHash(std::string_view type, std::string_view id, std::string_view hash);

// Whether err is the store's refusal of a commit whose precondition no longer holds.
bool isStalePrecondition(const Error& err);

}  // namespace kestrune::knowledge
