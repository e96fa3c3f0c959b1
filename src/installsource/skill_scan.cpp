/*
 * Finds skills on disk and validates their text. The walk goes through a folder tree depth first
 * and hands each markdown file to readSkillFile, which loads it and passes it to
 * parseSkillContent; what validates is gathered in one list that the whole recursion shares.
 * Errors from reading folders end the scan, whereas a file that cannot be read or validated is
 * just left out. The list is sorted once the walk is done.
 */
#include "installsource/skill_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/os_error.h"
#include "frontmatter/frontmatter.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/names.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

// The scanned folder is depth 0 and folders up to depth 3 are read, so a/b/c/SKILL.md is found and
// a/b/c/d/SKILL.md is not.
constexpr int kMaxScanDepth = 3;

std::string normalizeText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return strings::ReplaceAll(text, "\r\n", "\n");
}

// State of one scan. As found is shared by all levels, the limit applies to the tree as a whole;
// root serves only the limit's message.
struct Walk {
  std::string root;
  bool strict = false;
  std::vector<SkillCandidate> found;

  Error dir(const std::string& path, int depth) {
    for (const pathaudit::DirEntry& entry : TRY(pathaudit::ReadDir(path))) {
      const std::string& name = entry.name;
      const std::string child = filepath::Join(path, name);
      struct stat st;
      // lstat describes a link itself, so a link is neither a folder nor a regular file below and
      // is never followed.
      if (lstat(child.c_str(), &st) != 0)
        return Errorf("lstat %s: %w", child, fileutil::SystemErrnoError(errno));
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > kMaxScanDepth || strings::EqualFold(name, ".git")) continue;
        TRY(dir(child, depth + 1));
        continue;
      }
      // Tested before the file type, so once 200 skills are held, any further entry that is not a
      // folder fails the scan, even a text file. Exactly 200 with nothing after them passes.
      if (found.size() >= kMaxScannedSkills) {
        return newErr(kErrInvalidManifest,
                      Sprintf("too many skills under %s; limit is %d", root, kMaxScannedSkills));
      }
      if (!S_ISREG(st.st_mode) || !strings::EqualFold(filepath::Ext(name), ".md")) continue;
      file(path, child, name, depth);
    }
    return {};
  }

  // In a skill folder the folder's name is the fallback name; for a flat file it is the file name
  // without its extension, "notes" for notes.md.
  void file(const std::string& folder, const std::string& path, const std::string& name, int folder_depth) {
    if (strings::EqualFold(name, "SKILL.md")) {
      if (folder_depth == 0) return;
      auto c = readSkillFile(path, filepath::Base(folder), strict);
      if (!c) return;
      c->is_dir = true;
      // Replaces the file path set by the parser: the unit to install is the whole folder, not its
      // SKILL.md alone.
      c->source_path = folder;
      c->root_path = filepath::Dir(folder);
      found.push_back(std::move(*c));
      return;
    }
    auto c = readSkillFile(path, name.substr(0, name.size() - filepath::Ext(name).size()), strict);
    if (!c) return;
    c->root_path = folder;
    found.push_back(std::move(*c));
  }
};

}  // namespace

// Checks run in a fixed order, YAML, name, description, body, and the first failure is the one
// reported. By the time the description is checked the name is known, so later messages can quote
// it.
Result<SkillCandidate> parseSkillContent(std::string_view text, std::string_view fallback_name,
                                         std::string_view source_path, bool strict) {
  const std::string normal = normalizeText(text);
  std::string name, description;
  auto body = frontmatter::Decode(normal, [&](const frontmatter::HeaderFields& h) -> Error {
    TRY(frontmatter::GetText(h, "name", &name));
    return frontmatter::GetText(h, "description", &description);
  });
  if (!body) {
    return Fail(
        newErr(kErrInvalidManifest, i18n::KeptEnglishError(i18n::text::kInstallSkillFrontmatterInvalidFmt,
                                                           std::string(source_path), body.error())));
  }
  // A second, flat reading of the same header, consulted only where the decoded field came out
  // blank.
  const frontmatter::Header flat = frontmatter::Split(normal).first;
  auto flatValue = [&](const std::string& key) {
    auto it = flat.find(key);
    return it == flat.end() ? std::string() : it->second;
  };
  // Decoded name, then flat name, then fallback: the first that is not blank is final. An invalid
  // one is refused and not replaced by the next, so "-x" fails even with a good fallback.
  std::string chosen = std::string(strings::TrimSpace(name));
  if (chosen.empty()) chosen = strings::TrimSpace(flatValue("name"));
  if (chosen.empty()) chosen = strings::TrimSpace(fallback_name);
  if (!config::IsValidSkillName(chosen)) {
    return Fail(
        newErr(kErrInvalidManifest, Sprintf("skill %q at %s has an invalid name", chosen, source_path)));
  }
  // Runs of white space become one space, so a folded description over several lines is stored as
  // a single line.
  std::string desc = collapseSpaces(description);
  if (desc.empty()) desc = collapseSpaces(flatValue("description"));
  if (strict && desc.empty()) {
    return Fail(newErr(kErrInvalidManifest,
                       Sprintf("skill %q at %s is missing description frontmatter", chosen, source_path)));
  }
  if (strict && strings::TrimSpace(*body).empty()) {
    return Fail(
        newErr(kErrInvalidManifest, Sprintf("skill %q at %s has an empty body", chosen, source_path)));
  }
  SkillCandidate c;
  c.name = chosen;
  c.description = desc;
  c.source_path = std::string(source_path);
  // The normalized text is kept, so for a file with CRLF or a byte-order mark it differs from the
  // bytes on disk.
  c.content = normal;
  return c;
}

Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view fallback_name, bool strict) {
  std::string text = TRY(pathaudit::ReadFile(path));
  return parseSkillContent(text, fallback_name, path, strict);
}

Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& folder, bool strict) {
  Walk walk{folder, strict, {}};
  TRY(walk.dir(folder, 0));
  // Skills of the same name are all kept, and the stable sort leaves them in the order the walk
  // met them.
  std::stable_sort(walk.found.begin(), walk.found.end(),
                   [](const SkillCandidate& a, const SkillCandidate& b) { return a.name < b.name; });
  // The move is needed because a member of a local object is not moved implicitly on return.
  return std::move(walk.found);
}

}  // namespace kestrune::installsource
