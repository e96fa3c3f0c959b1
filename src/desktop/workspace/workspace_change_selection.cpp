/*
 * Brings the paths of a checkpoint journal and of git's status into one spelling, then picks the
 * ones a change list examines. The two filters, the candidate list and the selection send each
 * path through the same helper, so a file named absolutely in one source and relatively in another
 * counts once. The selection gathers the journal's paths, sorts git's remaining entries into
 * classes, fills the list class by class up to the limit and merges what was left out into groups.
 * No state is kept between calls.
 */
#include "desktop/workspace/workspace_change_selection.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/strings.h"
#include "desktop/workspace/workspace_changes_root.h"

namespace kestrune::desktop {

namespace {

// The listable form of a journal or git path, "" when there is none.
std::string WorkspaceSelectionPath(std::string_view base, std::string_view path) {
  // Normalizing comes first so that the hidden names are looked for below the base only. A path
  // outside the base, such as "../x", comes back empty and is dropped here too.
  std::string p = NormalizeWorkspaceRelPath(base, path);
  if (p.empty() || !WorkspaceChangePathAllowed(p)) return "";
  return p;
}

// White space goes before slashes, so " /a/b/c/ " becomes "a/b/c". The result is a view into the
// argument and must not outlive it.
std::string_view WorkspaceSelectionTrimmed(std::string_view path) {
  return strings::Trim(strings::TrimSpace(path), "/");
}

std::string_view WorkspaceSelectionFirstSegment(std::string_view path) {
  std::string_view p = WorkspaceSelectionTrimmed(path);
  // Without a slash find gives npos, and substr then returns the whole path.
  return p.substr(0, p.find('/'));
}

}  // namespace

std::optional<checkpoint::WriteReceipt> FilterWorkspaceChangeReceipt(std::string_view base,
                                                                    const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string> named;
  // The single path goes in ahead of the list, so it stays the receipt's main path whenever it is
  // listable.
  if (!strings::TrimSpace(receipt.path).empty()) named.push_back(receipt.path);
  named.insert(named.end(), receipt.paths.begin(), receipt.paths.end());
  std::vector<std::string> accepted;
  bool excluded = false;
  for (const std::string& p : named) {
    std::string clean = WorkspaceSelectionPath(base, p);
    if (clean.empty()) {
      excluded = true;
    } else if (std::find(accepted.begin(), accepted.end(), clean) == accepted.end()) {
      // A linear search rather than a set, because the order of first mention decides which path
      // is in front below. A duplicate is dropped without marking the receipt as excluded.
      accepted.push_back(std::move(clean));
    }
  }
  if (accepted.empty()) return std::nullopt;
  checkpoint::WriteReceipt out = receipt;
  out.path = accepted.front();
  out.paths = std::move(accepted);
  if (excluded) {
    out.complete = false;
    out.succeeded = false;
    out.outcome = std::string(checkpoint::kOutcomeAmbiguous);
    out.after.reset();
  }
  return out;
}

checkpoint::JournalView FilterWorkspaceChangeJournal(std::string_view base, const checkpoint::JournalView& journal) {
  // Copied whole and then emptied, so that fields other than the two lists carry over unchanged;
  // the same is done for each turn.
  checkpoint::JournalView out = journal;
  out.turns.clear();
  out.receipts.clear();
  for (const checkpoint::Checkpoint& cp : journal.turns) {
    checkpoint::Checkpoint kept = cp;
    kept.files.clear();
    kept.receipts.clear();
    for (const checkpoint::FileSnap& f : cp.files) {
      std::string p = WorkspaceSelectionPath(base, f.path);
      if (p.empty()) continue;
      // Snapshots are not merged: two spellings of one file remain two entries with the same path.
      checkpoint::FileSnap copy = f;
      copy.path = std::move(p);
      kept.files.push_back(std::move(copy));
    }
    for (const checkpoint::WriteReceipt& r : cp.receipts) {
      if (auto f = FilterWorkspaceChangeReceipt(base, r)) kept.receipts.push_back(std::move(*f));
    }
    out.turns.push_back(std::move(kept));
  }
  for (const checkpoint::WriteReceipt& r : journal.receipts) {
    if (auto f = FilterWorkspaceChangeReceipt(base, r)) out.receipts.push_back(std::move(*f));
  }
  return out;
}

Result<std::vector<std::string>> WorkspaceChangeCandidatesBounded(
    std::string_view base, const std::map<std::string, provenance::GitState>* git, int64_t limit,
    const checkpoint::JournalView& journal) {
  std::set<std::string> seen;
  bool over = false;
  auto add = [&](std::string_view path) {
    if (over) return;
    std::string p = WorkspaceSelectionPath(base, path);
    // Known paths are passed over before the limit is looked at, so a repeat never counts as one
    // too many. With limit 3, the paths a, a, b, c still succeed.
    if (p.empty() || seen.contains(p)) return;
    if (limit >= 0 && static_cast<int64_t>(seen.size()) >= limit) {
      over = true;
      return;
    }
    seen.insert(std::move(p));
  };
  auto add_receipt = [&](const checkpoint::WriteReceipt& r) {
    if (!strings::TrimSpace(r.path).empty()) add(r.path);
    for (const std::string& p : r.paths) add(p);
  };
  for (const checkpoint::Checkpoint& cp : journal.turns) {
    for (const checkpoint::FileSnap& f : cp.files) add(f.path);
    for (const checkpoint::WriteReceipt& r : cp.receipts) add_receipt(r);
  }
  for (const checkpoint::WriteReceipt& r : journal.receipts) add_receipt(r);
  if (git) {
    for (const auto& [path, state] : *git) add(path);
  }
  if (over) return Fail(kErrWorkspaceChangeCandidateLimit);
  return std::vector<std::string>(seen.begin(), seen.end());
}

WorkspaceChangeSelection SelectWorkspaceChangeInventory(std::string_view base,
                                                        const std::vector<GitStatusEntry>& entries, int64_t limit,
                                                        const checkpoint::JournalView& journal) {
  WorkspaceChangeSelection sel;
  // With no git map and no limit this call cannot run over, so the empty fallback is never taken.
  std::vector<std::string> journal_paths = WorkspaceChangeCandidatesBounded(base, nullptr, -1, journal).value_or(
      std::vector<std::string>{});
  std::set<std::string> in_journal(journal_paths.begin(), journal_paths.end());
  std::map<std::string, GitStatusEntry> git;
  for (const GitStatusEntry& e : entries) {
    std::string p = WorkspaceSelectionPath(base, e.path);
    if (p.empty()) continue;
    GitStatusEntry kept = e;
    // The old path is normalized but not checked against the hidden names; it only describes the
    // entry and is not selected itself.
    kept.old_path = NormalizeWorkspaceRelPath(base, e.old_path);
    kept.path = p;
    // When two entries normalize to the same path, the later one wins.
    git[p] = std::move(kept);
  }
  std::vector<WorkspaceChangeOmittedGroup> groups;
  std::vector<std::string> tracked, deliverable, untracked;
  for (const auto& [path, e] : git) {
    // The journal's paths are selected through their own list. Without this skip, an untracked
    // tmp/ file the journal knows would be both listed and counted as omitted.
    if (in_journal.contains(path)) continue;
    // The status is tested before the folder, so a tracked change under tmp/ is listed like any
    // other.
    if (strings::TrimSpace(e.status) != "??") {
      tracked.push_back(path);
    } else if (std::string tmp = WorkspaceTemporaryChangeRoot(path); !tmp.empty()) {
      // Temporary files are folded even when the limit leaves room for them.
      groups.push_back({tmp, 1, "temporary", true});
    } else if (WorkspaceDeliverableChangePath(path)) {
      deliverable.push_back(path);
    } else {
      untracked.push_back(path);
    }
  }
  std::set<std::string> selected;
  // The order of the lists is the priority, and one limit spans all four.
  for (const std::vector<std::string>* list : {&journal_paths, &tracked, &deliverable, &untracked}) {
    // journal_paths is sorted already, and the others come from an ordered map.
    for (const std::string& path : *list) {
      if (selected.contains(path)) continue;
      if (limit >= 0 && static_cast<int64_t>(selected.size()) >= limit) {
        // The loop goes on past the limit so that each path left over is counted: 4,100 files in
        // one folder with a limit of 4,096 give a group of 4.
        groups.push_back({WorkspaceChangeTopLevelGroup(path), 1, "untracked", true});
        continue;
      }
      selected.insert(path);
      // Journal paths that git also reports get their state here; those git does not report have
      // no entry in the map.
      if (auto it = git.find(path); it != git.end()) sel.git[path] = {it->second.status, it->second.old_path};
    }
  }
  // The set puts the paths back in byte order, so priority decides only who gets in, not where
  // they stand.
  sel.paths.assign(selected.begin(), selected.end());
  sel.omitted_groups = MergeWorkspaceChangeOmittedGroups(groups);
  if (!sel.omitted_groups.empty()) {
    sel.partial = true;
    sel.partial_reason = "workspace-detail-limited";
  }
  return sel;
}

std::string WorkspaceTemporaryChangeRoot(std::string_view path) {
  std::string_view first = WorkspaceSelectionFirstSegment(path);
  std::string lower = strings::ToLower(first);
  // Compared in lower case but returned as written, so TMP/ and tmp/ form separate groups.
  if (lower == "tmp" || lower == ".tmp") return std::string(first) + "/";
  return "";
}

bool WorkspaceDeliverableChangePath(std::string_view path) {
  std::string_view first = WorkspaceSelectionFirstSegment(path);
  return strings::EqualFold(first, "outputs") || strings::EqualFold(first, "output");
}

std::string WorkspaceChangeTopLevelGroup(std::string_view path) {
  std::string_view p = WorkspaceSelectionTrimmed(path);
  if (p.empty()) return "";
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::string(p);
  return std::string(p.substr(0, slash)) + "/";
}

std::vector<WorkspaceChangeOmittedGroup> MergeWorkspaceChangeOmittedGroups(
    const std::vector<WorkspaceChangeOmittedGroup>& groups) {
  // The key's order is the order of the result. Exactness is stored negated because false sorts
  // before true, which puts exact groups first.
  std::map<std::tuple<std::string, std::string, bool>, int64_t> merged;
  for (const WorkspaceChangeOmittedGroup& g : groups) {
    // The lookup creates the entry at zero before the count is tested, so a group with no positive
    // count still appears, with 0.
    int64_t& count = merged[{g.kind, g.path, !g.exact}];
    if (g.count > 0) count += g.count;
  }
  std::vector<WorkspaceChangeOmittedGroup> out;
  for (const auto& [key, count] : merged) {
    out.push_back({std::get<1>(key), count, std::get<0>(key), !std::get<2>(key)});
  }
  return out;
}

int64_t WorkspaceChangeOmittedCount(const std::vector<WorkspaceChangeOmittedGroup>& groups) {
  int64_t n = 0;
  for (const WorkspaceChangeOmittedGroup& g : groups) {
    // Negative counts are skipped, so they cannot lower the total.
    if (g.count > 0) n += g.count;
  }
  return n;
}

}  // namespace kestrune::desktop
