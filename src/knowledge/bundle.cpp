#include "knowledge/bundle.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/json_shape.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/json_text.h"
#include "base/json_tokens.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/types.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge {

constexpr auto kBundleObjectFields = json::Fields(
    json::Field{"type", &KnowledgeBundleObject::type}, json::Field{"id", &KnowledgeBundleObject::id},
    json::Field{"objectHash", &KnowledgeBundleObject::object_hash},
    json::Field{"value", &KnowledgeBundleObject::value});
KESTRUNE_JSON_RECORD(KnowledgeBundleObject, kBundleObjectFields, "KnowledgeBundleObject")

namespace {

constexpr std::string_view kBundleRuntimeTypes[] = {
    "ai_raw_audit",    "deletion_job",      "policy_grant",        "compilation_run",     "context_receipt",
    "policy_decision", "migration_journal", "compilation_receipt", "compilation_rollback"};

constexpr std::string_view kBundleProtectedText =
    "standard knowledge backup contains protected material; use protected knowledge migration";
constexpr std::string_view kBundleSourceMetaText = "knowledge backup source protected metadata is invalid";

constexpr auto kBundleFields =
    json::Fields(json::Field{"formatVersion", &KnowledgeBundle::format_version},
                 json::Field{"product", &KnowledgeBundle::product},
                 json::Field{"exportedAt", &KnowledgeBundle::exported_at},
                 json::Field{"headSequence", &KnowledgeBundle::head_sequence},
                 json::Field{"headChainHash", &KnowledgeBundle::head_chain_hash},
                 json::Field{"protectedItemCount", &KnowledgeBundle::protected_item_count, json::Omit::kZero},
                 json::Field{"protectedPayloadsExcluded", &KnowledgeBundle::protected_payloads_excluded,
                             json::Omit::kZero},
                 json::Field{"objects", &KnowledgeBundle::objects},
                 json::Field{"bundleHash", &KnowledgeBundle::bundle_hash});

constexpr auto kBundleImportResultFields =
    json::Fields(json::Field{"bundleHash", &KnowledgeBundleImportResult::bundle_hash},
                 json::Field{"imported", &KnowledgeBundleImportResult::imported},
                 json::Field{"skipped", &KnowledgeBundleImportResult::skipped},
                 json::Field{"excludedRuntime", &KnowledgeBundleImportResult::excluded_runtime},
                 json::Field{"sequence", &KnowledgeBundleImportResult::sequence},
                 json::Field{"cancelled", &KnowledgeBundleImportResult::cancelled, json::Omit::kZero});

// Only the protected span count of a source: decoding the whole record would make
// copies of its text that nobody wipes. The key matches as the full record's does.
struct BundleSourceProtectedMeta {
  int64_t protected_span_count = 0;
};
constexpr auto kBundleSourceMetaFields =
    json::Fields(json::Field{"protectedSpanCount", &BundleSourceProtectedMeta::protected_span_count});

// The source's protected span count, or the metadata error.
Result<int64_t> BundleSourceProtectedCount(std::string_view payload) {
  BundleSourceProtectedMeta meta;
  if (json::DecodeText(payload, &meta, kBundleSourceMetaFields, "Source") || meta.protected_span_count < 0) {
    return Fail(Error::New(std::string(kBundleSourceMetaText)));
  }
  return meta.protected_span_count;
}

// Runs fn when the scope ends, whichever way it is left.
template <class F>
struct BundleOnExit {
  F fn;
  ~BundleOnExit() { fn(); }
};
template <class F>
BundleOnExit(F) -> BundleOnExit<F>;

ProtectedTextCheck BundleDetector(const Service& service) {
  return [&service](std::string_view text) -> Error {
    auto spans = service.hooks().protected_spans(text, service.byteClearObserver);
    if (!spans) return spans.error();
    if (!spans->empty()) return Error::New("protected span found");
    return {};
  };
}

Error BundleNeedsDetector(const Service& service) {
  if (service.hooks().protected_spans) return {};
  return Error::New("standard knowledge backup requires the protected-content detector");
}

bool BundleHeaderValid(const KnowledgeBundle& b) {
  if (b.format_version != kKnowledgeBundleFormatVersion || b.product != kKnowledgeBundleProduct) return false;
  if (b.exported_at.IsZero() || !validHash(b.head_chain_hash)) return false;
  if (b.protected_item_count < 0) return false;
  return b.protected_item_count == 0 || b.protected_payloads_excluded;
}

// The working state of one import: what the commit will carry, and every buffer to
// wipe when the import ends.
struct BundleImportWork {
  CommitRequest request;
  std::set<std::string, std::less<>> seen;
  int64_t protected_sum = 0;
  int64_t skipped = 0;
  int64_t excluded_runtime = 0;
};

// Steps a to h for one object; adds its upsert or precondition to work.
Error BundleImportObject(Service& service, const ProtectedTextCheck& check, const KnowledgeBundleObject& obj,
                         BundleImportWork& work) {
  const auto& observer = service.byteClearObserver;
  if (!validBundleObjectIdentity(obj.type, obj.id, check)) {
    return Error::New("knowledge backup contains an invalid object identity");
  }
  std::string key = obj.type + std::string(1, '\0') + obj.id;
  if (!work.seen.insert(std::move(key)).second)
    return Error::New("knowledge backup contains a duplicate object");
  TRY(rejectProtectedCanonicalBundleJSON(obj.value.bytes, check, observer));

  std::string payload;
  BundleOnExit wipe_payload{[&] { clearOwnedBytes(observer, payload); }};
  if (hashBytes(obj.value.bytes) == obj.object_hash) {
    payload = obj.value.bytes;
  } else if (auto compact = json::Compact(obj.value.bytes);
             compact && hashBytes(*compact) == obj.object_hash) {
    payload = std::move(*compact);
  } else {
    if (compact) clearOwnedBytes(observer, *compact);
    return Error::New("knowledge backup object failed integrity validation");
  }
  if (validateObjectPayload(obj.type, obj.id, payload)) {
    return Error::New("knowledge backup object failed semantic validation");
  }
  if (obj.type == "source") {
    int64_t count = TRY(BundleSourceProtectedCount(payload));
    if (count > std::numeric_limits<int64_t>::max() - work.protected_sum) {
      return Error::New(std::string(kBundleSourceMetaText));
    }
    work.protected_sum += count;
  }
  if (IsRuntimeObjectType(obj.type)) {
    ++work.excluded_runtime;
    return {};
  }

  auto local = service.store().Get(obj.type, obj.id);
  if (local) {
    clearOwnedBytes(observer, local->value);
    if (local->object_hash != obj.object_hash) {
      return Error::New(
          "knowledge backup conflicts with a local object; restore was stopped without overwriting");
    }
    work.request.preconditions.push_back({obj.type, obj.id, obj.object_hash, false});
    ++work.skipped;
    return {};
  }
  if (!isNotFound(local.error())) return local.error();
  auto upsert = NewUpsertPayload(obj.type, obj.id, std::move(payload));
  if (!upsert) return Error::New("knowledge backup object could not be prepared");
  work.request.mutations.push_back(std::move(*upsert));
  work.request.preconditions.push_back({obj.type, obj.id, "", true});
  return {};
}

}  // namespace

void to_json(Json& j, const KnowledgeBundleImportResult& v) {
  json::Encode(j, v, kBundleImportResultFields);
}
KESTRUNE_WIRE_RECORD(KnowledgeBundleImportResult, kBundleImportResultFields, "KnowledgeBundleImportResult");

Result<std::string> EncodeBundle(const KnowledgeBundle& bundle) {
  std::string out;
  TRY(json::Append(out, bundle, kBundleFields));
  return out;
}

Error DecodeBundle(std::string_view text, KnowledgeBundle* out) {
  return json::DecodeText(text, out, kBundleFields, "KnowledgeBundle");
}

bool IsRuntimeObjectType(std::string_view type) {
  return std::find(std::begin(kBundleRuntimeTypes), std::end(kBundleRuntimeTypes), type) !=
         std::end(kBundleRuntimeTypes);
}

std::vector<std::string_view> ExportedObjectTypes() {
  std::vector<std::string_view> out;
  for (std::string_view t : kSupportedObjectTypes.values) {
    if (!IsRuntimeObjectType(t)) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string knowledgeBundleHash(const KnowledgeBundle& bundle) {
  std::string text;
  for (const std::string& field : {std::to_string(bundle.format_version), bundle.product,
                                   std::to_string(bundle.head_sequence), bundle.head_chain_hash}) {
    text.append(field).push_back('\n');
  }
  if (bundle.protected_item_count != 0 || bundle.protected_payloads_excluded) {
    text.append("protected").push_back('\0');
    text.append(std::to_string(bundle.protected_item_count)).push_back('\0');
    text.append(bundle.protected_payloads_excluded ? "true" : "false").push_back('\n');
  }
  std::vector<const KnowledgeBundleObject*> order;
  order.reserve(bundle.objects.size());
  for (const KnowledgeBundleObject& o : bundle.objects) order.push_back(&o);
  std::sort(order.begin(), order.end(), [](const KnowledgeBundleObject* a, const KnowledgeBundleObject* b) {
    return std::tie(a->type, a->id) < std::tie(b->type, b->id);
  });
  for (const KnowledgeBundleObject* o : order) {
    text.append(o->type).push_back('\0');
    text.append(o->id).push_back('\0');
    text.append(o->object_hash).push_back('\n');
  }
  return hashBytes(text);
}

bool containsBareHashSegment(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // The ASCII hexadecimal digits, as isxdigit gives them, without its call per byte.
    const char c = i < text.size() ? text[i] : '\0';
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) {
      ++run;
      continue;
    }
    if (run == 64) return true;
    run = 0;
  }
  return false;
}

Error rejectProtectedCanonicalBundleJSON(std::string_view payload, const ProtectedTextCheck& check,
                                         const std::function<void(std::string_view)>& observer) {
  std::string copy(payload);
  BundleOnExit wipe{[&] { clearOwnedBytes(observer, copy); }};
  json::Tokenizer tok(copy);
  for (;;) {
    auto t = tok.Next();
    if (!t) return Error::New(std::string(kBundleProtectedText));
    if (t->kind == json::TokenKind::kEnd) return {};
    if (t->kind == json::TokenKind::kString && check(t->text))
      return Error::New(std::string(kBundleProtectedText));
  }
}

bool validBundleObjectIdentity(std::string_view type, std::string_view id, const ProtectedTextCheck& check) {
  if (!IsSupportedObjectType(type) || validateIdentifier(id) || containsBareHashSegment(id)) return false;
  return !check(id);
}

void clearBundleStoredObjects(std::vector<StoredObject>& objects,
                              const std::function<void(std::string_view)>& observer) {
  for (StoredObject& o : objects) {
    clearOwnedBytes(observer, o.value);
    o.value.clear();
  }
}

Result<Store::BundleReadView> Store::bundleReadView(
    std::span<const std::string_view> types, const std::function<void(std::string_view)>& observer) const {
  std::shared_lock lock(mu_);
  BundleReadView view;
  view.status = StoreStatus{root_,
                            state_.head.sequence,
                            state_.head.chain_hash,
                            read_only_,
                            issue_,
                            0,
                            static_cast<int64_t>(state_.operations.size())};
  for (const auto& [type, objects] : state_.objects)
    view.status.object_count += static_cast<int64_t>(objects.size());
  for (std::string_view type : types) {
    if (!IsSupportedObjectType(type)) {
      clearBundleStoredObjects(view.objects, observer);
      return Fail(Error::New("knowledge backup requested unsupported object type"));
    }
    auto t = state_.objects.find(type);
    if (t == state_.objects.end()) continue;
    for (const auto& [id, ptr] : t->second) {  // the map keeps ids in byte order
      auto read = readObjectRetryingAbsence(ptr.object_hash);
      if (!read) {
        clearBundleStoredObjects(view.objects, observer);
        return Fail(read.error());
      }
      view.objects.push_back(StoredObject{std::string(type), id, ptr.sequence, ptr.object_hash, *read});
      clearOwnedBytes(observer, *read);
    }
  }
  return view;
}

Result<KnowledgeBundle> Service::ExportBundle() {
  TRY(BundleNeedsDetector(*this));
  const std::vector<std::string_view> types = ExportedObjectTypes();
  Store::BundleReadView view = TRY(store().bundleReadView(types, byteClearObserver));
  KnowledgeBundle bundle;
  BundleOnExit wipe{[&] { clearBundleStoredObjects(view.objects, byteClearObserver); }};
  auto fail = [&](std::string_view text) {
    for (KnowledgeBundleObject& o : bundle.objects) clearOwnedBytes(byteClearObserver, o.value.bytes);
    return Fail(Error::New(std::string(text)));
  };

  bundle.format_version = kKnowledgeBundleFormatVersion;
  bundle.product = std::string(kKnowledgeBundleProduct);
  bundle.exported_at = utcNow();
  bundle.head_sequence = view.status.sequence;
  bundle.head_chain_hash = view.status.chain_hash;
  bundle.protected_payloads_excluded = true;
  const ProtectedTextCheck check = BundleDetector(*this);
  bundle.objects.reserve(view.objects.size());
  for (const StoredObject& o : view.objects) {
    if (rejectProtectedCanonicalBundleJSON(o.value, check, byteClearObserver))
      return fail(kBundleProtectedText);
    if (o.type == "source") {
      auto count = BundleSourceProtectedCount(o.value);
      if (!count || *count > std::numeric_limits<int64_t>::max() - bundle.protected_item_count) {
        return fail(kBundleSourceMetaText);
      }
      bundle.protected_item_count += *count;
    }
    bundle.objects.push_back({o.type, o.id, o.object_hash, json::RawMessage{o.value}});
  }
  bundle.bundle_hash = knowledgeBundleHash(bundle);
  return bundle;
}

// The operation id names the bundle and the head the import saw: a retry against the
// same head is recognised as a repeat, while restoring the same backup again after
// the store moved on (objects purged, history compacted) is an operation of its own.
Result<KnowledgeBundleImportResult> Service::ImportBundle(const Context& ctx, const KnowledgeBundle& bundle) {
  TRY(BundleNeedsDetector(*this));
  TRY(ctx.Err());
  if (!BundleHeaderValid(bundle))
    return Fail(Error::New("knowledge backup header is invalid or unsupported"));
  if (!validHash(bundle.bundle_hash) || bundle.bundle_hash != knowledgeBundleHash(bundle)) {
    return Fail(Error::New("knowledge backup checksum does not match its contents"));
  }

  BundleImportWork work;
  BundleOnExit wipe{[&] {
    for (Mutation& m : work.request.mutations) clearOwnedBytes(byteClearObserver, m.value);
  }};
  const std::string head_chain = store().Status().chain_hash;
  const ProtectedTextCheck check = BundleDetector(*this);
  for (const KnowledgeBundleObject& obj : bundle.objects) {
    TRY(BundleImportObject(*this, check, obj, work));
  }
  if (work.protected_sum != bundle.protected_item_count) {
    return Fail(Error::New("knowledge backup protected exclusion metadata does not match canonical sources"));
  }

  KnowledgeBundleImportResult result;
  if (!work.request.mutations.empty()) {
    work.request.operation_id = stableID("op", {"import-bundle", bundle.bundle_hash, head_chain});
    work.request.reason = "merge explicit Kestrune knowledge backup";
    CommitResult committed = TRY(store().Commit(ctx, work.request));
    result.imported = static_cast<int64_t>(work.request.mutations.size());
    result.sequence = committed.sequence;
  } else {
    StoreStatus status = TRY(store().VerifyPreconditions(ctx, work.request.preconditions));
    result.sequence = status.sequence;
  }
  result.bundle_hash = bundle.bundle_hash;
  result.skipped = work.skipped;
  result.excluded_runtime = work.excluded_runtime;
  return result;
}

}  // namespace kestrune::knowledge
