// Issuing protected tool handles. The capability is spent first, so a refused request
// still costs a new confirmation; the vault call and any authentication prompt run
// without a lock of the bridge; pruning, the bound and the insertion run under one
// hold of the protected lock, so issues at once never pass 128 outstanding handles.
#include "desktop/knowledge/knowledge_protected_handles.h"

#include <cstring>

#include "base/hash.h"
#include "base/json_shape.h"
#include "base/random.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/knowledge_protected_scope.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

// Shared by the decoder below and the wire macro, so both read the request under the same keys.
constexpr auto kHandleRequestFields = json::Fields(
    json::Field{"capability", &DesktopKnowledgeProtectedHandleRequest::capability},
    json::Field{"itemId", &DesktopKnowledgeProtectedHandleRequest::item_id},
    json::Field{"userRequestId", &DesktopKnowledgeProtectedHandleRequest::user_request_id},
    json::Field{"runId", &DesktopKnowledgeProtectedHandleRequest::run_id},
    json::Field{"sessionId", &DesktopKnowledgeProtectedHandleRequest::session_id},
    json::Field{"tool", &DesktopKnowledgeProtectedHandleRequest::tool},
    json::Field{"argument", &DesktopKnowledgeProtectedHandleRequest::argument},
    json::Field{"purpose", &DesktopKnowledgeProtectedHandleRequest::purpose},
    json::Field{"projectId", &DesktopKnowledgeProtectedHandleRequest::project_id},
    json::Field{"maxBytes", &DesktopKnowledgeProtectedHandleRequest::max_bytes});
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedHandleRequest, kHandleRequestFields, "KnowledgeProtectedHandleRequest");

constexpr auto kHandleResultFields =
    json::Fields(json::Field{"handle", &DesktopKnowledgeProtectedHandleResult::handle},
                 json::Field{"expiresAt", &DesktopKnowledgeProtectedHandleResult::expires_at});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedHandleResult, kHandleResultFields, "KnowledgeProtectedHandleResult");

// 1 MiB, or 1048576 bytes, the largest value a single handle may be issued for.
constexpr int64_t kMaxProtectedHandleBytes = int64_t{1} << 20;

// RandomFill gives no result to test, so this reports success in the form ProtectedRandomSource
// expects; only a replaced source can make the issue loop fail on its draw.
Error systemHandleRandom(char* buf, size_t n) {
  RandomFill(buf, n);
  return {};
}

}  // namespace

Error FromJson(const Json& j, DesktopKnowledgeProtectedHandleRequest* out) {
  return json::Decode(j, out, kHandleRequestFields, "DesktopKnowledgeProtectedHandleRequest");
}

void to_json(Json& j, const DesktopKnowledgeProtectedHandleResult& v) {
  json::Encode(j, v, kHandleResultFields);
}

// The purpose here is that of the tool use and must be "act"; it is separate from the capability's
// own purpose, "handle_issue". The size range includes both ends: 1 and 1048576 pass, 0 and
// 1048577 do not.
bool validProtectedHandleIssueRequest(const DesktopKnowledgeProtectedHandleRequest& r) {
  if (!validDesktopProtectedItemID(r.item_id) || r.purpose != "act") return false;
  if (r.max_bytes < 1 || r.max_bytes > kMaxProtectedHandleBytes) return false;
  // Every text that ends up in the grant has to pass the same check, so a request with one bad
  // field is refused as a whole.
  for (const std::string* text : {&r.user_request_id, &r.run_id, &r.session_id, &r.tool, &r.argument, &r.project_id}) {
    if (!validProtectedHandleBindingText(*text)) return false;
  }
  return true;
}

Result<DesktopKnowledgeProtectedHandleResult> ProtectedKnowledgeDesktop::KnowledgeIssueProtectedHandle(
    const DesktopKnowledgeProtectedHandleRequest& request) {
  const Error unavailable = kErrProtectedKnowledgeUnavailable;
  // The item id of the request must be the one the person confirmed; a capability issued for
  // another item is spent and refused.
  if (!ConsumeProtectedCapability(request.capability, "handle_issue", request.item_id)) return Fail(unavailable);
  if (!validProtectedHandleIssueRequest(request)) return Fail(unavailable);
  auto vault = ProtectedVaultForBridge();
  if (!vault) return Fail(unavailable);
  const Context ctx = BootContext();
  using Binding = knowledge::vault::ProtectedToolHandleBinding;
  // The vault's answer is kept as the binding, and its project is compared with the request's
  // afterwards. A request that names another project than the item's binding gets no handle, even
  // after a successful authentication.
  auto [binding, err] = runDesktopProtectedCall<Binding>(
      this, "handle_issue", i18n::Say(i18n::text::kAuthHandle),
      [&](const knowledge::ProtectedAccessContext& access) -> std::pair<Binding, Error> {
        auto prepared = (*vault)->PrepareProtectedToolHandle(ctx, request.item_id, request.max_bytes, access);
        if (!prepared) return {Binding{}, prepared.error()};
        return {std::move(*prepared), Error{}};
      });
  // A committed-but-unverified answer cannot come from a call that writes nothing;
  // every error refuses.
  if (err || binding.ProjectID != request.project_id) return Fail(unavailable);

  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // No protected lock was held during the vault call and the prompt, so a close may have begun
  // since; a handle stored now would outlive the clearing of the grants.
  if (protected_.closing) return Fail(unavailable);
  const Time now = ProtectedNow();
  std::erase_if(protected_handles_, [&](const auto& entry) { return !now.Before(entry.second.expires_at); });
  // The bound counts live handles only, because the line above has removed the expired ones. With
  // 128 stored and 3 of them expired, 125 remain and the new handle becomes the 126th.
  if (protected_handles_.size() >= kProtectedHandleLimit) return Fail(unavailable);
  const ProtectedRandomSource& random = seams_.protected_handle_random ? seams_.protected_handle_random
                                                                      : ProtectedRandomSource(systemHandleRandom);
  // Draws again when the digest is already taken, a bounded number of times, so an existing
  // handle's grant is never overwritten.
  for (int draw = 0; draw < kProtectedHandleDraws; ++draw) {
    // One draw supplies both halves of the handle, 32 bytes each.
    std::string bytes(64, '\0');
    if (random(bytes.data(), bytes.size())) {
      clearProtectedDesktopBytes(bytes);
      return Fail(unavailable);
    }
    // Each half encodes to 43 characters without padding, so 87 characters including the colon
    // follow the prefix.
    std::string text = std::string(kProtectedHandlePrefix) + Base64RawURLEncode(std::string_view(bytes).substr(0, 32)) +
                       ":" + Base64RawURLEncode(std::string_view(bytes).substr(32));
    clearProtectedDesktopBytes(bytes);
    // The digest covers the whole text, prefix and colon included, so a lookup has to hash the
    // handle exactly as it was returned.
    std::string digest = Sha256(text);
    if (protected_handles_.contains(digest)) continue;
    const Time expires = now.Add(kProtectedHandleLifetime);
    // The grant keeps the vault's binding next to the run, session, tool and argument of the
    // request, which ties the handle to that one use.
    protected_handles_[digest] = protectedOpaqueHandleGrant{.binding = binding,
                                                            .user_request_id = request.user_request_id,
                                                            .run_id = request.run_id,
                                                            .session_id = request.session_id,
                                                            .tool = request.tool,
                                                            .argument = request.argument,
                                                            .purpose = request.purpose,
                                                            .project_id = request.project_id,
                                                            .expires_at = expires};
    // The text itself leaves only through this result and cannot be recovered from the table, so a
    // page that loses it has to ask for a new handle.
    return DesktopKnowledgeProtectedHandleResult{std::move(text), expires.UnixMilli()};
  }
  // Reached only when every draw produced a digest already in the table.
  return Fail(unavailable);
}

// Takes the protected lock, so it must not be called by code that already holds it.
size_t ProtectedKnowledgeDesktop::ProtectedHandleCount() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  return protected_handles_.size();
}

}  // namespace kestrune::desktop
