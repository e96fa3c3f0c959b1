// Loading the command folders: each walked depth first in name order, a folder
// reached twice (through links, or a cycle of them) walked once, every Markdown file
// parsed into a command named after its path below the folder.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "command/command.h"
#include "command/workspace_files.h"
#include "config/paths.h"
#include "config/roots.h"
#include "frontmatter/frontmatter.h"
#include "i18n/shown.h"

namespace kestrune::command {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A folder to load and, when not empty, the workspace its links must stay in.
struct Folder {
  std::string path;
  std::string within;
};

// rel is the file's path below its folder.
Command ParseText(std::string text, const std::string& rel, const std::string& source) {
  text = strings::ReplaceAll(text, "\r\n", "\n");
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  auto [header, body] = frontmatter::Split(text);
  Command c;
  c.name = strings::ReplaceAll(strings::TrimSuffix(rel, ".md"), "/", ":");
  c.body = std::string(strings::TrimSpace(body));
  c.description = header["description"];
  c.arg_hint = header["argument-hint"];
  c.source = source;
  return c;
}

class Walker {
 public:
  Walker(std::map<std::string, Command>& out, std::vector<Error>& errors, std::string within)
      : out_(out), errors_(errors), within_(std::move(within)) {}

  void WalkRoot(const std::string& dir) { enter(dir, ""); }

 private:
  // A folder that cannot be read is no error; one a link takes out of an untrusted
  // workspace is, so that the user learns why its commands are missing.
  void noteRefusal(const Error& err) {
    if (err.Is(kErrLeavesWorkspace)) errors_.push_back(err);
  }

  void walk(const std::vector<std::string>& names, const std::string& path, const std::string& rel) {
    for (const std::string& name : names) {
      const std::string full = path + "/" + name;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;  // a link to nothing, or gone
      if (S_ISDIR(st.st_mode)) {
        enter(full, child_rel);
      } else if (S_ISREG(st.st_mode) && strings::EqualFold(filepath::Ext(name), ".md")) {
        parse(full, child_rel);
      }
    }
  }

  void enter(const std::string& path, const std::string& rel) {
    Result<Listing> listing = ListDirWithin(path, within_);
    if (!listing) return noteRefusal(listing.error());
    if (!visited_.insert(listing->real).second) return;
    walk(listing->names, path, rel);
  }

  void parse(const std::string& path, const std::string& rel) {
    Result<std::string> text = ReadFileWithin(path, within_);
    if (!text) {
      errors_.push_back(text.error());
      return;
    }
    Command c = ParseText(std::move(*text), rel, path);
    std::string name = c.name;
    out_.insert_or_assign(std::move(name), std::move(c));
  }

  std::map<std::string, Command>& out_;
  std::vector<Error>& errors_;
  const std::string within_;
  std::set<std::string> visited_;
};

// The files a load could not read, in one error whose causes they are: its text
// English for the log, its words each file's refusal said again in the reader's
// language of the moment they are read.
Error LoadError(std::vector<Error> errors) {
  std::vector<std::string> texts;
  for (const Error& e : errors) texts.push_back(e.Text());
  std::string text = Sprintf(i18n::text::kErrCommandLoadFmt.en, strings::Join(texts, "; "));
  i18n::KeptWords words{[errors] {
    std::vector<std::string> said;
    for (const Error& e : errors) said.push_back(i18n::SayAgain(e));
    const std::string between(i18n::Say(i18n::text::kCommandsListSeparator));
    return i18n::SayF(i18n::text::kErrCommandLoadFmt, strings::Join(said, between));
  }};
  return Error::WithDetail(std::move(text), std::move(words), std::move(errors));
}

LoadResult LoadFolders(const std::vector<Folder>& folders) {
  std::map<std::string, Command> by_name;  // byte order, as the list is sorted
  std::vector<Error> errors;
  for (const Folder& folder : folders) {
    Result<std::string> abs = filepath::Abs(folder.path);
    if (!abs) continue;
    Walker(by_name, errors, folder.within).WalkRoot(*abs);
  }
  LoadResult out;
  out.commands.reserve(by_name.size());
  for (auto& [name, c] : by_name) out.commands.push_back(std::move(c));
  if (!errors.empty()) out.err = LoadError(std::move(errors));
  return out;
}

}  // namespace

LoadResult Load(const std::vector<std::string>& dirs) {
  std::vector<Folder> folders;
  for (const std::string& dir : dirs) folders.push_back({dir, ""});
  return LoadFolders(folders);
}

LoadResult LoadForRoot(std::string_view root) {
  const std::string base = config::detail::normalizeWorkspaceRoot(root);
  const std::vector<std::string> own = config::detail::conventionSubdirsAsc(base, "commands");
  // The home directory as a workspace: its folders are the user's own.
  const bool home = config::detail::samePath(base, config::UserHomeDir());
  const std::string within = home ? "" : ConfinementFor(root);
  std::vector<Folder> folders;
  for (std::string& dir : config::CommandDirsForRoot(root)) {
    const bool is_own = std::find(own.begin(), own.end(), dir) != own.end();
    folders.push_back({std::move(dir), is_own ? within : ""});
  }
  return LoadFolders(folders);
}

}  // namespace kestrune::command
