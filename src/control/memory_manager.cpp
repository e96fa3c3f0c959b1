/*
 * Keeps the current memory set as an immutable shared snapshot, together with the notes waiting
 * for a prompt, both guarded by mu_. A write holds write_mu_ throughout: it takes the snapshot,
 * changes the files, loads a fresh set from disk and then swaps it in. The four public writes
 * differ only in the step they hand to write(), which gives back a path for the caller and a note
 * for the prompt. Where both locks are needed, write_mu_ is taken first.
 */
#include "control/memory_manager.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::control {

void MemoryManager::replace(std::shared_ptr<const memory::Set> set) {
  std::lock_guard lock(mu_);
  set_ = std::move(set);
}

std::shared_ptr<const memory::Set> MemoryManager::current() const {
  std::lock_guard lock(mu_);
  return set_;
}

void MemoryManager::queue(std::string note) {
  std::lock_guard write(write_mu_);
  // The copy keeps this set alive while it is reloaded, even if replace() swaps in another
  // meanwhile.
  auto set = current();
  if (set) {
    applyWrite(*set, std::move(note));
    return;
  }
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(note));
}

std::vector<std::string> MemoryManager::drainPending() {
  std::lock_guard lock(mu_);
  // Taking and emptying happen under one lock, so a note goes to exactly one caller.
  return std::exchange(pending_, {});
}

void MemoryManager::applyWrite(const memory::Set& set, std::string note) {
  // Loading reads the disk, so it is finished before mu_ is taken.
  auto fresh = std::make_shared<const memory::Set>(memory::Load(set.cwd, set.user_dir));
  std::lock_guard lock(mu_);
  // The note and the set change under one lock: whoever drains the note and then calls current()
  // gets a set that already has the change.
  if (!note.empty()) pending_.push_back(std::move(note));
  set_ = std::move(fresh);
}

namespace {

// Every run of white space as one blank, as a one-line note shows it.
std::string OneLine(std::string_view text) {
  std::string out;
  for (const std::string& word : strings::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

Result<std::string> MemoryManager::write(
    const std::function<Result<std::pair<std::string, std::string>>(const memory::Set&)>& write) {
  std::lock_guard writing(write_mu_);
  auto set = current();
  if (!set) return std::string();
  // A failed step returns here, so the old set stays current and no note is kept.
  auto done = TRY(write(*set));
  applyWrite(*set, std::move(done.second));
  return std::move(done.first);
}

Result<std::string> MemoryManager::quickAdd(std::string_view scope, std::string_view note) {
  return write([&](const memory::Set& set) -> Result<std::pair<std::string, std::string>> {
    std::string path = set.DocPath(scope);
    if (path.empty()) return Fail(Errorf("no target file for memory scope %q", scope));
    TRY(memory::AppendDoc(path, note));
    return std::pair{path, std::string(note)};
  });
}

Result<std::string> MemoryManager::saveDoc(std::string_view doc, std::string_view contents) {
  return write([&](const memory::Set& set) -> Result<std::pair<std::string, std::string>> {
    std::string path = TRY(memory::WriteDoc(&set, doc, contents));
    std::string note = "Memory file " + path + " was just edited. Its current contents:\n" +
                       std::string(strings::TrimSpace(contents));
    return std::pair{path, std::move(note)};
  });
}

Result<std::string> MemoryManager::saveMemory(const memory::Memory& entry) {
  return write([&](const memory::Set& set) -> Result<std::pair<std::string, std::string>> {
    memory::PathResult saved = set.store.Save(entry);
    if (saved.err) return Fail(saved.err);
    // A description such as "a\n  b" becomes "a b", which keeps the note to one line.
    std::string note = "Saved memory \"" + entry.name + "\": " + OneLine(entry.description);
    return std::pair{saved.path, std::move(note)};
  });
}

Error MemoryManager::forget(std::string_view name) {
  auto done = write([&](const memory::Set& set) -> Result<std::pair<std::string, std::string>> {
    memory::PathResult archived = set.store.Archive(name);
    if (archived.err) return Fail(archived.err);
    std::string note = "Forgot memory \"" + std::string(name) +
                       "\" — disregard its line still shown in the saved-memories index until next session.";
    return std::pair{archived.path, std::move(note)};
  });
  // The archive path is dropped. Without a set, write() succeeds with an empty path, so forgetting
  // then reports no error.
  return done ? Error{} : done.error();
}

}  // namespace kestrune::control
