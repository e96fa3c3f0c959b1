// A note a person saved, as the tests of the desktop and the page put it in a store:
// each of its sources with one snapshot of its text and one span over all of it, and
// the item resting on every span, its body the sources' texts one per line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::testing {

struct SeedSource {
  std::string key;  // the ids are "src-<key>", "snap-<key>", "ev-<key>", "lineage-<key>"
  std::string title;
  std::string text;
};

struct SeedNote {
  std::string key;  // the item is "item-<key>"
  std::string title;
  std::vector<SeedSource> sources;
  Time at = {};
  std::string conflict_state = "clear";
  std::vector<std::string> tags = {};
  std::vector<std::string> project_ids = {};
};

// An item or claim as extraction leaves it: current, active, made at at.
template <class Record>
void SetExtractedAndCurrent(Record& r, std::string support, std::string conflict, Time at) {
  r.assertion_state = "extracted";
  r.support_state = std::move(support);
  r.conflict_state = std::move(conflict);
  r.validity_state = "current";
  r.lifecycle_state = "active";
  r.created_at = r.updated_at = at;
}

// The note's objects, sources first, as one commit's values.
inline std::vector<CommitValue> SeedNoteValues(const SeedNote& note) {
  std::vector<CommitValue> values;
  KnowledgeItem item;
  item.id = "item-" + note.key;
  item.kind = "note";
  item.capture_mode = "user_saved";
  item.title = note.title;
  for (const SeedSource& s : note.sources) {
    Source src;
    src.id = "src-" + s.key;
    src.type = "file";
    src.title = s.title;
    src.lineage_id = "lineage-" + s.key;
    src.authorized_ops = {"read", "index"};
    src.created_at = src.updated_at = note.at;
    Snapshot snap;
    snap.id = "snap-" + s.key;
    snap.source_id = src.id;
    snap.content = s.text;
    snap.content_hash = hashBytes(s.text);
    snap.mime = "text/markdown";
    snap.observed_at = note.at;
    snap.version = 1;
    EvidenceSpan span;
    span.id = "ev-" + s.key;
    span.snapshot_id = snap.id;
    span.end = static_cast<int64_t>(s.text.size());
    span.line_start = span.line_end = 1;
    span.span_hash = hashBytes(s.text);
    item.body += (item.body.empty() ? "" : "\n") + s.text;
    item.source_ids.push_back(src.id);
    item.evidence_ids.push_back(span.id);
    values.push_back(MakeCommitValue("source", src.id, src).value());
    values.push_back(MakeCommitValue("snapshot", snap.id, snap).value());
    values.push_back(MakeCommitValue("evidence_span", span.id, span).value());
  }
  item.tags = note.tags;
  item.project_ids = note.project_ids;
  SetExtractedAndCurrent(item, note.sources.size() > 1 ? "multi_lineage" : "single_lineage", note.conflict_state,
                         note.at);
  values.push_back(MakeCommitValue("knowledge_item", item.id, item).value());
  return values;
}

// Two claims of one wiki page that disagree on a value, their suspected conflict, and a
// candidate proposing a fact: what the library shows a person to settle.
struct SeedDispute {
  std::string page_id;
  std::string subject, predicate;
  std::pair<std::string, std::string> first, second;  // each claim's id and value
  std::string source_id, evidence_id;
  std::string conflict_id, conflict_reason;
  std::string proposed_id, proposed_title, proposed_body;
  std::string candidate_id, candidate_reason;
  Time at = {};
};

// The dispute's claims, conflict and candidate, as one commit's values.
inline std::vector<CommitValue> SeedDisputeValues(const SeedDispute& d) {
  auto claim = [&](const std::pair<std::string, std::string>& id_value) {
    Claim c;
    c.id = id_value.first;
    c.page_id = d.page_id;
    c.subject = d.subject;
    c.predicate = d.predicate;
    c.value = id_value.second;
    c.source_ids = {d.source_id};
    c.evidence_ids = {d.evidence_id};
    SetExtractedAndCurrent(c, "single_lineage", "suspected", d.at);
    return MakeCommitValue("claim", c.id, c).value();
  };
  ClaimConflict conflict;
  conflict.id = d.conflict_id;
  conflict.claim_ids = std::vector<std::string>{d.first.first, d.second.first};
  conflict.evidence_ids = std::vector<std::string>{d.evidence_id};
  conflict.reason = d.conflict_reason;
  conflict.state = "suspected";
  conflict.created_at = conflict.updated_at = d.at;
  KnowledgeItem proposed;
  proposed.id = d.proposed_id;
  proposed.kind = "fact";
  proposed.capture_mode = "user_saved";
  proposed.title = d.proposed_title;
  proposed.body = d.proposed_body;
  proposed.source_ids = {d.source_id};
  proposed.evidence_ids = {d.evidence_id};
  SetExtractedAndCurrent(proposed, "single_lineage", "clear", d.at);
  Candidate candidate;
  candidate.id = d.candidate_id;
  candidate.proposed_type = "knowledge_item";
  candidate.proposed_object.bytes = EncodePayload(proposed).value();
  candidate.evidence_ids = std::vector<std::string>{d.evidence_id};
  candidate.risk = "medium";
  candidate.reason = d.candidate_reason;
  candidate.created_at = d.at;
  return {claim(d.first), claim(d.second), MakeCommitValue("claim_conflict", conflict.id, conflict).value(),
          MakeCommitValue("candidate", candidate.id, candidate).value()};
}

}  // namespace kestrune::knowledge::testing
