// Saved memories: short facts kept across sessions, one Markdown file each, in a
// global directory (who the user is, how they want work done) and a per-workspace
// project directory (goals, pointers). Each directory has a "MEMORY.md" index with
// one line per memory; a removed memory is moved into ".archive", never deleted.
//
//   memory::Store store = memory::StoreFor(user_dir, workspace_root);
//   auto saved = store.Save({.name = "Prefers Tabs", .description = "Use tabs",
//                            .type = "user", .body = "Always tabs."});
//   if (saved.err) ...;                      // saved.path may still name the file
//   std::string prompt_index = store.Index();
//   auto gone = store.Archive("prefers-tabs");
//
// Writes replace files atomically and hold an advisory lock on both memory
// directories for their whole run, so saves and archives from several tasks or
// processes never lose each other's index lines; a change that spans several files
// is recorded first and finished by the next writer when its own writer was killed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::memory {

// One of "user", "feedback", "project" and "reference".
using Type = std::string;
inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeFeedback = "feedback";
inline constexpr std::string_view kTypeProject = "project";
inline constexpr std::string_view kTypeReference = "reference";

// The type trimmed and lower-cased when it is one of the four, else "project".
Type NormalizeType(std::string_view type);

struct Memory {
  std::string name{};         // as stored in the file (the slug, when saved here)
  std::string title{};        // short label; may be empty
  std::string description{};  // the one-line hook the index shows
  Type type{};
  std::string body{};  // Markdown, trimmed

  bool operator==(const Memory&) const = default;
};

struct ArchivedMemory : Memory {
  std::string path;  // the archived file
  Time archived_at;
};

// A path written or moved, and the error; a failed Save still names the memory file
// when that was written before a later step failed.
struct PathResult {
  std::string path;
  Error err;
};

struct Store {
  std::string dir;         // project memories: <user dir>/projects/<workspace slug>/memory
  std::string global_dir;  // global memories: <user dir>/memory/global
  // The time archive names are made from; the system clock when null.
  const Clock* clock = nullptr;

  // Where a memory of the (normalised) type is saved.
  std::string DirFor(std::string_view type) const;
  // The merged index: one line per memory name (a global line shadows a project line
  // of the same name), sorted by name, each ending in "\n"; "" when there is none.
  std::string Index() const;
  // The file of the named memory: the first directory that has it, else where the
  // project directory would have it ("" when that name cannot be joined).
  std::string Path(std::string_view name) const;
  // Writes the memory under its slug in the directory of its type and updates that
  // index; a copy of the same slug in the other directory is archived.
  PathResult Save(const Memory& m) const;
  // Moves the named memory's file into ".archive" in each directory that has it and
  // drops its index lines. The path is the last archived file, "" when none existed
  // (not an error).
  PathResult Archive(std::string_view name) const;
  // Finishes a change that a writer killed part way left behind (a memory file
  // without its index line, an index line without its file, a copy in the other
  // directory that was to be archived). Save and Archive do it first; loading the
  // instruction documents does it once per session.
  Error Recover() const;
  Error Delete(std::string_view name) const { return Archive(name).err; }
  // Active memories sorted by name; a global memory shadows a project one.
  std::vector<Memory> List() const;
  // Archived memories, newest first.
  std::vector<ArchivedMemory> ListArchived() const;
};

// The store of a workspace: both directories empty without a user directory. The
// workspace slug is the absolute working directory with "/", "\" and ":" made "-".
Store StoreFor(std::string_view user_dir, std::string_view cwd);

}  // namespace kestrune::memory
