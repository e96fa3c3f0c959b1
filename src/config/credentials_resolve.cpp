// Global-first resolution of credential names, with the sources a value shadows.

#include "base/env.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/roots.h"

namespace kestrune::config {

// The dotenv files one resolver has read; a file that does not parse holds nothing.
struct CredentialResolver::Files {
  // Files that could not be read are kept as nullopt too, so they are not tried again by the same
  // resolver.
  std::map<std::string, std::optional<DotEnvFile>> read;

  // workspace: the file is the workspace's own .env, never read through a link.
  const std::optional<DotEnvFile>& Get(const std::string& path, bool workspace = false) {
    // The workspace flag counts for the first read of a path; later calls get the kept result. The
    // returned reference stays good while more files are added, since a std::map does not move its
    // elements.
    auto it = read.find(path);
    if (it == read.end()) it = read.emplace(path, detail::readDotEnvFile(path, workspace)).first;
    return it->second;
  }
};

namespace {

// Paths are compared through samePath when both are given, so two spellings can match; a source
// without a path matches just another without one.
bool SameSource(const CredentialSource& a, const CredentialSource& b) {
  if (a.kind != b.kind) return false;
  if (!a.path.empty() && !b.path.empty()) return detail::samePath(a.path, b.path);
  return a.path == b.path;
}

// The order here is the order in which shadowed sources are reported. Labels stay empty until
// AddShadowed knows that a candidate is to be reported.
std::vector<CredentialSource> ShadowCandidates(const std::string& root) {
  std::vector<CredentialSource> out;
  out.push_back({"project_env", root == "." ? ".env" : filepath::Join(root, ".env"), ""});
  if (std::string path = UserCredentialsPath(); !path.empty()) out.push_back({"credentials", path, ""});
  if (std::string home = UserHomeDir(); !home.empty())
    out.push_back({"home_env", filepath::Join(home, ".env"), ""});
  return out;
}

}  // namespace

CredentialResolver::CredentialResolver(std::string_view root)
    : root_(root.empty() ? "." : filepath::Clean(root)), files_(std::make_unique<Files>()) {}

CredentialResolver::~CredentialResolver() = default;

// Hands over a file that is already read. Answers already in cache_ are not worked out again, so
// this has to come before the lookups that should see the file.
void CredentialResolver::Remember(const std::string& path, std::optional<DotEnvFile> file) {
  std::lock_guard lock(mu_);
  files_->read.insert_or_assign(path, std::move(file));
}

CredentialResolution CredentialResolver::ResolveGlobalFirst(std::string_view name) {
  const std::string trimmed(strings::TrimSpace(name));
  if (trimmed.empty()) return {};
  // One lock covers both the answers and the files read for them; Find and AddShadowed take none
  // and count on the caller holding it.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(trimmed); it != cache_.end()) return it->second;
  CredentialResolution r = Find(trimmed);
  if (r.set) AddShadowed(r);
  cache_[trimmed] = r;
  return r;
}

CredentialResolution CredentialResolver::ResolveValueGlobalFirst(std::string_view name) {
  const std::string trimmed(strings::TrimSpace(name));
  if (trimmed.empty()) return {};
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(trimmed); it != cache_.end()) return it->second;
  // Not put in cache_: this answer lacks the shadowed sources, and a later ResolveGlobalFirst
  // would return it as if there were none.
  return Find(trimmed);
}

// The credentials file comes before the environment, and an empty value in either counts as unset.
// The project and home .env files do not supply a value here.
CredentialResolution CredentialResolver::Find(const std::string& name) {
  CredentialResolution r;
  r.name = name;
  if (const std::string path = UserCredentialsPath(); !path.empty()) {
    if (const auto& file = files_->Get(path)) {
      if (auto it = file->values.find(name); it != file->values.end() && !it->second.empty()) {
        r.set = true;
        r.value = it->second;
        r.source = {"credentials", path, std::string(kCredentialsFileLabel)};
      }
    }
  }
  if (!r.set) {
    if (std::optional<std::string> exported = Getenv(name); exported && !exported->empty()) {
      r.set = true;
      r.value = std::move(*exported);
      r.source = {"environment", "", detail::credentialSourceLabel("environment", "", "")};
    }
  }
  return r;
}

void CredentialResolver::AddShadowed(CredentialResolution& r) {
  for (CredentialSource candidate : ShadowCandidates(root_)) {
    if (SameSource(candidate, r.source)) continue;
    const auto& file = files_->Get(candidate.path, candidate.kind == "project_env");
    if (!file) continue;
    auto it = file->values.find(r.name);
    // A source counts as shadowed when it names the key with a different value. If the chosen
    // value is "a", a project file with "a" is passed over and one with "b" is listed.
    if (it == file->values.end() || it->second == r.value) continue;
    candidate.label = detail::credentialSourceLabel(candidate.kind, candidate.path, "");
    r.shadowed.push_back(std::move(candidate));
  }
}

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root) {
  return std::make_unique<CredentialResolver>(root);
}

CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name) {
  // The resolver lives for this one call, so nothing an earlier resolver kept is reused.
  return CredentialResolver(root).ResolveGlobalFirst(name);
}

void ProviderEntry::ResolveAPIKeyForRoot(std::string_view root) {
  CredentialResolver resolver(root);
  detail::resolveProviderCredentialWithResolver(*this, &resolver);
}

void to_json(Json& j, const CredentialSource& s) {
  j = Json::object();
  j["kind"] = s.kind;
  if (!s.path.empty()) j["path"] = s.path;
  if (!s.label.empty()) j["label"] = s.label;
}

void to_json(Json& j, const CredentialResolution& r) {
  j = Json::object();
  // The value itself is left out, so the secret does not travel with the JSON.
  j["name"] = r.name;
  j["set"] = r.set;
  j["source"] = r.source;
  if (!r.shadowed.empty()) j["shadowed"] = r.shadowed;
}

namespace detail {

// The old key and source are cleared before any early return, so an entry whose key is no longer
// found does not keep the last one.
void resolveProviderCredentialWithResolver(ProviderEntry& entry, CredentialResolver* resolver) {
  const std::string_view name = strings::TrimSpace(entry.api_key_env);
  entry.api_key.clear();
  entry.api_key_source = {};
  if (name.empty() || name == kManagedAccountKeyEnv || entry.key_held_back) return;
  // Declared outside the branch so that the resolver the pointer then names lives to the end of
  // the function.
  std::optional<CredentialResolver> fresh;
  if (!resolver) resolver = &fresh.emplace(".");
  // The entry keeps the value and its source alone: the sources it shadows are not looked for.
  CredentialResolution r = resolver->ResolveValueGlobalFirst(name);
  if (!r.set || r.value.empty()) return;
  entry.api_key = std::move(r.value);
  entry.api_key_source = std::move(r.source);
}

void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg,
                                       const CredentialsFile* credentials) {
  // One resolver serves all entries, so providers share the files it has read. A credentials file
  // the caller already holds is put in before the loop, ahead of the first lookup.
  CredentialResolver resolver(root);
  if (credentials && !credentials->path.empty()) resolver.Remember(credentials->path, credentials->file);
  for (ProviderEntry& entry : cfg.providers) resolveProviderCredentialWithResolver(entry, &resolver);
}

}  // namespace detail
}  // namespace kestrune::config
