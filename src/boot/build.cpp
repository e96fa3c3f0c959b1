/*
 * Runs the steps of a build in a fixed order over one Assembly and returns the controller that the
 * last step leaves in it. Each step reads fields that earlier ones filled: the configuration and
 * sink first, then the model entry, the job manager, the provider and the prompt, and later the
 * gate, hooks and executor. A step that returns an Error ends the build at its TRY, and the
 * Assembly's destructor then closes what it still owns. Conditions that do not stop the build go
 * out as notices through the sink, so loadWorkspace has to run before any step that emits one.
 */
#include "boot/build.h"

#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "boot/assembly.h"
#include "boot/derived.h"
#include "boot/economy.h"
#include "boot/provider_client.h"
#include "boot/root.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/migrations.h"
#include "config/providers.h"
#include "config/roots.h"
#include "config/trust.h"
#include "i18n/shown.h"
#include "jobs/options.h"
#include "netclient/http.h"
#include "planmode/planmode.h"
#include "provider/anthropic/client.h"
#include "provider/openai/client.h"
#include "sandbox/from_config.h"
#include "tool/builtin/register.h"

namespace kestrune::boot {
namespace detail {

// finish clears jobs, own_host and lsp once the controller exists and sets controller last, so a
// failure between the two closes nothing here a second time. A failure before that finds the
// handles still set.
Assembly::~Assembly() {
  if (controller) return;  // the controller closes the job manager and the rest
  if (jobs) jobs->Close();
  if (own_host) own_host->Close();
  if (lsp) lsp->Close();
}

void Assembly::notice(event::Level level, std::string text) const {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = std::move(text);
  sink->Emit(e);
}

void Assembly::notice(event::Level level, const Error& said) const {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = said.Text();
  e.said = said;
  sink->Emit(e);
}

bool economyMode(std::string_view token_mode) {
  return NormalizeTokenMode(token_mode) == kTokenModeEconomy;
}

Error loadWorkspace(Assembly& a, const Options& opts) {
  a.err = opts.Stderr != nullptr ? opts.Stderr : &std::cerr;
  a.root = resolveWorkspaceRoot(opts.WorkspaceRoot);
  if (a.root.empty()) return Error::New("workspace root is required");
  a.cfg = TRY(config::LoadForRoot(a.root));
  a.model_ref = opts.Model.empty() ? a.cfg.default_model : opts.Model;
  // Runs after model_ref is chosen, because the reference it is given may come from the options
  // and not from default_model.
  config::NormalizeLegacyMimoCustomProvidersForRefs(a.cfg, {a.model_ref});
  a.economy = economyMode(opts.TokenMode);
  // A sink that holds nothing drops every event, as no sink does.
  a.sink = opts.Sink ? event::Sync(opts.Sink) : std::make_shared<event::FuncSink>(nullptr);
  return {};
}

Error resolveExecutor(Assembly& a) {
  std::optional<config::ProviderEntry> entry = config::ResolveModel(a.cfg, a.model_ref);
  if (!entry) {
    // The tab shows this to the person; callers still find the unknown model by Is.
    return Error::Wrap(i18n::SayF(i18n::text::kBuildUnknownModelFmt, a.model_ref, providerNames(a.cfg)),
                       {kErrUnknownModel});
  }
  a.entry = std::move(*entry);
  // For an entry named "local" with model "m1" this is "local/m1", whatever form model_ref was
  // written in.
  a.ref_line = a.entry.name + "/" + a.entry.model;
  // Changes only this build's copy of the entry; a.cfg keeps the configured effort.
  applyEffortOverride(a.entry, a.opts.EffortOverride);
  if (a.opts.RequireKey) TRY(config::Validate(a.cfg, a.model_ref));
  return {};
}

// The notice says in the interface's language what the English messages elsewhere say.
static_assert(i18n::text::kHowToTrustWorkspace.en == config::kHowToTrustWorkspace);

void announceHeldBack(const Assembly& a) {
  if (a.cfg.held_back.empty()) return;
  std::vector<std::string> keys;
  for (const auto& v : a.cfg.held_back) keys.push_back(v.key);
  a.notice(event::Level::kWarn,
           i18n::SayF(i18n::text::kNoticeWorkspaceSettingsHeldBackFmt, strings::Join(keys, ", "),
                      i18n::Say(i18n::text::kHowToTrustWorkspace)));
}

// The policy is built just to learn which entries it ignores and is dropped again; the configured
// lists reach the executor through its options.
void checkPlanMode(const Assembly& a) {
  planmode::Policy p = planmode::PolicyFromConfig(a.cfg.agent);
  if (auto ignored = p.IgnoredAllowedTools(); !ignored.empty()) {
    a.notice(event::Level::kWarn,
             i18n::SayF(i18n::text::kNoticePlanToolsIgnoredFmt, strings::Join(ignored, ", ")));
  }
  if (auto ignored = p.IgnoredReadOnlyCommands(); !ignored.empty()) {
    a.notice(event::Level::kWarn,
             i18n::SayF(i18n::text::kNoticePlanCommandsIgnoredFmt, strings::Join(ignored, ", ")));
  }
}

Error startJobs(Assembly& a) {
  std::vector<jobs::Option> options;
  // Zero or a negative number adds no option, which leaves the manager on its own default.
  if (int64_t secs = stalledWarningSeconds(a.cfg); secs > 0) {
    options.push_back(jobs::WithStalledWarningAfter(std::chrono::seconds(secs)));
  }
  a.jobs = jobs::NewManager(a.sink, options);
  a.session_dir = a.opts.SessionDir.empty() ? config::SessionDir() : a.opts.SessionDir;
  // A caller's reconciler runs here, before any store is opened; without one, finish has the
  // controller do this work. A failure is only a warning.
  if (a.opts.CleanupPendingReconciler) {
    if (Error err = a.opts.CleanupPendingReconciler(a.session_dir)) {
      a.notice(event::Level::kWarn, i18n::SayF(i18n::text::kNoticeCleanupReconcileFailedFmt, err));
    }
  }
  return {};
}

Error connectNetwork(Assembly& a) {
  a.proxy = config::NetworkProxySettings(a.cfg);
  // Called for its error alone: proxy settings it refuses end the build before a client is made
  // with them.
  TRY(netclient::ProxyFunc(a.proxy));
  // It serves the balance queries, through the session's proxy settings.
  a.http = std::make_shared<const netclient::Client>(
      TRY(netclient::NewHTTPClient({}, {}, {}, {}, false, a.proxy)));
  a.provider = TRY(NewProviderWithProxy(a.entry, a.proxy, a.opts.ProviderTimeouts));
  std::string warnings;
  a.shell = sandbox::ShellFromConfig(a.cfg, &warnings);
  if (!warnings.empty()) *a.err << warnings;
  return {};
}

}  // namespace detail

Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options opts) {
  provider::openai::RegisterKind();
  provider::anthropic::RegisterKind();
  tool::builtin::RegisterBuiltins();
  detail::Assembly a;
  a.opts = std::move(opts);
  a.ctx = ctx;
  // opts has been moved from by now, so the step must read a.opts.
  TRY(detail::loadWorkspace(a, a.opts));
  TRY(detail::resolveExecutor(a));
  detail::announceHeldBack(a);
  detail::checkPlanMode(a);
  TRY(detail::startJobs(a));
  TRY(detail::connectNetwork(a));
  TRY(detail::composePrompt(a));
  detail::registerTools(a);
  detail::startServers(ctx, a);
  detail::startLanguageServers(a);
  TRY(detail::openStores(a));
  detail::makeGate(a);
  detail::makeHooks(a);
  detail::makeExecutor(a);
  detail::addSessionTools(a);
  TRY(detail::makeRunner(a));
  detail::makeGuardian(a);
  TRY(detail::finish(ctx, a));
  // The returned pointer is copied before the Assembly is destroyed, and its destructor then sees
  // the controller and closes nothing.
  return a.controller;
}

}  // namespace kestrune::boot
