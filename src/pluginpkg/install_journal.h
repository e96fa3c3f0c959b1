// The journal that makes installing, replacing and removing a package in the plugins
// folder one step that a crash leaves before or after, with its record agreeing with
// its files. An install stages the package at a hidden sibling of its install root
// (".<name>.staging-XXXXXX", whole and flushed), journals it (".<name>.intent": the
// staging path, the staged package's identity and the record to write), moves it
// onto the root in one step (exchanged with the package it replaces), writes the
// record, drops the journal and deletes what the staging path then holds. A removal
// journals the folders that go, drops the record, and renames them aside before
// deleting them. Each name has a lock beside its root, held across a change and its
// recovery; whatever a crash interrupted is finished or rolled back from the journal
// by the next change of that name and by LoadInstalled, for every name nobody holds.
//
//   TRY(config::WithFileWriteLock(NameLockPath(home, name), [&]() -> Error {
//     TRY(RecoverName(home, name));
//     ... stage at staging ...
//     TRY(JournalInstall(home, name, staging, record));
//     TRY(ActivateStaged(staging, root, replaced));
//     if (Error err = Upsert(...)) return Join({err, RollBackInstall(home, name, staging, replaced)});
//     return CommitInstall(home, name, staging, replaced);
//   }));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::pluginpkg {

inline constexpr std::string_view kStagingSibling = "staging";
inline constexpr std::string_view kRemovingSibling = "removing";
// The previous package during a replace, in builds that renamed it aside first.
inline constexpr std::string_view kBackupSibling = "backup";

// The record an install writes once its package stands at the root.
struct JournaledRecord {
  std::string name;
  std::string source;
  std::string root;
  std::string version;
  std::string description;
  std::string manifest_kind;
};

// The path whose write lock (config::WithFileWriteLock) is name's lock.
std::string NameLockPath(std::string_view home, std::string_view name);

// Journals the install of name from staging, which holds the whole package.
Error JournalInstall(std::string_view home, std::string_view name, const std::string& staging,
                     const JournaledRecord& record);
// Journals the removal of name's record and of folders (inside the plugins folder).
Error JournalRemoval(std::string_view home, std::string_view name, const std::vector<std::string>& folders);
// Drops name's journal; a missing one is no error.
Error ClearJournal(std::string_view home, std::string_view name);

// Moves staging onto root in one step: exchanged with the package there when
// replaced, else renamed onto a free root. Nothing moves on an error.
Error ActivateStaged(const std::string& staging, const std::string& root, bool replaced);
// Undoes an activation that was not recorded: the staged package back at staging
// (and the replaced one back at the root), the journal dropped, staging deleted.
// On an error the journal stays, and the next recovery finishes the install.
Error RollBackInstall(std::string_view home, std::string_view name, const std::string& staging,
                      bool replaced);
// Ends a recorded install: the journal dropped, then what staging holds (the replaced
// package, if any) deleted.
Error CommitInstall(std::string_view home, std::string_view name, const std::string& staging);

// With name's lock held: finishes or rolls back name's journal, restores a root left
// missing by an older build's replace from its newest backup, and removes the
// staging, removing and backup siblings left behind.
Error RecoverName(std::string_view home, std::string_view name);

// RecoverName for every name with a journal or leftovers whose lock nobody holds;
// what failed, as warnings. Nothing for a home that is not absolute.
std::vector<std::string> RecoverInterrupted(std::string_view home);

}  // namespace kestrune::pluginpkg
