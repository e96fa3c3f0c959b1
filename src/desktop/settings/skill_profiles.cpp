// The skill profiles: their managed roots, the profiles file and the runtime profile
// a tab's controller is built with (skill_profiles.h).
#include "desktop/settings/skill_profiles.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/roots.h"
#include "desktop/core/lock_order.h"
#include "desktop/entry.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_state.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

// Keeps the two skill profiles in one JSON file and turns them into the runtime profile for a
// workspace and mode. A load or update holds the process mutex and then a file lock over its whole
// read and write, and a load that finds no file seeds one from the user configuration. Resolving
// reads that file, then the workspace's configuration, and drops roots that overlap the other
// profile's. Failures on the way to a runtime profile become warnings beside a usable result,
// while a failed load or update is returned to its caller.
constexpr auto kSkillProfileSettingsFields =
    json::Fields(json::Field{"roots", &DesktopSkillProfileSettings::roots, json::Omit::kEmpty},
                 json::Field{"disabledSkills", &DesktopSkillProfileSettings::disabled_skills, json::Omit::kEmpty});
// Both lists are left out when empty, so a profile with no roots and no disabled skills is saved
// as an empty object.
KESTRUNE_JSON_RECORD(DesktopSkillProfileSettings, kSkillProfileSettingsFields, "desktopSkillProfileSettings")

constexpr auto kSkillProfilesFileFields =
    json::Fields(json::Field{"schemaVersion", &DesktopSkillProfilesFile::schema_version},
                 json::Field{"standard", &DesktopSkillProfilesFile::standard},
                 json::Field{"student", &DesktopSkillProfilesFile::student});
KESTRUNE_JSON_RECORD(DesktopSkillProfilesFile, kSkillProfilesFileFields, "desktopSkillProfilesFile")

namespace {

// The skill-profiles lock. It is not re-entrant; the flag catches an edit callback
// that reaches for the profiles again, which would otherwise hang.
std::mutex skill_profiles_mu;
// The flag is per thread: another thread that finds the mutex taken just waits, and only a second
// attempt by the holder itself trips the assertion.
thread_local bool skill_profiles_held = false;

// The destructor's body clears the flag first; the members then go in reverse order, so the mutex
// is released before its rank is given up.
class SkillProfilesLock {
 public:
  SkillProfilesLock() : rank_(LockRank::kSkillProfiles) {
    // Checked before locking, because a thread that locks a std::mutex it already holds would
    // never get as far as a later check.
    assert(!skill_profiles_held && "the skill-profiles lock is not re-entrant");
    lock_ = std::unique_lock(skill_profiles_mu);
    skill_profiles_held = true;
  }
  ~SkillProfilesLock() { skill_profiles_held = false; }

 private:
  LockRankGuard rank_;
  std::unique_lock<std::mutex> lock_;
};

std::string SkillProfilesPath() {
  std::string root = DesktopSkillProfilesStateRoot();
  if (root.empty()) return "";
  return filepath::Join(root, std::string(kDesktopSkillProfilesFile));
}

// Held with the in-process lock for every load (whose first one seeds the file) and
// every load-change-save, in every process on the state folder (a start racing a
// dying one, the floating window's process, a bot runtime): an flock of a lock file
// beside the profiles file, so that no process saves over another's change.
Result<fileutil::File> LockSkillProfilesFile() {
  const std::string path = SkillProfilesPath();
  if (path.empty()) return Fail(Error::New("desktop state directory is unavailable"));
  // The first load may come before the state folder exists, and the lock file needs a folder to be
  // created in.
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0755));
  // The lock sits on a file of its own because a save moves a new file over the profiles file. A
  // process holding a lock on the replaced file would not keep out one that opens the new file.
  return fileutil::LockFile(path + ".lock");
}

// Only the standard profile takes values from the user configuration; the student profile starts
// with empty lists. This serves both to seed a missing file and to stand in for one that fails to
// load.
DesktopSkillProfilesFile DefaultDesktopSkillProfiles() {
  config::Config cfg = LoadDesktopConfigSnapshotOrDefault(config::UserConfigPath());
  DesktopSkillProfilesFile doc;
  doc.schema_version = 1;
  doc.standard.roots = config::SkillCustomPaths(cfg);
  doc.standard.disabled_skills = config::DisabledSkillNames(cfg);
  return doc;
}

// The caller holds both locks. Normalising and encoding come before the write, so a document that
// fails either leaves the file on disk as it was.
Error SaveDesktopSkillProfilesLocked(const DesktopSkillProfilesFile& doc) {
  DesktopSkillProfilesFile normal = TRY(detail::normalizeDesktopSkillProfiles(doc));
  const std::string path = SkillProfilesPath();
  if (path.empty()) return Error::New("desktop state directory is unavailable");
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0755));
  std::string bytes = TRY(detail::encodeDesktopSkillProfiles(normal));
  // Written beside the target and moved over it: readers see the old or the new file.
  return fileutil::AtomicWriteFile(path, bytes, 0600);
}

// The caller must hold both locks even for a plain read, since a missing file turns this into a
// write.
Result<DesktopSkillProfilesFile> LoadDesktopSkillProfilesLocked() {
  const std::string path = SkillProfilesPath();
  if (path.empty()) return Fail(Error::New("desktop state directory is unavailable"));
  auto bytes = pathaudit::ReadFile(path);
  if (!bytes) {
    // Only a missing file is seeded. Any other read error goes back to the caller, so defaults are
    // not written over a file that exists but could not be read.
    if (!fileutil::IsNotExist(bytes.error())) return Fail(bytes.error());
    DesktopSkillProfilesFile seeded = TRY(detail::normalizeDesktopSkillProfiles(DefaultDesktopSkillProfiles()));
    TRY(SaveDesktopSkillProfilesLocked(seeded));
    return seeded;
  }
  DesktopSkillProfilesFile doc;
  auto parsed = ParseJson(*bytes);
  if (!parsed) return Fail(Errorf("decode %s: %w", path, parsed.error()));
  if (Error err = FromJson(*parsed, &doc)) return Fail(Errorf("decode %s: %w", path, err));
  // This cleans the copy in memory; the text on disk changes at the next save.
  return detail::normalizeDesktopSkillProfiles(std::move(doc));
}

std::string OtherSkillProfile(std::string_view profile) {
  return NormalizeSkillProfile(profile) == "standard" ? "student" : "standard";
}

// The reference points into doc, so an edit made through it is part of the document that is saved
// afterwards.
DesktopSkillProfileSettings& ProfileSettingsFor(DesktopSkillProfilesFile& doc, std::string_view profile) {
  return NormalizeSkillProfile(profile) == "student" ? doc.student : doc.standard;
}

// The roots a standard tab of the workspace searches: the conventional folders, the
// product home's, the managed standard roots and the configured paths, less the
// excluded ones.
std::vector<std::string> StandardSkillOwnershipRoots(std::string_view workspace_root, const std::string& global_root,
                                                     const std::string& project_root, const config::Config* cfg) {
  skill::Options o;
  o.project_root = std::string(workspace_root);
  if (!project_root.empty()) o.explicit_project_paths = {project_root};
  if (!global_root.empty()) o.explicit_global_paths = {global_root};
  o.disable_builtins = true;
  // Without a configuration the conventional folders and managed roots still count as owned; only
  // the configured and excluded paths are missing from the answer.
  if (cfg) {
    o.custom_paths = config::SkillCustomPaths(*cfg);
    o.excluded_paths = config::SkillExcludedPaths(*cfg);
  }
  std::vector<std::string> dirs;
  for (const skill::Root& r : skill::New(std::move(o)).Roots()) dirs.push_back(r.dir);
  return UniqueProfileStrings(dirs, true);
}

// Blank entries vanish here, which lets the resolver put a managed root into a list without
// testing it: a global tab's {""} becomes an empty list. Names are also sorted, so "beta",
// "alpha", "beta" ends as "alpha", "beta", whatever order the file had.
void NormalizeRuntimeProfile(skill::RuntimeProfile& p) {
  p.explicit_project_paths = UniqueProfileStrings(p.explicit_project_paths, true);
  p.explicit_global_paths = UniqueProfileStrings(p.explicit_global_paths, true);
  p.custom_paths = UniqueProfileStrings(p.custom_paths, true);
  p.excluded_paths = UniqueProfileStrings(p.excluded_paths, true);
  p.disabled_names = UniqueProfileStrings(p.disabled_names, false);
  std::sort(p.disabled_names.begin(), p.disabled_names.end());
}

Error JoinWarning(Error err, Error more) {
  if (!more) return err;
  if (!err) return more;
  return Error::New(err.Text() + "\n" + more.Text());
}

class SkillProfileSettings final : public SettingsService {
 public:
  std::optional<skill::RuntimeProfile> SkillRuntimeProfileForMode(std::string_view workspace_root,
                                                                  bool student_mode) override {
    return DesktopSkillRuntimeProfileForMode(workspace_root, student_mode);
  }
};

}  // namespace

std::shared_ptr<SettingsService> NewDesktopSkillProfileSettings() {
  return std::make_shared<SkillProfileSettings>();
}

std::string DesktopSkillProfilesStateRoot() {
  auto paths = CurrentDesktopRuntimePaths();
  return paths ? paths->state_root : "";
}

std::pair<std::string, std::string> ManagedSkillProfileRoots(std::string_view state_root,
                                                             std::string_view workspace_root,
                                                             std::string_view profile) {
  const std::string s(strings::TrimSpace(state_root));
  if (s.empty()) return {"", ""};
  const std::string p = NormalizeSkillProfile(profile);
  std::string global = filepath::Join(s, "skill-profiles", p, "global");
  const std::string w(strings::TrimSpace(workspace_root));
  if (w.empty()) return {global, ""};
  // A relative workspace is made absolute first, so that its slug does not depend on how the path
  // was written; if that fails, the trimmed text is used. With state root "/s", workspace "/w/p"
  // and profile "student", the roots are "/s/skill-profiles/student/global" and
  // "/s/projects/-w-p/skill-profiles/student".
  auto abs = filepath::Abs(w);
  const std::string slug = config::WorkspaceSlug(abs ? *abs : w);
  return {global, filepath::Join(s, "projects", slug, "skill-profiles", p)};
}

std::string CanonicalSkillProfilePath(std::string_view path) {
  std::string_view t = strings::TrimSpace(path);
  if (t.empty()) return "";
  return filepath::Clean(t);
}

bool SkillProfilePathsOverlap(std::string_view a, std::string_view b) {
  const std::string ca = CanonicalSkillProfilePath(a), cb = CanonicalSkillProfilePath(b);
  if (ca.empty() || cb.empty()) return false;
  if (ca == cb) return true;
  auto inside = [](const std::string& outer, const std::string& inner) {
    // The closing slash makes the match stop at whole path elements: "/a/b" becomes "/a/b/", which
    // begins "/a/b/c" but not "/a/bc". Stripping slashes first keeps "/" working, as it becomes
    // empty and then "/" again instead of "//".
    std::string prefix = outer;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    return strings::HasPrefix(inner, prefix);
  };
  return inside(ca, cb) || inside(cb, ca);
}

std::vector<std::string> UniqueProfileStrings(const std::vector<std::string>& list, bool paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : list) {
    std::string trimmed(strings::TrimSpace(item));
    if (trimmed.empty()) continue;
    // Duplicates are judged by the key, but the text of the first one is kept: "/a/skills/" after
    // "/a/skills" is dropped. A name that yields no key, such as "a b", is dropped as well.
    std::string key = paths ? CanonicalSkillProfilePath(trimmed) : config::SkillNameKey(trimmed);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

Result<DesktopSkillProfilesFile> LoadDesktopSkillProfiles() {
  SkillProfilesLock lock;
  // Held until the function returns, after the mutex in order, so no other process can step in
  // between finding the file missing and writing the seed.
  fileutil::File held = TRY(LockSkillProfilesFile());
  return LoadDesktopSkillProfilesLocked();
}

Error UpdateDesktopSkillProfile(std::string_view profile,
                                const std::function<Error(DesktopSkillProfileSettings&)>& edit) {
  SkillProfilesLock lock;
  fileutil::File held = TRY(LockSkillProfilesFile());
  DesktopSkillProfilesFile doc = TRY(LoadDesktopSkillProfilesLocked());
  // Called without an edit function, the update still rewrites the file in its normal form.
  if (edit) TRY(edit(ProfileSettingsFor(doc, profile)));
  return SaveDesktopSkillProfilesLocked(doc);
}

ResolvedSkillProfile ResolveDesktopSkillRuntimeProfile(std::string_view workspace_root, bool student_mode) {
  const std::string profile = SkillProfileForStudentMode(student_mode);
  const std::string state_root = DesktopSkillProfilesStateRoot();
  auto [global_root, project_root] = ManagedSkillProfileRoots(state_root, workspace_root, profile);
  Error file_warning, config_warning, overlap_warning;
  // This takes the skill-profiles lock, so neither resolving nor ValidateSkillRootForProfile may
  // be called from inside an edit callback. The lock is free again before the configuration is
  // read.
  auto loaded = LoadDesktopSkillProfiles();
  DesktopSkillProfilesFile doc;
  if (loaded) {
    doc = std::move(*loaded);
  } else {
    file_warning = loaded.error();
    // The defaults stay in memory, so a damaged file is left as it is and the warning comes back
    // at each resolution until the file loads.
    doc = DefaultDesktopSkillProfiles();
  }
  const DesktopSkillProfileSettings own = ProfileSettingsFor(doc, profile);

  ResolvedSkillProfile out;
  skill::RuntimeProfile& p = out.profile;
  p.key = profile;
  p.explicit_project_paths = {project_root};
  p.explicit_global_paths = {global_root};
  p.project_install_root = project_root;
  p.global_install_root = global_root;
  const std::string w(strings::TrimSpace(workspace_root));
  auto cfg = config::LoadForRoot(w);
  // If the configuration fails to load, a standard profile is left with its managed roots and no
  // configured, excluded or disabled entries. A student profile keeps its own lists, checked
  // against the owned roots that are still known.
  if (!cfg) config_warning = cfg.error();
  if (student_mode) {
    auto [std_global, std_project] = ManagedSkillProfileRoots(state_root, workspace_root, "standard");
    std::vector<std::string> owners =
        StandardSkillOwnershipRoots(w, std_global, std_project, cfg ? &*cfg : nullptr);
    // A student root inside one the standard profile searches is dropped:
    // "/w/.kestrune/skills/deep" falls to the conventional folder "/w/.kestrune/skills" of
    // workspace "/w".
    auto [kept, dropped] = detail::filterOverlappingSkillProfilePaths(own.roots, owners);
    overlap_warning = detail::appendSkillProfileOverlapError({}, "student", dropped);
    // The student's own roots follow the managed one in the global list, so they apply in every
    // workspace.
    p.explicit_global_paths.insert(p.explicit_global_paths.end(), kept.begin(), kept.end());
    p.disabled_names = own.disabled_skills;
    // The conventional folders belong to the standard profile; left on, they would bring its
    // skills into the student's catalogue.
    p.disable_project_conventions = true;
    p.disable_global_conventions = true;
  } else if (cfg) {
    auto [stu_global, stu_project] = ManagedSkillProfileRoots(state_root, workspace_root, "student");
    // Configured paths are compared with the student's managed roots alone. Where one overlaps a
    // root listed in the student's section, the standard profile keeps it and the student side
    // gives way in the branch above.
    auto [kept, dropped] =
        detail::filterOverlappingSkillProfilePaths(config::SkillCustomPaths(*cfg), {stu_project, stu_global});
    overlap_warning = detail::appendSkillProfileOverlapError({}, "standard", dropped);
    p.custom_paths = kept;
    p.excluded_paths = config::SkillExcludedPaths(*cfg);
    p.disabled_names = config::DisabledSkillNames(*cfg);
  }
  NormalizeRuntimeProfile(p);
  out.warnings = JoinWarning(JoinWarning(file_warning, config_warning), overlap_warning);
  return out;
}

skill::RuntimeProfile DesktopSkillRuntimeProfileForMode(std::string_view workspace_root, bool student_mode) {
  ResolvedSkillProfile r = ResolveDesktopSkillRuntimeProfile(workspace_root, student_mode);
  if (r.warnings)
    log::Warn("desktop: resolve isolated Skill profile",
              {{"profile", r.profile.key}, {"workspace", std::string(workspace_root)}, {"err", r.warnings}});
  return std::move(r.profile);
}

Error ValidateSkillRootForProfile(std::string_view candidate, std::string_view workspace_root,
                                  std::string_view profile) {
  const std::string root(strings::TrimSpace(candidate));
  if (root.empty()) return Error::New("Skill root is required");
  const std::string other = OtherSkillProfile(profile);
  // The candidate is compared with the opposite profile: checking for "student" resolves the
  // standard one, with student_mode false.
  ResolvedSkillProfile resolved = ResolveDesktopSkillRuntimeProfile(workspace_root, other == "student");
  skill::Options base;
  base.project_root = std::string(strings::TrimSpace(workspace_root));
  base.disable_builtins = true;
  // StoreOptions adds the resolved profile to the base options, so the list also holds
  // conventional folders where that profile has them on. Roots already dropped for overlap are not
  // in it and cannot refuse a candidate.
  for (const skill::Root& r : skill::New(resolved.profile.StoreOptions(std::move(base))).Roots())
    if (SkillProfilePathsOverlap(r.dir, root))
      return Errorf("Skill root %q overlaps the %s profile root %q", root, other, r.dir);
  return {};
}

namespace detail {

Result<DesktopSkillProfilesFile> normalizeDesktopSkillProfiles(DesktopSkillProfilesFile doc) {
  // A file with no schemaVersion keeps the struct's default of 0 and is read as version 1. Since
  // both loading and saving pass through here, a document of any other version is neither used nor
  // written.
  if (doc.schema_version == 0) doc.schema_version = 1;
  if (doc.schema_version != 1) return Fail(Errorf("unsupported desktop Skill profile schema %d", doc.schema_version));
  for (DesktopSkillProfileSettings* s : {&doc.standard, &doc.student}) {
    s->roots = UniqueProfileStrings(s->roots, true);
    s->disabled_skills = UniqueProfileStrings(s->disabled_skills, false);
  }
  return doc;
}

Result<std::string> encodeDesktopSkillProfiles(const DesktopSkillProfilesFile& doc) {
  std::string bytes = TRY(MarshalIndent(Json(doc), "", "  "));
  bytes += '\n';
  return bytes;
}

std::pair<std::vector<std::string>, std::vector<std::string>> filterOverlappingSkillProfilePaths(
    const std::vector<std::string>& candidates, const std::vector<std::string>& owners) {
  std::vector<std::string> kept, dropped;
  for (const std::string& c : candidates) {
    // Overlap counts in both directions, so a candidate "/a" is dropped for an owner "/a/b":
    // searching the outer folder would reach into the owned one.
    bool owned = std::any_of(owners.begin(), owners.end(),
                             [&](const std::string& o) { return SkillProfilePathsOverlap(c, o); });
    (owned ? dropped : kept).push_back(c);
  }
  return {UniqueProfileStrings(kept, true), UniqueProfileStrings(dropped, true)};
}

Error appendSkillProfileOverlapError(Error err, std::string_view profile, const std::vector<std::string>& dropped) {
  // With nothing dropped the error passes through unchanged, so the resolver can start from an
  // empty one and end with no warning.
  if (dropped.empty()) return err;
  return JoinWarning(std::move(err), Errorf("%s Skill profile ignored roots owned by the other profile: %s", profile,
                                            strings::Join(dropped, ", ")));
}

}  // namespace detail
}  // namespace kestrune::desktop
