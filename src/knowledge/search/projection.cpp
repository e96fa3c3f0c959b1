#include "knowledge/search/projection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/json_table.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/terms.h"

namespace kestrune::knowledge::search {

// The file's records, outside the anonymous namespace so that their JSON functions
// (only some of which this file calls) are ordinary external ones.
namespace projection_detail {

struct persistentSearchDocument {
  std::string object_id;
  std::string object_type;
  std::string object_hash;
  std::string search_text;
  std::vector<std::string> tokens;
  std::string linked_item_id;
};

struct persistentSearchIndex {
  int64_t version = 0;
  std::string signature;
  std::vector<persistentSearchDocument> documents;
};

constexpr auto kPersistentSearchDocumentFields = json::Fields(
    json::Field{"objectId", &persistentSearchDocument::object_id},
    json::Field{"objectType", &persistentSearchDocument::object_type},
    json::Field{"objectHash", &persistentSearchDocument::object_hash},
    json::Field{"searchText", &persistentSearchDocument::search_text},
    json::Field{"tokens", &persistentSearchDocument::tokens},
    json::Field{"linkedItemId", &persistentSearchDocument::linked_item_id, json::Omit::kEmpty});

constexpr auto kPersistentSearchIndexFields =
    json::Fields(json::Field{"version", &persistentSearchIndex::version},
                 json::Field{"signature", &persistentSearchIndex::signature},
                 json::Field{"documents", &persistentSearchIndex::documents});

KESTRUNE_JSON_RECORD(persistentSearchDocument, kPersistentSearchDocumentFields, "persistentSearchDocument")
KESTRUNE_JSON_RECORD(persistentSearchIndex, kPersistentSearchIndexFields, "persistentSearchIndex")

}  // namespace projection_detail

namespace {

using projection_detail::kPersistentSearchIndexFields;
using projection_detail::persistentSearchDocument;
using projection_detail::persistentSearchIndex;

Result<std::vector<ObjectPointer>> SearchablePointers(Service& service) {
  return service.store().ListPointers(searchableObjectTypes());
}

// The file's bytes, read below the store root without following links; an error for
// a missing, linked, non-regular or oversized file.
Result<std::string> ReadProjectionBytes(Service& service) {
  fileutil::Root root = TRY(fileutil::Root::Open(service.store().Root()));
  return fileutil::ReadFileRootStrictReauthorizedBounded(&root, kSearchProjectionFile, kMaxSearchProjectionBytes);
}

Result<persistentSearchIndex> ReadProjection(Service& service) {
  std::string bytes = TRY(ReadProjectionBytes(service));
  persistentSearchIndex index;
  if (Error err = json::DecodeText(bytes, &index, kPersistentSearchIndexFields, "persistentSearchIndex")) {
    return Fail(err);
  }
  return index;
}

struct TokenKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Whether token is its own fold key: lower-case ASCII letters and digits only, as the
// writer's tokens nearly always are.
bool OwnFoldKey(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// What a query asks of each projection document, prepared once per search.
struct ProjectionQuery {
  explicit ProjectionQuery(std::string_view primary_query) : primary(primary_query) {}
  // The fold keys of the trimmed query tokens: a document token matches one exactly
  // when capture::containsFold would find it (the tokens are stored lower-cased, so
  // most of them are their own key).
  std::unordered_set<std::string, TokenKeyHash, std::equal_to<>> token_keys;
  std::vector<std::string> lowered_terms;
  bool any_blank_term = false;
  ShingleQuery primary;
};

bool ProjectionDocumentMatches(const persistentSearchDocument& doc, const ProjectionQuery& query) {
  if (!query.token_keys.empty()) {
    for (const std::string& token : doc.tokens) {
      if (OwnFoldKey(token) ? query.token_keys.contains(std::string_view(token))
                            : query.token_keys.contains(strings::FoldKey(strings::TrimSpace(token)))) {
        return true;
      }
    }
  }
  // The writer stores the search text lower-cased (the placeholder has no capitals).
  if (query.any_blank_term) return true;
  for (const std::string& term : query.lowered_terms) {
    if (strings::Contains(doc.search_text, term)) return true;
  }
  return query.primary.Similarity(doc.search_text) >= 0.18;
}

std::vector<std::string> DistinctTokens(std::string_view text) {
  return uniqueStrings(tokenize(text));
}

// Removes the file, as a writer does when its own encoding may not be written.
void DropProjectionFile(Service& service) { (void)purgeManagedSearchProjection(service); }

}  // namespace

const std::vector<std::string>& searchableObjectTypes() {
  static const std::vector<std::string> types = {"source",        "snapshot",         "knowledge_item",
                                                 "wiki_page",     "claim",            "evidence_span",
                                                 "knowledge_schema", "deletion_job", "alias_rule"};
  return types;
}

std::string searchProjectionPath(Service& service) {
  return service.store().Root() + "/" + std::string(kSearchProjectionFile);
}

Result<std::string> searchProjectionSignature(Service& service) {
  std::vector<ObjectPointer> pointers = TRY(SearchablePointers(service));
  std::string text;
  for (const ObjectPointer& p : pointers) {
    text += p.type;
    text += '\0';
    text += p.id;
    text += '\0';
    text += p.object_hash;
    text += '\n';
  }
  return hashBytes(text);
}

Result<uint64_t> searchProjectionWatermark(Service& service) {
  std::vector<ObjectPointer> pointers = TRY(SearchablePointers(service));
  uint64_t high = 0;
  for (const ObjectPointer& p : pointers) high = std::max(high, p.sequence);
  return high;
}

SearchCandidates persistentSearchCandidates(Service& service, std::string_view primary,
                                            std::span<const std::string> expanded) {
  SearchCandidates out;
  auto signature = searchProjectionSignature(service);
  if (!signature) return out;
  out.signature = *signature;
  auto index = ReadProjection(service);
  if (!index || index->version != kSearchProjectionVersion || index->signature != out.signature) return out;
  out.ids["wiki_page"];
  out.ids["knowledge_item"];
  ProjectionQuery query(primary);
  for (const std::string& token : tokenize(strings::Join(std::vector(expanded.begin(), expanded.end()), " "))) {
    query.token_keys.insert(strings::FoldKey(strings::TrimSpace(token)));
  }
  for (const std::string& term : expanded) {
    std::string lowered = lowerTrimmed(term);
    if (lowered.empty()) query.any_blank_term = true;
    query.lowered_terms.push_back(std::move(lowered));
  }
  for (const persistentSearchDocument& doc : index->documents) {
    if (!ProjectionDocumentMatches(doc, query)) continue;
    out.ids[doc.object_type].insert(doc.object_id);
    if (!doc.linked_item_id.empty() && doc.linked_item_id != doc.object_id) {
      out.ids["knowledge_item"].insert(doc.linked_item_id);
    }
  }
  out.usable = true;
  return out;
}

Result<std::vector<StoredObject>> loadSearchObjects(Service& service, std::string_view type,
                                                    const SearchCandidates& candidates) {
  if (!candidates.usable) return service.store().List(type);
  std::vector<StoredObject> out;
  auto it = candidates.ids.find(type);
  if (it == candidates.ids.end()) return out;
  for (const std::string& id : it->second) out.push_back(TRY(service.store().Get(type, id)));
  return out;
}

RedactedText redactProtectedSearchProjectionObserved(std::string_view text, const SensitiveTextClassifier& classify,
                                                     const ByteClearObserver& observer) {
  auto spans = capture::highConfidenceProtectedSpansObserved(text, classify, observer);
  RedactedText out;
  if (!spans) {
    out.err = spans.error();
    return out;
  }
  if (spans->empty()) {
    out.text = std::string(text);
    return out;
  }
  std::string buffer(text);
  bool replaced = false;
  for (auto span = spans->rbegin(); span != spans->rend(); ++span) {
    if (span->confidence < capture::kProtectedConfidence) continue;
    if (span->start < 0 || span->start >= span->end || span->end > static_cast<int64_t>(buffer.size())) continue;
    auto next = replaceOwnedBytesClearing(buffer, span->start, span->end, kProtectedPlaceholder, observer);
    if (!next) {
      clearOwnedBytes(observer, buffer);
      out.err = next.error();
      return out;
    }
    buffer = std::move(*next);
    replaced = true;
  }
  out.text = ownedBufferToStringClearing(&buffer, observer);
  out.redacted = replaced;
  return out;
}

void persistSearchProjection(Service& service, std::span<const ProjectionInput> documents,
                             std::string_view signature) {
  const SensitiveTextClassifier& classify = service.hooks().classify_sensitive_text;
  if (!classify) return;  // unscreened text never reaches a derived file
  persistentSearchIndex index;
  index.version = kSearchProjectionVersion;
  index.signature = std::string(signature);
  if (strings::IsBlank(index.signature)) {
    auto now = searchProjectionSignature(service);
    if (!now) return;
    index.signature = *now;
  }
  index.documents.reserve(documents.size());
  for (const ProjectionInput& doc : documents) {
    RedactedText redacted = redactProtectedSearchProjectionObserved(doc.search_text, classify, service.byteClearObserver);
    if (redacted.err) return;
    persistentSearchDocument record;
    record.object_id = std::string(doc.object_id);
    record.object_type = std::string(doc.object_type);
    if (!redacted.redacted) record.object_hash = std::string(doc.object_hash);
    record.tokens = DistinctTokens(redacted.text);
    record.linked_item_id = std::string(doc.linked_item_id);
    record.search_text = std::move(redacted.text);
    index.documents.push_back(std::move(record));
  }
  std::sort(index.documents.begin(), index.documents.end(),
            [](const persistentSearchDocument& a, const persistentSearchDocument& b) {
              if (a.object_type != b.object_type) return a.object_type < b.object_type;
              return a.object_id < b.object_id;
            });
  std::string encoded;
  if (Error err = json::Append(encoded, index, kPersistentSearchIndexFields)) return;
  if (static_cast<int64_t>(encoded.size()) > kMaxSearchProjectionBytes) {
    // No reader would use it, and every search would otherwise write it again.
    DropProjectionFile(service);
    return;
  }
  (void)fileutil::AtomicWriteFile(searchProjectionPath(service), encoded, 0600);
}

SearchIndexStatus ReadSearchIndexStatus(Service& service) {
  SearchIndexStatus out;
  out.version = kSearchProjectionVersion;
  auto signature = searchProjectionSignature(service);
  if (!signature) return out;
  out.signature = *signature;
  auto index = ReadProjection(service);
  if (!index) return out;
  out.version = index->version;
  out.signature = index->signature;
  out.current = index->version == kSearchProjectionVersion && index->signature == *signature;
  out.document_count = static_cast<int64_t>(index->documents.size());
  return out;
}

Error purgeManagedSearchProjection(Service& service) {
  const std::string path = searchProjectionPath(service);
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("remove search projection %s: %s", path, std::strerror(errno));
}

}  // namespace kestrune::knowledge::search
