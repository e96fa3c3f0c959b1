// The page's git features over the tab registry, and the lookups that tie a change
// request to its tab.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <utility>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/review_watch.h"
#include "desktop/workspace/review_workbench.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_git_bound.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "mutation/lease.h"
#include "mutation/refusal.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

constexpr auto kGitCommitViewFields =
    json::Fields(json::Field{"hash", &GitCommitView::hash}, json::Field{"author", &GitCommitView::author},
                 json::Field{"date", &GitCommitView::date}, json::Field{"message", &GitCommitView::message});
KESTRUNE_JSON_RECORD(GitCommitView, kGitCommitViewFields, "GitCommitView")
KESTRUNE_WIRE_RECORD(GitCommitView, kGitCommitViewFields, "GitCommitView");

constexpr auto kGitCommitDetailViewFields =
    json::Fields(json::Field{"diff", &GitCommitDetailView::diff, json::Omit::kAbsent},
                 json::Field{"files", &GitCommitDetailView::files, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(GitCommitDetailView, kGitCommitDetailViewFields, "GitCommitDetailView")
KESTRUNE_WIRE_RECORD(GitCommitDetailView, kGitCommitDetailViewFields, "GitCommitDetailView");

namespace {

// The git command of args: the first word after the settings and the directory.
std::string_view WorkspaceGitAppCommandName(const std::vector<std::string>& args) {
  // Each of -C and -c takes the word after it.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "-C" && args[i] != "-c") return args[i];
  }
  return "";
}

// The standard output of a path-bound git run to its end, within the time limit of
// a look; the run's error (naming the exit status) when it fails.
Result<std::string> WorkspaceGitAppOutput(const std::vector<std::string>& args) {
  CancelableContext look = WorkspaceGitLookContext();
  auto cmd = WorkspaceGitCommand(look.ctx, args);
  if (!cmd) {
    look.cancel();
    return Fail(cmd.error());
  }
  proc::Command* git = cmd->get();
  git->std_err = proc::Stdio::Null();
  // git leads its own session: the limit ends what it started too.
  git->cancel = [git]() -> Error {
    if (!git->SignalGroup(SIGKILL)) (void)git->Signal(SIGKILL);
    return {};
  };
  auto r = git->Output();
  look.cancel();
  if (r.err) return Fail(WorkspaceGitLookError(look.ctx, WorkspaceGitAppCommandName(args), r.err));
  return std::move(r.output);
}

std::vector<std::string> WorkspaceGitAppLines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& line : strings::Split(strings::TrimSpace(out), "\n")) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::vector<std::string>> WorkspaceGitBranchNames(const std::string& base) {
  std::string out = TRY(WorkspaceGitAppOutput({"-C", base, "branch", "--format=%(refname:short)"}));
  return WorkspaceGitAppLines(out);
}

const Error kErrGitCheckoutNeedsProject = Error::New("git checkout needs a project workspace");

std::string WorkspaceGitRealPath(const std::string& path) {
  auto real = filepath::EvalSymlinks(path);
  return real ? filepath::Clean(*real) : filepath::Clean(path);
}

// Whether the repository a ".git" file names (git_dir) keeps top as its work tree:
// a linked work tree's administrative folder names the ".git" file back, and a
// submodule's repository records the tree as its core.worktree. A ".git" file
// planted in a folder can name any repository of the user's, whose HEAD and index a
// checkout would otherwise rewrite.
bool WorkspaceGitDirOwnsTree(const std::string& base, const std::string& git_dir, const std::string& top) {
  std::ifstream back(git_dir + "/gitdir");
  std::string line;
  if (back && std::getline(back, line)) {
    std::string named(strings::TrimSpace(line));
    if (!named.empty() && WorkspaceGitRealPath(named) == WorkspaceGitRealPath(top + "/.git")) return true;
  }
  auto worktree = WorkspaceGitAppOutput({"-C", base, "config", "--file", git_dir + "/config", "--get", "core.worktree"});
  if (!worktree) return false;
  std::string wt(strings::TrimSpace(*worktree));
  if (wt.empty()) return false;
  return WorkspaceGitRealPath(filepath::IsAbs(wt) ? wt : filepath::Join(git_dir, wt)) == top;
}

}  // namespace

// Whether the work tree git would write into for base is the one whose ".git" names
// this repository and holds base: a repository's own core.worktree can point
// anywhere (the home folder, "/"), and a checkout writes the branch's files there.
Error WorkspaceGitTreeIsTheWorkspace(const std::string& base, std::string_view what) {
  std::string out = TRY(WorkspaceGitAppOutput(
      {"-C", base, "rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir"}));
  std::vector<std::string> lines = WorkspaceGitAppLines(out);
  if (lines.size() != 2) return Errorf("%s: cannot tell the work tree of %q", what, base);
  const std::string top = WorkspaceGitRealPath(lines[0]);
  const std::string git_dir = WorkspaceGitRealPath(lines[1]);
  std::string named = top + "/.git";
  struct stat st {};
  const bool found = ::lstat(named.c_str(), &st) == 0;
  const bool own_folder = found && S_ISDIR(st.st_mode);
  if (found && S_ISREG(st.st_mode)) {
    // A linked work tree or a submodule: ".git" is a file naming the repository.
    std::ifstream in(named);
    std::string line;
    std::getline(in, line);
    std::string_view target = strings::TrimSpace(strings::TrimPrefix(line, "gitdir:"));
    named = filepath::IsAbs(target) ? std::string(target) : filepath::Join(top, target);
  }
  auto rel = filepath::Rel(top, WorkspaceGitRealPath(base));
  const bool inside = rel && *rel != ".." && !strings::HasPrefix(*rel, "../");
  if (!inside || WorkspaceGitRealPath(named) != git_dir ||
      (!own_folder && !WorkspaceGitDirOwnsTree(base, git_dir, top)))
    return Errorf("%s: the repository's work tree %q is not this workspace", what, top);
  return {};
}

namespace {

// The checkout reads the attribute and ignore files of every folder it writes in,
// which a look at the workspace's own folders does not reach: those of the paths
// that differ between the branches are looked at first.
Error WorkspaceGitCheckoutFoldersReadable(const std::string& base, const std::string& branch) {
  std::string top(strings::TrimSpace(TRY(WorkspaceGitAppOutput({"-C", base, "rev-parse", "--show-toplevel"}))));
  auto changed = WorkspaceGitAppOutput(
      {"-C", base, "diff-tree", "-r", "--name-only", "--no-commit-id", "-z", "--end-of-options", "HEAD", branch});
  // Without a commit yet there is nothing to compare; a look that was held is refused.
  if (!changed) return changed.error().Is(kErrWorkspaceGitLookTimedOut) ? changed.error() : Error();
  std::vector<std::string> paths;
  for (auto& p : strings::Split(*changed, std::string_view("\0", 1)))
    if (!p.empty()) paths.push_back(std::move(p));
  return WorkspaceGitFoldersReadable(top, paths);
}

}  // namespace

std::vector<GitCommitView> ParseWorkspaceGitHistory(std::string_view out) {
  std::vector<std::string> pieces = strings::Split(out, std::string_view("\0", 1));
  std::vector<GitCommitView> commits;
  for (size_t i = 0; i + 3 < pieces.size(); i += 4)
    commits.push_back({pieces[i], pieces[i + 1], pieces[i + 2], pieces[i + 3]});
  return commits;
}

bool WorkspaceGitCommitIDValid(std::string_view hash) {
  if (hash.size() < 4 || hash.size() > 64) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

WorkspaceReviewPage::WorkspaceReviewPage(TabRegistry& registry, SharedHosts& shared_hosts, Options options)
    : registry_(registry),
      shared_hosts_(shared_hosts),
      options_(std::move(options)),
      workspace_change_hooks_(std::make_unique<WorkspaceChangeHooks>()),
      review_delivery_plans_(std::make_unique<ReviewDeliveryPlanCache>()),
      review_delivery_hooks_(std::make_unique<ReviewDeliveryHooks>()) {
  if (options_.emit)
    watch_ = std::make_unique<ReviewWorkspaceWatch>([this](const std::string& root) { TellFilesChanged(root); },
                                                    ReviewWorkspaceWatch::Options{});
}

WorkspaceReviewPage::~WorkspaceReviewPage() = default;

WorkspaceChangesTargetInfo WorkspaceReviewPage::WorkspaceChangesTarget(std::string_view tab_id) {
  auto lock = registry_.LockForReading();
  std::shared_ptr<WorkspaceTab> tab;
  if (!tab_id.empty()) tab = registry_.TabByIDLocked(tab_id);
  else if (!registry_.active_id().empty()) tab = registry_.TabByIDLocked(registry_.active_id());
  if (tab) return {tab->place.workspace_root, tab->ctrl, tab->id, true};
  return {"", nullptr, "", tab_id.empty()};
}

bool WorkspaceReviewPage::WorkspaceChangesTargetCurrent(std::string_view tab_id, std::string_view root,
                                                        const control::SessionAPI* ctrl) {
  auto lock = registry_.LockForReading();
  std::shared_ptr<WorkspaceTab> tab = registry_.TabByIDLocked(tab_id);
  if (!tab && tab_id.empty() && !registry_.active_id().empty()) tab = registry_.TabByIDLocked(registry_.active_id());
  if (!tab) return tab_id.empty() && root.empty() && ctrl == nullptr;
  return tab->id == tab_id && tab->place.workspace_root == root && tab->ctrl.get() == ctrl;
}

Result<std::vector<std::string>> WorkspaceReviewPage::GitBranches() {
  std::string base = TRY(WorkspaceBaseForTab(""));
  return WorkspaceGitBranchNames(base);
}

Error WorkspaceReviewPage::GitCheckout(std::string_view branch) {
  auto tab = registry_.ActiveTab();
  if (!tab) return kErrGitCheckoutNeedsProject;
  std::string root, key, scope;
  bool read_only = false;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    auto lock = registry_.LockForReading();
    root = tab->place.workspace_root;
    key = tab->shared_host_key;
    scope = tab->place.scope;
    read_only = tab->read_only;
    ctrl = tab->ctrl;
  }
  if (read_only) return i18n::SayError(i18n::text::kErrChannelSessionReadOnly);
  if (scope == "global" || strings::TrimSpace(root).empty()) return kErrGitCheckoutNeedsProject;
  if (ControllerHasActiveRuntimeWork(ctrl.get())) return RebuildControllerActiveWorkError(i18n::text::kBusySubjectGitBranch);
  std::string base = TRY(WorkspaceBaseFromRoot(root));
  // The checkout has no time limit (stopping it half-way would leave the tree half
  // switched), so a file that would hold it is refused before anything runs.
  TRY(WorkspaceGitFilesReadable(base));

  // Only a branch git itself lists, and never as an option or a path: "-f" would
  // throw local changes away, a file's path would restore it from the index.
  const std::vector<std::string> branches = TRY(WorkspaceGitBranchNames(base));
  const std::string name(branch);
  if (name.empty() || name[0] == '-' || std::find(branches.begin(), branches.end(), name) == branches.end())
    return Errorf("git checkout: unknown branch %q", name);

  TRY(WorkspaceGitTreeIsTheWorkspace(base, "git checkout"));
  TRY(WorkspaceGitCheckoutFoldersReadable(base, name));

  // No agent write, rewind or reject lands in the middle of the switch.
  auto lease = shared_hosts_.LookupSharedMutationLease(key.empty() ? SharedHostKeyForRoot(root) : key);
  auto held = mutation::Acquire(lease.get(), Context::Background(), "git-checkout");
  if (!held) return mutation::SaidRefusal(held.error());

  // Submodules keep their checked-out commits: a recursive checkout would run git
  // under each submodule's own configuration and filters, and so would the look at
  // their work trees that reports local changes afterwards.
  auto cmd = TRY(WorkspaceGit({"-C", base, "checkout", "--no-recurse-submodules", name, "--"}));
  AppendWorkspaceGitConfig(*cmd->env, {{"diff.ignoreSubmodules", "all"}});
  // The checkout writes files through the filters the repository's attributes name.
  TRY(NeutraliseWorkspaceGitFilters(
      [&](const std::vector<std::string>& a) {
        std::vector<std::string> args = {"-C", base};
        args.insert(args.end(), a.begin(), a.end());
        return WorkspaceGit(args);
      },
      *cmd->env));
  auto r = cmd->CombinedOutput();
  if (!r.err) return {};
  std::string_view said = strings::TrimSpace(r.output);
  if (said.empty()) return r.err;
  return Errorf("git checkout: %s", said);
}

Result<std::vector<GitCommitView>> WorkspaceReviewPage::WorkspaceGitHistory(std::string_view tab_id,
                                                                         std::string_view path) {
  std::string base = TRY(WorkspaceBaseForTab(tab_id));
  TRY(WorkspaceGitFilesReadable(base));
  std::vector<std::string> args = {"-C", base, "log", "--pretty=format:%H%x00%an%x00%ad%x00%s", "-z", "-n", "100"};
  if (!path.empty()) args.insert(args.end(), {"--", std::string(path)});
  std::string out = TRY(WorkspaceGitAppOutput(args));
  return ParseWorkspaceGitHistory(out);
}

Result<GitCommitDetailView> WorkspaceReviewPage::WorkspaceGitCommitDetail(std::string_view tab_id,
                                                                          std::string_view hash,
                                                                          std::string_view path) {
  std::string base = TRY(WorkspaceBaseForTab(tab_id));
  TRY(WorkspaceGitFilesReadable(base));
  // A "hash" such as "--output=<file>" would have git write wherever it names.
  if (!WorkspaceGitCommitIDValid(hash)) return Fail(Errorf("invalid commit %q", hash));
  GitCommitDetailView view;
  if (!path.empty()) {
    // The patch is shown as git stores it: no diff program or text converter that
    // the repository's configuration names runs because the user looked.
    std::string out = TRY(WorkspaceGitAppOutput({"-C", base, "show", "--relative", "--pretty=format:", "--patch",
                                                 "--no-ext-diff", "--no-textconv", "--end-of-options",
                                                 std::string(hash), "--", std::string(path)}));
    view.diff = std::string(strings::TrimSpace(out));
    return view;
  }
  std::string out = TRY(WorkspaceGitAppOutput({"-C", base, "diff-tree", "--relative", "--no-commit-id", "--name-only",
                                               "-r", "--end-of-options", std::string(hash)}));
  view.files = WorkspaceGitAppLines(out);
  return view;
}

void WorkspaceReviewPage::AddMethods(shell::Methods& m) {
  using methods::StringArg;
  page::Bind<"GitBranches">(m, [this]() { return GitBranches(); });
  page::Bind<"GitCheckout">(
      m, [this](std::string branch) -> Result<Json> { return methods::Done(GitCheckout(branch)); });
  page::Bind<"WorkspaceGitHistory">(m, [this](std::string tab, std::string path) -> Result<Json> {
    auto commits = TRY(WorkspaceGitHistory(tab, path));
    // No commit is written as null, as the page has always read it.
    if (commits.empty()) return Json(nullptr);
    return Json(commits);
  });
  page::Bind<"WorkspaceGitCommitDetail">(m, [this](std::string tab, std::string hash, std::string path) {
    return WorkspaceGitCommitDetail(tab, hash, path);
  });
  page::Bind<"WorkspaceChanges">(m, [this](std::string tab_id) {
    WatchTabWorkspace(tab_id);
    return WorkspaceChanges(tab_id);
  });
  page::Bind<"WorkspaceChangesScoped">(m, [this](std::string tab, std::string scope) {
    WatchTabWorkspace(tab);
    return WorkspaceChangesScoped(tab, scope);
  });
  page::Bind<"WorkspaceReview">(m, [this](std::string tab, std::string scope, int64_t turn) {
    WatchTabWorkspace(tab);
    return WorkspaceReview(tab, scope, turn);
  });
  page::Bind<"PreviewReviewDelivery">(
      m, [this](std::string tab, std::vector<std::string> paths, std::string message, bool push) {
        return PreviewReviewDelivery(tab, paths, message, push);
      });
  // A plan that no longer holds is marked for the page, which offers a new preview
  // by the mark, never by the words, which are in the interface's language.
  page::Bind<"ApplyReviewDelivery">(
      m, [this](std::string tab, std::string plan_id) -> Result<ReviewDeliveryResult> {
        Result<ReviewDeliveryResult> done = ApplyReviewDelivery(tab, plan_id);
        if (!done && done.error().Is(kErrReviewDeliveryPlanStale))
          return Fail(shell::WithReplyKind(std::move(done).error(), shell::kStalePlanReply));
        return done;
      });
}

}  // namespace kestrune::desktop
