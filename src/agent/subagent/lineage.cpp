/*
 * Decides which sub-agent transcript a conversation goes on with: its own in place, a copy it
 * saved before, or a new copy of an ancestor's. PrepareContinue first tries ownership under the
 * reference's lock; if another session owns it, the branch metadata gives the ancestors, the
 * nearest one with a matching transcript becomes the source, and a copy of that source is reused
 * or made. PrepareLegacyForkFrom screens its reference and then takes the same path. Listings are
 * read without a reference's lock, so what they showed is checked again once the lock is held.
 */
#include "agent/subagent/lineage.h"

#include <functional>
#include <set>

#include "agent/store/branch_meta.h"
#include "agent/subagent/subagent_store.h"
#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace detail {
namespace {

// A session id names a file in the session directory; an id read from a damaged or
// hostile sidecar that would name a path elsewhere has no metadata there.
bool plainSessionID(std::string_view id) {
  // A NUL is refused too, because file calls that take C strings would stop at it and open a
  // shorter name.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Visits the ancestors of session_id, nearest first, until visit returns true.
Error walkAncestors(std::string_view session_dir, std::string_view session_id,
                    const std::function<bool(const std::string&)>& visit) {
  // The starting session goes in as well, so a loop back to it is caught. With X and Y naming each
  // other as parent, the walk visits Y, then X, and fails when X is inserted a second time.
  std::set<std::string, std::less<>> seen;
  std::string current = strings::Trimmed(session_id);
  while (!current.empty()) {
    if (!seen.insert(current).second) return Errorf("cycle at session %q", current);
    // Checked before the join, so no path is built from such an id; the error reads the same as
    // for a record that does not exist.
    if (!plainSessionID(current)) return Errorf("missing branch metadata for session %q", current);
    auto loaded = LoadBranchMeta(filepath::Join(session_dir, current + ".jsonl"));
    if (!loaded) return loaded.error();
    if (!loaded->found) return Errorf("missing branch metadata for session %q", current);
    // A blank declared id fails here as well, since current is never empty inside the loop.
    std::string declared = strings::Trimmed(loaded->meta.id);
    if (declared != current)
      return Errorf("branch metadata for session %q declares id %q", current, declared);
    current = strings::Trimmed(loaded->meta.parent_id);
    // The parent is visited before its own metadata is read, so a match ends the walk even if that
    // record is broken. A root's blank parent ends the loop without an error.
    if (!current.empty() && visit(current)) return {};
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> sessionAncestors(std::string_view session_dir, std::string_view session_id) {
  std::vector<std::string> out;
  // Returning false keeps the walk going to the root; an error on the way drops the ancestors
  // collected so far.
  TRY(walkAncestors(session_dir, session_id, [&](const std::string& id) {
    out.push_back(id);
    return false;
  }));
  return out;
}

Result<bool> isAncestorSession(std::string_view session_dir, std::string_view session_id,
                               std::string_view candidate) {
  std::string want = strings::Trimmed(candidate);
  // The session itself matches before any metadata is read, so this holds even for a session that
  // has no record.
  if (want == strings::Trimmed(session_id)) return true;
  bool found = false;
  // The assignment both records the match and, as the returned value, stops the walk.
  TRY(walkAncestors(session_dir, session_id, [&](const std::string& id) { return found = (id == want); }));
  return found;
}

}  // namespace detail

namespace {

// A blank session must not get further: compared after trimming, it would equal the blank owner of
// an ownerless transcript and pass as its owner.
Error requireParent(const SubagentRequest& request) {
  if (strings::TrimSpace(request.parent_session).empty()) {
    return Error::New("subagent transcript parent session is required");
  }
  return {};
}

Error noContinuation() {
  return Error::New("subagent continuation is not available in this session");
}

Error noOwner(std::string_view ref) {
  return Errorf("subagent reference %q has no parent session; run a fresh subagent instead", ref);
}

}  // namespace

Result<SubagentRun> SubagentStore::PrepareContinue(std::string_view ref_in, const SubagentRequest& request) const {
  if (!state_) return Fail(noContinuation());
  TRY(requireParent(request));
  std::string ref = strings::Trimmed(ref_in);
  if (ref.empty()) return Fail(Error::New("continue_from requires a subagent reference"));
  bool owned = false;
  auto run = prepareContinueInPlace(ref, request, &owned);
  // An error ends the call whoever owns the reference, so a busy lock or unreadable metadata never
  // leads to a copy. Only a successful run with owned still false goes on to the ancestors.
  if (!run || owned) return run;
  return prepareContinueFromAncestor(ref, request);
}

// Continues ref in place when the current conversation owns it; *owned says whether
// it does (the run is then the result, or the refusal). Every failing or not-owned
// way out gives the lock back.
Result<SubagentRun> SubagentStore::prepareContinueInPlace(std::string_view ref, const SubagentRequest& request,
                                                          bool* owned) const {
  *owned = false;
  // Taken before the metadata is read, so owner, identity and transcript are all read under one
  // hold. A reference this store is already running is refused here, even when another
  // conversation asks for it.
  RefLock held = TRY(lock(ref));
  SubagentMeta meta = TRY(LoadMeta(ref));
  // An empty run without an error means "not yours"; the caller must look at *owned before using
  // it.
  if (strings::Trimmed(meta.parent_session) != strings::Trimmed(request.parent_session)) return SubagentRun();
  *owned = true;
  TRY(validateMeta(meta, request));
  SessionPtr session = TRY(loadTranscript(ref));
  // The run's metadata now names the call that resumes the transcript, not the one that started
  // it.
  meta.parent_session = request.parent_session;
  meta.parent_tool_call_id = request.parent_tool_call_id;
  return runFor(ref, held, std::move(session), std::move(meta));
}

Result<SubagentRun> SubagentStore::prepareContinueFromAncestor(std::string_view ref,
                                                               const SubagentRequest& request) const {
  // The source need not be ref itself. If B holds R1, a copy of A's R, then a branch C of B asking
  // for R gets R1 and so goes on from B's version.
  std::string source = TRY(nearestLineageSource(ref, request));
  std::vector<SubagentArtifact> copies = TRY(compatibleCopiesFromSource(source, request));
  if (copies.empty()) return prepareFork(source, request);
  if (copies.size() > 1) {
    return Fail(Errorf("subagent reference %q has multiple copied transcripts in current parent session %q",
                       source, strings::Trimmed(request.parent_session)));
  }
  bool owned = false;
  SubagentRun run = TRY(prepareContinueInPlace(copies.front().ref, request, &owned));
  // The copy was listed as this conversation's a moment ago; if its record changed
  // owner since, it is no longer a copy to reuse.
  if (!owned) {
    return Fail(Errorf("subagent reference %q is not in current parent session %q lineage", ref,
                       strings::Trimmed(request.parent_session)));
  }
  // An in-place run names no source, so it is set here to tell the caller that this transcript
  // stands in for an ancestor's.
  run.forked_from = source;
  return run;
}

Result<std::string> SubagentStore::nearestLineageSource(std::string_view ref,
                                                        const SubagentRequest& request) const {
  std::string session_dir = SessionDir();
  // The whole chain is read before any listing, so a broken link far up fails the call even when
  // the nearest ancestor has a match.
  std::vector<std::string> ancestors = TRY(detail::sessionAncestors(session_dir, request.parent_session));
  for (const std::string& ancestor : ancestors) {
    std::vector<SubagentArtifact> owned = TRY(ListSubagentsByParent(session_dir, ancestor));
    const SubagentArtifact* candidate = nullptr;
    for (const SubagentArtifact& artifact : owned) {
      // Both ref itself and copies descending from it count. Two matches in one ancestor are an
      // error, as nothing here ranks one above the other.
      if (artifact.ref != ref && !derivesFrom(artifact.meta, ref)) continue;
      if (candidate != nullptr) {
        return Fail(
            Errorf("subagent reference %q has multiple candidate transcripts in ancestor parent session %q",
                   ref, ancestor));
      }
      candidate = &artifact;
    }
    if (candidate == nullptr) continue;
    // A mismatch in the nearest holder ends the search; a farther ancestor is not tried in its
    // place.
    TRY(validateMeta(candidate->meta, request));
    return candidate->ref;
  }
  return Fail(Errorf("subagent reference %q is not in current parent session %q lineage", ref,
                     strings::Trimmed(request.parent_session)));
}

bool SubagentStore::derivesFrom(const SubagentMeta& meta, std::string_view ref) const {
  // Starting with meta's own ref stops a chain of copies that leads back to it.
  std::set<std::string, std::less<>> seen{meta.ref};
  std::string next = strings::Trimmed(meta.forked_from);
  while (!next.empty()) {
    // Compared before loading, so ref's own metadata need not be readable. For R2 copied from R1
    // copied from R, next is R1, its record is loaded, and next becomes R, a match.
    if (next == ref) return true;
    if (!seen.insert(next).second) return false;
    auto linked = LoadMeta(next);
    // A link that can't be loaded counts as not derived, not as an error.
    if (!linked) return false;
    next = strings::Trimmed(linked->forked_from);
  }
  return false;
}

Result<std::vector<SubagentArtifact>> SubagentStore::compatibleCopiesFromSource(
    std::string_view source, const SubagentRequest& request) const {
  std::vector<SubagentArtifact> copies;
  for (SubagentArtifact& artifact : TRY(ListSubagentsByParent(SessionDir(), request.parent_session))) {
    // Direct copies of source only; a copy of a copy is not followed here.
    if (strings::Trimmed(artifact.meta.forked_from) != source) continue;
    // One unusable copy fails the call instead of being skipped. A copy saved as failed therefore
    // blocks later continuations, where skipping it would quietly make another.
    TRY(validateMeta(artifact.meta, request));
    copies.push_back(std::move(artifact));
  }
  return copies;
}

Result<SubagentRun> SubagentStore::prepareFork(std::string_view source_in, const SubagentRequest& request) const {
  if (!state_) return Fail(noContinuation());
  TRY(requireParent(request));
  std::string source = strings::Trimmed(source_in);
  if (source.empty()) return Fail(Error::New("subagent copy requires a source reference"));
  SessionPtr transcript;
  {
    // Held only while the source is read and given back at the end of the block, so two
    // overlapping calls can each copy the same source.
    RefLock held = TRY(lock(source));
    SubagentMeta meta = TRY(LoadMeta(source));
    if (strings::Trimmed(meta.parent_session).empty()) return Fail(noOwner(source));
    TRY(validateMeta(meta, request));
    TRY(validateForkOwner(source, meta, request));
    transcript = TRY(loadTranscript(source));
  }
  std::string ref = newRef(clock());
  RefLock held = TRY(lock(ref));
  SubagentMeta meta = metaFromRequest(ref, kSubagentRunning, now(), request);
  // Must be set before meta is moved into the run. Once saved, this field is what lets
  // compatibleCopiesFromSource find the copy; a run let go unsaved leaves nothing to find, and the
  // next call copies again.
  meta.forked_from = source;
  SubagentRun run = runFor(ref, held, std::move(transcript), std::move(meta));
  run.forked_from = source;
  return run;
}

Error SubagentStore::validateForkOwner(std::string_view source, const SubagentMeta& meta,
                                       const SubagentRequest& request) const {
  std::string owner = strings::Trimmed(meta.parent_session);
  std::string current = strings::Trimmed(request.parent_session);
  // Equal owners pass without a lineage walk, so no branch metadata is needed for them.
  if (owner == current) return {};
  if (owner.empty()) return noOwner(source);
  auto found = detail::isAncestorSession(SessionDir(), current, owner);
  // A lineage that can't be read is refused like a foreign owner, but with the cause wrapped in
  // the error.
  if (!found) {
    return Errorf(
        "subagent reference %q belongs to parent session %q, but current parent session %q lineage could "
        "not be verified: %w",
        source, owner, current, found.error());
  }
  if (!*found) {
    return Errorf(
        "subagent reference %q belongs to parent session %q, which is not in current parent session %q "
        "lineage",
        source, owner, current);
  }
  return {};
}

Result<SubagentRun> SubagentStore::PrepareLegacyForkFrom(std::string_view ref_in,
                                                         const SubagentRequest& request) const {
  if (!state_) return Fail(noContinuation());
  TRY(requireParent(request));
  std::string ref = strings::Trimmed(ref_in);
  if (ref.empty()) return Fail(Error::New("fork_from requires a subagent reference"));
  SubagentMeta meta;
  {
    // Given back before PrepareContinue below, which takes the same lock; still holding it would
    // make that call find the reference busy.
    RefLock held = TRY(lock(ref));
    meta = TRY(LoadMeta(ref));
  }
  std::string owner = strings::Trimmed(meta.parent_session);
  if (owner.empty()) return Fail(noOwner(ref));
  if (owner == strings::Trimmed(request.parent_session)) {
    // Run first so that a model or status mismatch is reported ahead of the general refusal; both
    // ways end in an error.
    TRY(validateMeta(meta, request));
    return Fail(
        Errorf("fork_from cannot be safely converted for subagent reference %q in the current conversation; "
               "use continue_from to continue it in place or start a fresh subagent for independent work",
               ref));
  }
  return PrepareContinue(ref, request);
}

}  // namespace kestrune::agent
