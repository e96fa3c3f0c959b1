/*
 * Renders a loaded Set as prompt text. Block writes the introduction, one section per document in
 * discovery order, and the saved index with its note when there is one; Compose joins that to a
 * prompt. Both only read the Set, so changes on disk show up after another Load.
 */
#include "base/format.h"
#include "base/strings.h"
#include "memory/docs.h"
#include "memory/paths.h"

namespace kestrune::memory {
namespace {

constexpr std::string_view kIntro =
    "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, user-authored guidance for this "
    "project.\n";

constexpr std::string_view kSavedNote =
    "Facts you saved in earlier sessions. They reflect what was true when written and may now be stale — treat "
    "them as background, not standing instructions. Read the linked file with read_file when one looks relevant, "
    "and before acting on one that names a file, function, or flag, verify it still exists. Save new durable facts "
    "with the `remember` tool; delete ones that turn out wrong with `forget`.";

std::string storedUnder(const Store& store) {
  // Both directories are named only when they are set and differ; otherwise the one that is set,
  // with dir preferred.
  if (!store.global_dir.empty() && !store.dir.empty() && store.global_dir != store.dir) {
    return store.global_dir + " and " + store.dir;
  }
  return store.dir.empty() ? store.global_dir : store.dir;
}

}  // namespace

std::string Block(const Set* set) {
  // Covers a null Set too, so the code below can use the pointer.
  if (Empty(set)) return "";
  std::string out(kIntro);
  for (const Source& doc : set->docs) {
    out += Sprintf("\n## %s (%s)\n\n%s\n", doc.path, doc.scope, strings::TrimSpace(doc.body));
  }
  std::string_view index = strings::TrimSpace(set->index);
  if (!index.empty()) {
    out += "\n## Saved memories\n\n";
    out += kSavedNote;
    out += "\n\n";
    out += index;
    out += Sprintf("\n\n(stored under %s)\n", storedUnder(set->store));
  }
  return out;
}

std::string Compose(std::string_view prompt, const Set* set) {
  std::string block = Block(set);
  if (block.empty()) return std::string(prompt);
  if (strings::TrimSpace(prompt).empty()) return block;
  // Trailing newlines go first, so exactly one blank line separates the two: "base\n\n\n" becomes
  // "base\n\n# Memory...".
  return std::string(strings::TrimRight(prompt, "\n")) + "\n\n" + block;
}

}  // namespace kestrune::memory
