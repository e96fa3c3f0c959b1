// The onboarding's two roads. The first: a DeepSeek key, checked against the
// account balance and stored as its credential. The second: any OpenAI-compatible
// service, a local one too. The key is checked by listing the models of the service
// the user named (its base address and "/models"), never against another vendor's,
// and the entry is written to the user's configuration with its key beside it in the
// credentials file.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "billing/balance.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/provider_edits.h"
#include "config/providers.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/app/onboarding.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "netclient/url.h"
#include "platform/shell/bridge.h"
#include "provider/openai/client.h"

namespace kestrune::desktop {
namespace {

// "localhost" and the loopback address literals; a name that only begins like one
// ("127.0.0.1.example.com") is another machine.
bool OnboardingHostIsThisMachine(std::string_view host) {
  std::string h = strings::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string OnboardingKeyName(std::string_view provider) {
  std::string out;
  for (char c : provider) out += std::isalnum(static_cast<unsigned char>(c)) ? char(std::toupper(c)) : '_';
  return out + "_API_KEY";
}

Onboarding::Onboarding(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {}

bool Onboarding::NeedsOnboarding() {
  // Without resolving credentials: only the credentials file counts, not a key the
  // user happens to have exported in the shell that started the program.
  config::Config cfg = config::LoadForEditWithoutCredentials(config::UserConfigPath());
  return NeedsOnboardingFor(cfg, [](std::string_view name) { return config::CredentialStored(name); });
}

void Onboarding::SetKeyCheck(KeyCheck check) {
  std::lock_guard lock(key_check_mu_);
  key_check_ = std::move(check);
}

Error Onboarding::CheckProviderKey(std::string_view key) {
  KeyCheck check;
  {
    std::lock_guard lock(key_check_mu_);
    check = key_check_;
  }
  CancelableContext ctx =
      WithTimeout(options_.runtime_context().value_or(Context::Background()), kKeyCheckTimeout);
  auto balance = billing::FetchWithClient(ctx.ctx, check.client.get(), check.BalanceURL(), key);
  ctx.cancel();
  if (!balance) return balance.error();
  return {};
}

Result<std::string> Onboarding::ConnectKey(std::string_view api_key) {
  std::string key(strings::TrimSpace(api_key));
  if (key.empty()) return Fail(i18n::SayError(i18n::text::kErrOnboardingKeyRequired));
  if (ControllerHasActiveRuntimeWork(registry_.ActiveCtrl().get()))
    return Fail(RebuildControllerActiveWorkError(i18n::text::kBusySubjectProviderKey));
  // The balance client keeps the key out of its error texts, also when the service
  // echoes it back.
  // The balance service's refusal is kept in English for the log: said again here,
  // inside our frame, in the reader's language with its forms.
  if (Error err = CheckProviderKey(key))
    return Fail(i18n::SaidForPerson(i18n::SayError(i18n::text::kErrOnboardingValidateFmt, err)));
  if (auto saved = options_.save_credential(kOnboardingCredentialName, key); !saved)
    return Fail(i18n::SayError(i18n::text::kErrOnboardingSaveFmt, saved.error()));
  options_.rebuild_tabs([](const config::ProviderEntry& p) {
    return strings::TrimSpace(p.api_key_env) == kOnboardingCredentialName;
  });
  return std::string();
}

Result<std::string> Onboarding::ConnectProvider(std::string_view name_in, std::string_view base_url_in,
                                                std::string_view model_in, std::string_view api_key) {
  const std::string name(strings::TrimSpace(name_in));
  const std::string base_url(strings::TrimSpace(base_url_in));
  const std::string model(strings::TrimSpace(model_in));
  const std::string key(strings::TrimSpace(api_key));
  if (name.empty()) return Fail(i18n::SayError(i18n::text::kErrOnboardingNameRequired));
  // The name begins the model references ("name/model") and names the key.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
      return Fail(i18n::SayError(i18n::text::kErrOnboardingNameCharactersFmt, name));
  if (model.empty()) return Fail(i18n::SayError(i18n::text::kErrOnboardingModelRequired));
  if (base_url.empty())
    return Fail(i18n::SayError(i18n::text::kErrOnboardingBaseURLRequired));
  auto url = netclient::ParseURL(base_url);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->Hostname().empty())
    return Fail(i18n::SayError(i18n::text::kErrOnboardingBaseURLSchemeFmt, netclient::RedactURL(base_url)));
  if (url->has_user || url->has_password)
    return Fail(i18n::SayError(i18n::text::kErrOnboardingBaseURLHasKey));
  // Plain http carries the key readable by anyone on the way: only to this machine.
  if (!key.empty() && url->scheme == "http" && !OnboardingHostIsThisMachine(url->Hostname()))
    return Fail(i18n::SayError(i18n::text::kErrOnboardingKeyNeedsHTTPS));
  if (ControllerHasActiveRuntimeWork(registry_.ActiveCtrl().get()))
    return Fail(RebuildControllerActiveWorkError(i18n::text::kBusySubjectProvider));

  config::ProviderEntry entry;
  entry.name = name;
  entry.kind = "openai";
  entry.base_url = base_url;
  entry.models = {model};
  entry.default_model = model;
  if (!key.empty()) entry.api_key_env = OnboardingKeyName(name);
  {
    // The model list of the named service, and no other address.
    std::string address = base_url;
    while (address.ends_with('/')) address.pop_back();
    address += "/models";
    CancelableContext ctx =
        WithTimeout(options_.runtime_context().value_or(Context::Background()), kKeyCheckTimeout);
    auto listed = provider::openai::FetchModelsWithOptions(ctx.ctx, address, key, {}, key.empty() ? "" : "bearer",
                                                           {}, kKeyCheckTimeout);
    ctx.cancel();
    if (!listed) return Fail(i18n::SayError(i18n::text::kErrOnboardingValidateFmt, listed.error()));
    // The model must be one the service offers, or the first message would be refused;
    // the entry keeps every chat model it listed, for the model pickers to offer.
    std::vector<std::string> chat;
    for (const std::string& id : *listed)
      if (config::IsLikelyChatModel(id)) chat.push_back(id);
    const bool offered = listed->empty() || std::find(listed->begin(), listed->end(), model) != listed->end();
    if (!offered) {
      const std::vector<std::string>& offers = chat.empty() ? *listed : chat;
      // The page offers the models it lists as choices, given as data beside the words
      // (which are in the interface's language), one a line.
      return Fail(shell::WithReplyValues(
          shell::WithReplyKind(i18n::SayError(i18n::text::kErrOnboardingModelNotOfferedFmt, model, name,
                                              strings::Join(offers, ", ")),
                               kModelNotOfferedReply),
          {{"model", model}, {"service", name}, {"models", strings::Join(offers, "\n")}}));
    }
    if (std::find(chat.begin(), chat.end(), model) == chat.end()) chat.insert(chat.begin(), model);
    entry.models = std::move(chat);
  }
  if (!key.empty())
    if (auto saved = config::SetCredential(entry.api_key_env, key); !saved)
      return Fail(i18n::SayError(i18n::text::kErrOnboardingSaveFmt, saved.error()));
  const std::string ref = name + "/" + model;
  if (Error err = config::EditSettingsFile(config::UserConfigPath(),
                                           [&](config::Config& cfg) -> Error {
                                             if (Error e = config::UpsertProvider(cfg, entry)) return e;
                                             return config::SetDefaultModel(cfg, ref);
                                           }))
    return Fail(i18n::SayError(i18n::text::kErrOnboardingSaveFmt, err));
  options_.rebuild_tabs([&name](const config::ProviderEntry& p) { return p.name == name; });
  return std::string();
}

}  // namespace kestrune::desktop
