// The migration's reading side: the inventory of the whole store, the plan of every
// distinct secret the stored texts hold with where it was found, the markers that
// betray a secret in any byte string, and the vault requests that save the secrets.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/hash.h"
#include "base/json.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"
#include "knowledge/vault/protected_migration.h"

namespace kestrune::knowledge::vault {
namespace {

// Appends a copy of the stored record together with its decoded form. The copy is needed because
// the caller still moves the same object into inv.objects afterwards. A payload that does not
// decode ends with kErrStoreCorrupt and adds nothing to the list.
template <class T>
Error decodeInto(const StoredObject& o, std::vector<migrationObserved<T>>& out) {
  migrationObserved<T> m{o, T{}};
  if (DecodePayload(o.value, &m.value)) return kErrStoreCorrupt;
  out.push_back(std::move(m));
  return {};
}

// Sorts a record into the typed list for its type. A type not named here, such as "entity" or
// "relation", is no error: it stays in inv.objects as raw bytes only, where its id is still
// checked for markers.
Error decodeObserved(protectedMigrationInventory& inv, const StoredObject& o) {
  if (o.type == "source") return decodeInto(o, inv.sources);
  if (o.type == "snapshot") return decodeInto(o, inv.snapshots);
  if (o.type == "knowledge_item") return decodeInto(o, inv.items);
  if (o.type == "wiki_page") return decodeInto(o, inv.pages);
  if (o.type == "wiki_revision") return decodeInto(o, inv.revisions);
  if (o.type == "claim") return decodeInto(o, inv.claims);
  if (o.type == "evidence_span") return decodeInto(o, inv.evidence);
  return {};
}

// Strips ASCII blanks from both ends, so " proj-b " and "proj-b" count as one id. Text of blanks
// alone becomes an empty string, which the callers skip.
std::string trimmed(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An empty needle is refused here, because memmem would find it in any text and one empty marker
// would then condemn every file. Lengths are passed explicitly, so zero bytes on either side are
// compared like any other.
bool containsBytes(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.size() >= needle.size() &&
         memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The JSON string body of value (no quotes).
std::string jsonBody(std::string_view value, bool escape_html) {
  // Room for the worst escape of every byte, so no growth leaves a copy behind.
  std::string out;
  out.reserve(value.size() * 6 + 2);
  AppendJsonString(out, value, {.escape_html = escape_html});
  std::string body = out.substr(1, out.size() - 2);
  // The quoted string is a second copy of the secret and is wiped before it is freed. The returned
  // body is the caller's to wipe.
  clearBytes(out);
  return body;
}

}  // namespace

protectedMigrationMarkers::~protectedMigrationMarkers() {
  clear();
}

// Wipes the markers held so far before taking the new ones, since a plain vector move would free
// them with their bytes intact. Without the self check, assigning an object to itself would wipe
// the markers it is meant to keep.
protectedMigrationMarkers& protectedMigrationMarkers::operator=(protectedMigrationMarkers&& other) noexcept {
  if (this != &other) {
    clear();
    of_secret = std::move(other.of_secret);
  }
  return *this;
}

// Each string is overwritten first, because clearing the vector only frees the memory. Calling it
// again on an empty or moved-from object does nothing.
void protectedMigrationMarkers::clear() {
  for (auto& list : of_secret) {
    for (std::string& m : list) clearBytes(m);
  }
  of_secret.clear();
}

// Returns three to five forms of one value: the raw bytes, its hash, the hex tail of a stable id
// made from it, and up to two JSON-escaped bodies. An empty value returns no markers, so it can
// match nothing. The strings are as secret as the value, and the caller must wipe them.
std::vector<std::string> protectedMigrationValueMarkers(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  // Five is the most that can be added, so the vector never reallocates. A short string lives
  // inside the vector's own block, and a reallocation could free that block with the value still
  // in it.
  out.reserve(5);
  out.emplace_back(value);
  out.push_back(hashBytes(value));
  // stableID over the value as its only part: the digest of value followed by one
  // zero byte, the id's hex tail.
  std::string part;
  // The extra byte is for the zero appended below; without it that push_back could move the secret
  // to a larger block and free the old one unwiped.
  part.reserve(value.size() + 1);
  part.append(value);
  part.push_back('\0');
  std::string digest = Sha256(part);
  clearBytes(part);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stable;
  for (size_t i = 0; i < 16; ++i) {
    // Only the first 16 digest bytes are used, giving 32 hex digits. The cast matters because a
    // plain char may be negative, and so would the index: byte 0xAF must give 'a' and 'f'.
    const auto b = static_cast<unsigned char>(digest[i]);
    stable.push_back(kHex[b >> 4]);
    stable.push_back(kHex[b & 15]);
  }
  clearBytes(digest);
  out.push_back(std::move(stable));
  // Inside a JSON value a line feed, a quote or "<" is escaped, so the raw value
  // alone would miss every stored private-key block.
  for (bool html : {true, false}) {
    // A body is kept only if it differs from the raw value and from the markers already listed.
    // For a"b both rounds give a\"b, so it is added once and there are four markers; for a"<b the
    // rounds differ and there are five.
    std::string body = jsonBody(value, html);
    if (body != value && std::find(out.begin(), out.end(), body) == out.end()) {
      out.push_back(std::move(body));
    } else {
      clearBytes(body);
    }
  }
  return out;
}

// Makes one list per value in the same order. An empty value keeps an empty list, so of_secret[i]
// still belongs to values[i].
protectedMigrationMarkers protectedMigrationMarkersOf(const std::vector<std::string>& values) {
  protectedMigrationMarkers m;
  m.of_secret.reserve(values.size());
  for (const std::string& v : values) m.of_secret.push_back(protectedMigrationValueMarkers(v));
  return m;
}

bool protectedMigrationContainsDerivedMarker(std::string_view bytes,
                                             const protectedMigrationMarkers& markers) {
  for (const auto& list : markers.of_secret) {
    for (const std::string& m : list) {
      if (containsBytes(bytes, m)) return true;
    }
  }
  return false;
}

Error ensureProtectedMigrationBytesClean(std::string_view bytes, const protectedMigrationMarkers& markers) {
  return protectedMigrationContainsDerivedMarker(bytes, markers) ? kErrInvalidProtectedRequest : Error{};
}

// Derives the markers anew from plan.secrets instead of reading plan.markers, holding those of one
// secret at a time.
bool protectedMigrationContainsDerivedMarkerFresh(std::string_view bytes,
                                                  const protectedMigrationPlan& plan) {
  for (const protectedMigrationSecret& s : plan.secrets) {
    std::vector<std::string> list = protectedMigrationValueMarkers(s.value);
    bool hit = false;
    // A hit does not leave this loop: the || only skips further searches, while the remaining
    // markers are still wiped.
    for (std::string& m : list) {
      hit = hit || containsBytes(bytes, m);
      clearBytes(m);
    }
    if (hit) return true;
  }
  return false;
}

protectedMigrationPlan::~protectedMigrationPlan() {
  clearProtectedMigrationPlan(*this);
}

// Wipes the current secrets before taking over the other plan's. Fields are moved by name, so a
// field added to the plan has to be added here and in clearProtectedMigrationPlan too.
protectedMigrationPlan& protectedMigrationPlan::operator=(protectedMigrationPlan&& other) noexcept {
  if (this != &other) {
    clearProtectedMigrationPlan(*this);
    secrets = std::move(other.secrets);
    source_secrets = std::move(other.source_secrets);
    id_remap = std::move(other.id_remap);
    markers = std::move(other.markers);
  }
  return *this;
}

// Overwrites the values before the vector lets go of them. The destructor and the move assignment
// both end up here, so it has to work on an empty or moved-from plan.
void clearProtectedMigrationPlan(protectedMigrationPlan& plan) {
  for (protectedMigrationSecret& s : plan.secrets) clearBytes(s.value);
  plan.secrets.clear();
  plan.secrets.shrink_to_fit();
  plan.id_remap.clear();
  plan.source_secrets.clear();
  plan.markers.clear();
}

// The zero byte keeps type and id apart: without it "ab" with "c" and "a" with "bc" would share
// one key.
std::string migrationObjectKey(std::string_view type, std::string_view id) {
  std::string key(type);
  key.push_back('\0');
  key.append(id);
  return key;
}

Result<protectedMigrationInventory> loadProtectedMigrationInventory(Service& service) {
  protectedMigrationInventory inv;
  // The head is read before any listing, so the recorded sequence and chain hash are not newer
  // than the objects read after them.
  const StoreStatus status = service.store().Status();
  inv.head_sequence = status.sequence;
  inv.chain_hash = status.chain_hash;
  std::vector<std::string_view> types(kSupportedObjectTypes.values.begin(),
                                      kSupportedObjectTypes.values.end());
  // Sorting fixes the order of types in inv.objects, whatever order the constant lists them in.
  std::sort(types.begin(), types.end());
  for (std::string_view type : types) {
    std::vector<StoredObject> listed = TRY(service.store().List(type));
    for (StoredObject& o : listed) {
      // Decoding has to come before the move on the next line, which empties the object.
      TRY(decodeObserved(inv, o));
      inv.objects.push_back(std::move(o));
    }
  }
  return inv;
}

// Each decoded record holds its payload a second time beside the copy in inv.objects, so both are
// wiped. The decoded fields wiped are the ones buildProtectedMigrationPlan scans; a field added to
// that scan needs wiping here as well. The lists keep their length.
void clearProtectedMigrationInventory(protectedMigrationInventory& inv) {
  auto wipeAll = [](std::vector<std::string>& list) {
    for (std::string& s : list) clearBytes(s);
  };
  for (StoredObject& o : inv.objects) clearBytes(o.value);
  for (auto& o : inv.sources) clearBytes(o.stored.value);
  for (auto& o : inv.snapshots) {
    clearBytes(o.stored.value);
    clearBytes(o.value.content);
  }
  for (auto& o : inv.items) {
    clearBytes(o.stored.value);
    for (std::string* s : {&o.value.title, &o.value.body, &o.value.summary}) clearBytes(*s);
    wipeAll(o.value.tags);
  }
  for (auto& o : inv.pages) {
    clearBytes(o.stored.value);
    for (std::string* s : {&o.value.title, &o.value.body, &o.value.summary}) clearBytes(*s);
    wipeAll(o.value.tags);
  }
  for (auto& o : inv.revisions) {
    clearBytes(o.stored.value);
    for (std::string* s : {&o.value.title, &o.value.body, &o.value.summary, &o.value.change_summary})
      clearBytes(*s);
    wipeAll(o.value.tags);
  }
  for (auto& o : inv.claims) {
    clearBytes(o.stored.value);
    for (std::string* s : {&o.value.subject, &o.value.predicate, &o.value.value}) clearBytes(*s);
    for (auto& [key, value] : o.value.qualifiers) clearBytes(value);
  }
  for (auto& o : inv.evidence) clearBytes(o.stored.value);
}

// Finds the secrets in one text and folds them into the plan. Bytes already known add only their
// sources and projects to the existing entry. A secret's position in plan.secrets is its number,
// which source_secrets refers to, so entries must not be reordered or removed.
Error collectProtectedMigrationText(protectedMigrationPlan& plan, std::string_view text,
                                    const std::vector<std::string>& source_ids,
                                    const std::vector<std::string>& project_ids,
                                    const SensitiveTextClassifier& classify) {
  if (text.empty()) return {};
  // Capture's screening: a text past what the classifier reads at once is searched in
  // overlapping windows, so a long snapshot hides nothing.
  std::vector<SensitiveSpan> spans = TRY(capture::highConfidenceProtectedSpans(text, classify));
  const auto len = static_cast<int64_t>(text.size());
  for (const SensitiveSpan& span : spans) {
    // Spans are half-open byte ranges and are checked before substr uses them. In a text of 10
    // bytes, 4 to 10 passes, while 4 to 11 and 4 to 4 are refused. One bad span fails the call
    // instead of being skipped.
    if (span.confidence < capture::kProtectedConfidence || span.start < 0 || span.start >= span.end ||
        span.end > len)
      return kErrInvalidProtectedRequest;
    const std::string_view bytes =
        text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start));
    // The size serves as "not found". With two secrets known, a new value keeps number 2, and the
    // push_back below makes index 2 valid.
    size_t number = plan.secrets.size();
    for (size_t i = 0; i < plan.secrets.size(); ++i) {
      if (plan.secrets[i].value == bytes) {
        number = i;
        break;
      }
    }
    if (number == plan.secrets.size()) {
      protectedMigrationSecret s;
      s.value = std::string(bytes);
      // The first sighting decides the category; later finds of the same bytes leave it alone.
      s.category = span.category;
      plan.secrets.push_back(std::move(s));
    }
    // Taken only after the push_back, which may move every element and would leave an earlier
    // reference dangling.
    protectedMigrationSecret& secret = plan.secrets[number];
    for (const std::string& raw : source_ids) {
      std::string id = trimmed(raw);
      if (id.empty()) continue;
      secret.source_refs.insert(id);
      // A set of numbers, so a secret that occurs three times under one source is recorded there
      // once.
      plan.source_secrets[id].insert(number);
    }
    for (const std::string& raw : project_ids) {
      std::string id = trimmed(raw);
      if (!id.empty()) secret.projects.insert(std::move(id));
    }
  }
  return {};
}

// Gives a fresh id to each object whose id holds a marker, so plan.markers must be filled first.
// The map is keyed by id alone: objects of different types that share an id share the replacement.
Error populateProtectedMigrationIDRemap(protectedMigrationPlan& plan,
                                        const protectedMigrationInventory& inventory) {
  if (plan.secrets.empty()) return {};
  std::set<std::string> taken;
  // All stored ids go in before the first new one is drawn, and each new id joins them, so a
  // replacement collides with neither.
  for (const StoredObject& o : inventory.objects) taken.insert(o.id);
  for (const StoredObject& o : inventory.objects) {
    if (plan.id_remap.contains(o.id) || !protectedMigrationContainsDerivedMarker(o.id, plan.markers))
      continue;
    std::string fresh;
    do {
      fresh = TRY(NewID("migrated"));
    } while (taken.contains(fresh));
    taken.insert(fresh);
    plan.id_remap[o.id] = std::move(fresh);
  }
  return {};
}

// Secrets are numbered in scan order: snapshots, items, pages, revisions, claims. Sources,
// evidence and types without a typed list are not scanned for text.
Result<protectedMigrationPlan> buildProtectedMigrationPlan(const protectedMigrationInventory& inventory,
                                                           const SensitiveTextClassifier& classify) {
  protectedMigrationPlan plan;
  // The keys are views into the inventory, which outlives this local map.
  std::map<std::string_view, const WikiPage*> pages;
  for (const auto& p : inventory.pages) pages.emplace(p.value.id, &p.value);
  const std::vector<std::string> none;
  auto collect = [&](std::string_view text, const std::vector<std::string>& sources,
                     const std::vector<std::string>& projects) {
    return collectProtectedMigrationText(plan, text, sources, projects, classify);
  };
  for (const auto& s : inventory.snapshots) TRY(collect(s.value.content, {s.value.source_id}, none));
  for (const auto& o : inventory.items) {
    const KnowledgeItem& v = o.value;
    for (std::string_view t :
         {std::string_view(v.title), std::string_view(v.body), std::string_view(v.summary)})
      TRY(collect(t, v.source_ids, v.project_ids));
    for (const std::string& t : v.tags) TRY(collect(t, v.source_ids, v.project_ids));
  }
  for (const auto& o : inventory.pages) {
    const WikiPage& v = o.value;
    for (std::string_view t :
         {std::string_view(v.title), std::string_view(v.summary), std::string_view(v.body)})
      TRY(collect(t, v.source_ids, v.project_ids));
    for (const std::string& t : v.tags) TRY(collect(t, v.source_ids, v.project_ids));
  }
  for (const auto& o : inventory.revisions) {
    const WikiRevision& v = o.value;
    auto page = pages.find(v.page_id);
    // A revision's projects are taken from its page; if that page is not in the inventory, the
    // secret gets its sources but no project.
    const std::vector<std::string>& projects = page == pages.end() ? none : page->second->project_ids;
    for (std::string_view t : {std::string_view(v.title), std::string_view(v.summary),
                               std::string_view(v.body), std::string_view(v.change_summary)})
      TRY(collect(t, v.source_ids, projects));
    for (const std::string& t : v.tags) TRY(collect(t, v.source_ids, projects));
  }
  for (const auto& o : inventory.claims) {
    const Claim& v = o.value;
    for (std::string_view t :
         {std::string_view(v.subject), std::string_view(v.predicate), std::string_view(v.value)})
      TRY(collect(t, v.source_ids, v.project_ids));
    for (const auto& [key, value] : v.qualifiers) TRY(collect(value, v.source_ids, v.project_ids));
  }
  std::vector<std::string> values;
  values.reserve(plan.secrets.size());
  for (const protectedMigrationSecret& s : plan.secrets) values.push_back(s.value);
  // The markers must stand before the id remap below, which looks for them in every id. The values
  // were copied only for this call and are wiped right after it.
  plan.markers = protectedMigrationMarkersOf(values);
  for (std::string& v : values) clearBytes(v);
  TRY(populateProtectedMigrationIDRemap(plan, inventory));
  return plan;
}

// Request i belongs to secret i. Each carries a plain copy of the value, so the caller has to
// finish with clearProtectedMigrationSaveRequests.
std::vector<SaveProtectedRequest> protectedMigrationSaveRequests(const protectedMigrationPlan& plan) {
  std::vector<SaveProtectedRequest> out;
  out.reserve(plan.secrets.size());
  for (const protectedMigrationSecret& s : plan.secrets) {
    SaveProtectedRequest r;
    r.category = s.category;
    r.service = "Kestrune legacy knowledge";
    r.tags = {"本机迁移"};
    // The project is named only when it is unambiguous: {"proj-a"} gives "proj-a", while two
    // projects or none leave the field at its default.
    if (s.projects.size() == 1) r.project_id = *s.projects.begin();
    // A source whose id was derived from the secret is renamed by the cutover; the
    // item must name the new id, which carries no digest of the value.
    for (const std::string& ref : s.source_refs) {
      auto it = plan.id_remap.find(ref);
      r.source_refs.push_back(it == plan.id_remap.end() ? ref : it->second);
    }
    // The set was ordered by old ids, and a rename can break that: "a-1" renamed to "migrated-9"
    // would stand before "b-2".
    std::sort(r.source_refs.begin(), r.source_refs.end());
    r.policy.model_send = "never";
    r.secret = s.value;
    out.push_back(std::move(r));
  }
  return out;
}

void clearProtectedMigrationSaveRequests(std::vector<SaveProtectedRequest>& requests) {
  for (SaveProtectedRequest& r : requests) clearBytes(r.secret);
}

}  // namespace kestrune::knowledge::vault
