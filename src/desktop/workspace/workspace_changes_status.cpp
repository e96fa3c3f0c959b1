/*
 * Runs git several times against an opened workspace root and merges the answers into one probe
 * result. The metadata step settles first whether there is a work tree and which branch it is on.
 * The status step builds on that: it asks for the workspace's prefix, lists tracked changes and
 * then untracked files, parses both, maps the paths to the workspace and drops refused names. The
 * two listings share one entry budget, and reaching a bound makes the result partial instead of
 * failing it. Errors travel beside the result, except that a failed branch lookup only leaves the
 * branch empty.
 */
#include "desktop/workspace/workspace_changes_status.h"

#include "base/context.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_git_bound.h"

namespace kestrune::desktop {

namespace {

// The names the path rule refuses, as git pathspecs: folders (and everything in
// them) at any depth, then the files that are hidden only as themselves.
constexpr std::string_view kWorkspaceGitHiddenFolders[] = {".varnodex", ".repair-backups", ".grok", "varnodex",
                                                          "__MACOSX",  ".DS_Store",       "Thumbs.db"};
constexpr std::string_view kWorkspaceGitHiddenFiles[] = {"varnodex.toml", "varnodex.md"};

Result<std::string> WorkspaceGitRootOutput(const Context& ctx, const WorkspaceChangeRoot& root,
                                           const std::vector<std::string>& args, int64_t max) {
  auto cmd = TRY(WorkspaceGitCommandForRoot(ctx, root, args));
  return BoundedWorkspaceGitOutput(cmd.get(), max);
}

// A listing, cut after its last complete record when it was truncated.
struct WorkspaceGitListing {
  std::string bytes;
  bool truncated = false;
};

// Filter neutralising and the listing itself run under one look context, so they share its limit.
// The neutralising works on cmd's own environment and therefore has to come before cmd is run.
Result<WorkspaceGitListing> WorkspaceGitRootListing(const WorkspaceChangeRoot& root, std::string_view name,
                                                    const std::vector<std::string>& args) {
  CancelableContext look = WorkspaceGitLookContext();
  const Context& ctx = look.ctx;
  // Cancels on each way out, including the early returns hidden in TRY.
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } release{look.cancel};
  auto cmd = TRY(WorkspaceGitCommandForRoot(ctx, root, args));
  // git compares a file whose status looks changed through the filter its
  // attributes name; the repository's own filters must not run for a look.
  if (Error err = NeutraliseWorkspaceGitFilters(
          [&](const std::vector<std::string>& a) { return WorkspaceGitCommandForRoot(ctx, root, a); }, *cmd->env))
    return Fail(WorkspaceGitLookError(ctx, "config", err));
  auto out = BoundedWorkspaceGitOutputPartial(cmd.get(), kWorkspaceGitListingOutputLimit);
  if (!out) return Fail(WorkspaceGitLookError(ctx, name, out.error()));
  // The bound can cut a record in half, and half a path would name a wrong file, so " M a\0 M b"
  // is kept as " M a\0". A cut between the two halves of a rename leaves the new path without its
  // old one, which the parser accepts.
  if (out->truncated) return WorkspaceGitListing{std::string(CompleteWorkspaceGitRecords(out->bytes)), true};
  return WorkspaceGitListing{std::move(out->bytes), false};
}

std::vector<std::string> WorkspaceGitListingArgs(std::vector<std::string> args) {
  // Ends the options, so git reads what follows as pathspecs only.
  args.push_back("--");
  for (auto& p : WorkspaceGitChangePathspecs()) args.push_back(std::move(p));
  return args;
}

}  // namespace

std::vector<std::string> WorkspaceGitChangePathspecs() {
  std::vector<std::string> out = {"."};
  for (std::string_view name : kWorkspaceGitHiddenFolders) {
    // The forms cover the name itself and its contents, first at the workspace root and then at
    // any depth. The plain name is needed too, because the entry may be a file, as .DS_Store
    // usually is.
    for (const char* form : {"%s", "%s/**", "**/%s", "**/%s/**"})
      out.push_back(":(exclude,icase,glob)" + Sprintf(form, name));
  }
  for (std::string_view name : kWorkspaceGitHiddenFiles) {
    for (const char* form : {"%s", "**/%s"}) out.push_back(":(exclude,icase,glob)" + Sprintf(form, name));
  }
  return out;
}

std::string WorkspaceGitBranchForRoot(const WorkspaceChangeRoot& root, std::chrono::nanoseconds timeout) {
  // One deadline covers both commands: if the first takes 1.5 s of 2 s, the second has 0.5 s left.
  auto timed = WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Duration>(timeout));
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } release{timed.cancel};
  auto current = WorkspaceGitRootOutput(timed.ctx, root, {"branch", "--show-current"}, kWorkspaceGitMetadataOutputLimit);
  if (!current) return "";
  // On a detached head git succeeds and prints nothing, so an empty name leads on to the hash and
  // is not taken for a failure.
  if (auto name = strings::TrimSpace(*current); !name.empty()) return std::string(name);
  auto head = WorkspaceGitRootOutput(timed.ctx, root, {"rev-parse", "--short", "HEAD"}, kWorkspaceGitMetadataOutputLimit);
  if (!head) return "";
  if (auto hash = strings::TrimSpace(*head); !hash.empty()) return "@" + std::string(hash);
  return "";
}

WorkspaceGitProbe WorkspaceGitMetadataForRoot(const WorkspaceChangeRoot* root,
                                              std::chrono::nanoseconds branch_timeout) {
  WorkspaceGitProbe probe;
  if (root == nullptr || !root->Dir().valid() || root->Identity().empty()) {
    probe.err = Error::New("workspace root handle is nil");
    return probe;
  }
  probe.result.root_identity = root->Identity();
  CancelableContext look = WorkspaceGitLookContext();
  const Context& ctx = look.ctx;
  auto inside =
      WorkspaceGitRootOutput(ctx, *root, {"rev-parse", "--is-inside-work-tree"}, kWorkspaceGitMetadataOutputLimit);
  look.cancel();
  // Asked before the exit status is looked at, since a git stopped by the deadline could otherwise
  // be reported as "not a repository". ctx is already cancelled here, so the check names the
  // deadline and not just any context error.
  if (!inside && ctx.Err().Is(kErrDeadlineExceeded)) {
    probe.err = WorkspaceGitLookError(ctx, "rev-parse", inside.error());
    return probe;
  }
  if (!inside) {
    // A failure without an exit status is passed on unchanged. Status 125 means the probe is
    // unavailable, and any other status, such as the 128 git gives outside a repository, means
    // there is no repository.
    const proc::ExitError* exit = inside.error().As<proc::ExitError>();
    if (exit == nullptr) probe.err = inside.error();
    else if (exit->status.code == 125) probe.err = kErrWorkspaceGitProbeUnavailable;
    else probe.err = kErrWorkspaceNotGitRepository;
    return probe;
  }
  // git can also succeed and print "false", for instance inside a .git directory, where there are
  // no work tree files to list.
  if (strings::TrimSpace(*inside) != "true") {
    probe.err = kErrWorkspaceNotGitRepository;
    return probe;
  }
  probe.result.branch = WorkspaceGitBranchForRoot(*root, branch_timeout);
  return probe;
}

WorkspaceGitProbe WorkspaceGitStatusForRoot(const WorkspaceChangeRoot* root, std::chrono::nanoseconds branch_timeout) {
  WorkspaceGitProbe probe = WorkspaceGitMetadataForRoot(root, branch_timeout);
  // This return also guards the uses of root below: a null root has come back as an error by now.
  if (probe.err) return probe;
  // A file of the workspace that would hold git is named before git is started on it.
  if (Error err = WorkspaceGitFilesReadable(root->Base())) {
    probe.err = err;
    return probe;
  }
  CancelableContext look = WorkspaceGitLookContext();
  const Context& ctx = look.ctx;
  auto prefix_out =
      WorkspaceGitRootOutput(ctx, *root, {"rev-parse", "--show-prefix"}, kWorkspaceGitMetadataOutputLimit);
  look.cancel();
  if (!prefix_out) {
    probe.err = WorkspaceGitLookError(ctx, "rev-parse", prefix_out.error());
    return probe;
  }
  // git prints "sub/" and a newline for a workspace in sub, and an empty line at the top; these
  // become "sub" and "".
  const std::string prefix(strings::Trim(strings::TrimSpace(*prefix_out), "/"));

  // Submodules are compared by their recorded commit only: looking into their work
  // trees would run git under each submodule's own configuration.
  auto tracked = WorkspaceGitRootListing(
      *root, "status", WorkspaceGitListingArgs({"-c", "status.relativePaths=true", "status", "--porcelain=v1", "-z",
                                      "--untracked-files=no", "--ignore-submodules=dirty"}));
  if (!tracked) {
    probe.err = tracked.error();
    return probe;
  }
  ParsedGitStatus status = ParseGitStatusPorcelainZPartial(tracked->bytes, kWorkspaceGitEntryLimit);
  auto untracked =
      WorkspaceGitRootListing(*root, "ls-files",
                              WorkspaceGitListingArgs({"ls-files", "--others", "--exclude-standard", "-z"}));
  if (!untracked) {
    probe.err = untracked.error();
    return probe;
  }
  // The untracked files get what the tracked ones left of the budget. The difference cannot go
  // below 0, because the status parser stops at the same limit; a negative value would mean no
  // limit at all. Entries count here before refused names are dropped.
  ParsedGitPaths others = ParseWorkspaceGitPathsZPartial(
      untracked->bytes, kWorkspaceGitEntryLimit - int64_t(status.entries.size()));

  // The status names paths from the repository's top, the listing from the
  // workspace: only the status loses the prefix.
  auto keep = [&](GitStatusEntry e, bool from_top) {
    // With prefix "sub", the status path "sub/a.txt" becomes "a.txt", while the listing's "sub/y"
    // really is a nested sub/y and must stay whole.
    auto map = [&](const std::string& p) {
      return NormalizeWorkspaceRelPath(root->Base(), from_top ? WorkspaceGitPathForOpenedRoot(prefix, p) : p);
    };
    e.path = map(e.path);
    // Checked after mapping, because the rule is applied to workspace-relative paths. A refused
    // old path below only loses its name; the renamed file stays listed.
    if (e.path.empty() || !WorkspaceChangePathAllowed(e.path)) return;
    if (!e.old_path.empty()) {
      e.old_path = map(e.old_path);
      if (!e.old_path.empty() && !WorkspaceChangePathAllowed(e.old_path)) e.old_path.clear();
    }
    probe.result.entries.push_back(std::move(e));
  };
  for (auto& e : status.entries) keep(std::move(e), true);
  for (auto& p : others.paths) keep(GitStatusEntry{std::move(p), "", "??"}, false);

  // Whichever bound was reached, the same single group is reported, with count 0 marked as not
  // exact.
  if (tracked->truncated || status.limited || untracked->truncated || others.limited) {
    probe.result.partial = true;
    probe.result.partial_reason = "git-output-limited";
    probe.result.omitted_groups = {WorkspaceChangeOmittedGroup{"", 0, "untracked", false}};
  }
  return probe;
}

ParsedGitStatus ParseGitStatusPorcelainZPartial(std::string_view bytes, int64_t limit) {
  ParsedGitStatus out;
  size_t pos = 0;
  // Hands out the bytes up to the next NUL. A last piece without a NUL is handed out too, and pos
  // then lies past the end, which stops the loop.
  auto next = [&](std::string_view& record) {
    if (pos >= bytes.size()) return false;
    size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) nul = bytes.size();
    record = bytes.substr(pos, nul - pos);
    pos = nul + 1;
    return true;
  };
  std::string_view record;
  while (next(record)) {
    // Two status letters, a space and at least one byte of path make four; the substr calls below
    // rely on it.
    if (record.size() < 4) continue;
    GitStatusEntry e;
    e.status = std::string(strings::TrimSpace(record.substr(0, 2)));
    e.path = std::string(record.substr(3));
    // The old path follows as a record of its own and has to be consumed here. Left in place,
    // "old.txt" would be read as status "ol" with path ".txt".
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') {
      std::string_view old;
      if (next(old)) e.old_path = std::string(old);
    }
    // Tested before adding, so exactly limit entries do not count as limited; only one more does.
    if (limit >= 0 && int64_t(out.entries.size()) >= limit) {
      out.limited = true;
      return out;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

ParsedGitPaths ParseWorkspaceGitPathsZPartial(std::string_view bytes, int64_t limit) {
  ParsedGitPaths out;
  // The separator's length is given explicitly, since "\0" taken as a C string would be empty. The
  // closing NUL yields an empty last piece, skipped below.
  for (const auto& piece : strings::Split(bytes, std::string_view("\0", 1))) {
    if (piece.empty()) continue;
    if (limit >= 0 && int64_t(out.paths.size()) >= limit) {
      out.limited = true;
      return out;
    }
    out.paths.push_back(piece);
  }
  return out;
}

// The result is a view into bytes, so a caller must copy it before those bytes go away.
std::string_view CompleteWorkspaceGitRecords(std::string_view bytes) {
  size_t last = bytes.rfind('\0');
  return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

std::string WorkspaceGitPathForOpenedRoot(std::string_view prefix, std::string_view path) {
  std::string_view p = strings::TrimSpace(path);
  std::string_view pre = strings::Trim(strings::TrimSpace(prefix), "/");
  if (p.empty() || pre.empty()) return std::string(p);
  if (p == pre) return "";
  // The slash after the prefix is required: with "sub", "sub/a.txt" becomes "a.txt" but "subway/a"
  // is left alone.
  if (p.size() > pre.size() && strings::HasPrefix(p, pre) && p[pre.size()] == '/')
    return std::string(p.substr(pre.size() + 1));
  return std::string(p);
}

std::string NormalizeWorkspaceRelPath(std::string_view base, std::string_view path) {
  std::string p(strings::TrimSpace(path));
  if (p.empty()) return "";
  if (filepath::IsAbs(p)) {
    if (auto rel = filepath::Rel(base, p)) p = *rel;
  }
  p = filepath::Clean(p);
  // Clean moves any remaining ".." to the front, so looking there is enough: "a/../../x" has
  // become "../x" by now. A name such as "..x" passes.
  if (p == "." || p == ".." || strings::HasPrefix(p, "../")) return "";
  return p;
}

}  // namespace kestrune::desktop
