// Instruction documents ("KESTRUNE.md", "AGENTS.md", "CLAUDE.md" and their ".local.md"
// forms) found for a working directory at four scopes, with their "@path" imports
// expanded, loaded together with the saved-memory index into a Set, and rendered as
// the "# Memory" section of the system prompt. Documents are written back only at
// recognised paths.
//
//   memory::Set set = memory::Load(workspace_root, state_root);
//   std::string system = memory::Compose(base_prompt, &set);
//   // after a change: set = memory::Load(set.cwd, set.user_dir);
//
// A document is read only when its real path stays inside its scope: the repository
// (or, outside one, the working directory) for project documents, the user directory
// for user documents. A cloned repository's "AGENTS.md" that links to a credentials
// file is neither loaded nor written through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/store.h"

namespace kestrune::memory {

// "user", "ancestor" (between the repository root and the working directory),
// "project" (the working directory) or "local" (its ".local.md" documents).
using Scope = std::string;
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeAncestor = "ancestor";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeLocal = "local";

// One loaded document.
struct Source {
  std::string path;
  Scope scope;
  std::string body;  // trimmed, imports expanded

  bool operator==(const Source&) const = default;
};

// The loaded memory of one working directory: a snapshot, never changed after Load.
struct Set {
  std::vector<Source> docs;  // in discovery order
  memory::Store store;
  std::string index;  // the merged saved-memory index at load time
  std::string cwd;    // as given, "." for none
  std::string user_dir;

  // The document to write for a scope: the first existing name in its directory,
  // else "AGENTS.md" ("AGENTS.local.md" for "local"); "" for "user" without a user
  // directory.
  std::string DocPath(std::string_view scope) const;
};

// Never fails: unreadable documents are skipped.
Set Load(std::string_view cwd, std::string_view user_dir);

// True for a missing Set and for one with no documents and a blank index.
bool Empty(const Set* set);

// The "# Memory" prompt section, "" when there is nothing to show.
std::string Block(const Set* set);

// prompt with the block appended after a blank line.
std::string Compose(std::string_view prompt, const Set* set);

// Replaces a recognised document (a DocPath of "user", "project" or "local", or a
// loaded document) with content and one final newline; returns the path as given.
// Missing directories are made 0755; a new file is 0644, an existing one keeps its
// mode.
Result<std::string> WriteDoc(const Set* set, std::string_view path, std::string_view content);

// Adds the note, on one line, as "- note" under the document's "## Notes" heading
// (made when missing). A blank note changes nothing.
Error AppendDoc(std::string_view path, std::string_view note);

namespace detail {
// The directories from the repository root down to the absolute working directory,
// or the working directory alone outside a repository.
std::vector<std::string> ancestorsToRoot(std::string_view cwd);
// The nearest directory at or above dir holding ".git", or "".
std::string gitRoot(std::string_view dir);
// text with its import lines expanded from files below base.
std::string resolveImports(std::string_view text, const std::string& base, std::vector<std::string>& visiting,
                           int depth);
std::string insertUnderHeading(std::string_view text, std::string_view heading, std::string_view item);
}  // namespace detail

}  // namespace kestrune::memory
