/*
 * Gathers styles from the built-ins and from folders of Markdown files, finds one by name and
 * joins its body to a prompt. Callers give either plain folder paths, read without a workspace
 * limit on links, or a root that rootFolders turns into ordered folders with their limits. Both
 * ways meet in listFolders, which merges by lower-case name, and resolveIn searches the merged
 * list. No result is kept here, so each lookup reads the folders again.
 */
#include "outputstyle/outputstyle.h"

#include <algorithm>
#include <map>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "command/workspace_files.h"
#include "config/paths.h"
#include "config/roots.h"
#include "frontmatter/frontmatter.h"
#include "outputstyle/builtins.h"

namespace kestrune::outputstyle {
namespace {

constexpr std::string_view kLeaf = "output-styles";

// A folder to read and, when not empty, the workspace its links must stay in.
struct Folder {
  std::string path;
  std::string within;
};

// Only these four words switch off; an empty value or a misspelt one such as "flase" counts as not
// false and keeps the coding instructions.
bool isFalse(std::string_view value) {
  const std::string v = strings::ToLower(strings::TrimSpace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

// Other errors stay silent, because a folder that does not exist is the ordinary case.
void warnRefused(const Error& err) {
  if (err.Is(command::kErrLeavesWorkspace)) log::Warn("output style not read", {{"err", err.Text()}});
}

// Unlike a command file, a leading byte-order mark stays, and with it the header
// becomes part of the body.
std::optional<OutputStyle> parseFile(const std::string& path, std::string_view within) {
  Result<std::string> text = command::ReadFileWithin(path, within);
  if (!text) {
    warnRefused(text.error());
    return std::nullopt;
  }
  auto [header, body] = frontmatter::Split(*text);
  OutputStyle s;
  s.name = header["name"];
  // Without a name in the header the file's own name serves: "house.md" gives "house".
  if (s.name.empty()) s.name = std::string(strings::TrimSuffix(filepath::Base(path), ".md"));
  s.body = std::string(strings::TrimSpace(body));
  // A file without a body yields no style, so it cannot hide an earlier one of the same name
  // either.
  if (s.body.empty()) return std::nullopt;
  auto keep = header.find("keep-coding-instructions");
  s.keep_coding = keep == header.end() || !isFalse(keep->second);
  s.description = header["description"];
  s.path = path;
  return s;
}

std::vector<OutputStyle> listFolders(const std::vector<Folder>& folders) {
  std::map<std::string, OutputStyle> by_name;
  // The built-ins go in first so that a style from any folder can replace them.
  for (OutputStyle& s : detail::builtinStyles()) by_name[strings::ToLower(s.name)] = std::move(s);
  for (const Folder& folder : folders) {
    Result<command::Listing> listing = command::ListDirWithin(folder.path, folder.within);
    if (!listing) {
      warnRefused(listing.error());
      continue;
    }
    for (const std::string& name : listing->names) {
      // The suffix is matched with its letter case: "Style.MD" is not read.
      if (!name.ends_with(".md")) continue;
      const std::string path = filepath::Join(folder.path, name);
      if (std::optional<OutputStyle> s = parseFile(path, folder.within)) {
        // Overwriting is what makes later folders win; a plain insert would keep the earlier
        // style.
        by_name.insert_or_assign(strings::ToLower(s->name), std::move(*s));
      }
    }
  }
  std::vector<OutputStyle> out;
  for (auto& [key, s] : by_name) out.push_back(std::move(s));
  // The map is ordered by lower-case key, the result by the name as written, so "Zen" comes before
  // "concise".
  std::sort(out.begin(), out.end(),
            [](const OutputStyle& a, const OutputStyle& b) { return a.name < b.name; });
  return out;
}

std::vector<Folder> plainFolders(const std::vector<std::string>& dirs) {
  std::vector<Folder> folders;
  for (const std::string& dir : dirs) folders.push_back({dir, ""});
  return folders;
}

// The home's folders follow their links; a workspace's own follow theirs only inside
// it until it is trusted. The home as the workspace is the user's own.
std::vector<Folder> rootFolders(std::string_view root) {
  std::vector<Folder> folders;
  const std::string home = config::UserHomeDir();
  if (!home.empty()) {
    for (std::string& dir : config::detail::conventionSubdirsAsc(home, kLeaf)) folders.push_back({dir, ""});
  }
  if (strings::TrimSpace(root).empty()) return folders;
  const std::string base = config::detail::normalizeWorkspaceRoot(root);
  // Asked anew on each call, so a change of trust counts from the next lookup.
  const std::string within = config::detail::samePath(base, home) ? "" : command::ConfinementFor(root);
  for (std::string& dir : config::detail::conventionSubdirsAsc(base, kLeaf)) folders.push_back({dir, within});
  return folders;
}

std::optional<OutputStyle> resolveIn(std::string_view name, const std::vector<Folder>& folders) {
  const std::string wanted = strings::ToLower(strings::TrimSpace(name));
  // "default" is reserved for no style, so a file of that name can be listed but not chosen.
  if (wanted.empty() || wanted == "default") return std::nullopt;
  for (OutputStyle& s : listFolders(folders)) {
    if (strings::ToLower(s.name) == wanted) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace

// Only the paths are returned, without their link limits: List(Dirs(root)) follows links that
// ListForRoot(root) may refuse.
std::vector<std::string> Dirs(std::string_view root) {
  std::vector<std::string> dirs;
  for (Folder& f : rootFolders(root)) dirs.push_back(std::move(f.path));
  return dirs;
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  return listFolders(plainFolders(dirs));
}

std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  return resolveIn(name, plainFolders(dirs));
}

std::vector<OutputStyle> ListForRoot(std::string_view root) {
  return listFolders(rootFolders(root));
}

std::optional<OutputStyle> ResolveForRoot(std::string_view name, std::string_view root) {
  return resolveIn(name, rootFolders(root));
}

std::string Apply(std::string_view prompt, const OutputStyle& style) {
  // Blankness is judged on trimmed text, but the prompt is joined as it stands: "BASE\n" and
  // "BODY" give "BASE\n\n\nBODY".
  if (strings::TrimSpace(style.body).empty()) return std::string(prompt);
  if (style.keep_coding && !strings::TrimSpace(prompt).empty()) {
    return std::string(prompt) + "\n\n" + style.body;
  }
  return style.body;
}

}  // namespace kestrune::outputstyle
