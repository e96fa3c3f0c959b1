// How the review delivery runs git and reads what it prints: the bounded command
// inside the pinned root, the path rules for the names git prints, and the small
// checks a preview and an apply share.
#include <algorithm>
#include <map>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/review_delivery_internal.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "hostexec/git_env.h"
#include "hostexec/git_programs.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

constexpr auto kReviewDeliveryFileViewFields =
    json::Fields(json::Field{"path", &ReviewDeliveryFileView::path},
                 json::Field{"oldPath", &ReviewDeliveryFileView::old_path, json::Omit::kEmpty},
                 json::Field{"status", &ReviewDeliveryFileView::status},
                 json::Field{"additions", &ReviewDeliveryFileView::additions},
                 json::Field{"deletions", &ReviewDeliveryFileView::deletions},
                 json::Field{"binary", &ReviewDeliveryFileView::binary});
void to_json(Json& j, const ReviewDeliveryFileView& v) {
  json::Encode(j, v, kReviewDeliveryFileViewFields);
}
KESTRUNE_WIRE_RECORD(ReviewDeliveryFileView, kReviewDeliveryFileViewFields, "ReviewDeliveryFileView");

constexpr auto kReviewDeliveryPreviewFields = json::Fields(
    json::Field{"planId", &ReviewDeliveryPreview::plan_id}, json::Field{"message", &ReviewDeliveryPreview::message},
    json::Field{"branch", &ReviewDeliveryPreview::branch},
    json::Field{"remote", &ReviewDeliveryPreview::remote, json::Omit::kEmpty},
    json::Field{"push", &ReviewDeliveryPreview::push}, json::Field{"files", &ReviewDeliveryPreview::files},
    json::Field{"additions", &ReviewDeliveryPreview::additions},
    json::Field{"deletions", &ReviewDeliveryPreview::deletions},
    json::Field{"expiresAt", &ReviewDeliveryPreview::expires_at});
void to_json(Json& j, const ReviewDeliveryPreview& v) {
  json::Encode(j, v, kReviewDeliveryPreviewFields);
}
KESTRUNE_WIRE_RECORD(ReviewDeliveryPreview, kReviewDeliveryPreviewFields, "ReviewDeliveryPreview");

constexpr auto kReviewDeliveryResultFields =
    json::Fields(json::Field{"commitHash", &ReviewDeliveryResult::commit_hash, json::Omit::kEmpty},
                 json::Field{"branch", &ReviewDeliveryResult::branch, json::Omit::kEmpty},
                 json::Field{"remote", &ReviewDeliveryResult::remote, json::Omit::kEmpty},
                 json::Field{"pushed", &ReviewDeliveryResult::pushed},
                 json::Field{"error", &ReviewDeliveryResult::error, json::Omit::kEmpty},
                 json::Field{"detail", &ReviewDeliveryResult::detail, json::Omit::kEmpty});
void to_json(Json& j, const ReviewDeliveryResult& v) {
  json::Encode(j, v, kReviewDeliveryResultFields);
}
KESTRUNE_WIRE_RECORD(ReviewDeliveryResult, kReviewDeliveryResultFields, "ReviewDeliveryResult");

std::string NewReviewDeliveryPlanID() {
  return "review-" + Sha256Hex(RandomBytes(32)).substr(0, 32);
}

int64_t CountReviewTextLines(std::string_view bytes) {
  if (bytes.empty()) return 0;
  int64_t n = std::count(bytes.begin(), bytes.end(), '\n');
  return bytes.back() == '\n' ? n : n + 1;
}

// The stale plan's refusals keep their entry (the page says them in each language) and
// have the plan's kind among their causes.
Error ReviewPlanStale() {
  return i18n::SayKeptKind(i18n::text::kReviewPlanStale, kErrReviewDeliveryPlanStale);
}

Error ReviewPlanStale(const i18n::Text& why) {
  Error made = Errorf("%w: %s", kErrReviewDeliveryPlanStale, why.en);
  return i18n::SaidWithCause(i18n::SayError(i18n::text::kReviewPlanStaleBecauseFmt, why), std::move(made));
}

Error ReviewPlanStale(const Error& cause) {
  Error made = Errorf("%w: %w", kErrReviewDeliveryPlanStale, cause);
  std::string said = i18n::SayF(i18n::text::kReviewPlanStaleBecauseFmt, i18n::SaidCause(cause));
  if (said == made.Text()) return made;
  return Error::Wrap(std::move(said), {std::move(made)});
}

Error ReviewPathSetChanged() {
  const std::string said(i18n::Say(i18n::text::kReviewPathSetChanged));
  if (said == kErrReviewDeliveryPathSetChanged.Text()) return kErrReviewDeliveryPathSetChanged;
  return Error::Wrap(said, {kErrReviewDeliveryPathSetChanged});
}

Error ReviewNoPushTarget() {
  return i18n::SayError(i18n::text::kReviewNoPushTarget);
}

Error CheckReviewCommitMessage(std::string_view message) {
  if (message.empty()) return i18n::SayError(i18n::text::kReviewCommitMessageRequired);
  if (strings::RuneCount(message) > kReviewCommitMessageLimit ||
      message.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return i18n::SayError(i18n::text::kReviewCommitMessageInvalid);
  return {};
}

namespace {

// A ".git" anywhere in the path: the repository's own files, which git never lists as
// changed and never stages, folded as git folds the name when it refuses to add one.
bool ReviewPathInsideGitDir(std::string_view rel) {
  for (const std::string& segment : strings::Split(rel, "/"))
    if (strings::ToLower(strings::TrimSpace(segment)) == ".git") return true;
  return false;
}

}  // namespace

Result<std::vector<std::string>> NormalizeReviewDeliveryPaths(std::string_view base,
                                                              const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string rel = NormalizeWorkspaceRelPath(base, p);
    if (rel.empty() || filepath::IsAbs(rel) || !WorkspaceChangePathAllowed(rel) ||
        ReviewPathInsideGitDir(rel))
      return Fail(kErrWorkspaceChangePathProtected);
    out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return Fail(i18n::SayError(i18n::text::kReviewNoFilesSelected));
  return out;
}

std::string ReviewGitPathFromTop(std::string_view prefix, std::string_view name) {
  std::string_view pre = strings::Trim(prefix, "/");
  if (pre.empty()) return std::string(name);
  if (name.size() > pre.size() && strings::HasPrefix(name, pre) && name[pre.size()] == '/')
    return std::string(name.substr(pre.size() + 1));
  return "";
}

Error ValidateReviewDeliveryPathSet(std::string_view base, std::string_view prefix, std::string_view nul_names,
                                    const std::vector<std::string>& expected) {
  std::vector<std::string> got;
  for (const std::string& name : strings::Split(nul_names, std::string_view("\0", 1))) {
    if (name.empty()) continue;
    std::string rel = NormalizeWorkspaceRelPath(base, ReviewGitPathFromTop(prefix, name));
    if (rel.empty() || filepath::IsAbs(rel) || !WorkspaceChangePathAllowed(rel)) return ReviewPathSetChanged();
    got.push_back(std::move(rel));
  }
  std::vector<std::string> want = expected;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) return ReviewPathSetChanged();
  return {};
}

Result<std::string> ReviewGitRun(const WorkspaceChangeRoot& root, const ReviewGitCall& call) {
  auto timed = WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Duration>(call.timeout));
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } release{timed.cancel};
  auto run = [&]() -> Result<std::string> {
    auto cmd = TRY(WorkspaceGitCommandForRoot(timed.ctx, root, call.args));
    if (call.args_for_git) {
      for (std::string& a : call.args_for_git(cmd->path)) cmd->args.push_back(std::move(a));
    }
    if (!call.program.empty()) {
      auto program = WorkspaceGitTrustedProgram(*cmd, call.program);
      if (!program) return Fail(i18n::SayError(i18n::text::kReviewProgramNotFoundFmt, call.program, program.error()));
      cmd->path = *program;
      cmd->args = {*program};
      cmd->args.insert(cmd->args.end(), call.args.begin(), call.args.end());
    }
    // Every review command may compare or store working-tree files, which would go
    // through the filter programs the repository's own attributes name.
    TRY(NeutraliseWorkspaceGitFilters(
        [&](const std::vector<std::string>& a) { return WorkspaceGitCommandForRoot(timed.ctx, root, a); }, *cmd->env,
        WorkspaceGitLfsMissing::kFail));
    if (call.config) {
      auto pairs = TRY(call.config([&](const std::vector<std::string>& a) {
        return WorkspaceGitCommandForRoot(timed.ctx, root, a);
      }));
      AppendWorkspaceGitConfig(*cmd->env, pairs);
    }
    for (const auto& [name, value] : call.env) {
      std::erase_if(*cmd->env, [&](const std::string& e) {
        return e.size() > name.size() && e[name.size()] == '=' && strings::HasPrefix(e, name);
      });
      cmd->env->push_back(name + "=" + value);
    }
    if (call.hold >= 0) cmd->extra_files.push_back(call.hold);
    // A step that fails says why in git's own words.
    return BoundedWorkspaceGitOutputSaying(cmd.get(), call.limit);
  };
  auto out = run();
  if (timed.ctx.Err().Is(kErrDeadlineExceeded)) return Fail(kErrDeadlineExceeded);
  return out;
}

Result<std::string> ReviewGitOutputForRootWithEnv(const WorkspaceChangeRoot& root, int64_t limit,
                                                  const std::vector<std::pair<std::string, std::string>>& extra,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::nanoseconds timeout) {
  ReviewGitCall call;
  call.limit = limit;
  call.env = extra;
  call.args = args;
  call.timeout = timeout;
  return ReviewGitRun(root, call);
}

}  // namespace kestrune::desktop

namespace kestrune::desktop {

namespace {

bool ReviewUserConfigScope(std::string_view scope) {
  return scope == "system" || scope == "global" || scope == "command";
}

// Settings whose value is a program git starts while it pushes: the ssh command,
// the password prompt, the proxy of the git transport and the credential helpers
// (one list per URL pattern).
bool ReviewPushProgramKey(std::string_view key) {
  if (key == "core.sshcommand" || key == "core.askpass" || key == "core.gitproxy") return true;
  return strings::HasPrefix(key, "credential.") && strings::HasSuffix(key, ".helper");
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ReviewPushConfigOverrides(std::string_view listing,
                                                                                   bool local) {
  std::vector<hostexec::GitConfigEntry> entries = TRY(hostexec::ParseGitConfigList(listing));
  std::map<std::string, std::vector<std::string>> user_values;
  std::set<std::string> foreign;
  // Helpers of every URL pattern make up one list, in the order git reads them.
  std::vector<std::pair<std::string, std::string>> user_helpers;
  bool foreign_helper = false;
  for (const auto& e : entries) {
    if (!ReviewPushProgramKey(e.key)) continue;
    const bool mine = ReviewUserConfigScope(e.scope);
    if (strings::HasPrefix(e.key, "credential.")) {
      if (mine) user_helpers.emplace_back(e.key, e.value);
      else foreign_helper = true;
      continue;
    }
    if (mine) user_values[e.key].push_back(e.value);
    else foreign.insert(e.key);
  }
  // Only the transports that carry a push to where the route goes; "ext" and helpers
  // for other schemes stay refused. A push that git would take over another transport
  // than the route found (the local one with a receive-pack meant for a server, or a
  // server with the local command) is refused by git itself.
  std::vector<std::pair<std::string, std::string>> out;
  if (local) {
    out = {{"protocol.file.allow", "always"}};
  } else {
    out = {{"protocol.http.allow", "always"}, {"protocol.https.allow", "always"}, {"protocol.ssh.allow", "always"}};
  }
  if (foreign_helper) {
    // An empty helper empties the list; the user's own helpers follow it again.
    out.emplace_back("credential.helper", "");
    out.insert(out.end(), user_helpers.begin(), user_helpers.end());
  }
  for (const std::string& key : foreign) {
    const std::vector<std::string>& mine = user_values[key];
    std::string fallback = key == "core.sshcommand" ? "ssh" : "";
    out.emplace_back(key, mine.empty() ? fallback : mine.back());
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ReviewPushConfig(const WorkspaceGitCommandMaker& make,
                                                                          bool local) {
  auto cmd = TRY(make({"config", "--list", "--show-scope", "--show-origin", "-z"}));
  auto listing = BoundedWorkspaceGitOutput(cmd.get(), kReviewGitListingOutput);
  if (!listing) return Fail(listing.error());
  return ReviewPushConfigOverrides(*listing, local);
}

namespace {

bool ReviewURLSchemeChar(bool first, char c) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

bool ReviewHasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A word for the shell that git starts the receive-pack command with.
std::string ReviewShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool ReviewPushURLIsLocal(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && ReviewURLSchemeChar(i == 0, url[i])) ++i;
  if (strings::HasPrefix(url.substr(i), "::")) return false;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) return url.substr(0, sep) == "file";
  const size_t colon = url.find(':'), slash = url.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

Result<ReviewPushRoute> ReviewPushRouteOf(const WorkspaceChangeRoot& root, std::string_view remote,
                                          std::chrono::nanoseconds timeout) {
  if (remote.empty() || ReviewHasControl(remote)) return Fail(ReviewNoPushTarget());
  // git pushes to a configured remote's push URLs (or its URLs), and takes any other
  // name as an address, both rewritten by the url.<base>.insteadOf and pushInsteadOf
  // settings. git shows its own answer for a configured remote, and for a name given
  // as the address of a remote of a name no configuration uses.
  const std::string probe = "kestrune-review-" + Sha256Hex(RandomBytes(16)).substr(0, 16);
  std::string out = TRY(ReviewGitOutputForRootWithEnv(
      root, kReviewGitListingOutput, {}, {"-c", "remote." + probe + ".url=" + std::string(remote), "remote", "-v"},
      timeout));
  std::vector<std::string> named, probed;
  constexpr std::string_view kPush = " (push)";
  for (const std::string& line : strings::Split(out, "\n")) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || !strings::HasSuffix(line, kPush) || line.size() < tab + 1 + kPush.size()) continue;
    std::string_view name = std::string_view(line).substr(0, tab);
    std::string url = line.substr(tab + 1, line.size() - tab - 1 - kPush.size());
    if (name == remote) named.push_back(std::move(url));
    else if (name == probe) probed.push_back(std::move(url));
  }
  ReviewPushRoute route;
  route.urls = named.empty() ? std::move(probed) : std::move(named);
  if (route.urls.empty()) return Fail(ReviewNoPushTarget());
  size_t local = 0;
  for (const std::string& url : route.urls) {
    if (url.empty() || ReviewHasControl(url)) return Fail(ReviewNoPushTarget());
    if (ReviewPushURLIsLocal(url)) ++local;
  }
  if (local != 0 && local != route.urls.size())
    return Fail(i18n::SayError(i18n::text::kReviewPushTargetMixedFmt, std::string(remote)));
  route.local = local != 0;
  return route;
}

Result<std::vector<std::string>> ReviewGitLfsDrivers(std::string_view listing) {
  std::vector<hostexec::GitConfigEntry> entries = TRY(hostexec::ParseGitConfigList(listing));
  std::map<std::string, std::string> programs;
  for (const auto& e : entries) {
    if (strings::HasPrefix(e.key, "filter.") &&
        (strings::HasSuffix(e.key, ".process") || strings::HasSuffix(e.key, ".clean")))
      programs[e.key] = e.value;
  }
  std::set<std::string> drivers;
  for (const auto& [key, value] : programs) {
    std::string_view word = strings::TrimSpace(value);
    word = word.substr(0, std::min(word.find_first_of(" \t"), word.size()));
    word = strings::Trim(word, "'\"");
    if (word == "git-lfs" || strings::HasSuffix(word, "/git-lfs"))
      drivers.insert(key.substr(7, key.rfind('.') - 7));
  }
  return std::vector<std::string>(drivers.begin(), drivers.end());
}

std::string ReviewLocalGitService(std::string_view git_path, std::string_view service) {
  std::vector<std::pair<std::string, std::string>> settings = hostexec::GitSafetySettings();
  const auto& refusals = WorkspaceGitTransportRefusals();
  settings.insert(settings.end(), refusals.begin(), refusals.end());
  settings.insert(settings.end(),
                  {
                      // The clean-up after a push runs with the target's own settings for it.
                      {"receive.autogc", "false"},
                      {"gc.auto", "0"},
                      {"maintenance.auto", "false"},
                      // The references of the repositories whose objects the target
                      // borrows are listed by the command named here.
                      {"core.alternateRefsCommand", "true"},
                      // Updating the work tree of a checked-out branch would check files
                      // out through the target's own filters.
                      {"receive.denyCurrentBranch", "refuse"},
                  });
  std::string cmd = ReviewShellWord(git_path);
  for (const auto& [key, value] : settings) cmd += " -c " + ReviewShellWord(key + "=" + value);
  return cmd + " " + std::string(service);
}

}  // namespace kestrune::desktop
