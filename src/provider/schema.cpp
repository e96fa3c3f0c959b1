/*
 * Turns a schema text into one deterministic form and keeps the result for the next request.
 * CanonicalizeSchema looks the exact text up in a map guarded by a mutex. On a miss it parses the
 * text, walks the tree in place to sort or drop the name lists, completes an object root, and
 * marshals a copy rebuilt by GoGenericValue. The array sort uses that same rebuild for its keys,
 * so elements are ordered by the text they will finally have.
 */
#include "provider/schema.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::provider {

namespace {

constexpr std::string_view kEmptyObjectSchema = R"({"properties":{},"type":"object"})";

// An element that cannot be marshalled gets an empty key and so sorts first.
std::string schemaJSONString(const Json& v) {
  auto text = Marshal(GoGenericValue(v));
  return text ? *text : std::string();
}

void sortSchemaArray(Json& arr) {
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(arr.size());
  // std::move(e) is only a cast here; the element is moved when the pair is built, after its key
  // has been computed.
  for (auto& e : arr) keyed.emplace_back(schemaJSONString(e), std::move(e));
  // Keys are JSON texts, quotes included, so "x" comes before 3 and 3 before an object. Elements
  // with equal texts keep their order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [_, e] : keyed) out.push_back(std::move(e));
  arr = std::move(out);
}

void canonicalizeSchemaObject(Json& v);

// The keys here are names chosen by the schema's author, so only the values are walked and no name
// is mistaken for a keyword.
void canonicalizeNamedSchemas(Json& v) {
  if (!v.is_object()) {
    canonicalizeSchemaObject(v);
    return;
  }
  for (auto& [_, member] : v.items()) canonicalizeSchemaObject(member);
}

// Entries that are not arrays are left out. A value that is not an object stays as it is, for
// canonicalizeSchemaObject to erase.
void canonicalizeDependentRequired(Json& v) {
  if (!v.is_object()) return;
  Json out = Json::object();
  for (auto& [name, member] : v.items()) {
    if (!member.is_array()) continue;
    sortSchemaArray(member);
    out[name] = std::move(member);
  }
  v = std::move(out);
}

void canonicalizeSchemaObject(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) canonicalizeSchemaObject(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, member] : v.items()) {
    if (key == "$defs" || key == "definitions" || key == "properties" || key == "patternProperties" ||
        key == "dependentSchemas") {
      canonicalizeNamedSchemas(member);
    } else if (key == "dependentRequired") {
      canonicalizeDependentRequired(member);
    } else {
      canonicalizeSchemaObject(member);
    }
  }
  // Done after the loop because erasing a member would disturb the iteration, and because objects
  // inside the list must have their own lists sorted before their texts serve as keys.
  if (auto it = v.find("required"); it != v.end()) {
    if (it->is_array()) {
      sortSchemaArray(*it);
    } else {
      v.erase("required");
    }
  }
  if (auto it = v.find("dependentRequired"); it != v.end() && !it->is_object()) v.erase("dependentRequired");
}

void ensureRootObjectProperties(Json& v) {
  if (!v.is_object()) return;
  auto type = v.find("type");
  // A type given as an array, such as ["object","null"], does not count.
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "object") return;
  if (!v.contains("properties")) v["properties"] = Json::object();
}

}  // namespace

Json GoGenericValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<const std::pair<const std::string, Json>*> members;
      members.reserve(value.size());
      for (const auto& m : value.get_ref<const Json::object_t&>()) members.push_back(&m);
      // Sorts pointers, which spares copying the members; std::string compares as unsigned bytes,
      // so non-ASCII names follow ASCII ones.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      Json out = Json::object();
      for (auto* m : members) out[m->first] = GoGenericValue(m->second);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(GoGenericValue(e));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers beyond 2^53 may be rounded: 12345678901234567890 is written as
      // 12345678901234567000.
      return Json(value.get<double>());
    default:
      return value;
  }
}

namespace {

std::string canonicalizeSchemaText(std::string_view schema) {
  auto parsed = ParseJson(schema);
  if (!parsed) return std::string(schema);
  Json v = std::move(*parsed);
  canonicalizeSchemaObject(v);
  ensureRootObjectProperties(v);
  auto text = Marshal(GoGenericValue(v));
  if (!text) return std::string(schema);
  return std::move(*text);
}

}  // namespace

std::string CanonicalizeSchema(std::string_view schema) {
  if (schema.empty()) return std::string(kEmptyObjectSchema);
  // Each tool registry built (every tab's start, every rebuild) canonicalizes the
  // same built-in schemas again; the texts already seen are kept, a bounded number
  // so that servers whose schemas keep changing cannot grow it without end.
  constexpr size_t kKept = 1024;
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> kept;
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(std::string(schema)); it != kept.end()) return it->second;
  }
  // Worked out without the lock, so a long schema does not hold up other threads. Two threads may
  // compute the same text; emplace then keeps the first, which is equal.
  std::string text = canonicalizeSchemaText(schema);
  std::lock_guard lock(mu);
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(std::string(schema), text);
  return text;
}

}  // namespace kestrune::provider
