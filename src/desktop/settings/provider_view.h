// The provider record the providers page sends back to be saved or to list a
// service's models, and the plain rules around it: how a saved entry is made from it,
// and where a stored key may go when the page asks for a model list. The key rule is
// the boundary between the user's credentials and whatever address the page (or a
// workspace that shaped it) names: a key leaves only for the hosts of a saved
// provider, a curated preset or the official provider that use its variable, or, for
// a variable none of them uses, for the host of the provider about to be created,
// and then only over https or plain http to this machine.
//
//   ProviderView view = TRY(ProviderViewFromJson(args[0]));
//   config::ProviderEntry entry = ProviderEntryFromView(view, existing);
//   ProviderKeyRoute route = TRY(ProviderKeyRouteFor(user_cfg, view, bot_names));
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/credentials.h"
#include "desktop/settings/settings_view.h"

namespace kestrune::desktop {

struct ProviderView {
  std::string name;
  bool built_in = false;
  bool added = false;
  std::string kind;
  std::string base_url;
  std::string chat_url;
  std::vector<std::string> models;
  std::vector<std::string> vision_models;
  bool vision_models_configured = false;
  std::string models_url;
  std::string default_model;  // "default"
  std::string api_key_env;
  std::map<std::string, std::string> headers;
  Json extra_body;  // an object, or null
  bool auth_header = false;
  bool key_set = false, requires_key = false, configured = false;
  // The source's label (English, as the log reads it), its kind ("credentials",
  // "environment", ...: the page says the kind in its own words) and its path.
  std::string key_source, key_source_kind, key_source_path;
  std::string balance_url;
  int64_t context_window = 0;
  std::string reasoning_protocol;
  std::string thinking;
  std::vector<std::string> supported_efforts;
  std::string default_effort;
  std::vector<ProviderModelOverrideView> model_overrides;
};
// The page's form of one provider, as ProviderViewFromEntry writes it.
void to_json(Json& j, const ProviderView& v);
ProviderView ProviderViewOfEntry(bool built_in, bool added, std::string_view root, config::CredentialResolver* resolver,
                                 const config::ProviderEntry& entry);
std::vector<ProviderView> OfficialProviderViewList(const std::set<std::string>& added, std::string_view root,
                                                   config::CredentialResolver* resolver);
// Decodes the page's record ("invalid provider view: ..." for a wrong shape); its
// readers keep the providers page's own errors, so it is not read by the table.
Result<ProviderView> ProviderViewFromJson(const Json& j);

// The entry SaveProvider upserts: a copy of existing (the configured provider of the
// view's exact name, or none) with the view's fields written over it. A header or
// body value sent as the "[stored]" mask keeps the existing entry's value, and is
// left out when there is none.
config::ProviderEntry ProviderEntryFromView(const ProviderView& view, const config::ProviderEntry* existing);

// Whether a name may hold a provider key: a valid credential name that is not one
// of the program's own ("KESTRUNE_..."), nor a bot secret or control token named in
// reserved. The refusal is "credential %q is not a provider key variable".
Error CheckProviderKeyVariable(std::string_view name, const std::set<std::string>& reserved);
// Every bot secret and control-token variable the bot section names, with the
// built-in section's.
std::set<std::string> ReservedBotCredentialNames(const config::BotConfig& bot);

// What a model-list request may carry: whether the stored key of the view's variable
// may go along, and the headers to send (masked ones resolved or dropped).
struct ProviderKeyRoute {
  bool send_key = false;
  std::map<std::string, std::string> headers;
};
// user is the user file alone: a workspace's own file never makes a host a key's
// owner. key_stored tells whether a key would be sent at all; without one the request
// goes out bare and no route is needed. Refusals: "fetch models: save provider %q
// before using the key in %s", and the plain-http and user-information ones.
Result<ProviderKeyRoute> ProviderKeyRouteFor(const config::Config& user, const ProviderView& view,
                                             const std::set<std::string>& reserved, bool key_stored);

// Taking access away: "provider/model" (its default model) of the first name in the
// access list, other than removed, that is exactly a provider's with a model; "" for
// none. Its key is not looked at.
std::string ProviderAccessFallbackRef(const config::Config& cfg, std::string_view removed);
// default_model, the planner, the sub-agent and every per-agent model that refer to
// the provider become fallback; a blank fallback changes nothing.
void RetargetProviderReferences(config::Config& cfg, std::string_view provider, std::string_view fallback);

namespace detail {
// "scheme://host:port" of an address, lower-cased with the default port filled in;
// "" when it does not parse as an absolute URL.
std::string providerOrigin(std::string_view url);
}  // namespace detail

}  // namespace kestrune::desktop
