// Scopes are compared as exact texts, so everything here turns on there being one
// text per change: the payloads must be what this desktop's JSON writer gives for
// their record, in unpadded base64url that re-encodes to itself.
#include "desktop/knowledge/knowledge_protected_scope.h"

#include <charconv>

#include "base/json_shape.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using knowledge::vault::ProtectedIndexScope;

// Gives each settings or grant change one accepted text, and turns such a text into the line a
// person reads. A scope is trimmed, matched against the fixed texts of its purpose, and otherwise
// split at colons for a check of every field. A field holding a payload is decoded into a record
// and written out again through the same field table, and it passes only if the two texts agree.
// The names and omission rules in these tables are therefore part of the accepted text. The label
// functions check less than this, so they are meant for a scope that has already been accepted.
constexpr auto kGrantSummaryFields =
    json::Fields(json::Field{"itemId", &DesktopProtectedGrantSummary::item_id, json::Omit::kEmpty},
                 json::Field{"category", &DesktopProtectedGrantSummary::category, json::Omit::kEmpty},
                 json::Field{"projectId", &DesktopProtectedGrantSummary::project_id},
                 json::Field{"provider", &DesktopProtectedGrantSummary::provider},
                 json::Field{"model", &DesktopProtectedGrantSummary::model},
                 json::Field{"purpose", &DesktopProtectedGrantSummary::purpose},
                 json::Field{"maxBytes", &DesktopProtectedGrantSummary::max_bytes},
                 json::Field{"expiresAt", &DesktopProtectedGrantSummary::expires_at},
                 json::Field{"sessionId", &DesktopProtectedGrantSummary::session_id, json::Omit::kEmpty});

// Members at their default are left out when written, so a payload that spells one out, such as
// {"allItems":false}, does not match its own rewriting and is refused.
constexpr auto kIndexScopeFields =
    json::Fields(json::Field{"allItems", &ProtectedIndexScope::all_items, json::Omit::kZero},
                 json::Field{"itemIds", &ProtectedIndexScope::item_ids, json::Omit::kEmpty},
                 json::Field{"categories", &ProtectedIndexScope::categories, json::Omit::kEmpty},
                 json::Field{"projectIds", &ProtectedIndexScope::project_ids, json::Omit::kEmpty});

// Encoding and checking both go through here. A change to the table or to the writer's format
// changes the payload texts, and texts built before it no longer match.
template <class R, class Table>
std::string WritePayloadJson(const R& record, const Table& table) {
  Json j;
  json::Encode(j, record, table);
  return MustMarshal(j);
}

// Two round trips leave one spelling for each record: the base64 must encode back to payload, and
// the JSON must be written back byte for byte, which rules out extra blanks or another order of
// members. After the first decoding there is no early return, so the wipe at the end is reached on
// failure too.
template <class R, class Table>
bool DecodeCanonical(std::string_view payload, R* out, const Table& table) {
  if (out == nullptr) return false;
  auto decoded = Base64RawURLDecode(payload);
  if (!decoded) return false;
  std::string bytes = std::move(*decoded);
  // The base64 comparison catches spare bits in the last character: "e30" is {}, and "e31" differs
  // from it only in bits that belong to no byte, so a decoder that ignored them would accept both.
  bool ok = !bytes.empty() && bytes.size() <= kProtectedScopePayloadMaxBytes && Base64RawURLEncode(bytes) == payload;
  if (ok) {
    auto parsed = ParseJson(bytes);
    R record{};
    ok = parsed && json::DecodeStrict(*parsed, &record, table, "scope").ok();
    if (ok) {
      std::string again = WritePayloadJson(record, table);
      ok = again == bytes;
      clearProtectedDesktopBytes(again);
    }
    // The record is built aside and moved only now, so a refused payload leaves *out as it was.
    if (ok) *out = std::move(record);
  }
  clearProtectedDesktopBytes(bytes);
  return ok;
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (text == n) return true;
  return false;
}

// SECONDS: plain decimal digits only, no leading zero. Anything a scanf-style
// reading would let through (a sign, blanks, trailing text, "090") could be
// confirmed but never spent, since the consuming method writes the plain number.
bool ValidScopeSeconds(std::string_view text) {
  // Four characters are enough for the largest value, 3600, and keep the number far from
  // overflowing.
  if (text.empty() || text.size() > 4) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "30s" parses as 30 and is refused
  // only because end falls short of the text.
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // "030" would parse as 30, but the plain number is written "30" and the two texts would never be
  // equal.
  if (text.front() == '0') return false;
  // Both ends are included: "5" and "3600" pass, "4" and "3601" do not.
  return value >= 5 && value <= 3600;
}

// The size is tested first because the rest indexes up to f[7]; each of the Valid functions relies
// on that order.
bool ValidSettingsUpdate(const std::vector<std::string>& f) {
  return f.size() == 8 && f[0] == "settings" && f[1] == "update" && OneOf(f[2], {"user_first", "local_open", "strict"}) &&
         OneOf(f[3], {"true", "false"}) && OneOf(f[4], {"true", "false"}) && ValidScopeSeconds(f[5]) &&
         OneOf(f[6], {"never", "ask_every_time", "scoped_grants"}) && f[7] == "v1";
}

// The payload can stand between colons because the base64url alphabet has none, so splitting never
// cuts it. The decoded scope is dropped; only the fact that it decodes counts.
bool ValidIndexEnable(const std::vector<std::string>& f) {
  ProtectedIndexScope scope;
  return f.size() == 5 && f[0] == "settings" && f[1] == "index-enable" && OneOf(f[2], {"exact", "local_semantic"}) &&
         f[4] == "v1" && decodeCanonicalProtectedActionScope(f[3], &scope);
}

// Creating and revoking take the same payload. Its text is limited before any decoding, and the
// limits agree: 3072 bytes make 3072 / 3 * 4 = 4096 characters. The canonical form is checked
// before the content, since the summary is filled only when decoding succeeds.
bool ValidGrantChange(const std::vector<std::string>& f) {
  DesktopProtectedGrantSummary summary;
  return f.size() == 4 && f[0] == "grant" && OneOf(f[1], {"create", "revoke"}) && !f[2].empty() &&
         f[2].size() <= kProtectedScopePayloadMaxText && f[3] == "v1" &&
         decodeCanonicalProtectedActionScope(f[2], &summary) && validDesktopProtectedGrantSummary(summary);
}

// A separator is added only once there is some text, so empty parts at the front leave none
// behind.
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

void to_json(Json& j, const DesktopProtectedGrantSummary& v) {
  json::Encode(j, v, kGrantSummaryFields);
}
KESTRUNE_WIRE_RECORD(DesktopProtectedGrantSummary, kGrantSummaryFields, "KnowledgeProtectedGrantSummary");

// Reads with Decode and makes no rewriting check, unlike a scope payload, so success here does not
// mean that the summary is valid or that its source text was canonical.
Error FromJson(const Json& j, DesktopProtectedGrantSummary* out) {
  return json::Decode(j, out, kGrantSummaryFields, "DesktopProtectedGrantSummary");
}

bool decodeCanonicalProtectedActionScope(std::string_view payload, DesktopProtectedGrantSummary* out) {
  return DecodeCanonical(payload, out, kGrantSummaryFields);
}

bool decodeCanonicalProtectedActionScope(std::string_view payload, ProtectedIndexScope* out) {
  return DecodeCanonical(payload, out, kIndexScopeFields);
}

// Encodes whatever it is given without checking it; a summary with bad values is refused later,
// when the scope is made canonical.
std::string encodeProtectedActionScopePayload(const DesktopProtectedGrantSummary& summary) {
  return Base64RawURLEncode(WritePayloadJson(summary, kGrantSummaryFields));
}

std::string encodeProtectedActionScopePayload(const ProtectedIndexScope& scope) {
  return Base64RawURLEncode(WritePayloadJson(scope, kIndexScopeFields));
}

// The text comes back even when it is refused, so a caller must look at ok and not at whether text
// is empty. Each revoke-all text belongs to its own purpose: "grant:revoke-all" is refused for
// "settings_change".
CanonicalProtectedScope canonicalDesktopProtectedActionScope(std::string_view purpose, std::string_view scope) {
  const std::string text = strings::Trimmed(scope);
  if (purpose == "settings_read") return {"settings:read", text == "settings:read"};
  if (purpose == "grant_change") {
    if (text == "grant:revoke-all") return {text, true};
    return {text, ValidGrantChange(strings::Split(text, ":"))};
  }
  if (purpose == "settings_change") {
    if (text == "settings:index-disable" || text == "settings:revoke-all") return {text, true};
    const std::vector<std::string> fields = strings::Split(text, ":");
    return {text, ValidSettingsUpdate(fields) || ValidIndexEnable(fields)};
  }
  // A scope of blanks alone was trimmed to nothing above, so it counts as empty here.
  return {"", text.empty()};
}

// A grant must name an item or a category, and may name both. expires_at has only to be positive:
// the clock is not consulted, so the same summary gets the same answer at any time.
bool validDesktopProtectedGrantSummary(const DesktopProtectedGrantSummary& s) {
  if (!s.item_id.empty() && !validDesktopProtectedItemID(s.item_id)) return false;
  if (s.item_id.empty() && s.category.empty()) return false;
  return validProtectedHandleBindingText(s.project_id) && validProtectedHandleBindingText(s.provider) &&
         validProtectedHandleBindingText(s.model) && (s.purpose == "derive" || s.purpose == "send") &&
         s.max_bytes >= 1 && s.max_bytes <= kProtectedGrantMaxBytes && s.expires_at > 0 &&
         (s.session_id.empty() || validProtectedHandleBindingText(s.session_id));
}

bool validDesktopProtectedItemID(std::string_view id) {
  constexpr std::string_view kPrefix = "protected-";
  // The whole id is 10 + 32 = 42 bytes. Capital digits are refused, so an id has a single
  // spelling.
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool validProtectedHandleBindingText(std::string_view text) {
  if (text.empty() || text.size() > 256 || !strings::ValidUTF8(text)) return false;
  // Trimming can only shorten, so an equal size means there was nothing to remove.
  if (strings::TrimSpace(text).size() != text.size()) return false;
  for (size_t pos = 0; pos < text.size();) {
    strings::DecodedRune r = strings::DecodeRune(text, pos);
    // Whole characters are tested, not bytes: the controls from 0x80 to 0x9F take two bytes in
    // UTF-8, and bytes of those values also occur inside ordinary letters, as in "À" (C3 80).
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    pos += r.size;
  }
  return true;
}

// The result points into the caller's text and must not outlive it. A valid item id is plain
// ASCII, so the cut cannot split a character.
std::string_view protectedItemIDSuffix(std::string_view id) {
  return id.size() <= 8 ? id : id.substr(id.size() - 8);
}

// all_items outranks the lists, which are then not shown. Otherwise the parts come in a fixed
// order, projects, categories, items, and lists that are empty add nothing.
std::string protectedIndexScopeLabel(bool all_items, std::span<const std::string> item_ids,
                                     std::span<const std::string> categories,
                                     std::span<const std::string> project_ids) {
  using i18n::Say;
  using i18n::SayF;
  namespace text = i18n::text;
  if (all_items) return std::string(Say(text::kProtectedScopeAllItems));
  const std::string list(Say(text::kProtectedScopeListSeparator));
  std::vector<std::string> parts;
  if (!project_ids.empty())
    parts.push_back(SayF(text::kProtectedScopeProjectsFmt, JoinNonEmpty({project_ids.begin(), project_ids.end()}, list)));
  if (!categories.empty())
    parts.push_back(SayF(text::kProtectedScopeCategoriesFmt, JoinNonEmpty({categories.begin(), categories.end()}, list)));
  if (!item_ids.empty()) {
    std::vector<std::string> suffixes;
    for (const std::string& id : item_ids) suffixes.push_back("…" + std::string(protectedItemIDSuffix(id)));
    parts.push_back(SayF(text::kProtectedScopeItemsFmt, JoinNonEmpty(suffixes, list)));
  }
  return SayF(text::kProtectedScopeFmt, JoinNonEmpty(parts, std::string(Say(text::kProtectedScopePartSeparator))));
}

// The fixed texts are compared first, then the number of fields and the leading words choose the
// form. The comparison is exact, so the scope must already be trimmed. Settings values are shown
// as they stand in the text, without a range check.
std::string protectedActionScopeLabel(std::string_view scope) {
  using i18n::Say;
  using i18n::SayF;
  namespace text = i18n::text;
  if (scope == "settings:read") return std::string(Say(text::kProtectedScopeSettingsRead));
  if (scope == "settings:index-disable") return std::string(Say(text::kProtectedScopeIndexDisable));
  if (scope == "settings:revoke-all" || scope == "grant:revoke-all") return std::string(Say(text::kProtectedScopeRevokeAll));
  const std::vector<std::string> f = strings::Split(scope, ":");
  auto on = [](const std::string& b) { return std::string(Say(b == "true" ? text::kProtectedScopeOn : text::kProtectedScopeOff)); };
  if (f.size() == 8 && f[0] == "settings" && f[1] == "update")
    return SayF(text::kProtectedScopeSettingsUpdateFmt, f[2], on(f[3]), on(f[4]), f[5], f[6]);
  ProtectedIndexScope index;
  if (f.size() == 5 && f[0] == "settings" && f[1] == "index-enable" && decodeCanonicalProtectedActionScope(f[3], &index))
    return SayF(text::kProtectedScopeIndexEnableFmt, f[2],
                protectedIndexScopeLabel(index.all_items, index.item_ids, index.categories, index.project_ids));
  DesktopProtectedGrantSummary g;
  // The summary is only decoded here, not validated. Accepted scopes hold just "create" or
  // "revoke", so everything that is not "revoke" takes the create wording.
  if (f.size() == 4 && f[0] == "grant" && decodeCanonicalProtectedActionScope(f[2], &g))
    return SayF(f[1] == "revoke" ? text::kProtectedScopeGrantRevokeFmt : text::kProtectedScopeGrantCreateFmt, g.provider,
                g.model, g.project_id, g.purpose, std::to_string(g.max_bytes),
                std::string(g.item_id.empty() ? "" : protectedItemIDSuffix(g.item_id)));
  // A scope that fits no form above still gets a general line, so the dialog's text is never left
  // to a half-read payload.
  return std::string(Say(text::kProtectedScopeSettingsChange));
}

}  // namespace kestrune::desktop
