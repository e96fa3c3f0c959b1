// The tab status records' JSON forms, the research views and the git branch probe.
#include "desktop/tab_status.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "fileutil/root.h"

namespace kestrune::desktop {

namespace {

void putStatusText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(Json& j, const ContextInfo& v) {
  j = {{"used", v.used}, {"window", v.window}, {"sessionTokens", v.session_tokens}};
  if (v.compact_ratio != 0) j["compactRatio"] = v.compact_ratio;
  j["sessionCost"] = v.session_cost;
  putStatusText(j, "sessionCurrency", v.session_currency);
  j["mixedCurrency"] = v.mixed_currency;
  j["pricingIncomplete"] = v.pricing_incomplete;
  PutInt(j, "cacheHitTokens", v.cache_hit_tokens);
  PutInt(j, "cacheMissTokens", v.cache_miss_tokens);
  if (!v.sources.empty()) j["sources"] = v.sources;
}

void to_json(Json& j, const BalanceInfo& v) {
  j = {{"available", v.available}, {"display", v.display}};
  putStatusText(j, "err", v.err);
  j["status"] = v.status;
  PutInt(j, "updatedAt", v.updated_at);
}

void to_json(Json& j, const JobDetailView& v) {
  j = {{"id", v.id}, {"kind", v.kind}, {"label", v.label}, {"status", v.status}, {"output", v.output}};
}

void to_json(Json& j, const AutoResearchCompactView& v) {
  j = {{"taskId", v.task_id},
       {"status", v.status},
       {"iteration", v.iteration},
       {"pivotRequired", v.pivot_required},
       {"staleCount", v.stale_count}};
}

void to_json(Json& j, const AutoResearchCriterionView& v) {
  j = {{"id", v.id},
       {"description", v.description},
       {"required", v.required},
       {"evidenceCount", v.evidence_count},
       {"status", v.status}};
}

void to_json(Json& j, const AutoResearchStatusView& v) {
  j = {{"taskId", v.task_id},
       {"goal", v.goal},
       {"status", v.status},
       {"iteration", v.iteration},
       {"currentDirection", v.current_direction},
       {"staleCount", v.stale_count},
       {"pivotCount", v.pivot_count},
       {"pivotRequired", v.pivot_required},
       {"lastHeartbeatAt", v.last_heartbeat_at},
       {"findingCount", v.finding_count},
       {"openCriteria", Json::array()},
       {"blocker", v.blocker},
       {"taskPath", v.task_path},
       {"nextRequiredAction", v.next_required_action}};
  for (const auto& c : v.open_criteria) j["openCriteria"].push_back(c);
}

void to_json(Json& j, const AutoResearchFindingView& v) {
  j = {{"id", v.id}, {"kind", v.kind}, {"summary", v.summary}, {"source", v.source}};
  putStatusText(j, "command", v.command);
  if (!v.paths.empty()) j["paths"] = v.paths;
  j["accepted"] = v.accepted;
  j["createdAt"] = v.created_at;
}

void to_json(Json& j, const TabStatusMeta& v) {
  j = {{"label", v.label}, {"sessionId", v.session_id}, {"bindingId", v.binding_id}};
  putStatusText(j, "sessionPath", v.session_path);
  j["ready"] = v.ready;
  putStatusText(j, "startupErr", v.startup_err);
  j["eventChannel"] = v.event_channel;
  j["cwd"] = v.cwd;
  putStatusText(j, "workspaceRoot", v.workspace_root);
  putStatusText(j, "workspaceName", v.workspace_name);
  putStatusText(j, "workspacePath", v.workspace_path);
  putStatusText(j, "gitBranch", v.git_branch);
  j["imageInputEnabled"] = v.image_input_enabled;
  j["imageGenerationEnabled"] = v.image_generation_enabled;
  j["autoApproveTools"] = v.auto_approve_tools;
  j["bypass"] = v.bypass;
  j["collaborationMode"] = v.collaboration_mode;
  j["toolApprovalMode"] = v.tool_approval_mode;
  j["tokenMode"] = v.token_mode;
  putStatusText(j, "goal", v.goal);
  putStatusText(j, "goalStatus", v.goal_status);
  if (v.auto_research) j["autoResearch"] = *v.auto_research;
}

Error FromJson(const Json& j, AutoResearchEvidenceView* out) {
  if (!j.is_object()) return Error::New("evidence must be an object");
  for (auto [key, field] : {std::pair{"id", &out->id},
                            {"kind", &out->kind},
                            {"summary", &out->summary},
                            {"source", &out->source},
                            {"command", &out->command}})
    if (j.contains(key))
      if (Error err = GetString(j, key, field)) return err;
  if (j.contains("paths"))
    if (Error err = GetStrings(j, "paths", &out->paths)) return err;
  if (j.contains("accepted"))
    if (Error err = GetBool(j, "accepted", &out->accepted)) return err;
  return {};
}

AutoResearchStatusView AutoResearchStatusViewOf(const autoresearch::Summary* s) {
  if (s == nullptr) return {};
  AutoResearchStatusView v{.task_id = s->task_id,
                           .goal = s->goal,
                           .status = s->status,
                           .iteration = s->iteration,
                           .current_direction = s->current_direction,
                           .stale_count = s->stale_count,
                           .pivot_count = s->pivot_count,
                           .pivot_required = s->pivot_required,
                           .last_heartbeat_at = FormatRFC3339(s->last_heartbeat_at),
                           .finding_count = s->finding_count,
                           .open_criteria = {},
                           .blocker = s->blocker,
                           .task_path = s->task_path,
                           .next_required_action = s->next_required_action};
  for (const auto& c : s->open_criteria)
    v.open_criteria.push_back({c.id, c.description, c.required, c.evidence_count, c.status});
  return v;
}

AutoResearchFindingView AutoResearchFindingViewOf(const autoresearch::Finding& f) {
  return {f.id, f.kind, f.summary, f.source, f.command, f.paths, f.accepted, FormatRFC3339(f.created_at)};
}

namespace {

// HEAD and a worktree's ".git" file hold one short line.
constexpr size_t kGitFileLimit = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The contents of the regular file fd when it holds at most kGitFileLimit bytes.
std::optional<std::string> readSmall(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kGitFileLimit))
    return std::nullopt;
  std::string data(kGitFileLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kGitFileLimit) return std::nullopt;  // it grew while read
  data.resize(got);
  return data;
}

// name in dirfd itself, never through a link, and without waiting for a FIFO's writer.
int openHere(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The branch of the repository whose ".git" is open as dot_git in dir, "" for none.
std::string branchOf(const std::string& dir, int dot_git) {
  struct stat st {};
  if (::fstat(dot_git, &st) != 0) return "";
  std::optional<Fd> pointed;
  int git_dir = dot_git;
  if (S_ISREG(st.st_mode)) {  // a linked worktree's pointer to its git directory
    std::optional<std::string> link = readSmall(dot_git);
    if (!link) return "";
    std::string_view text = strings::TrimSpace(*link);
    if (!strings::HasPrefix(text, "gitdir:")) return "";
    std::string target(strings::TrimSpace(text.substr(7)));
    if (!filepath::IsAbs(target)) target = filepath::Join(dir, target);
    pointed.emplace(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    git_dir = pointed->get();
  } else if (!S_ISDIR(st.st_mode)) {
    return "";
  }
  if (git_dir < 0) return "";
  Fd head(openHere(git_dir, "HEAD"));
  if (head.get() < 0) return "";
  std::optional<std::string> ref = readSmall(head.get());
  if (!ref) return "";
  std::string_view line = strings::TrimSpace(*ref);
  constexpr std::string_view kBranch = "ref: refs/heads/";
  return strings::HasPrefix(line, kBranch) ? std::string(line.substr(kBranch.size())) : "";
}

// Where the walk up from dir ends: the home directory for a place inside it (a
// ".git" above it is not the user's to trust), else the file system's root.
std::string walkEnd(const std::string& dir) {
  const std::string home = config::UserHomeDir();
  if (home.empty() || !filepath::IsAbs(home)) return "/";
  const std::string clean = filepath::Clean(home);
  if (dir == clean || strings::HasPrefix(dir, clean == "/" ? clean : clean + "/")) return clean;
  return "/";
}

}  // namespace

// The first ".git" on the way up decides; only regular files are read, never through
// a link at HEAD or at a ".git" above the workspace, nor at the workspace's own
// ".git" when it leads out of the workspace; never more than a few kilobytes, and
// never blocking on a FIFO, so a file someone placed in a shared directory cannot
// stall the listing.
std::string WorkspaceGitBranch(std::string_view root) {
  std::string dir(strings::TrimSpace(root));
  if (dir.empty()) return "";
  if (!filepath::IsAbs(dir)) {
    auto abs = filepath::Abs(dir);
    if (!abs) return "";
    dir = *abs;
  }
  dir = filepath::Clean(dir);
  const std::string end = walkEnd(dir), workspace = dir;
  for (;;) {
    Fd level(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (level.get() >= 0) {
      Fd dot_git(openHere(level.get(), ".git"));
      if (dot_git.get() >= 0) return branchOf(dir, dot_git.get());
      if (errno == ELOOP && dir == workspace) {
        // The workspace's own ".git" may be a link to a git directory inside it.
        auto root = fileutil::Root::Open(dir);
        if (!root) return "";
        auto linked = root->OpenDir(".git");
        return linked ? branchOf(dir, linked->fd()) : "";
      }
      if (errno != ENOENT) return "";  // a link, or a ".git" that cannot be read
    }
    std::string parent = filepath::Dir(dir);
    if (dir == end || parent == dir) return "";
    dir = std::move(parent);
  }
}

}  // namespace kestrune::desktop
