// Literal secrets kept out of the files a workspace shares.
#include "config/edits_auth.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/secret_shapes.h"
#include "i18n/shown.h"
#include "mcpdiag/auth.h"

namespace kestrune::config {
namespace detail {
namespace {

// The password of a proxy URL's user information, or "".
std::string URLPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  // The last "@" separates the host, so a password that itself contains "@" is returned whole.
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view user = rest.substr(0, at);
  // The first colon ends the user name; later ones belong to the password. A port's colon is
  // already gone with the host.
  const size_t colon = user.find(':');
  return colon == std::string_view::npos ? "" : std::string(user.substr(colon + 1));
}

// NAME or NAME:-default, NAME a shell variable name.
bool ValidReference(std::string_view ref) {
  // Without ":-" find returns npos and min turns that into the full length, so all of ref is the
  // name.
  std::string_view name = ref.substr(0, std::min(ref.find(":-"), ref.size()));
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// A blank value is no secret, and neither is one made of references.
bool SecretText(std::string_view value) {
  return !strings::TrimSpace(value).empty() && !isReferenceOnly(value);
}

// what: a top-level key as the file writes it, or where in an owner the secret is
// (an error said from its entry, so it reads in the reader's language too).
template <typename What>
Error Refuse(std::string_view path, const What& what) {
  return i18n::SayError(i18n::text::kConfigSaveSecretFmt, path, what);
}

// The same for a part said in words of the sentence (an owner's command or arguments).
Error RefusePart(std::string_view path, const Error& part) {
  return i18n::SayError(i18n::text::kConfigSaveSecretInPartFmt, path, part);
}

// kind: the part of the owner the map is (its headers, its environment).
Error CheckMap(const StringMap& now, const StringMap* before, std::string_view path, const Error& owner,
               const i18n::Text& kind) {
  for (const auto& [k, v] : now) {
    if (!namedValueHoldsSecret(k, v)) continue;
    // A value that stood under the same key before is let through, so a save that changes
    // something else is not blocked by it. A null before means a new owner, where nothing is
    // excused.
    if (before) {
      auto it = before->find(k);
      if (it != before->end() && it->second == v) continue;
    }
    // Stops at the first hit and names the key, not the value.
    return Refuse(path, i18n::SayError(kind, owner, k));
  }
  return {};
}

// The entry of that name in a list, or nullptr.
template <typename Entry>
const Entry* Named(const std::vector<Entry>& entries, const std::string& name) {
  // Does not stop at the first match: with duplicate names the last entry is returned. The pointer
  // is into entries and is valid only as long as that list is unchanged.
  const Entry* found = nullptr;
  for (const Entry& e : entries) {
    if (e.name == name) found = &e;
  }
  return found;
}

// Null old pointers mean there is no earlier owner to compare with.
Error CheckCommand(const std::string& command, const std::vector<std::string>& args,
                   const std::string* old_command, const std::vector<std::string>* old_args,
                   std::string_view path, const Error& owner) {
  if (commandHoldsSecret(command) && !(old_command && *old_command == command)) {
    return RefusePart(path, i18n::SayError(i18n::text::kConfigSecretCommandFmt, owner));
  }
  // Arguments are compared as a whole list, so changing one harmless argument beside a literal
  // secret is enough to have the list refused.
  if (argsHoldSecret(args) && !(old_args && *old_args == args))
    return RefusePart(path, i18n::SayError(i18n::text::kConfigSecretArgsFmt, owner));
  return {};
}

Error CheckProvider(const ProviderEntry& p, const ProviderEntry* old, std::string_view path) {
  const Error owner = i18n::SayError(i18n::text::kConfigSecretOfProviderFmt, p.name);
  TRY(CheckMap(p.headers, old ? &old->headers : nullptr, path, owner, i18n::text::kConfigSecretHeaderFmt));
  // Pointers to members let one body read the same field from both the new and the old entry; the
  // paired string is the name shown in the error.
  for (auto [member, key] :
       {std::pair{&ProviderEntry::base_url, "base_url"}, std::pair{&ProviderEntry::chat_url, "chat_url"},
        std::pair{&ProviderEntry::models_url, "models_url"},
        std::pair{&ProviderEntry::balance_url, "balance_url"}}) {
    const std::string& url = p.*member;
    if (urlHoldsSecret(url) && !(old && old->*member == url))
      return Refuse(path, i18n::SayError(i18n::text::kConfigSecretKeyFmt, owner, key));
  }
  if (jsonHoldsSecret(p.extra_body) && !(old && old->extra_body == p.extra_body)) {
    return Refuse(path, i18n::SayError(i18n::text::kConfigSecretKeyFmt, owner, "extra_body"));
  }
  return {};
}

}  // namespace

// Collects everything outside the references in rest and judges that at the end. "Bearer ${TOKEN}"
// leaves "Bearer" and passes; "${A}x" leaves "x" and fails.
bool isReferenceOnly(std::string_view value) {
  std::string rest;
  bool any = false;
  for (size_t i = 0; i < value.size();) {
    const size_t open = value.find("${", i);
    if (open == std::string_view::npos) {
      rest += value.substr(i);
      break;
    }
    const size_t close = value.find('}', open);
    // One unclosed or badly named reference, such as "${1A}", makes the whole value count as
    // literal text.
    if (close == std::string_view::npos || !ValidReference(value.substr(open + 2, close - open - 2)))
      return false;
    rest += value.substr(i, open - i);
    any = true;
    i = close + 1;
  }
  // Without a reference the bare word "token" would otherwise pass the scheme comparison below.
  if (!any) return false;
  std::string_view r = strings::TrimSpace(rest);
  return r.empty() || strings::EqualFold(r, "bearer") || strings::EqualFold(r, "basic") ||
         strings::EqualFold(r, "token");
}

Error checkPluginSecrets(const PluginEntry& p, const PluginEntry* before, std::string_view path) {
  const Error owner = i18n::SayError(i18n::text::kConfigSecretOfPluginFmt, p.name);
  TRY(CheckMap(p.headers, before ? &before->headers : nullptr, path, owner, i18n::text::kConfigSecretHeaderFmt));
  TRY(CheckMap(p.env, before ? &before->env : nullptr, path, owner, i18n::text::kConfigSecretEnvFmt));
  // Two independent tests on the URL. Being made of references excuses it only from the first;
  // urlHoldsSecret is asked in either case.
  const bool url_secret =
      (mcpdiag::ClearAuthConfig({}, {}, p.url).changed && !isReferenceOnly(p.url)) || urlHoldsSecret(p.url);
  if (url_secret && !(before && before->url == p.url))
    return Refuse(path, i18n::SayError(i18n::text::kConfigSecretKeyFmt, owner, "url"));
  TRY(CheckCommand(p.command, p.args, before ? &before->command : nullptr, before ? &before->args : nullptr,
                   path, owner));
  return {};
}

// Compares the configuration to be saved with the earlier one and returns the first refusal, or an
// empty error if there is none. Only values that are new or changed can be refused.
Error checkProjectSecrets(const Config& cfg, const Config& before, std::string_view path) {
  const NetworkConfig& n = cfg.network;
  if (SecretText(n.proxy.password) && n.proxy.password != before.network.proxy.password) {
    return Refuse(path, "network.proxy.password");
  }
  // The password decides whether there is a secret, but the whole URL decides whether it changed:
  // a new host with the same literal password is refused.
  if (SecretText(URLPassword(n.proxy_url)) && n.proxy_url != before.network.proxy_url) {
    return Refuse(path, "network.proxy_url");
  }
  if (SecretText(cfg.bot.feishu.verification_token) &&
      cfg.bot.feishu.verification_token != before.bot.feishu.verification_token) {
    return Refuse(path, "bot.feishu.verification_token");
  }
  if (commandHoldsSecret(cfg.statusline.command) && cfg.statusline.command != before.statusline.command) {
    return Refuse(path, "statusline.command");
  }
  // Entries are paired by name, so a renamed provider or plugin counts as new and its existing
  // literal secrets are refused.
  for (const ProviderEntry& p : cfg.providers) TRY(CheckProvider(p, Named(before.providers, p.name), path));
  for (const PluginEntry& p : cfg.plugins) TRY(checkPluginSecrets(p, Named(before.plugins, p.name), path));
  for (const auto& [name, server] : cfg.lsp.servers) {
    auto it = before.lsp.servers.find(name);
    const LSPServerConfig* old = it == before.lsp.servers.end() ? nullptr : &it->second;
    const Error owner = i18n::SayError(i18n::text::kConfigSecretOfLanguageServerFmt, name);
    TRY(CheckMap(server.env, old ? &old->env : nullptr, path, owner, i18n::text::kConfigSecretEnvFmt));
    // Stands in for absent arguments on either side. It must live through the CheckCommand call,
    // which gets a reference or a pointer to it.
    const std::vector<std::string> no_args;
    const std::vector<std::string>& args = server.args ? *server.args : no_args;
    // Keeps two cases apart: no earlier server gives nullptr, while an earlier server without
    // arguments gives the empty list, which equals a new server's missing arguments.
    const std::vector<std::string>* old_args = old ? (old->args ? &*old->args : &no_args) : nullptr;
    TRY(CheckCommand(server.command, args, old ? &old->command : nullptr, old_args, path, owner));
  }
  return {};
}

}  // namespace detail

}  // namespace kestrune::config
