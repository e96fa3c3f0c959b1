// Each method runs the same frame: the scope text from the very values it will apply
// (refused before anything when not canonical, so a malformed request never burns a
// capability), the capability spent for that action and scope, the vault taken only
// when it is already open, then one vault call. What the vault said goes to the log;
// the page hears only kErrProtectedKnowledgeUnavailable.
#include "desktop/knowledge/knowledge_protected_settings.h"

#include "base/json_shape.h"
#include "base/log.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/knowledge/protected_settings_desktop.h"
#include "knowledge/vault/errors.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using knowledge::ProtectedAccessContext;
using knowledge::vault::ProtectedSettings;
using knowledge::vault::ProtectedSettingsMutationResult;
using knowledge::vault::ProtectedVault;

constexpr auto kReadRequestFields =
    json::Fields(json::Field{"capability", &DesktopProtectedSettingsReadRequest::capability});

// The five settings after the capability appear again in protectedSettingsUpdateScope and in the
// change given to the vault. A new setting has to be added in all three places; left out of the
// scope text, it could differ from what the capability was issued for without being noticed.
constexpr auto kUpdateRequestFields = json::Fields(
    json::Field{"capability", &DesktopProtectedSettingsUpdateRequest::capability},
    json::Field{"localMode", &DesktopProtectedSettingsUpdateRequest::local_mode},
    json::Field{"requireAuthenticationReveal",
                &DesktopProtectedSettingsUpdateRequest::require_authentication_reveal},
    json::Field{"requireAuthenticationCopy",
                &DesktopProtectedSettingsUpdateRequest::require_authentication_copy},
    json::Field{"clipboardTimeoutSeconds", &DesktopProtectedSettingsUpdateRequest::clipboard_timeout_seconds},
    json::Field{"modelSend", &DesktopProtectedSettingsUpdateRequest::model_send});
KESTRUNE_WIRE_REQUEST(DesktopProtectedSettingsUpdateRequest, kUpdateRequestFields, "KnowledgeProtectedSettingsUpdateRequest");

constexpr auto kIndexRequestFields =
    json::Fields(json::Field{"capability", &DesktopProtectedIndexMutationRequest::capability},
                 json::Field{"mode", &DesktopProtectedIndexMutationRequest::mode},
                 json::Field{"allItems", &DesktopProtectedIndexMutationRequest::all_items},
                 json::Field{"itemIds", &DesktopProtectedIndexMutationRequest::item_ids},
                 json::Field{"categories", &DesktopProtectedIndexMutationRequest::categories},
                 json::Field{"projectIds", &DesktopProtectedIndexMutationRequest::project_ids});
KESTRUNE_WIRE_REQUEST(DesktopProtectedIndexMutationRequest, kIndexRequestFields, "KnowledgeProtectedIndexRequest");

constexpr auto kGrantRequestFields =
    json::Fields(json::Field{"capability", &DesktopProtectedGrantMutationRequest::capability});
// The grant's nine members sit beside the capability in one object, which one table
// cannot say; its shape is the capability's and then the grant summary's, as that
// record registered it.
[[maybe_unused]] static const bool kestrune_wire_record_DesktopProtectedGrantMutationRequest =
    json::RegisterWireRecord({"KnowledgeProtectedGrantRequest", &typeid(DesktopProtectedGrantMutationRequest),
                              [] {
                                // The shape is worked out when asked for, not at registration. The
                                // grant summary may be registered from another file, and the order
                                // in which files run their static initialisers is not fixed.
                                std::vector<json::FieldShape> shape = json::ShapeOf(kGrantRequestFields);
                                // Finds the summary's record by its C++ type and appends its
                                // members after the capability. If no such record is registered,
                                // the shape holds the capability alone and nothing reports it.
                                for (const json::WireRecord& r : json::WireRecords())
                                  if (*r.type == typeid(DesktopProtectedGrantSummary))
                                    for (json::FieldShape& f : r.fields()) shape.push_back(std::move(f));
                                return shape;
                              },
                              true});

constexpr auto kIndexViewFields =
    json::Fields(json::Field{"enabled", &DesktopProtectedIndexView::enabled},
                 json::Field{"mode", &DesktopProtectedIndexView::mode},
                 json::Field{"allItems", &DesktopProtectedIndexView::all_items},
                 json::Field{"itemIds", &DesktopProtectedIndexView::item_ids, json::Omit::kNull},
                 json::Field{"categories", &DesktopProtectedIndexView::categories},
                 json::Field{"projectIds", &DesktopProtectedIndexView::project_ids, json::Omit::kNull});
KESTRUNE_WIRE_RECORD(DesktopProtectedIndexView, kIndexViewFields, "KnowledgeProtectedIndexView");

constexpr auto kSettingsViewFields = json::Fields(
    json::Field{"localMode", &DesktopProtectedSettingsView::local_mode},
    json::Field{"requireAuthenticationReveal", &DesktopProtectedSettingsView::require_authentication_reveal},
    json::Field{"requireAuthenticationCopy", &DesktopProtectedSettingsView::require_authentication_copy},
    json::Field{"clipboardTimeoutSeconds", &DesktopProtectedSettingsView::clipboard_timeout_seconds},
    json::Field{"index", &DesktopProtectedSettingsView::index},
    json::Field{"modelSend", &DesktopProtectedSettingsView::model_send},
    json::Field{"epoch", &DesktopProtectedSettingsView::epoch},
    json::Field{"grants", &DesktopProtectedSettingsView::grants},
    json::Field{"status", &DesktopProtectedSettingsView::status, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(DesktopProtectedSettingsView, kSettingsViewFields, "KnowledgeProtectedSettingsView");

using ViewResult = Result<DesktopProtectedSettingsView>;

// Logs which step refused and gives the page the same error whatever the step was. The step is a
// fixed text chosen by the caller; keep request values out of it, as it goes to the log as it
// stands.
ViewResult Unavailable(std::string_view step, const Error& cause = {}) {
  if (cause) {
    log::Warn("desktop: protected settings refused", {{"step", step}, {"err", cause}});
  } else {
    log::Warn("desktop: protected settings refused", {{"step", step}});
  }
  return Fail(kErrProtectedKnowledgeUnavailable);
}

// The status of a change the vault answered: complete, or committed but not verified.
std::string ChangeStatus(const Error& err) {
  // Treats each error as "committed but not verified", so it may be called only once the caller
  // has turned away all errors other than kErrProtectedCommitUnverified. Called earlier, it would
  // report a failed change as one that was made.
  return err ? std::string(knowledge::vault::kProtectedMutationUnverified)
             : std::string(knowledge::vault::kProtectedMutationComplete);
}

}  // namespace

Error FromJson(const Json& j, DesktopProtectedSettingsReadRequest* out) {
  return json::Decode(j, out, kReadRequestFields, "DesktopProtectedSettingsReadRequest");
}

Error FromJson(const Json& j, DesktopProtectedSettingsUpdateRequest* out) {
  return json::Decode(j, out, kUpdateRequestFields, "DesktopProtectedSettingsUpdateRequest");
}

Error FromJson(const Json& j, DesktopProtectedIndexMutationRequest* out) {
  return json::Decode(j, out, kIndexRequestFields, "DesktopProtectedIndexMutationRequest");
}

Error FromJson(const Json& j, DesktopProtectedGrantMutationRequest* out) {
  // The same object is read twice, first for the capability and then for the grant's members,
  // because they sit side by side and not in a nested object. A bad capability member ends the
  // decode before the summary is touched.
  TRY(json::Decode(j, out, kGrantRequestFields, "DesktopProtectedGrantMutationRequest"));
  return FromJson(j, &out->summary);
}

void to_json(Json& j, const DesktopProtectedIndexView& v) {
  json::Encode(j, v, kIndexViewFields);
}

void to_json(Json& j, const DesktopProtectedSettingsView& v) {
  json::Encode(j, v, kSettingsViewFields);
}

// Joins all five settings into the text the capability must have been issued for, so changing one
// value after approval gives another text. Local mode "strict", reveal true, copy false, 30
// seconds and a model-send value M give "settings:update:strict:true:false:30:M:v1". An empty
// result means the request must be refused.
std::string protectedSettingsUpdateScope(const DesktopProtectedSettingsUpdateRequest& r) {
  // Spells the flags as words, as the scope text must match character for character;
  // std::to_string on a bool would give 1 or 0.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const std::string text = "settings:update:" + r.local_mode + ":" + flag(r.require_authentication_reveal) +
                           ":" + flag(r.require_authentication_copy) + ":" +
                           std::to_string(r.clipboard_timeout_seconds) + ":" + r.model_send + ":v1";
  const CanonicalProtectedScope scope = canonicalDesktopProtectedActionScope("settings_change", text);
  // The canonical form is the trimmed text; a value with blanks around it is not the
  // value the vault would get, so only an exact match counts.
  return scope.ok && scope.text == text ? text : "";
}

// Builds the configuration and its scope text in one place and returns them together, so what the
// vault is given is what the capability was checked against. Callers must look at ok first; the
// scope text is filled in only when it is true.
DesktopProtectedIndexPlan desktopProtectedIndexConfiguration(const DesktopProtectedIndexMutationRequest& r) {
  DesktopProtectedIndexPlan plan;
  // The vault takes only a configuration that asks to be on; it still checks that
  // the scope names something.
  plan.config.enabled = true;
  plan.config.mode = r.mode;
  plan.config.scope.all_items = r.all_items;
  plan.config.scope.item_ids = r.item_ids;
  plan.config.scope.categories = r.categories;
  plan.config.scope.project_ids = r.project_ids;
  // The payload is encoded from the plan's own scope, not from the request again, so the text
  // cannot drift from the configuration that is applied.
  const std::string text =
      "settings:index-enable:" + r.mode + ":" + encodeProtectedActionScopePayload(plan.config.scope) + ":v1";
  const CanonicalProtectedScope scope = canonicalDesktopProtectedActionScope("settings_change", text);
  plan.ok = scope.ok && scope.text == text;
  if (plan.ok) plan.scope = text;
  return plan;
}

// Binds a capability to one operation on one exact grant. With the same payload P,
// "grant:create:P:v1" and "grant:revoke:P:v1" differ, so approval to create a grant does not allow
// revoking it. An empty return covers each kind of refusal: unknown operation, unusable payload,
// or text that is not canonical.
std::string desktopProtectedGrantScope(std::string_view operation,
                                       const DesktopProtectedGrantSummary& summary) {
  if (operation != "create" && operation != "revoke") return "";
  const std::string payload = encodeProtectedActionScopePayload(summary);
  // Checked before the text is put together: a payload of exactly kProtectedScopePayloadMaxText
  // still passes, one character more is refused, and so is an empty one.
  if (payload.empty() || payload.size() > kProtectedScopePayloadMaxText) return "";
  const std::string text = "grant:" + std::string(operation) + ":" + payload + ":v1";
  const CanonicalProtectedScope scope = canonicalDesktopProtectedActionScope("grant_change", text);
  return scope.ok && scope.text == text ? text : "";
}

// The page's form of a grant leaves out its id, which is why a revoke has to find the grant again
// by comparing fields. The expiry is cut to whole milliseconds: 1.2345 s after the epoch becomes
// 1234.
DesktopProtectedGrantSummary desktopProtectedGrantSummary(const knowledge::vault::ProtectedScopedGrant& g) {
  return DesktopProtectedGrantSummary{.item_id = g.item_id,
                                      .category = g.category,
                                      .project_id = g.project_id,
                                      .provider = g.provider,
                                      .model = g.model,
                                      .purpose = g.purpose,
                                      .max_bytes = g.max_bytes,
                                      .expires_at = g.expires_at.UnixMilli(),
                                      .session_id = g.session_id};
}

// Has to compare the same nine fields that desktopProtectedGrantSummary copies; one left out here
// would let different grants count as the same. Expiry is compared in milliseconds because the
// summary holds no finer time, and a full comparison would miss a grant whose expiry has a smaller
// part.
bool desktopProtectedGrantMatchesSummary(const knowledge::vault::ProtectedScopedGrant& g,
                                         const DesktopProtectedGrantSummary& s) {
  return g.item_id == s.item_id && g.category == s.category && g.project_id == s.project_id &&
         g.provider == s.provider && g.model == s.model && g.purpose == s.purpose &&
         g.session_id == s.session_id && g.max_bytes == s.max_bytes &&
         g.expires_at.UnixMilli() == s.expires_at;
}

// Flattens the vault's settings for the page: the index scope's members move up beside the index's
// own mode. The status is passed in separately, because it tells how the last change ended and is
// not part of the settings.
DesktopProtectedSettingsView desktopProtectedSettingsView(std::string_view status,
                                                          const ProtectedSettings& s) {
  DesktopProtectedSettingsView view{.local_mode = s.local_mode,
                                    .require_authentication_reveal = s.require_authentication_reveal,
                                    .require_authentication_copy = s.require_authentication_copy,
                                    .clipboard_timeout_seconds = s.clipboard_timeout_seconds,
                                    .index = {.enabled = s.index.enabled,
                                              .mode = s.index.mode,
                                              .all_items = s.index.scope.all_items,
                                              .item_ids = s.index.scope.item_ids,
                                              .categories = s.index.scope.categories,
                                              .project_ids = s.index.scope.project_ids},
                                    .model_send = s.model_send,
                                    .epoch = s.epoch,
                                    .grants = {},
                                    .status = std::string(status)};
  // Each grant goes through the summary, so a grant listed here can be sent back unchanged in a
  // revoke request and still match.
  for (const auto& g : s.Grants()) view.grants.push_back(desktopProtectedGrantSummary(g));
  return view;
}

// ---- The bridge's side: readiness, the running App's delay, and the seven methods.

ProtectedSettingsDesktop::ProtectedSettingsDesktop(ProtectedKnowledgeDesktop& protected_knowledge,
                                                   KnowledgeDesktop& bridge, std::mutex& protected_mu,
                                                   ProtectedKnowledgeState& state)
    : protected_knowledge_(protected_knowledge),
      knowledge_(bridge),
      protected_mu_(protected_mu),
      protected_(state) {}

// Gives the vault only if it is already open and never starts opening it, so looking at settings
// cannot set that off. The shared pointer is copied out under the lock: the caller works on the
// vault without holding the mutex, and its copy keeps the vault alive if the state lets go of it
// meanwhile.
Result<std::shared_ptr<ProtectedVault>> ProtectedSettingsDesktop::ReadyProtectedVaultWithoutInitialization() {
  // Declared before the lock, so the rank is entered before the mutex is waited for and left after
  // it has been released. Keep the two lines in this order.
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // All three are read under one lock, so they describe the same moment. A bridge that is closing
  // is refused even though its vault may still be there.
  if (protected_.closing || protected_.init_state != ProtectedKnowledgeInitState::kReady || !protected_.vault)
    return Fail(kErrProtectedKnowledgeUnavailable);
  return protected_.vault;
}

// Carries a changed clipboard timeout over to the running bridge, which keeps its own copy of the
// delay; without this the old one would stay in use after an update.
void ProtectedSettingsDesktop::ApplyProtectedSettingsRuntime(const ProtectedSettings& settings) {
  const int64_t seconds = settings.clipboard_timeout_seconds;
  // Both ends count as valid: 5 and 3600 are applied, 4 and 3601 are ignored and the former delay
  // stays. Nothing is reported, as the vault has already answered by then.
  if (seconds < 5 || seconds > 3600) return;
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  protected_.auto_clear_after = std::chrono::seconds(seconds);
}

// Takes the time from the protected bridge instead of reading the system clock here, so grants are
// created against the clock that bridge goes by.
Time ProtectedSettingsDesktop::ProtectedGrantNow() const {
  return protected_knowledge_.ProtectedNow().UTC();
}

// Only reads, so it has no reason text and does not go through runDesktopProtectedCall. Its scope
// is a fixed text, which leaves nothing to check for canonical form.
ViewResult ProtectedSettingsDesktop::KnowledgeProtectedSettings(
    const DesktopProtectedSettingsReadRequest& request) {
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "settings_read",
                                                             "settings:read"))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  auto settings = DesktopReadProtectedSettingsForHost(**vault, knowledge_.BootContext());
  if (!settings) return Unavailable("read", settings.error());
  // Nothing was changed that could be left unverified, so the status is plainly complete.
  return desktopProtectedSettingsView(knowledge::vault::kProtectedMutationComplete, *settings);
}

ViewResult ProtectedSettingsDesktop::KnowledgeUpdateProtectedSettings(
    const DesktopProtectedSettingsUpdateRequest& request) {
  // Worked out before the capability is touched: a request refused for its scope leaves the
  // capability unspent, and the page can correct it and try again.
  const std::string scope = protectedSettingsUpdateScope(request);
  if (scope.empty()) return Unavailable("scope");
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "settings_change", scope))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  // Filled from the same request the scope text was built from, with no value adjusted in between;
  // a change made here would apply something the capability does not cover.
  const knowledge::vault::UpdateProtectedSettingsRequest change{
      .LocalMode = request.local_mode,
      .RequireAuthenticationReveal = request.require_authentication_reveal,
      .RequireAuthenticationCopy = request.require_authentication_copy,
      .ClipboardTimeoutSeconds = request.clipboard_timeout_seconds,
      .ModelSend = request.model_send};
  const Context ctx = knowledge_.BootContext();
  auto [result, err] = runDesktopProtectedCall<ProtectedSettingsMutationResult>(
      &protected_knowledge_, "settings_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        ProtectedSettingsMutationResult out;
        Error e = (*vault)->UpdateProtectedSettings(ctx, access, change, &out);
        return std::pair(std::move(out), std::move(e));
      });
  // An unverified commit passes, because the vault already holds the new settings and the page
  // must see them. For any other error result is not used.
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("update");
  // Runs after an unverified commit too, so the delay in use follows what the vault now holds.
  // After a refusal it is not reached and the old delay stays.
  ApplyProtectedSettingsRuntime(result.Settings);
  // The mutation result brings its own status, so ChangeStatus is not needed here or in the two
  // index methods.
  return desktopProtectedSettingsView(result.Status, result.Settings);
}

ViewResult ProtectedSettingsDesktop::KnowledgeEnableProtectedIndex(
    const DesktopProtectedIndexMutationRequest& request) {
  // The plan is made once and used twice, its scope for the capability and its config for the
  // vault. Building either again from the request would loosen the tie between them.
  const DesktopProtectedIndexPlan plan = desktopProtectedIndexConfiguration(request);
  if (!plan.ok) return Unavailable("scope");
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "settings_change",
                                                             plan.scope))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  const Context ctx = knowledge_.BootContext();
  auto [result, err] = runDesktopProtectedCall<ProtectedSettingsMutationResult>(
      &protected_knowledge_, "settings_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        ProtectedSettingsMutationResult out;
        Error e = (*vault)->EnableProtectedIndex(ctx, access, plan.config, &out);
        return std::pair(std::move(out), std::move(e));
      });
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("index enable");
  return desktopProtectedSettingsView(result.Status, result.Settings);
}

// Turning the index off takes no values, so the scope is a fixed text and the request holds
// nothing but the capability.
ViewResult ProtectedSettingsDesktop::KnowledgeDisableProtectedIndex(
    const DesktopKnowledgeProtectedCapabilityRequest& request) {
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "settings_change",
                                                             "settings:index-disable"))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  const Context ctx = knowledge_.BootContext();
  auto [result, err] = runDesktopProtectedCall<ProtectedSettingsMutationResult>(
      &protected_knowledge_, "settings_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        ProtectedSettingsMutationResult out;
        Error e = (*vault)->DisableProtectedIndex(ctx, access, &out);
        return std::pair(std::move(out), std::move(e));
      });
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("index disable");
  return desktopProtectedSettingsView(result.Status, result.Settings);
}

// Covers all grants at once, so it is spent as a settings change under a scope of its own; a
// capability for revoking one grant is issued for "grant_change" and does not fit.
ViewResult ProtectedSettingsDesktop::KnowledgeRevokeAllProtectedGrants(
    const DesktopKnowledgeProtectedCapabilityRequest& request) {
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "settings_change",
                                                             "settings:revoke-all"))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  const Context ctx = knowledge_.BootContext();
  auto [settings, err] = runDesktopProtectedCall<std::optional<ProtectedSettings>>(
      &protected_knowledge_, "settings_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        // Optional, as the vault may come back without settings. That case is caught after the
        // error check, since reading an empty optional would be undefined behaviour.
        std::optional<ProtectedSettings> out;
        Error e = (*vault)->RevokeAllProtectedGrants(ctx, access, &out);
        return std::pair(std::move(out), std::move(e));
      });
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("revoke all");
  if (!settings) return Unavailable("revoke all: no settings");
  // This call returns bare settings without a status, so the status has to be derived from err; at
  // this point err is either empty or the unverified commit.
  return desktopProtectedSettingsView(ChangeStatus(err), *settings);
}

ViewResult ProtectedSettingsDesktop::KnowledgeCreateProtectedGrant(
    const DesktopProtectedGrantMutationRequest& request) {
  const DesktopProtectedGrantSummary& s = request.summary;
  const std::string scope = desktopProtectedGrantScope("create", s);
  if (scope.empty()) return Unavailable("scope");
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "grant_change", scope))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  // The same summary gave the scope text, so the grant created is the one approved. Expiry goes
  // from milliseconds back to a time and loses nothing: 1234 in the request reads as 1234 again in
  // the summary, which lets a later revoke match it.
  const knowledge::vault::CreateProtectedScopedGrantRequest create{
      .ItemID = s.item_id,
      .Category = s.category,
      .ProjectID = s.project_id,
      .Provider = s.provider,
      .Model = s.model,
      .Purpose = s.purpose,
      .MaxBytes = s.max_bytes,
      .ExpiresAt = Time::UnixMilli(s.expires_at).UTC(),
      .SessionID = s.session_id,
      .Now = ProtectedGrantNow()};
  const Context ctx = knowledge_.BootContext();
  // The new grant is returned by the vault but not used: the page expects the full view, which is
  // read again below.
  auto [grant, err] = runDesktopProtectedCall<knowledge::vault::ProtectedScopedGrant>(
      &protected_knowledge_, "grant_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        knowledge::vault::ProtectedScopedGrant out;
        Error e = (*vault)->CreateProtectedScopedGrant(ctx, access, create, &out);
        return std::pair(std::move(out), std::move(e));
      });
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("grant create");
  // The grant exists now; a view that cannot be read is still a refusal, and the
  // list the page reads next shows it.
  auto settings = DesktopReadProtectedSettingsForHost(**vault, ctx);
  if (!settings) return Unavailable("grant create: read again", settings.error());
  // The settings come from the second read, but the status still tells how the create ended, so an
  // unverified commit is not hidden by a read that went well.
  return desktopProtectedSettingsView(ChangeStatus(err), *settings);
}

// Needs two vault calls, a read to turn the page's summary into a grant id and then the revoke by
// that id. The capability is spent before the read, so a request that matches no grant has used it
// up as well.
ViewResult ProtectedSettingsDesktop::KnowledgeRevokeProtectedGrant(
    const DesktopProtectedGrantMutationRequest& request) {
  const std::string scope = desktopProtectedGrantScope("revoke", request.summary);
  if (scope.empty()) return Unavailable("scope");
  if (!protected_knowledge_.ConsumeProtectedCapabilityScoped(request.capability, "grant_change", scope))
    return Unavailable("capability");
  auto vault = ReadyProtectedVaultWithoutInitialization();
  if (!vault) return Unavailable("not ready");
  const Context ctx = knowledge_.BootContext();
  // This read has its own access, separate from the one the revoke below runs under.
  auto current = DesktopReadProtectedSettingsForHost(**vault, ctx);
  if (!current) return Unavailable("grant revoke: read", current.error());
  // The page names a grant by its nine fields alone; two grants it cannot tell apart
  // are refused rather than one of them picked.
  std::string grant_id;
  int matches = 0;
  for (const auto& g : current->Grants()) {
    if (!desktopProtectedGrantMatchesSummary(g, request.summary)) continue;
    ++matches;
    // Holds the last match, so it may be used only when matches is 1. With two equal grants the
    // count is 2 and the method leaves before the id is used.
    grant_id = g.id;
  }
  // The log tells the two cases apart; the page gets the same refusal for both.
  if (matches != 1)
    return Unavailable(matches == 0 ? "grant revoke: no match" : "grant revoke: several match");
  auto [settings, err] = runDesktopProtectedCall<std::optional<ProtectedSettings>>(
      &protected_knowledge_, "grant_change", i18n::Say(kProtectedSettingsAuthReason),
      [&](const ProtectedAccessContext& access) {
        std::optional<ProtectedSettings> out;
        // Revokes by id, so a grant added after the read with the same nine fields is not touched.
        Error e = (*vault)->RevokeProtectedGrant(ctx, grant_id, access, &out);
        return std::pair(std::move(out), std::move(e));
      });
  if (err && !err.Is(knowledge::vault::kErrProtectedCommitUnverified)) return Unavailable("grant revoke");
  if (!settings) return Unavailable("grant revoke: no settings");
  return desktopProtectedSettingsView(ChangeStatus(err), *settings);
}

// Spends no capability, so a caller must have spent its own first, as the three methods above do.
// The access is made anew for "settings_read" with authenticated false, which keeps a read after a
// change from borrowing that change's access.
Result<knowledge::vault::ProtectedSettings> ProtectedSettingsDesktop::DesktopReadProtectedSettingsForHost(
    knowledge::vault::ProtectedVault& vault, const Context& ctx) {
  auto access = NewDesktopProtectedAccess("settings_read", false);
  // Passes the reason up as it is; the callers log it and give the page the general refusal.
  if (!access) return Fail(access.error());
  return vault.GetProtectedSettings(ctx, *access);
}

}  // namespace kestrune::desktop
