// Layering of the TOML configuration files that apply to one workspace (the user
// file, then the project file): decoding one file over a record key by key, and the
// merges with their own rules for plugins (a later file's plugin replaces an earlier
// one of the same name in its place), providers (a user provider beats a project
// provider of the same trimmed name, which is kept aside as shadowed) and the desktop
// provider access list (the union of all files). Missing files are never errors;
// every other failure reads "config <path>: <cause>".
//
// One load reads each file once: the functions take a TOMLFileSet that remembers
// what it read, parsed and decoded for the rest of that pass.
//
//   detail::TOMLFileSet files;
//   TRY(detail::mergeFile(cfg, user_path, files));
//   auto providers = TRY(detail::mergeTOMLProviders({user_path, project_path}, files));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/decode.h"

namespace kestrune::config::detail {

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";

// The files of one pass. Not safe for use by two threads at once; a pass owns one.
class TOMLFileSet {
 public:
  struct File {
    std::string path;
    Error stat_err;  // why the stat failed (a missing file included)
    bool missing = false;
    Error err;  // reading or parsing failed, wrapped as "config <path>: ..."
    std::optional<TOMLDocument> doc;
    std::string scope;  // "user" or "project"
  };
  // The file decoded alone over an empty record, and the dotted keys it defines.
  struct Alone {
    Config cfg;
    std::set<std::string> keys;
  };

  const File& Get(const std::string& path);
  // nullptr for a missing file or one whose stat fails; the decode error otherwise.
  Result<const Alone*> DecodeAlone(const std::string& path);

 private:
  std::map<std::string, std::unique_ptr<File>> files_;
  std::map<std::string, std::unique_ptr<Alone>> alone_;
};

// Decodes the file over cfg: missing is no error and changes nothing. keys, when
// given, receives the dotted keys the file defines.
Error mergeFile(Config& cfg, const std::string& path, TOMLFileSet& files,
                std::set<std::string>* keys = nullptr);
Error mergeFile(Config& cfg, const std::string& path);
// The same for a record the caller throws away on failure: decoded in place, without
// the copy that keeps cfg whole.
Error mergeFileInPlace(Config& cfg, const std::string& path, TOMLFileSet& files,
                       std::set<std::string>* keys = nullptr);

// Decides about each plugin entry as its file is merged: false leaves the entry out
// as if its file did not define it. The entry may be changed. scope is "user" or
// "project".
using PluginAdmit = std::function<bool(PluginEntry& entry, std::string_view scope, const std::string& path)>;

// One file's own lists as a merge takes them, in the order of the files; the merges
// move the entries out.
struct FileLists {
  std::string path;
  std::string_view scope;  // kScopeUser or kScopeProject
  TOMLLists* lists;
};

// The plugins of the files in order, each command line normalised; an entry replaces
// an earlier one of exactly the same name in that one's place.
Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths, TOMLFileSet& files,
                                                  const PluginAdmit& admit = nullptr);
std::vector<PluginEntry> mergePlugins(std::span<const FileLists> files, const PluginAdmit& admit);

struct MergedProviders {
  std::vector<ProviderEntry> providers;
  std::map<std::string, std::string> sources;  // merge key to "user" or "project"
  std::vector<ProviderEntry> shadowed;         // project providers a user provider hides
  bool defined = false;                        // some file has at least one provider
};
Result<MergedProviders> mergeTOMLProviders(const std::vector<std::string>& paths, TOMLFileSet& files);
Result<MergedProviders> mergeTOMLProviders(const std::vector<std::string>& paths);
MergedProviders mergeProviders(std::span<const FileLists> files);

struct MergedProviderAccess {
  std::vector<std::string> names;  // trimmed, without blanks and repeats
  bool defined = false;            // some file defines desktop.provider_access, even empty
};
Result<MergedProviderAccess> mergeTOMLProviderAccess(const std::vector<std::string>& paths,
                                                     TOMLFileSet& files);
// The union of the lists of the files that define the key, in order.
MergedProviderAccess mergeProviderAccess(std::span<const std::vector<std::string>* const> defined);

// A provider's name without surrounding white space.
std::string providerMergeKey(const ProviderEntry& entry);

}  // namespace kestrune::config::detail
