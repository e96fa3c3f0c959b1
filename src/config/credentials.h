// Credentials: provider keys and bot secrets. The TOML settings only name them
// (api_key_env, app_secret_env, token_env); the values live in one credentials file,
// the dotenv file ".env" in the state home (0600), and, once loaded, in an in-memory
// store of this process. They are never put into the process environment: a child
// process gets a credential only where its caller hands it over explicitly, and
// FilterCredentialEnv keeps the rest out of every child's environment. Keys that
// the user exported in the shell are found too, after the credentials file.
//
//   TRY(SetCredential("DEEPSEEK_API_KEY", key));              // file and store
//   CredentialResolver resolver = NewCredentialResolverForRoot(root);
//   CredentialResolution r = resolver.ResolveGlobalFirst("DEEPSEEK_API_KEY");
//   if (r.set) ... r.source.label ... r.shadowed ...
//   env = FilterCredentialEnv(env, TRY(CredentialEnvNamesForRoot(root)));
//
// The credentials file has no lock: stores and removals are read-modify-write of
// the whole file, and callers must not run them concurrently.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/api_key.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "i18n/shown.h"

namespace kestrune::config {

// The label of a key found in the credentials file; its entry says it to a person.
inline constexpr std::string_view kCredentialsFileLabel = i18n::text::kKeySourceCredentialsFile.en;
inline constexpr std::string_view kClearedMarkerPrefix = "# kestrune-cleared ";

// [A-Za-z_][A-Za-z0-9_]*, after trimming.
bool IsValidCredentialName(std::string_view name);

struct CredentialResolution {
  std::string name;
  bool set = false;
  std::string value;  // never serialised
  CredentialSource source;
  std::vector<CredentialSource> shadowed;

  bool operator==(const CredentialResolution&) const = default;
};
void to_json(Json& j, const CredentialSource& s);
void to_json(Json& j, const CredentialResolution& r);

// Stores one credential: the line NAME=value is read as dotenv syntax (quotes
// removed, " #" starting a comment) and written to the credentials file, then put in
// the store. Gives the file's path. Fails with "invalid credential key %q" or
// "credential value for %s contains a newline".
Result<std::string> SetCredential(std::string_view name, std::string_view value);

// Stores every valid assignment among dotenv lines (a later one of a name wins); the
// file is written only when there is one. Gives the file's path.
Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines);

// Removes the name from the file (leaving a "# kestrune-cleared NAME" marker) and from
// the store. A blank or invalid name does nothing.
Error RemoveCredential(std::string_view name);

// Whether the credentials file holds a non-blank value for the name.
bool CredentialStored(std::string_view name);

// A credential's stored state, to roll a change back.
struct CredentialSnapshot {
  std::string name;
  std::string value;
  bool stored = false;

  // Puts the value back, or removes the name when none was stored.
  Error Restore() const;
};
CredentialSnapshot SnapshotCredential(std::string_view name);

// Resolves names for one workspace, global first: the credentials file, then the
// process environment; the other files holding a different value are listed as
// shadowed. Made for one pass: answers and files read are kept and never refreshed.
class CredentialResolver {
 public:
  explicit CredentialResolver(std::string_view root);
  ~CredentialResolver();
  CredentialResolver(CredentialResolver&&) = delete;

  CredentialResolution ResolveGlobalFirst(std::string_view name);
  // The same without the sources the value shadows, for which no other file is read.
  CredentialResolution ResolveValueGlobalFirst(std::string_view name);
  // A dotenv file the caller's pass has already read, used instead of reading it
  // again, so that every answer comes from the bytes the pass judged.
  void Remember(const std::string& path, std::optional<DotEnvFile> file);

 private:
  struct Files;
  // Both with mu_ held.
  CredentialResolution Find(const std::string& name);
  void AddShadowed(CredentialResolution& r);

  std::string root_;
  std::mutex mu_;
  std::map<std::string, CredentialResolution> cache_;
  std::unique_ptr<Files> files_;
};
std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root);
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name);

// The credential names of a workspace: the key and secret names its settings refer
// to, and every name the credentials file assigns or marks as cleared; sorted.
Result<std::vector<std::string>> CredentialEnvNamesForRoot(std::string_view root);

// "K=V" entries without the named credentials (and without entries lacking "="); of
// duplicate keys the last one stays, in its place.
std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& entries,
                                             const std::vector<std::string>& names);

// The credentials held in memory by this process, loaded from the credentials file.
// A load or a store into the process's store (Credentials()) installs the key
// lookup over it (InstallCredentialStoreLookup), so what it holds is found at once.
class CredentialStore {
 public:
  // Replaces the contents by the pairs of the dotenv file; an unreadable or
  // malformed file holds none.
  void LoadFile(const std::string& path);
  // The same for a file already read from path.
  void Load(const std::string& path, const std::optional<DotEnvFile>& file);
  void Set(std::string_view name, std::string_view value, const std::string& path);
  void Remove(std::string_view name);
  // The credential with a non-empty value, or nullopt.
  std::optional<StoredCredential> Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StoredCredential, std::less<>> values_;
};
CredentialStore& Credentials();

// Makes key lookups (ProviderEntry::APIKey, ${NAME} expansion of the user's own
// values) consult the store, then the process environment.
void InstallCredentialStoreLookup();

// The warning loading gives for the "keyring" mode, which has no Secret Service here.
inline constexpr std::string_view kKeyringUnavailableWarning =
    "credentials store \"keyring\" is unavailable (no Secret Service answers); using the credentials file";

namespace detail {

class TOMLFileSet;

// "file" and "keyring" (trimmed, any case) kept; anything else "auto".
std::string normalizeCredentialsStore(std::string_view mode);
// KESTRUNE_CREDENTIALS_STORE when not blank, else the user file's credentials_store.
std::string credentialsStoreMode(TOMLFileSet& files);
std::string credentialsStoreMode();
// The same for the user file's value as decoded.
std::string credentialsStoreModeFor(std::string_view user_value);

// A line NAME=value for the file: quoted with escapes when the value needs it.
std::string formatCredentialLine(std::string_view name, std::string_view value);
// The valid pairs of dotenv lines; lines with CR or LF, or that do not parse, skipped.
std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines);
// The name a line assigns ("" when it is no assignment), and the name it marks cleared.
std::string credentialLineName(std::string_view line);
std::string clearedMarkerName(std::string_view line);
// The credentials file as lines (a missing file has none), and written back whole.
Result<std::vector<std::string>> readCredentialLines(const std::string& path);
Error writeCredentialLines(const std::string& path, const std::vector<std::string>& lines);
// Each read and rewrites the file under its write lock (config/lock.h), so stores
// and removals in other processes are kept.
Error storeCredentialsInFile(const std::string& path, const std::map<std::string, std::string>& pairs);
Error removeCredentialFromFile(const std::string& path, std::string_view name);

// The value the credentials file holds for the name, with its source.
std::optional<StoredCredential> storedCredentialValue(std::string_view name);

// The names the workspace's settings refer to, sorted.
Result<std::vector<std::string>> credentialEnvNamesForRoot(std::string_view root, TOMLFileSet& files);
// The same from the providers the workspace keeps and its layered bot settings.
std::vector<std::string> credentialEnvNames(const std::vector<ProviderEntry>& providers,
                                            const BotConfig& bot);
std::vector<std::string> filterCredentialEnvForOS(const std::vector<std::string>& entries,
                                                  const std::vector<std::string>& names, std::string_view os);

// The credentials file as one pass read it, shared by the store and the resolver.
struct CredentialsFile {
  std::string path;                // "" when the state home is unknown
  std::optional<DotEnvFile> file;  // nullopt when missing, unreadable or malformed
};
CredentialsFile readCredentialsFile();

// Loads the credentials file into the store when the workspace names credentials.
void loadCredentialStoreForRoot(std::string_view root, TOMLFileSet& files);
// The same for the names credentialEnvNamesForRoot gave, from credentials when given,
// else from the file read now.
void loadCredentialStoreForNames(const Result<std::vector<std::string>>& names,
                                 const CredentialsFile* credentials);
// The workspace .env for ${NAME} expansion, after loading the credentials store.
std::optional<StringMap> loadDotEnvForRoot(std::string_view root, TOMLFileSet& files);
std::optional<StringMap> loadDotEnvForRoot(std::string_view root);

// Every provider's key resolved into the entry with one resolver for the root, which
// uses credentials, when given, instead of reading that file again.
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg,
                                       const CredentialsFile* credentials = nullptr);
void resolveProviderCredentialWithResolver(ProviderEntry& entry, CredentialResolver* resolver);

}  // namespace detail
}  // namespace kestrune::config
