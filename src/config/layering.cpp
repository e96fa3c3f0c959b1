/*
 * Reads each settings file once in a pass and combines the files. TOMLFileSet::Get reads and
 * parses, and remembers failures as well as documents; DecodeAlone builds on it to give what one
 * file defines by itself. mergeFile decodes a file over the caller's record, while the plugin and
 * provider merges work on copies of the lists, since they move entries out. The references and
 * pointers that a TOMLFileSet hands out lead into it, so it must outlive their use.
 */
#include "config/layering.h"

#include "base/strings.h"
#include "config/effort.h"
#include "config/mcp_command.h"
#include "config/parsed_cache.h"
#include "config/roots.h"
#include "config/workspace_file.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config::detail {

// The entry is filed before the read, so a failure is remembered too and not tried again in this
// pass. The returned reference stays valid while later paths are added.
const TOMLFileSet::File& TOMLFileSet::Get(const std::string& path) {
  std::unique_ptr<File>& slot = files_[path];
  if (slot) return *slot;
  slot = std::make_unique<File>();
  File& f = *slot;
  f.path = path;
  f.scope = std::string(isUserConfigPath(path) ? kScopeUser : kScopeProject);
  // A file is tested for existence by the same open that reads it; the user's file is
  // stat'ed only when that fails, and fails as a stat before the read would have.
  Result<std::string> text = readSettingsFile(path, f.scope == kScopeUser);
  if (!text) {
    // For a project file the empty FileInfo stands for a good stat, so the read error decides
    // below.
    if (Result<pathaudit::FileInfo> info = f.scope == kScopeUser ? pathaudit::Stat(path) : pathaudit::FileInfo{};
        !info) {
      f.stat_err = info.error();
      f.missing = fileutil::IsNotExist(f.stat_err);
      if (!f.missing) f.err = i18n::SayError(i18n::text::kConfigFileFmt, path, f.stat_err);
      return f;
    }
    // Missing when read though there by the stat: as good as missing.
    f.missing = fileutil::IsNotExist(text.error());
    // err stays empty for a missing file, so callers must test missing before they use doc.
    if (f.missing) {
      f.stat_err = text.error();
    } else {
      f.err = i18n::SayError(i18n::text::kConfigFileFmt, path, text.error());
    }
    return f;
  }
  // Static, so parsed documents can outlive a pass, while files_ ends with it.
  static ParsedCache<Result<TOMLDocument>> parsed;
  const std::shared_ptr<const Result<TOMLDocument>> doc =
      parsed.Get(path, *text, [](std::string_view bytes) { return TOMLDocument::Parse(bytes); });
  if (!*doc) {
    f.err = i18n::SayError(i18n::text::kConfigFileFmt, path, doc->error());
    return f;
  }
  f.doc = **doc;
  return f;
}

Result<const TOMLFileSet::Alone*> TOMLFileSet::DecodeAlone(const std::string& path) {
  const File& f = Get(path);
  // Tested before err, because a stat that fails for another reason than absence sets both and
  // must give nullptr here.
  if (f.stat_err) return nullptr;
  if (f.err) return Fail(f.err);
  std::unique_ptr<Alone>& slot = alone_[path];
  if (!slot) {
    auto alone = std::make_unique<Alone>();
    if (Error err = DecodeTOMLInPlace(*f.doc, alone->cfg, &alone->keys)) {
      // The slot stays empty on failure, so the next call for this path decodes again.
      return Fail(i18n::SayError(i18n::text::kConfigFileFmt, path, err));
    }
    slot = std::move(alone);
  }
  return slot.get();
}

namespace {

using DecodeFn = Error (*)(const TOMLDocument&, Config&, std::set<std::string>*);

// Once missing and err are ruled out, doc holds a document. f.err already names the path; a
// decoding error gets it here.
Error MergeWith(DecodeFn decode, Config& cfg, const std::string& path, TOMLFileSet& files,
                std::set<std::string>* keys) {
  const TOMLFileSet::File& f = files.Get(path);
  if (f.missing) return {};
  if (f.err) return f.err;
  if (Error err = decode(*f.doc, cfg, keys)) return i18n::SayError(i18n::text::kConfigFileFmt, path, err);
  return {};
}

}  // namespace

Error mergeFile(Config& cfg, const std::string& path, TOMLFileSet& files, std::set<std::string>* keys) {
  return MergeWith(DecodeTOML, cfg, path, files, keys);
}

Error mergeFileInPlace(Config& cfg, const std::string& path, TOMLFileSet& files,
                       std::set<std::string>* keys) {
  return MergeWith(DecodeTOMLInPlace, cfg, path, files, keys);
}

Error mergeFile(Config& cfg, const std::string& path) {
  TOMLFileSet files;
  return mergeFile(cfg, path, files);
}

namespace {

// The lists of the files that exist, copied out of their decodes alone. strict fails
// on a file whose stat fails, which the plugin merge passes over.
struct AloneLists {
  std::vector<TOMLLists> lists;
  std::vector<FileLists> files;
};

Result<AloneLists> ListsAlone(const std::vector<std::string>& paths, TOMLFileSet& files, bool strict) {
  AloneLists out;
  // Needed for more than speed: out.files points at elements of out.lists, and a reallocation
  // would leave those pointers dangling. A path adds at most one element, so this capacity is
  // enough.
  out.lists.reserve(paths.size());
  for (const std::string& path : paths) {
    const TOMLFileSet::File& f = files.Get(path);
    if (f.missing) continue;
    // Without strict, a failed stat gets past this line and DecodeAlone answers nullptr for it; a
    // parse error fails either way.
    if (strict && f.err) return Fail(f.err);
    const TOMLFileSet::Alone* alone = TRY(files.DecodeAlone(path));
    if (!alone) continue;
    // Copies the lists, so that the merges can move entries out and leave the remembered decode
    // whole.
    out.lists.push_back({alone->cfg.plugins, alone->cfg.providers});
    out.files.push_back({path, f.scope, &out.lists.back()});
  }
  return out;
}

}  // namespace

Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths, TOMLFileSet& files,
                                                  const PluginAdmit& admit) {
  AloneLists alone = TRY(ListsAlone(paths, files, false));
  return mergePlugins(alone.files, admit);
}

std::vector<PluginEntry> mergePlugins(std::span<const FileLists> files, const PluginAdmit& admit) {
  std::vector<PluginEntry> out;
  // Maps a name to its index in out. The indexes stay right because entries are replaced in place
  // and not removed.
  std::map<std::string, size_t, std::less<>> position;
  for (const FileLists& file : files) {
    for (PluginEntry& raw : file.lists->plugins) {
      PluginEntry entry = NormalizePluginCommandLine(std::move(raw)).entry;
      // Runs before the name is filed, so a refused entry leaves an earlier plugin of that name
      // standing.
      if (admit && !admit(entry, file.scope, file.path)) continue;
      auto [it, inserted] = position.try_emplace(entry.name, out.size());
      if (inserted) {
        out.push_back(std::move(entry));
      } else {
        // With a and b in the first file and a in the second, the result is the second file's a,
        // then b.
        out[it->second] = std::move(entry);
      }
    }
  }
  return out;
}

std::string providerMergeKey(const ProviderEntry& entry) {
  // Letter case still counts. Blank names share the key "" and so collide with one another.
  return std::string(strings::TrimSpace(entry.name));
}

Result<MergedProviders> mergeTOMLProviders(const std::vector<std::string>& paths, TOMLFileSet& files) {
  AloneLists alone = TRY(ListsAlone(paths, files, true));
  return mergeProviders(alone.files);
}

MergedProviders mergeProviders(std::span<const FileLists> files) {
  MergedProviders m;
  std::map<std::string, size_t> position;
  for (const FileLists& file : files) {
    // An empty list leaves defined false, unlike the access list, where a defined but empty list
    // counts.
    if (file.lists->providers.empty()) continue;
    m.defined = true;
    const std::string scope(file.scope);
    for (ProviderEntry& entry : file.lists->providers) {
      normalizeProviderEffortFields(entry);
      std::string key = providerMergeKey(entry);
      // Passes key as a copy, because it is moved into sources below.
      auto [it, inserted] = position.try_emplace(key, m.providers.size());
      if (inserted) {
        m.sources.emplace(std::move(key), scope);
        m.providers.push_back(std::move(entry));
        continue;
      }
      std::string& recorded = m.sources[key];
      // Works for either order of files. Project p, then user p: the user's entry takes over the
      // index and the project's goes to shadowed. The other way round, the project's entry goes
      // straight to shadowed.
      if (recorded == kScopeProject && scope == kScopeUser) {
        m.shadowed.push_back(std::move(m.providers[it->second]));
        m.providers[it->second] = std::move(entry);
        recorded = kScopeUser;
      } else if (recorded == kScopeUser && scope == kScopeProject) {
        m.shadowed.push_back(std::move(entry));
      }
      // The same key again in one scope: the first entry stays.
    }
  }
  return m;
}

Result<MergedProviders> mergeTOMLProviders(const std::vector<std::string>& paths) {
  TOMLFileSet files;
  return mergeTOMLProviders(paths, files);
}

Result<MergedProviderAccess> mergeTOMLProviderAccess(const std::vector<std::string>& paths,
                                                     TOMLFileSet& files) {
  std::vector<const std::vector<std::string>*> defined;
  for (const std::string& path : paths) {
    const TOMLFileSet::Alone* alone = TRY(files.DecodeAlone(path));
    // Asks the keys, since an empty list cannot show whether the file defined it. The pointer
    // leads into the record that files owns, so it holds through the merge.
    if (alone && alone->keys.contains("desktop.provider_access"))
      defined.push_back(&alone->cfg.desktop.provider_access);
  }
  return mergeProviderAccess(defined);
}

MergedProviderAccess mergeProviderAccess(std::span<const std::vector<std::string>* const> defined) {
  MergedProviderAccess m;
  std::set<std::string, std::less<>> seen;
  for (const std::vector<std::string>* list : defined) {
    m.defined = true;
    for (const std::string& value : *list) {
      const std::string_view name = strings::TrimSpace(value);
      // emplace tells whether the name is new: the values " a ", "" and "a" give the single name
      // "a".
      if (name.empty() || !seen.emplace(name).second) continue;
      m.names.emplace_back(name);
    }
  }
  return m;
}

}  // namespace kestrune::config::detail
