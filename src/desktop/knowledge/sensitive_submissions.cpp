// The sensitive-content preflight on the knowledge bridge. The gate needs only the
// classifier, so it works before the knowledge base opened; an authorisation needs
// the protected vault ready with the model-send policy "ask_every_time". The dialog
// runs without the protected lock, so after it the vault is checked again: one that
// closed or was replaced meanwhile gets no token.
#include "desktop/knowledge/knowledge_sensitive_preflight.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/format.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/knowledge/protected_settings_desktop.h"
#include "desktop/knowledge/sensitive_submissions.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::desktop {

namespace {

// The quoted names are the JSON keys the page sees; a renamed key changes the wire format even
// when the C++ member stays the same.
constexpr auto kTargetFields =
    json::Fields(json::Field{"provider", &DesktopSensitiveSubmissionTarget::provider},
                 json::Field{"model", &DesktopSensitiveSubmissionTarget::model},
                 json::Field{"projectId", &DesktopSensitiveSubmissionTarget::project_id});
KESTRUNE_WIRE_RECORD(DesktopSensitiveSubmissionTarget, kTargetFields, "SensitiveSubmissionTarget");

constexpr auto kAuthorizationRequestFields =
    json::Fields(json::Field{"tabId", &DesktopSensitiveSubmissionAuthorizationRequest::tab_id},
                 json::Field{"input", &DesktopSensitiveSubmissionAuthorizationRequest::input});
KESTRUNE_WIRE_REQUEST(DesktopSensitiveSubmissionAuthorizationRequest, kAuthorizationRequestFields, "SensitiveSubmissionAuthorizationRequest");

// expiresAt is in Unix milliseconds. count is the number of spans found while categories lists
// distinct names, so three spans of which two share a category give count 3 and two categories.
constexpr auto kAuthorizationResultFields =
    json::Fields(json::Field{"authorization", &DesktopSensitiveSubmissionAuthorizationResult::authorization},
                 json::Field{"expiresAt", &DesktopSensitiveSubmissionAuthorizationResult::expires_at},
                 json::Field{"provider", &DesktopSensitiveSubmissionAuthorizationResult::provider},
                 json::Field{"model", &DesktopSensitiveSubmissionAuthorizationResult::model},
                 json::Field{"projectId", &DesktopSensitiveSubmissionAuthorizationResult::project_id},
                 json::Field{"count", &DesktopSensitiveSubmissionAuthorizationResult::count},
                 json::Field{"categories", &DesktopSensitiveSubmissionAuthorizationResult::categories});
KESTRUNE_WIRE_RECORD(DesktopSensitiveSubmissionAuthorizationResult, kAuthorizationResultFields, "SensitiveSubmissionAuthorizationResult");

// Writes the byte length, a colon and then the part, so neighbouring parts cannot run into each
// other: "ab","c" feeds 2:ab1:c while "a","bc" feeds 1:a2:bc. Plain joining would give both the
// same digest.
void FeedBindingPart(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// Whether a text may be authorised at all: 1 byte to 1 MiB of UTF-8.
bool AuthorizableText(std::string_view text) {
  // The limit counts bytes, not characters, and the size is tested before the UTF-8 scan, so an
  // oversized text costs no scan.
  return !text.empty() && text.size() <= kSensitiveSubmissionMaxBytes && strings::ValidUTF8(text);
}

// The default random source. A short draw returns an error before buf is touched, and a set Error
// means failure, which is why callers write if (random(...)) for the failing case.
Error SystemSensitiveRandom(char* buf, size_t n) {
  std::string bytes = RandomBytes(n);
  if (bytes.size() != n) return Error::New("random source failed");
  std::memcpy(buf, bytes.data(), n);
  clearProtectedDesktopBytes(bytes);
  return {};
}

// A control among the first 256 code points (C0, DEL, C1), as Go's unicode.IsControl.
bool LatinControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

}  // namespace

void to_json(Json& j, const DesktopSensitiveSubmissionTarget& v) { json::Encode(j, v, kTargetFields); }

Error FromJson(const Json& j, DesktopSensitiveSubmissionAuthorizationRequest* out) {
  return json::Decode(j, out, kAuthorizationRequestFields, "DesktopSensitiveSubmissionAuthorizationRequest");
}

void to_json(Json& j, const DesktopSensitiveSubmissionAuthorizationResult& v) {
  json::Encode(j, v, kAuthorizationResultFields);
}

// Span offsets are always bytes into the whole text, also when it was classified in windows. A
// text up to the classifier's limit goes through in one call; a longer one is cut into overlapping
// windows.
std::vector<knowledge::SensitiveSpan> SensitiveSubmissionSpans(std::string_view text) {
  if (text.size() <= knowledge::kMaxClassifiedTextBytes) return knowledge::vault::ClassifySensitiveText(text);
  const auto windows = knowledge::capture::protectedScreenWindows(text);
  std::vector<knowledge::SensitiveSpan> spans;
  for (size_t w = 0; w < windows.size(); ++w) {
    // With windows 0-100 and 80-180, a span at 85 is dropped from the first window and comes back
    // from the second as local 5, shifted by 80 to 85. One starting at 75 stays with the first
    // even if it ends past 80.
    const auto& win = windows[w];
    // A span in the overlap is the next window's, so none is counted twice.
    const size_t next = w + 1 < windows.size() ? windows[w + 1].start : text.size();
    for (auto& s : knowledge::vault::ClassifySensitiveText(text.substr(win.start, win.end - win.start))) {
      // s.start is still relative to the window here, hence the added win.start; the shift below
      // must come after this test. The last window has no successor and keeps all its spans.
      if (w + 1 < windows.size() && static_cast<size_t>(s.start) + win.start >= next) continue;
      s.start += static_cast<int64_t>(win.start);
      s.end += static_cast<int64_t>(win.start);
      spans.push_back(std::move(s));
    }
  }
  return spans;
}

// Keeps the order of first appearance, which is also the order shown in the dialog and returned to
// the page. A span without a category counts as "sensitive".
std::vector<std::string> sensitiveSubmissionCategories(const std::vector<knowledge::SensitiveSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) {
    std::string category = s.category.empty() ? "sensitive" : s.category;
    if (std::find(out.begin(), out.end(), category) == out.end()) out.push_back(std::move(category));
  }
  return out;
}

// The keyed digest that ties a token to one tab, text and target. Authorising and consuming both
// call it, so a change to the label, the order of parts or the trimming applies to both at once.
// The tab id is trimmed, but the text goes in as is: one added blank gives another digest.
std::string sensitiveSubmissionBinding(std::string_view key, std::string_view tab_id, std::string_view text,
                                       std::string_view provider, std::string_view model,
                                       std::string_view project_id) {
  std::string fed;
  for (std::string_view part : {kSensitiveBindingLabel, strings::TrimSpace(tab_id), provider, model, project_id, text})
    FeedBindingPart(fed, part);
  std::string digest = HmacSha256(key, fed);
  clearProtectedDesktopBytes(fed);
  return digest;
}

// Prepares a name for one line of the native dialog. Controls and format characters are dropped,
// not replaced, so "a", newline, "b" becomes "ab"; other white space becomes a plain blank. If
// nothing is left, a fixed label stands in, so the dialog never shows an empty name.
std::string sanitizeSensitivePromptText(std::string_view text) {
  std::string_view in = strings::TrimSpace(text);
  std::string out;
  for (size_t pos = 0; pos < in.size();) {
    const strings::DecodedRune d = strings::DecodeRune(in, pos);
    pos += d.size;
    if (LatinControl(d.rune) || strings::IsFormat(d.rune)) continue;
    // The limit is in output bytes and is tested before a character is added, so characters stay
    // whole and the result may pass 160 a little: 159 bytes plus a four-byte character gives 163.
    if (out.size() >= 160) break;
    if (strings::IsSpace(d.rune)) {
      out += ' ';
    } else {
      strings::AppendRune(out, d.rune);
    }
  }
  std::string cleaned = strings::Trimmed(out);
  return cleaned.empty() ? std::string(i18n::Say(i18n::text::kSensitiveScopeUnlabelled)) : cleaned;
}

SensitiveSubmissions::SensitiveSubmissions(ProtectedKnowledgeDesktop& protected_knowledge,
                                           KnowledgeDesktop& bridge, const KnowledgeDesktopSeams& seams,
                                           std::mutex& protected_mu, const ProtectedKnowledgeState& state)
    : protected_knowledge_(protected_knowledge),
      knowledge_(bridge),
      seams_(seams),
      protected_mu_(protected_mu),
      protected_(state) {}

// Looks the tab up afresh on each call. An unknown tab, a read-only one and one without a model
// identity all give the same error.
Result<DesktopSensitiveSubmissionTarget> SensitiveSubmissions::KnowledgeSensitiveSubmissionTarget(
    std::string_view tab_id) {
  std::optional<KnowledgeTabSnapshot> tab = knowledge_.SnapshotTab(strings::TrimSpace(tab_id));
  if (!tab || tab->read_only) return Fail(kErrSensitiveAuthorization);
  auto identity = DesktopKnowledgeModelIdentity(&*tab);
  if (!identity) return Fail(kErrSensitiveAuthorization);
  return DesktopSensitiveSubmissionTarget{identity->provider, identity->model, knowledge_.ProjectIDFor(&*tab, "project")};
}

Result<DesktopSensitiveSubmissionAuthorizationResult>
SensitiveSubmissions::KnowledgeAuthorizeSensitiveSubmission(
    const DesktopSensitiveSubmissionAuthorizationRequest& request) {
  if (strings::TrimSpace(request.tab_id).empty() || !AuthorizableText(request.input))
    return Fail(kErrSensitiveAuthorization);
  const std::vector<knowledge::SensitiveSpan> spans = SensitiveSubmissionSpans(request.input);
  // A text without findings gets no token; RequireSensitiveSubmissionAuthorization would refuse
  // one for such a text anyway.
  if (spans.empty()) return Fail(kErrSensitiveAuthorization);
  const DesktopSensitiveSubmissionTarget target = TRY(KnowledgeSensitiveSubmissionTarget(request.tab_id));

  // The vault opens on first use, as for any protected action the person starts.
  auto opened = protected_knowledge_.ProtectedVaultForBridge();
  if (!opened) return Fail(kErrSensitiveAuthorization);
  std::shared_ptr<knowledge::vault::ProtectedVault> vault;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (protected_.closing || protected_.init_state != ProtectedKnowledgeInitState::kReady || !protected_.vault)
      return Fail(kErrSensitiveAuthorization);
    // The copied shared_ptr keeps this vault alive while the lock is released for the settings
    // read and the dialog.
    vault = protected_.vault;
  }
  auto settings =
      protected_knowledge_.settings().DesktopReadProtectedSettingsForHost(*vault, knowledge_.BootContext());
  if (!settings || settings->model_send != "ask_every_time") return Fail(kErrSensitiveAuthorization);

  const std::vector<std::string> categories = sensitiveSubmissionCategories(spans);
  std::string joined;
  for (const auto& c : categories)
    joined += (joined.empty() ? "" : std::string(i18n::Say(i18n::text::kProtectedScopeListSeparator))) + c;
  ProtectedNativeConfirmationRequest native;
  native.purpose = "model_use";
  native.display_scope = i18n::SayF(i18n::text::kSensitiveSendScopeFmt, sanitizeSensitivePromptText(target.provider),
                                    sanitizeSensitivePromptText(target.model),
                                    sanitizeSensitivePromptText(target.project_id), spans.size(), joined);
  // A set result means the confirmation was not given, and no key or token has been made by then.
  if (protected_knowledge_.ConfirmNatively(native)) return Fail(kErrSensitiveAuthorization);

  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // Since the local shared_ptr still holds the old vault, a new one cannot sit at the same
  // address, so comparing pointers does detect a replacement.
  if (protected_.closing || protected_.vault != vault || protected_.init_state != ProtectedKnowledgeInitState::kReady)
    return Fail(kErrSensitiveAuthorization);
  // Read after the dialog, so the time the person took to answer does not shorten the token's
  // lifetime.
  const Time now = protected_knowledge_.ProtectedNow();
  ProtectedSensitiveState& st = protected_sensitive_;
  // Expired grants go before the limit is tested, so they do not use up places. A grant whose
  // expires_at equals now is already expired, the same boundary as when a token is consumed.
  std::erase_if(st.grants, [&](const auto& entry) { return !now.Before(entry.second.expires_at); });
  if (st.grants.size() >= kSensitiveAuthorizationLimit) return Fail(kErrSensitiveAuthorization);
  const ProtectedRandomSource& random =
      seams_.protected_sensitive_random ? seams_.protected_sensitive_random : SystemSensitiveRandom;
  // One key serves all grants and is drawn at the first authorisation. If the draw fails the key
  // is emptied and key_ready stays false, so the next request tries again.
  if (!st.key_ready) {
    st.key.assign(32, '\0');
    if (random(st.key.data(), st.key.size())) {
      clearProtectedDesktopBytes(st.key);
      st.key.clear();
      return Fail(kErrSensitiveAuthorization);
    }
    st.key_ready = true;
  }
  // Uses the target read before the dialog, the one the person was shown. If the tab's model
  // changed meanwhile, consuming computes another binding and the token is refused.
  std::string binding = sensitiveSubmissionBinding(st.key, request.tab_id, request.input, target.provider,
                                                   target.model, target.project_id);
  // Only a digest already in the map leads to another draw; a failing source ends the request at
  // once. When the draws run out, the binding is cleared and the request refused.
  for (int draw = 0; draw < kSensitiveAuthorizationDraws; ++draw) {
    std::string bytes(32, '\0');
    if (random(bytes.data(), bytes.size())) {
      clearProtectedDesktopBytes(bytes);
      clearProtectedDesktopBytes(binding);
      return Fail(kErrSensitiveAuthorization);
    }
    // 32 random bytes become 43 characters without padding. The map is keyed by the token's
    // SHA-256, so the token itself goes only to the caller.
    std::string token = Base64RawURLEncode(bytes);
    clearProtectedDesktopBytes(bytes);
    std::string digest = Sha256(token);
    if (st.grants.contains(digest)) continue;
    const Time expires = now.Add(kSensitiveAuthorizationLifetime);
    // The binding is moved away here, which is sound in a loop only because the next statement
    // returns.
    st.grants[digest] = ProtectedSensitiveSubmissionGrant{std::move(binding), expires};
    return DesktopSensitiveSubmissionAuthorizationResult{std::move(token),   expires.UnixMilli(), target.provider,
                                                         target.model,       target.project_id,
                                                         static_cast<int>(spans.size()), categories};
  }
  clearProtectedDesktopBytes(binding);
  return Fail(kErrSensitiveAuthorization);
}

// Answers true at most once per token, and only for the same tab, text and target. A blank token
// or a text that could not be authorised returns before the lookup and spends nothing.
bool SensitiveSubmissions::ConsumeSensitiveSubmissionAuthorization(std::string_view tab_id,
                                                                   std::string_view text,
                                                                   std::string_view token) {
  if (strings::TrimSpace(token).empty() || !AuthorizableText(text)) return false;
  // Looked up before the lock is taken but judged after the grant is removed, so a tab that has
  // since closed still costs the token.
  auto target = KnowledgeSensitiveSubmissionTarget(tab_id);
  const std::string digest = Sha256(token);
  std::optional<ProtectedSensitiveSubmissionGrant> grant;
  std::string key;
  bool usable = false;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    ProtectedSensitiveState& st = protected_sensitive_;
    // The attempt spends the token, whatever follows.
    if (auto it = st.grants.find(digest); it != st.grants.end()) {
      grant = std::move(it->second);
      st.grants.erase(it);
    }
    usable = grant && !protected_.closing && st.key_ready &&
             protected_knowledge_.ProtectedNow().Before(grant->expires_at);
    // The key is copied out so that the digest over up to 1 MiB of text is computed without
    // holding the lock.
    if (usable) key = st.key;
  }
  if (!usable || !target) {
    if (grant) clearProtectedDesktopBytes(grant->binding);
    clearProtectedDesktopBytes(key);
    return false;
  }
  std::string binding =
      sensitiveSubmissionBinding(key, tab_id, text, target->provider, target->model, target->project_id);
  clearProtectedDesktopBytes(key);
  // The size tests come first because the comparison reads exactly 32 bytes from each side.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  const bool same = binding.size() == 32 && grant->binding.size() == 32 &&
                    CRYPTO_memcmp(binding.data(), grant->binding.data(), 32) == 0;
  clearProtectedDesktopBytes(binding);
  clearProtectedDesktopBytes(grant->binding);
  return same;
}

// Classifies the text again instead of relying on an earlier verdict. With findings, a valid token
// is required and spent; without findings, the authorization must be blank. A text over 1 MiB with
// findings is refused whatever the token, as consuming rejects its size.
Error SensitiveSubmissions::RequireSensitiveSubmissionAuthorization(std::string_view tab_id,
                                                                    std::string_view text,
                                                                    std::string_view authorization) {
  if (!SensitiveSubmissionSpans(text).empty()) {
    return ConsumeSensitiveSubmissionAuthorization(tab_id, text, authorization) ? Error{}
                                                                                : kErrSensitiveAuthorization;
  }
  // A token sent along with a text without findings is refused, not ignored, and stays unspent.
  return strings::TrimSpace(authorization).empty() ? Error{} : kErrSensitiveAuthorization;
}

// The caller must hold protected_mu_, since nothing is locked here. Tokens handed out earlier no
// longer find a grant, and the next authorisation draws a new key. Each binding is cleared before
// the map lets go of it.
void SensitiveSubmissions::DropSensitiveAuthorizationsLocked() {
  for (auto& [digest, grant] : protected_sensitive_.grants) clearProtectedDesktopBytes(grant.binding);
  protected_sensitive_.grants.clear();
  clearProtectedDesktopBytes(protected_sensitive_.key);
  protected_sensitive_.key.clear();
  protected_sensitive_.key_ready = false;
}

}  // namespace kestrune::desktop
