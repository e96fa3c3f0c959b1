// The tab status records' JSON forms, the research views and the git branch probe.
#include "desktop/tabs/tab_status.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "fileutil/root.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// This list feeds both to_json and the wire record registered under "ContextInfo", so a key
// changed here changes in both. A page reading it must treat a missing compactRatio or cache count
// as 0, while used, window and sessionCost are sent even at 0.
constexpr auto kContextInfoFields =
    json::Fields(Field{"used", &ContextInfo::used}, Field{"window", &ContextInfo::window},
                 Field{"sessionTokens", &ContextInfo::session_tokens},
                 Field{"compactRatio", &ContextInfo::compact_ratio, Omit::kZero},
                 Field{"sessionCost", &ContextInfo::session_cost},
                 Field{"sessionCurrency", &ContextInfo::session_currency, Omit::kEmpty},
                 Field{"mixedCurrency", &ContextInfo::mixed_currency},
                 Field{"pricingIncomplete", &ContextInfo::pricing_incomplete},
                 Field{"cacheHitTokens", &ContextInfo::cache_hit_tokens, Omit::kZero},
                 Field{"cacheMissTokens", &ContextInfo::cache_miss_tokens, Omit::kZero},
                 Field{"sources", &ContextInfo::sources, Omit::kEmpty});

// BalanceForTab leaves updated_at at 0 when no balance was obtained and there was no error, so in
// those cases updatedAt is missing from the JSON instead of showing the epoch.
constexpr auto kBalanceInfoFields =
    json::Fields(Field{"available", &BalanceInfo::available}, Field{"display", &BalanceInfo::display},
                 Field{"err", &BalanceInfo::err, Omit::kEmpty}, Field{"status", &BalanceInfo::status},
                 Field{"updatedAt", &BalanceInfo::updated_at, Omit::kZero});

constexpr auto kJobDetailViewFields =
    json::Fields(Field{"id", &JobDetailView::id}, Field{"kind", &JobDetailView::kind},
                 Field{"label", &JobDetailView::label}, Field{"status", &JobDetailView::status},
                 Field{"output", &JobDetailView::output});

constexpr auto kCompactViewFields = json::Fields(
    Field{"taskId", &AutoResearchCompactView::task_id}, Field{"status", &AutoResearchCompactView::status},
    Field{"iteration", &AutoResearchCompactView::iteration},
    Field{"pivotRequired", &AutoResearchCompactView::pivot_required},
    Field{"staleCount", &AutoResearchCompactView::stale_count});

constexpr auto kCriterionViewFields =
    json::Fields(Field{"id", &AutoResearchCriterionView::id},
                 Field{"description", &AutoResearchCriterionView::description},
                 Field{"required", &AutoResearchCriterionView::required},
                 Field{"evidenceCount", &AutoResearchCriterionView::evidence_count},
                 Field{"status", &AutoResearchCriterionView::status});

// No key here is optional, so a view made from no summary still carries every key, with empty
// strings, zeros and an empty openCriteria list.
constexpr auto kStatusViewFields = json::Fields(
    Field{"taskId", &AutoResearchStatusView::task_id}, Field{"goal", &AutoResearchStatusView::goal},
    Field{"status", &AutoResearchStatusView::status}, Field{"iteration", &AutoResearchStatusView::iteration},
    Field{"currentDirection", &AutoResearchStatusView::current_direction},
    Field{"staleCount", &AutoResearchStatusView::stale_count},
    Field{"pivotCount", &AutoResearchStatusView::pivot_count},
    Field{"pivotRequired", &AutoResearchStatusView::pivot_required},
    Field{"lastHeartbeatAt", &AutoResearchStatusView::last_heartbeat_at},
    Field{"findingCount", &AutoResearchStatusView::finding_count},
    Field{"openCriteria", &AutoResearchStatusView::open_criteria},
    Field{"blocker", &AutoResearchStatusView::blocker}, Field{"taskPath", &AutoResearchStatusView::task_path},
    Field{"nextRequiredAction", &AutoResearchStatusView::next_required_action});

constexpr auto kFindingViewFields = json::Fields(
    Field{"id", &AutoResearchFindingView::id}, Field{"kind", &AutoResearchFindingView::kind},
    Field{"summary", &AutoResearchFindingView::summary}, Field{"source", &AutoResearchFindingView::source},
    Field{"command", &AutoResearchFindingView::command, Omit::kEmpty},
    Field{"paths", &AutoResearchFindingView::paths, Omit::kEmpty},
    Field{"accepted", &AutoResearchFindingView::accepted},
    Field{"createdAt", &AutoResearchFindingView::created_at});

// autoResearch is tied to an optional: with no research task the key itself is missing, which the
// page can tell apart from a task whose counters are 0. Flags such as ready and bypass are sent
// when false too.
constexpr auto kStatusMetaFields = json::Fields(
    Field{"label", &TabStatusMeta::label}, Field{"sessionId", &TabStatusMeta::session_id},
    Field{"bindingId", &TabStatusMeta::binding_id},
    Field{"sessionPath", &TabStatusMeta::session_path, Omit::kEmpty}, Field{"ready", &TabStatusMeta::ready},
    Field{"startupErr", &TabStatusMeta::startup_err, Omit::kEmpty},
    Field{"eventChannel", &TabStatusMeta::event_channel}, Field{"cwd", &TabStatusMeta::cwd},
    Field{"workspaceRoot", &TabStatusMeta::workspace_root, Omit::kEmpty},
    Field{"workspaceName", &TabStatusMeta::workspace_name, Omit::kEmpty},
    Field{"workspacePath", &TabStatusMeta::workspace_path, Omit::kEmpty},
    Field{"gitBranch", &TabStatusMeta::git_branch, Omit::kEmpty},
    Field{"imageInputEnabled", &TabStatusMeta::image_input_enabled},
    Field{"imageGenerationEnabled", &TabStatusMeta::image_generation_enabled},
    Field{"autoApproveTools", &TabStatusMeta::auto_approve_tools}, Field{"bypass", &TabStatusMeta::bypass},
    Field{"collaborationMode", &TabStatusMeta::collaboration_mode},
    Field{"toolApprovalMode", &TabStatusMeta::tool_approval_mode},
    Field{"tokenMode", &TabStatusMeta::token_mode}, Field{"goal", &TabStatusMeta::goal, Omit::kEmpty},
    Field{"goalStatus", &TabStatusMeta::goal_status, Omit::kEmpty},
    Field{"autoResearch", &TabStatusMeta::auto_research, Omit::kAbsent});

}  // namespace

// Only sent to the page, which never sends them back: encoders without decoders.
void to_json(Json& j, const ContextInfo& v) {
  json::Encode(j, v, kContextInfoFields);
}
void to_json(Json& j, const BalanceInfo& v) {
  json::Encode(j, v, kBalanceInfoFields);
}
void to_json(Json& j, const JobDetailView& v) {
  json::Encode(j, v, kJobDetailViewFields);
}
void to_json(Json& j, const AutoResearchCompactView& v) {
  json::Encode(j, v, kCompactViewFields);
}
void to_json(Json& j, const AutoResearchCriterionView& v) {
  json::Encode(j, v, kCriterionViewFields);
}
void to_json(Json& j, const AutoResearchStatusView& v) {
  json::Encode(j, v, kStatusViewFields);
}
void to_json(Json& j, const AutoResearchFindingView& v) {
  json::Encode(j, v, kFindingViewFields);
}
void to_json(Json& j, const TabStatusMeta& v) {
  json::Encode(j, v, kStatusMetaFields);
}

KESTRUNE_WIRE_RECORD(ContextInfo, kContextInfoFields, "ContextInfo");
KESTRUNE_WIRE_RECORD(BalanceInfo, kBalanceInfoFields, "BalanceInfo");
KESTRUNE_WIRE_RECORD(JobDetailView, kJobDetailViewFields, "JobDetailView");
KESTRUNE_WIRE_RECORD(AutoResearchCompactView, kCompactViewFields, "AutoResearchCompactView");
KESTRUNE_WIRE_RECORD(AutoResearchCriterionView, kCriterionViewFields, "AutoResearchCriterionView");
KESTRUNE_WIRE_RECORD(AutoResearchStatusView, kStatusViewFields, "AutoResearchStatusView");
KESTRUNE_WIRE_RECORD(AutoResearchFindingView, kFindingViewFields, "AutoResearchFindingView");
// The wire name is "Meta", not the struct's name, unlike the other records here.
KESTRUNE_WIRE_RECORD(TabStatusMeta, kStatusMetaFields, "Meta");

namespace {

// The evidence's keys match exactly; a member present is read by the getters, which
// leave it alone for null and name it when it has another type.
template <class M, Error (*get)(const Json&, std::string_view, M*)>
Error evidenceMember(const Json& j, std::string_view key, M* out) {
  // A missing key returns no error and leaves *out untouched, so the member keeps its default from
  // the struct, "" or false or an empty list. The getter is a template argument, so each
  // instantiation is a plain function with the same shape that can sit in the constexpr table
  // below.
  return j.contains(std::string(key)) ? get(j, key, out) : Error();
}

// Each entry names its own reader, and the getter must match the member's type: GetStrings for
// paths, GetBool for accepted, GetString for the rest. A new member needs the same pairing, or it
// would not follow the exact-key rule above.
constexpr auto kEvidenceFields = json::Fields(
    Field{"id", &AutoResearchEvidenceView::id, Omit::kNever, nullptr, evidenceMember<std::string, GetString>},
    Field{"kind", &AutoResearchEvidenceView::kind, Omit::kNever, nullptr,
          evidenceMember<std::string, GetString>},
    Field{"summary", &AutoResearchEvidenceView::summary, Omit::kNever, nullptr,
          evidenceMember<std::string, GetString>},
    Field{"source", &AutoResearchEvidenceView::source, Omit::kNever, nullptr,
          evidenceMember<std::string, GetString>},
    Field{"command", &AutoResearchEvidenceView::command, Omit::kNever, nullptr,
          evidenceMember<std::string, GetString>},
    Field{"paths", &AutoResearchEvidenceView::paths, Omit::kNever, nullptr,
          evidenceMember<std::vector<std::string>, GetStrings>},
    Field{"accepted", &AutoResearchEvidenceView::accepted, Omit::kNever, nullptr,
          evidenceMember<bool, GetBool>});

}  // namespace

KESTRUNE_WIRE_REQUEST(AutoResearchEvidenceView, kEvidenceFields, "AutoResearchEvidenceView");

Error FromJson(const Json& j, AutoResearchEvidenceView* out) {
  // This has to come before Decode: evidenceMember takes a key it can't find as no error, so a
  // value that is not an object could otherwise pass as a record of defaults.
  if (!j.is_object()) return i18n::SayError(i18n::text::kErrEvidenceNotObject);
  return json::Decode(j, out, kEvidenceFields, "evidence");
}

AutoResearchStatusView AutoResearchStatusViewOf(const autoresearch::Summary* s) {
  // The null case skips the time formatting, so last_heartbeat_at is "" here, whereas a summary
  // without a heartbeat gives the formatted zero instant.
  if (s == nullptr) return {};
  // Designated initializers must follow the order in which the header declares the members.
  // open_criteria starts empty because its elements are of another type and are converted one by
  // one below.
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
  // The braces fill AutoResearchCriterionView by position, so this list must change together with
  // the struct's member order.
  for (const auto& c : s->open_criteria)
    v.open_criteria.push_back({c.id, c.description, c.required, c.evidence_count, c.status});
  return v;
}

AutoResearchFindingView AutoResearchFindingViewOf(const autoresearch::Finding& f) {
  // These eight values are matched by position. Several neighbours are strings, so swapping two
  // members in the header would still compile and put the wrong text under a key.
  return {f.id, f.kind, f.summary, f.source, f.command, f.paths, f.accepted, FormatRFC3339(f.created_at)};
}

namespace {

// HEAD and a worktree's ".git" file hold one short line.
constexpr size_t kGitFileLimit = 4096;

// Owns one descriptor and closes it at the end of its scope, which lets the functions below return
// early from any step without leaking. A negative value, as a failed open gives, is held as it is
// and never closed, so callers test get() after construction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time it could belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Lends the descriptor without giving it up; it is valid only while this object lives.
  int get() const { return fd_; }

 private:
  int fd_;
};

// The contents of the regular file fd when it holds at most kGitFileLimit bytes.
std::optional<std::string> readSmall(int fd) {
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // whatever happens to the name meanwhile. It also comes before the first read, which keeps
  // FIFOs, devices and directories from being read at all.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kGitFileLimit))
    return std::nullopt;
  // One byte more than the limit is what exposes growth. A file of 4096 bytes ends with got at
  // 4096 and passes; one that grew after fstat fills the buffer to 4097 and is refused below. The
  // buffer size also bounds the loop.
  std::string data(kGitFileLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // An interrupted read moved no data, so the same range is asked for again; got is unchanged.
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
  // O_NOFOLLOW applies to the last path component, and name is a single one, so a link fails with
  // ELOOP, which WorkspaceGitBranch tests for. A FIFO does open here, at once thanks to
  // O_NONBLOCK, and is turned away later by the file type checks. Returns -1 with errno set on
  // failure.
  return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The branch of the repository whose ".git" is open as dot_git in dir, "" for none.
std::string branchOf(const std::string& dir, int dot_git) {
  struct stat st {};
  if (::fstat(dot_git, &st) != 0) return "";
  // Holds the directory a pointer file leads to. It is declared outside the branch because git_dir
  // borrows its descriptor until HEAD has been opened; dot_git itself stays the caller's to close.
  std::optional<Fd> pointed;
  int git_dir = dot_git;
  if (S_ISREG(st.st_mode)) {  // a linked worktree's pointer to its git directory
    std::optional<std::string> link = readSmall(dot_git);
    if (!link) return "";
    std::string_view text = strings::TrimSpace(*link);
    if (!strings::HasPrefix(text, "gitdir:")) return "";
    // The 7 is the length of "gitdir:". From "gitdir: ../main/.git/worktrees/x" this takes
    // "../main/.git/worktrees/x", and a relative target like that is resolved against dir, the
    // directory holding the pointer, not the process's working directory.
    std::string target(strings::TrimSpace(text.substr(7)));
    if (!filepath::IsAbs(target)) target = filepath::Join(dir, target);
    pointed.emplace(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    git_dir = pointed->get();
  } else if (!S_ISDIR(st.st_mode)) {
    return "";
  }
  // Only the pointer case can be negative here: the named directory is gone or can't be opened.
  if (git_dir < 0) return "";
  Fd head(openHere(git_dir, "HEAD"));
  if (head.get() < 0) return "";
  std::optional<std::string> ref = readSmall(head.get());
  if (!ref) return "";
  std::string_view line = strings::TrimSpace(*ref);
  constexpr std::string_view kBranch = "ref: refs/heads/";
  // The prefix is 16 characters long, and what follows is kept whole, slashes included: "ref:
  // refs/heads/feature/a" gives "feature/a". A detached HEAD holds a commit id instead, lacks the
  // prefix and gives "".
  return strings::HasPrefix(line, kBranch) ? std::string(line.substr(kBranch.size())) : "";
}

// Where the walk up from dir ends: the home directory for a place inside it (a
// ".git" above it is not the user's to trust), else the file system's root.
std::string walkEnd(const std::string& dir) {
  const std::string home = config::UserHomeDir();
  // An unset or relative home can't be compared with the absolute dir, so the walk may then go up
  // to the root.
  if (home.empty() || !filepath::IsAbs(home)) return "/";
  const std::string clean = filepath::Clean(home);
  // The added slash makes the prefix end at a path element: with home /home/u, /home/u/app is
  // inside but /home/user2 is not. A home of "/" already ends in one, and "//" would match
  // nothing. dir must be cleaned beforehand, as the caller does.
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
  // Cleaning comes before walkEnd and the loop because both compare paths as plain strings; a
  // trailing slash would make dir miss end.
  dir = filepath::Clean(dir);
  // Both are fixed before the loop changes dir. With home /home/u and workspace /home/u/a/b, the
  // walk tries /home/u/a/b, /home/u/a and /home/u, then stops.
  const std::string end = walkEnd(dir), workspace = dir;
  for (;;) {
    // A level that can't be opened as a directory is skipped and the walk goes on with its parent.
    // Opening ".git" relative to this descriptor keeps both steps on the same directory.
    Fd level(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (level.get() >= 0) {
      Fd dot_git(openHere(level.get(), ".git"));
      // The result is returned even when it is "", so a detached repository nested in another one
      // never shows the outer one's branch.
      if (dot_git.get() >= 0) return branchOf(dir, dot_git.get());
      // errno still belongs to openHere at this point; a call placed between the two could
      // overwrite it and misroute this test and the ENOENT one below.
      if (errno == ELOOP && dir == workspace) {
        // The workspace's own ".git" may be a link to a git directory inside it.
        auto root = fileutil::Root::Open(dir);
        if (!root) return "";
        auto linked = root->OpenDir(".git");
        // linked owns the descriptor that branchOf borrows, and lives until the return is done.
        return linked ? branchOf(dir, linked->fd()) : "";
      }
      // Only a plain absence lets the walk continue; any other failure means something is there,
      // and the search ends without a branch.
      if (errno != ENOENT) return "";  // a link, or a ".git" that cannot be read
    }
    std::string parent = filepath::Dir(dir);
    // Tested after the level was searched, so end itself is included. The second condition stops
    // at "/", which is its own parent.
    if (dir == end || parent == dir) return "";
    dir = std::move(parent);
  }
}

}  // namespace kestrune::desktop
