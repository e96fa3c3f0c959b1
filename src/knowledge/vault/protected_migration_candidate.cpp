// The migration's writing side, in memory: the whole store as it will be after the
// cutover, with every secret replaced by the placeholder of its vault item, evidence
// ranges and line numbers moved onto the redacted texts, source counters raised, ids
// derived from a secret replaced everywhere they occur, the journal record, and the
// mutations with the preconditions that guard each one.
#include <limits>
#include <memory>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "knowledge/capture/conversation.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/ids.h"
#include "knowledge/vault/protected_migration.h"

namespace kestrune::knowledge::vault {
namespace {

// A decoded JSON value with numbers kept as their literal text.
struct migrationJSON {
  json::TokenKind kind = json::TokenKind::kNull;
  std::string text;  // string or number literal
  std::vector<migrationJSON> items;
  std::map<std::string, migrationJSON> members;  // a repeated key: the last wins
};

Result<migrationJSON> decodeJSONValue(json::Tokenizer& tok, const json::Token& first) {
  migrationJSON v;
  v.kind = first.kind;
  switch (first.kind) {
    case json::TokenKind::kString:
    case json::TokenKind::kNumber:
      v.text = std::string(first.text);
      return v;
    case json::TokenKind::kTrue:
    case json::TokenKind::kFalse:
    case json::TokenKind::kNull:
      return v;
    case json::TokenKind::kBeginArray:
      while (tok.More()) {
        json::Token t = TRY(tok.Next());
        v.items.push_back(TRY(decodeJSONValue(tok, t)));
      }
      TRY(tok.Next());
      return v;
    case json::TokenKind::kBeginObject:
      while (tok.More()) {
        std::string key(TRY(tok.Next()).text);
        json::Token t = TRY(tok.Next());
        v.members[key] = TRY(decodeJSONValue(tok, t));
      }
      TRY(tok.Next());
      return v;
    default:
      return Fail(Errorf("%w: unexpected token at offset %d", json::kErrSyntax, first.offset));
  }
}

bool rewriteJSONValue(migrationJSON& v, const std::map<std::string, std::string>& remap) {
  switch (v.kind) {
    case json::TokenKind::kString: {
      auto it = remap.find(v.text);
      if (it == remap.end()) return false;
      v.text = it->second;
      return true;
    }
    case json::TokenKind::kBeginArray: {
      bool changed = false;
      for (migrationJSON& item : v.items) changed = rewriteJSONValue(item, remap) || changed;
      return changed;
    }
    case json::TokenKind::kBeginObject: {
      bool changed = false;
      for (auto& [key, member] : v.members) changed = rewriteJSONValue(member, remap) || changed;
      return changed;
    }
    default:
      return false;
  }
}

void encodeJSONValue(std::string& out, const migrationJSON& v) {
  switch (v.kind) {
    case json::TokenKind::kString:
      AppendJsonString(out, v.text);
      return;
    case json::TokenKind::kNumber:
      out += v.text;
      return;
    case json::TokenKind::kTrue:
      out += "true";
      return;
    case json::TokenKind::kFalse:
      out += "false";
      return;
    case json::TokenKind::kBeginArray: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        encodeJSONValue(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case json::TokenKind::kBeginObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.members) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        encodeJSONValue(out, member);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
  }
}

// The candidate while it is built.
class candidateBuilder {
 public:
  candidateBuilder(const protectedMigrationPlan& plan, const std::vector<std::string>& item_ids,
                   const SensitiveTextClassifier& classify)
      : plan_(plan), ids_(item_ids), classify_(classify) {}

  protectedMigrationCandidate c;
  std::map<std::string, std::string> read_hashes;  // key -> object hash as read
  std::map<std::string, Mutation> mutations;

  template <class T>
  Error upsert(std::string_view type, std::string_view id, const T& value) {
    Mutation m = TRY(NewUpsert(type, id, value));
    file(std::move(m));
    return {};
  }
  void file(Mutation m) {
    const std::string key = migrationObjectKey(m.type, m.id);
    StoredObject o{m.type, m.id, 0, hashBytes(m.value), m.value};
    StoredObject& slot = c.objects[key];
    clearBytes(slot.value);  // the legacy value, secret and all
    slot = std::move(o);
    mutations[key] = std::move(m);
  }

  Result<protectedMigrationRedaction> text(std::string_view t) const {
    return redactProtectedMigrationText(t, plan_, ids_, classify_);
  }
  // Redacts s in place; whether it changed.
  Result<bool> field(std::string& s) const {
    protectedMigrationRedaction r = TRY(text(s));
    if (!r.changed) return false;
    clearBytes(s);
    s = std::move(r.text);
    return true;
  }
  Result<bool> list(std::vector<std::string>& list) const {
    bool changed = false;
    for (std::string& s : list) changed = TRY(field(s)) || changed;
    return changed;
  }

 private:
  const protectedMigrationPlan& plan_;
  const std::vector<std::string>& ids_;
  const SensitiveTextClassifier& classify_;
};

Result<bool> redactItem(const candidateBuilder& b, KnowledgeItem& v) {
  bool changed = TRY(b.field(v.title));
  changed = TRY(b.field(v.body)) || changed;
  changed = TRY(b.field(v.summary)) || changed;
  return TRY(b.list(v.tags)) || changed;
}
Result<bool> redactPage(const candidateBuilder& b, WikiPage& v) {
  bool changed = TRY(b.field(v.title));
  changed = TRY(b.field(v.summary)) || changed;
  changed = TRY(b.field(v.body)) || changed;
  return TRY(b.list(v.tags)) || changed;
}
Result<bool> redactRevision(const candidateBuilder& b, WikiRevision& v) {
  bool changed = TRY(b.field(v.title));
  changed = TRY(b.field(v.summary)) || changed;
  changed = TRY(b.field(v.body)) || changed;
  changed = TRY(b.field(v.change_summary)) || changed;
  return TRY(b.list(v.tags)) || changed;
}
Result<bool> redactClaim(const candidateBuilder& b, Claim& v) {
  bool changed = TRY(b.field(v.subject));
  changed = TRY(b.field(v.predicate)) || changed;
  changed = TRY(b.field(v.value)) || changed;
  for (auto& [key, value] : v.qualifiers) changed = TRY(b.field(value)) || changed;
  return changed;
}

template <class T, class F>
Error redactAll(candidateBuilder& b, std::string_view type, const std::vector<migrationObserved<T>>& records,
                F redact) {
  for (const auto& o : records) {
    T v = o.value;
    if (TRY(redact(b, v))) TRY(b.upsert(type, v.id, v));
  }
  return {};
}

Error applyIDRemap(candidateBuilder& b, const std::map<std::string, std::string>& remap) {
  if (remap.empty()) return {};
  std::map<std::string, StoredObject> next;
  for (auto& [key, o] : b.c.objects) {
    auto renamed = remap.find(o.id);
    const std::string new_id = renamed == remap.end() ? o.id : renamed->second;
    protectedMigrationRewrite rw = TRY(rewriteProtectedMigrationIDs(o.value, remap));
    const std::string new_key = migrationObjectKey(o.type, new_id);
    if (next.contains(new_key)) return kErrInvalidProtectedRequest;
    if (new_id != o.id) {
      b.mutations[key] = TRY(NewPurge(o.type, o.id));
      b.mutations[new_key] = TRY(NewUpsertPayload(o.type, new_id, rw.bytes));
    } else if (rw.changed) {
      b.mutations[key] = TRY(NewUpsertPayload(o.type, new_id, rw.bytes));
    }
    if (new_id != o.id || rw.changed) {
      o.value = b.mutations[new_key].value;
      o.object_hash = hashBytes(o.value);
      o.sequence = 0;
    }
    o.id = new_id;
    next[new_key] = std::move(o);
  }
  b.c.objects = std::move(next);
  return {};
}

}  // namespace

Result<protectedMigrationRewrite> rewriteProtectedMigrationIDs(
    std::string_view value, const std::map<std::string, std::string>& remap) {
  json::Tokenizer tok(value);
  json::Token first = TRY(tok.Next());
  migrationJSON v = TRY(decodeJSONValue(tok, first));
  if (json::Token end = TRY(tok.Next()); end.kind != json::TokenKind::kEnd)
    return Fail(Errorf("%w: trailing data", json::kErrSyntax));
  protectedMigrationRewrite out;
  if (!rewriteJSONValue(v, remap)) {
    out.bytes = std::string(value);
    return out;
  }
  encodeJSONValue(out.bytes, v);
  out.changed = true;
  return out;
}

Result<protectedMigrationRedaction> redactProtectedMigrationText(std::string_view text,
                                                                 const protectedMigrationPlan& plan,
                                                                 const std::vector<std::string>& item_ids,
                                                                 const SensitiveTextClassifier& classify) {
  protectedMigrationRedaction out;
  if (text.empty()) return out;
  std::vector<SensitiveSpan> spans = TRY(capture::highConfidenceProtectedSpans(text, classify));
  if (spans.empty()) {
    out.text = std::string(text);
    return out;
  }
  std::vector<std::string> ids;
  ids.reserve(spans.size());
  const auto len = static_cast<int64_t>(text.size());
  for (const SensitiveSpan& span : spans) {
    if (span.start < 0 || span.start >= span.end || span.end > len) return Fail(kErrInvalidProtectedRequest);
    const std::string_view bytes =
        text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start));
    size_t number = plan.secrets.size();
    for (size_t i = 0; i < plan.secrets.size(); ++i) {
      if (plan.secrets[i].value == bytes) {
        number = i;
        break;
      }
    }
    if (number >= plan.secrets.size() || number >= item_ids.size()) return Fail(kErrInvalidProtectedRequest);
    ids.push_back(item_ids[number]);
  }
  capture::protectedRedaction red = TRY(capture::redactProtectedCaptureContent(text, spans, ids));
  out.text = std::move(red.text);
  out.replacements = std::move(red.replacements);
  out.changed = true;
  return out;
}

Result<protectedMigrationCandidate> buildProtectedMigrationCandidate(
    const protectedMigrationPlan& plan, const std::vector<std::string>& item_ids,
    std::string_view operation_id, std::string_view journal_id, bool verified,
    const protectedMigrationInventory& inventory, std::string_view phase,
    const SensitiveTextClassifier& classify, const Time& now) {
  if (item_ids.size() != plan.secrets.size()) return Fail(kErrInvalidProtectedRequest);
  candidateBuilder b(plan, item_ids, classify);
  for (const StoredObject& o : inventory.objects) {
    const std::string key = migrationObjectKey(o.type, o.id);
    b.c.objects[key] = o;
    b.read_hashes[key] = o.object_hash;
  }

  struct changedSnapshot {
    std::vector<capture::protectedCaptureReplacement> replacements;
    std::string content;
  };
  std::map<std::string, changedSnapshot> snapshots;
  for (const auto& o : inventory.snapshots) {
    Snapshot v = o.value;
    protectedMigrationRedaction r = TRY(b.text(v.content));
    if (!r.changed) continue;
    clearBytes(v.content);
    v.content = std::move(r.text);
    v.content_hash = hashBytes(v.content);
    snapshots[v.id] = {std::move(r.replacements), v.content};
    TRY(b.upsert("snapshot", v.id, v));
  }
  TRY(redactAll(b, "knowledge_item", inventory.items, redactItem));
  TRY(redactAll(b, "wiki_page", inventory.pages, redactPage));
  TRY(redactAll(b, "wiki_revision", inventory.revisions, redactRevision));
  TRY(redactAll(b, "claim", inventory.claims, redactClaim));

  for (const auto& o : inventory.evidence) {
    auto snap = snapshots.find(o.value.snapshot_id);
    if (snap == snapshots.end()) continue;
    EvidenceSpan v = o.value;
    auto [start, end] = capture::remapProtectedRange(v.start, v.end, snap->second.replacements);
    const auto content_len = static_cast<int64_t>(snap->second.content.size());
    if (start < 0 || start >= end || end > content_len) return Fail(kErrInvalidProtectedRequest);
    v.start = start;
    v.end = end;
    const capture::LineRange lines = capture::lineRangeForBytes(snap->second.content, start, end);
    v.line_start = lines.first;
    v.line_end = lines.last;
    v.span_hash = hashBytes(std::string_view(snap->second.content)
                                .substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    if (v == o.value) continue;  // before every secret: nothing moved
    TRY(b.upsert("evidence_span", v.id, v));
  }

  for (const auto& o : inventory.sources) {
    auto found = plan.source_secrets.find(o.value.id);
    if (found == plan.source_secrets.end() || found->second.empty()) continue;
    Source v = o.value;
    const auto added = static_cast<int64_t>(found->second.size());
    if (v.protected_span_count < 0 || v.protected_span_count > std::numeric_limits<int64_t>::max() - added)
      return Fail(kErrInvalidProtectedRequest);
    v.protected_span_count += added;
    v.updated_at = now;
    TRY(b.upsert("source", v.id, v));
  }

  TRY(applyIDRemap(b, plan.id_remap));

  MigrationJournal& j = b.c.journal;
  j.id = std::string(journal_id);
  j.legacy_ref = std::string(kProtectedMigrationLegacyRef);
  j.legacy_hash = inventory.chain_hash;
  j.target_ids = item_ids;
  j.operation_id = std::string(operation_id);
  j.phase = std::string(phase);
  j.verified = verified;
  j.updated_at = now;
  TRY(b.upsert("migration_journal", j.id, j));

  for (auto& [key, m] : b.mutations) {
    ObjectPrecondition p{m.type, m.id, "", true};
    if (auto read = b.read_hashes.find(key); read != b.read_hashes.end()) {
      p.expected_hash = read->second;
      p.must_be_absent = false;
    }
    b.c.preconditions.push_back(std::move(p));
    b.c.mutations.push_back(std::move(m));
  }
  // Every object, scanned or not, must be free of every marker: a secret in a field
  // no scan reads stops the migration here rather than staying in the store.
  for (const auto& [key, o] : b.c.objects) {
    TRY(ensureProtectedMigrationBytesClean(o.value, plan.markers));
    TRY(ensureProtectedMigrationBytesClean(o.id, plan.markers));
  }
  return std::move(b.c);
}

}  // namespace kestrune::knowledge::vault
