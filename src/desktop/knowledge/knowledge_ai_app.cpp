// The preview and the organise call of an AI organisation of a tab's knowledge,
// over one shared preparation.

#include "desktop/knowledge/knowledge_ai_app.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "boot/provider_client.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "config/load.h"
#include "desktop/knowledge/knowledge_ai_audit.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_multimodal.h"
#include "desktop/knowledge/knowledge_shown.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/change_set.h"
#include "knowledge/compile/change_set_apply.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/compile/change_set_policy.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/runs.h"
#include "knowledge/rewrite.h"
#include "knowledge/store.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

namespace compile = knowledge::compile;


struct PreparedKnowledgeAIOrganization {
  std::shared_ptr<knowledge::Service> service;
  KnowledgeTabSnapshot tab;
  std::string project_id;
  knowledge::KnowledgeSchema schema;
  provider::ProviderPtr provider;
  config::KnowledgeResolvedModel model;
  knowledge::compile::CompilationManifestRequest manifest_request;  // without pages
  DesktopKnowledgeCompilationPayload payload;
  KnowledgeAIPrompts prompts;
  std::string fingerprint;
};

Result<std::pair<provider::ProviderPtr, config::KnowledgeResolvedModel>> KnowledgeAIProvider(
    const KnowledgeTabSnapshot& tab, std::string_view override_ref) {
  auto cfg = config::LoadForRoot(tab.workspace_root);
  if (!cfg) return Fail(i18n::SayError(i18n::text::kKnowledgeModelConfigLoadFmt, cfg.error()));
  config::KnowledgeResolvedModel model = TRY(config::ResolveKnowledgeModel(
      &*cfg, strings::TrimSpace(tab.model_ref), strings::TrimSpace(override_ref)));
  auto client = boot::NewProviderWithProxy(model.entry, config::NetworkProxySettings(*cfg));
  if (!client) return Fail(i18n::SayError(i18n::text::kKnowledgeModelStartFmt, client.error()));
  return std::pair{std::move(*client), std::move(model)};
}

const Clock& ClockOf(const AIOrganizationSeams& seams) { return seams.clock ? *seams.clock : SystemClock(); }

// How often the apply and the move to "committed" give way to writers beside them. A
// round is lost only when another writer committed during it.
constexpr int kKnowledgeAICommitAttempts = 64;

const Error kErrCursorContinuesNothing =
    Error::New("compilation cursor is invalid, expired, or belongs to another manifest");

// Whether two manifest requests ask for the same organisation: the same model and
// configuration, scope, sources and prompt. The policy epoch is not compared: the
// manifest's own check refuses a manifest whose epoch has moved.
bool SameOrganization(const compile::CompilationManifestRequest& a, const compile::CompilationManifestRequest& b) {
  return a.provider == b.provider && a.model == b.model && a.model_ref == b.model_ref &&
         a.config_fingerprint == b.config_fingerprint && a.project_id == b.project_id &&
         a.workspace_root == b.workspace_root && a.knowledge_set_id == b.knowledge_set_id &&
         a.source_ids == b.source_ids && a.prompt_hash == b.prompt_hash && a.vision == b.vision;
}

std::shared_ptr<KnowledgePDFPageRenderer> RendererOf(const AIOrganizationSeams& seams) {
  return seams.renderer ? seams.renderer() : SelfTestedKnowledgePDFRenderer();
}

Result<PreparedKnowledgeAIOrganization> PrepareKnowledgeAIOrganization(KnowledgeDesktop& bridge,
                                                                       const DesktopKnowledgeAIOrganizeRequest& request,
                                                                       const AIOrganizationSeams& seams) {
  PreparedKnowledgeAIOrganization p;
  p.service = TRY(bridge.OrvelKnowledge());
  p.tab = TRY(bridge.KnowledgeCaptureTab(request.tab_id, request.session_path));
  p.project_id = TRY(ResolveKnowledgeAIOrganizationScope(request.scope, bridge.ProjectIDFor(&p.tab, "project")));
  p.schema = TRY(p.service->EnsureKnowledgeSchema(bridge.BootContext()));
  std::tie(p.provider, p.model) = TRY(KnowledgeAIProvider(p.tab, request.model_ref));
  const int64_t budget = KnowledgeAIOrganizationBudget(request.max_tokens, request.max_chars);
  compile::CompilationManifestRequest manifest_request;
  manifest_request.provider = p.model.provider;
  manifest_request.model = p.model.model;
  manifest_request.model_ref = p.model.model_ref;
  manifest_request.config_fingerprint = p.model.config_fingerprint;
  manifest_request.policy_epoch = compile::CurrentPolicyEpoch(*p.service);
  manifest_request.project_id = p.project_id;
  manifest_request.workspace_root = p.tab.workspace_root;
  manifest_request.source_ids = UniqueDesktopStrings(request.source_ids);
  manifest_request.prompt_hash = p.schema.prompt_template_hash;
  manifest_request.vision = p.model.vision;
  p.manifest_request = manifest_request;
  std::shared_ptr<KnowledgePDFPageRenderer> renderer = RendererOf(seams);
  const CompilationPayloadSeams payload_seams{.clear_observer = seams.clear_observer, .clock = seams.clock};
  if (!request.cursor) {
    p.payload = TRY(PrepareDesktopKnowledgeCompilationPayload(*p.service, budget, std::nullopt, renderer.get(),
                                                              std::move(manifest_request), payload_seams));
    return p;
  }
  // A later window goes on with the manifest of the first, which only this bridge
  // holds: a cursor it did not hand out, or one of another tab or request, continues
  // nothing.
  auto kept = bridge.KeptKnowledgeAIContinuationFor(request.cursor->cursor_hash, ClockOf(seams).Now());
  if (!kept || kept->tab_id != p.tab.id || !SameOrganization(kept->request, p.manifest_request))
    return Fail(kErrCursorContinuesNothing);
  p.payload = TRY(ContinueDesktopKnowledgeCompilationPayload(*p.service, budget, *request.cursor, renderer.get(),
                                                             kept->manifest, payload_seams));
  return p;
}

// The prompts and the fingerprint of exactly what would be sent.
Error SealPrompts(PreparedKnowledgeAIOrganization& p, std::string_view goal) {
  p.prompts = TRY(KnowledgeAIOrganizerPrompts(goal, p.schema, p.payload.material));
  p.fingerprint = compile::AISynthesisInputManifestHash(p.model.provider, p.model.model, p.prompts.system,
                                                        p.prompts.user, p.payload.material);
  return {};
}

// How a stale run still validating is closed. Its change set may have been applied
// and its move to "committed" lost (a disk error after the apply): then the run is
// committed with what its receipt records, since the change is in the store; else it
// failed. Without this such a run would read as under way for good, since a failure
// move is refused while its change set stands.
struct StaleValidatingClose {
  std::string target = "failed";
  compile::CompilationRunUpdate update;
};

Result<StaleValidatingClose> CloseOfStaleValidating(knowledge::Service& service,
                                                    const knowledge::KnowledgeCompilationRun& run) {
  const auto rollbacks = TRY(knowledge::listDecoded<knowledge::CompilationRollback>(service.store(), "compilation_rollback"));
  std::string receipt_id;
  for (const knowledge::CompilationRollback& r : rollbacks)
    if (r.run_id == run.id && !r.rolled_back_at) receipt_id = r.receipt_id;
  if (receipt_id.empty()) return StaleValidatingClose{.update = {.error_code = "knowledge_commit_failed"}};
  knowledge::KnowledgeCompilationReceipt receipt;
  TRY(service.store().Get("compilation_receipt", receipt_id, &receipt));
  StaleValidatingClose close;
  close.target = "committed";
  close.update.knowledge_changed = receipt.pages_created + receipt.pages_updated > 0;
  close.update.output_ids = {receipt.id};
  close.update.output_ids.insert(close.update.output_ids.end(), receipt.page_ids.begin(), receipt.page_ids.end());
  close.update.output_ids.insert(close.update.output_ids.end(), receipt.candidate_ids.begin(),
                                 receipt.candidate_ids.end());
  close.update.cursor = run.cursor;
  return close;
}

// Runs of the scope left open by a call that failed between two moves are closed,
// so that none stays under way for ever. Tells whether one was closed: the store
// moved on, and a run closed as committed also marked its sources organised.
bool FailStaleRuns(const Context& ctx, knowledge::Service& service, const PreparedKnowledgeAIOrganization& p,
                   const AIOrganizationSeams& seams) {
  auto stored = service.store().List("compilation_run");
  if (!stored) return false;
  bool closed = false;
  const Time now = ClockOf(seams).Now();
  for (const knowledge::StoredObject& object : *stored) {
    knowledge::KnowledgeCompilationRun run;
    auto parsed = ParseJson(object.value);
    if (!parsed || FromJson(*parsed, &run)) continue;
    if (run.state != "prepared" && run.state != "confirmed" && run.state != "running" && run.state != "validating")
      continue;
    if (now.Sub(run.updated_at) <= kStaleKnowledgeRunAge) continue;
    bool in_scope = true;
    for (const std::string& id : run.source_ids.value_or(std::vector<std::string>{})) {
      auto source = service.GetSource(id);
      if (!source || !compile::compilationProjectAllows(p.project_id, p.tab.workspace_root, *source)) in_scope = false;
    }
    if (!in_scope) continue;
    StaleValidatingClose close;
    close.update.error_code = "provider_dispatch_failed";
    if (run.state == "validating") {
      auto found = CloseOfStaleValidating(service, run);
      if (!found) {
        log::Warn("desktop: stale knowledge compilation run stays open", {{"run", run.id}});
        continue;
      }
      close = std::move(*found);
    }
    auto moved = compile::TransitionKnowledgeCompilationRun(ctx, service, run.id, run.state, close.target, close.update);
    if (!moved) log::Warn("desktop: stale knowledge compilation run stays open", {{"run", run.id}});
    closed |= moved.has_value();
  }
  return closed;
}

// One model call through the service's dispatch, which authorises the material and
// records the "send" decision first.
compile::AISynthesisDispatch Dispatch(const Context& deadline, const PreparedKnowledgeAIOrganization& p,
                                      const KnowledgeAIPrompts& prompts) {
  const std::string confirmed = compile::AISynthesisInputManifestHash(p.model.provider, p.model.model, prompts.system,
                                                                      prompts.user, p.payload.material);
  return compile::DispatchAISynthesisInput(
      deadline, *p.service, p.model.provider, p.model.model, prompts.system, p.payload.material, prompts.user,
      confirmed, [&](const Context& ctx, const knowledge::PolicyDecision&) {
        return CollectKnowledgeAIResponse(ctx, *p.provider, prompts, p.payload.images);
      });
}

// The run of one organisation from "running" on; every failure is written to it.
class OrganizationRun {
 public:
  OrganizationRun(const Context& ctx, knowledge::Service& service, knowledge::KnowledgeCompilationRun run)
      : ctx_(ctx), service_(service), run_(std::move(run)) {}

  const knowledge::KnowledgeCompilationRun& run() const { return run_; }

  Error Move(std::string_view target, const compile::CompilationRunUpdate& update = {}) {
    run_ = TRY(compile::TransitionKnowledgeCompilationRun(ctx_, service_, run_.id, run_.state, target, update));
    return {};
  }
  // Marks the run failed with code and gives back why.
  Error Fail(const Error& cause, std::string_view code) {
    // Kept in English, as the log has it; the page says the failure and the store's
    // words after it in its reader's language.
    if (Error err = Move("failed", {.error_code = std::string(code)}))
      return i18n::KeptEnglishError(i18n::text::kKnowledgeAIFailureNotRecordedFmt, KeptEnglishKnowledgeRefusal(cause),
                                      KeptEnglishKnowledgeRefusal(err));
    return cause;
  }

 private:
  Context ctx_;
  knowledge::Service& service_;
  knowledge::KnowledgeCompilationRun run_;
};

struct ParsedAttempt {
  compile::AIWikiChangeSet set;
  std::string code;  // empty when it parsed
};

ParsedAttempt ParseAttempt(std::string_view answer, const compile::CompilationInputManifest& manifest) {
  auto set = compile::ParseAIWikiChangeSet(strings::TrimSpace(answer), manifest);
  if (!set) return {{}, compile::AIWikiChangeSetValidationCode(set.error())};
  return {std::move(*set), ""};
}

}  // namespace

Result<DesktopKnowledgeAIOrganizePreview> KnowledgePreviewAIOrganization(
    KnowledgeDesktop& bridge, const DesktopKnowledgeAIOrganizeRequest& request) {
  const AIOrganizationSeams seams = bridge.AIOrganizationSeamsNow();
  PreparedKnowledgeAIOrganization p = TRY(PrepareKnowledgeAIOrganization(bridge, request, seams));
  // The preview closes the stale runs the send would close, and is made again after,
  // so that what it shows is what the send will find.
  if (FailStaleRuns(bridge.BootContext(), *p.service, p, seams))
    p = TRY(PrepareKnowledgeAIOrganization(bridge, request, seams));
  DesktopKnowledgeAIOrganizePreview out;
  for (const auto& span : p.payload.material.spans)
    out.character_count += static_cast<int64_t>(strings::RuneCount(span.content));
  TRY(SealPrompts(p, request.query));
  const compile::CompilationInputManifest& manifest = p.payload.manifest;
  for (const std::string& id : manifest.source_ids) {
    knowledge::Source source = TRY(p.service->GetSource(id));
    DesktopKnowledgeAISourcePreview entry;
    entry.id = source.id;
    entry.title = source.title;
    entry.type = source.type;
    entry.processing_status = source.processing_status;
    entry.text_status = source.text_status;
    entry.coverage = source.coverage;
    entry.skipped_units = source.coverage.failed_units;
    std::vector<std::string> modes, reasons;
    for (const auto& unit : manifest.inputs.value_or(std::vector<knowledge::CompilationSourceInput>{}))
      if (unit.source_id == id) modes.push_back(unit.mode);
    for (const auto& left : manifest.unavailable)
      if (left.source_id == id) reasons.push_back(left.reason_code);
    entry.input_modes = UniqueDesktopStrings(modes);
    entry.unavailable_reasons = UniqueDesktopStrings(reasons);
    out.sources.push_back(std::move(entry));
  }
  auto cfg = config::LoadForRoot(p.tab.workspace_root);
  if (!cfg) return Fail(i18n::SayError(i18n::text::kKnowledgeModelOptionsLoadFmt, cfg.error()));
  auto [options, session_ref] = ConfiguredKnowledgeModelOptions(*cfg, p.tab.model_ref);
  if (std::none_of(options.begin(), options.end(), [&](const auto& o) { return o.model_ref == p.model.model_ref; })) {
    options.push_back({p.model.model_ref, p.model.provider, p.model.model, p.model.vision, p.model.boundary});
    std::stable_sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.model_ref < b.model_ref; });
  }
  out.provider = p.model.provider;
  out.model = p.model.model;
  out.model_ref = p.model.model_ref;
  out.model_mode = p.model.mode;
  out.session_model_ref = session_ref;
  out.differs_from_session = !session_ref.empty() && session_ref != p.model.model_ref;
  out.vision = p.model.vision;
  out.boundary = p.model.boundary;
  out.config_fingerprint = p.model.config_fingerprint;
  out.model_options = std::move(options);
  out.source_ids = manifest.source_ids;
  out.source_count = static_cast<int64_t>(manifest.source_ids.size());
  out.evidence_count = static_cast<int64_t>(p.payload.material.evidence_ids.size());
  out.project_id = p.project_id;
  out.knowledge_set_id = p.payload.material.knowledge_set_id;
  out.scope_label = std::string(p.project_id.empty() ? i18n::Say(i18n::text::kAIScopeGlobal) : i18n::Say(i18n::text::kAIScopeProject));
  out.sensitivity = std::string(i18n::Say(i18n::text::kAISensitivityNotice));
  out.preview_manifest_hash = p.fingerprint;
  out.compilation_manifest = manifest;
  out.unavailable = manifest.unavailable;
  out.partial = p.payload.window.partial;
  out.next_cursor = p.payload.window.next_cursor;
  return out;
}

Result<DesktopKnowledgeAIOrganizeResult> KnowledgeOrganizeTabKnowledgeWithAI(
    KnowledgeDesktop& bridge, const DesktopKnowledgeAIOrganizeRequest& request) {
  const AIOrganizationSeams seams = bridge.AIOrganizationSeamsNow();
  PreparedKnowledgeAIOrganization p = TRY(PrepareKnowledgeAIOrganization(bridge, request, seams));
  if (p.payload.window.inputs.empty()) return Fail(i18n::SayError(i18n::text::kKnowledgeAINoInputRoute));
  TRY(SealPrompts(p, request.query));
  if (strings::IsBlank(request.expected_preview_manifest_hash) || request.expected_preview_manifest_hash != p.fingerprint)
    return Fail(i18n::SayError(i18n::text::kKnowledgeAIPreviewChanged));
  const Context app_ctx = bridge.BootContext();
  knowledge::Service& service = *p.service;
  FailStaleRuns(app_ctx, service, p, seams);

  auto prepared = TRY(compile::PrepareKnowledgeCompilationRun(app_ctx, service, p.payload.manifest, p.payload.window));
  OrganizationRun run(app_ctx, service, std::move(prepared));
  TRY(run.Move("confirmed"));
  TRY(run.Move("running"));

  auto keyring_store = bridge.KnowledgeAuditSecretStore();
  const compile::AuditKeyring keyring{*keyring_store, bridge.KnowledgeAuditKeyLockPath()};
  const auto limit = seams.deadline.count() > 0 ? seams.deadline : std::chrono::nanoseconds(kKnowledgeAIDeadline);
  auto deadline = WithTimeout(app_ctx, limit);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel{deadline.cancel};

  // Attempt 1, and the one repair when its answer does not parse.
  KnowledgeAIPrompts prompts = p.prompts;
  // A dispatch cut by the organisation's own time limit is a model that stopped
  // answering, which the bare deadline error would not tell.
  auto dispatchError = [&](const Error& err) {
    if (!deadline.ctx.Err().Is(kErrDeadlineExceeded) || app_ctx.Err()) return err;
    // Kept in English, as the log has it; the page says it in its reader's language.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds >= 1)
      return i18n::KeptEnglishError(i18n::text::kKnowledgeAIStoppedAnsweringSecondsFmt, p.model.provider,
                                    p.model.model, int64_t(seconds), deadline.ctx.Err());
    return i18n::KeptEnglishError(i18n::text::kKnowledgeAIStoppedAnsweringMillisFmt, p.model.provider, p.model.model,
                                  int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
                                  deadline.ctx.Err());
  };
  compile::AISynthesisDispatch sent = Dispatch(deadline.ctx, p, prompts);
  if (sent.error) return Fail(run.Fail(dispatchError(sent.error), "provider_dispatch_failed"));
  ParsedAttempt parsed = ParseAttempt(sent.response, p.payload.manifest);
  auto record = RecordKnowledgeAIModelAttempt(app_ctx, service, keyring,
                                              {run.run().id, 1, parsed.code, sent.decision, p.model.provider,
                                               p.model.model, sent.response},
                                              ClockOf(seams));
  if (!record) return Fail(run.Fail(record.error(), "raw_audit_commit_failed"));
  if (!parsed.code.empty()) {
    prompts = KnowledgeAIRepairPrompts(p.prompts, parsed.code);
    sent = Dispatch(deadline.ctx, p, prompts);
    if (sent.error) return Fail(run.Fail(dispatchError(sent.error), "provider_repair_failed"));
    parsed = ParseAttempt(sent.response, p.payload.manifest);
    record = RecordKnowledgeAIModelAttempt(app_ctx, service, keyring,
                                           {run.run().id, 2, parsed.code, sent.decision, p.model.provider,
                                            p.model.model, sent.response},
                                           ClockOf(seams));
    if (!record) return Fail(run.Fail(record.error(), "raw_audit_commit_failed"));
    if (!parsed.code.empty())
      return Fail(run.Fail(
          i18n::KeptEnglishError(i18n::text::kKnowledgeAIChangeSetInvalidFmt, parsed.code),
          "structured_output_invalid"));
  }
  // The answers are no longer needed; only their sealed records stay.
  knowledge::clearBytes(sent.response);
  TRY(run.Move("validating"));

  compile::ApplyChangeSetRequest apply;
  apply.operation_id = KnowledgeCompilationOperationID(run.run().id, p.payload.manifest.manifest_hash);
  apply.run_id = run.run().id;
  apply.actor = "ai";
  apply.assertion = "ai_synthesized";
  apply.manifest = p.payload.manifest;
  apply.provider = p.model.provider;
  apply.model = p.model.model;
  apply.prompt_template_hash = p.schema.prompt_template_hash;
  apply.input_policy_decision_id = sent.decision.id;
  apply.raw_audit_id = record->id;
  auto output = compile::AuthorizeAIWikiChangeSetOutput(app_ctx, service, parsed.set, apply);
  if (!output) return Fail(run.Fail(output.error(), "output_policy_denied"));
  apply.output_policy_decision_id = output->id;
  // The apply expects the store at the sequence it read it at. A round is lost only
  // when another writer committed meanwhile (a capture, another organisation's run),
  // and nothing of it was written, so it is tried again before the run fails.
  auto receipt = compile::ApplyAIWikiChangeSet(app_ctx, service, parsed.set, apply);
  for (int attempt = 1; !receipt && receipt.error().Is(knowledge::kErrCommitStale) && attempt < kKnowledgeAICommitAttempts;
       ++attempt)
    receipt = compile::ApplyAIWikiChangeSet(app_ctx, service, parsed.set, apply);
  if (!receipt) return Fail(run.Fail(receipt.error(), "knowledge_commit_failed"));

  std::vector<std::string> output_ids = {receipt->id};
  output_ids.insert(output_ids.end(), receipt->page_ids.begin(), receipt->page_ids.end());
  output_ids.insert(output_ids.end(), receipt->candidate_ids.begin(), receipt->candidate_ids.end());
  if (receipt->page_ids.empty() && receipt->candidate_ids.empty()) {
    // The apply committed claims, relations and its rollback record even so: they
    // are withdrawn before the run may read as failed.
    const Error cause = i18n::KeptEnglishError(i18n::text::kKnowledgeAINoDurableOutput);
    auto rolled = compile::RollbackCompilation(app_ctx, service, run.run().id);
    if (!rolled)
      return Fail(i18n::KeptEnglishError(i18n::text::kKnowledgeAIRollbackFailedFmt, cause,
                                         KeptEnglishKnowledgeRefusal(rolled.error())));
    return Fail(run.Fail(cause, "knowledge_output_missing"));
  }
  compile::CompilationRunUpdate update;
  update.knowledge_changed = receipt->pages_created + receipt->pages_updated > 0;
  update.output_ids = std::move(output_ids);
  update.cursor = p.payload.window.next_cursor;
  // The move expects the sources it completes as it read them; a round lost to a
  // writer beside it (another organisation completing the same sources) is tried
  // again, so that an applied change set is not left in a run still validating.
  Error committed = run.Move("committed", update);
  for (int attempt = 1; knowledge::isStalePrecondition(committed) && attempt < kKnowledgeAICommitAttempts; ++attempt)
    committed = run.Move("committed", update);
  // The store changed with the apply, whether or not the run's last move landed.
  bridge.EmitKnowledgeChanged("ai_wiki_compilation", receipt->id);
  // The next window continues this manifest. A window whose change set was applied is
  // not organised from its cursor again, even when its run could not be closed.
  std::shared_ptr<const KeptKnowledgeAIContinuation> next;
  if (!committed && p.payload.window.next_cursor)
    next = std::make_shared<const KeptKnowledgeAIContinuation>(KeptKnowledgeAIContinuation{
        p.tab.id, p.manifest_request, p.payload.manifest, *p.payload.window.next_cursor});
  bridge.AdvanceKnowledgeAIContinuation(request.cursor ? std::string_view(request.cursor->cursor_hash) : "",
                                        std::move(next), ClockOf(seams).Now());
  if (committed) return Fail(committed);

  DesktopKnowledgeAIOrganizeResult result;
  result.receipt = std::move(*receipt);
  result.input_decision_id = sent.decision.id;
  result.output_decision_id = output->id;
  result.provider = p.model.provider;
  result.model = p.model.model;
  result.model_ref = p.model.model_ref;
  result.model_mode = p.model.mode;
  result.run_id = run.run().id;
  result.run_state = run.run().state;
  result.partial = p.payload.window.partial;
  result.next_cursor = p.payload.window.next_cursor;
  return result;
}

}  // namespace kestrune::desktop
