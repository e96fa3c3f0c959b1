// The desktop's automatic topic titles: the first message, the refinement after
// every save and the model title in the background, each putting a new title on the
// topic's tabs and sessions and announcing the tree.
#include <utility>

#include "agent/store/branch_meta.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/sessions/topic_titles.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"

namespace kestrune::desktop {

namespace {

// A copy of what titling needs from a tab, so the work after it runs without the registry's lock.
// The shared ctrl keeps the controller alive even if the tab drops it meanwhile.
struct TopicTitleTarget {
  std::string topic, root;  // the root is "" for the global project
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string tab_session_path;
};

// The caller holds the registry's lock over the tab's fields.
TopicTitleTarget TopicTitleTargetOf(const WorkspaceTab& tab) {
  TopicTitleTarget t;
  t.topic = strings::Trimmed(tab.place.topic_id);
  // Only the scope "global" leaves root empty; any other scope, a blank one included, takes the
  // tab's normalized workspace root.
  if (strings::TrimSpace(tab.place.scope) != "global")
    t.root = NormalizeProjectRoot(tab.place.workspace_root);
  t.ctrl = tab.ctrl;
  t.tab_session_path = strings::Trimmed(tab.session_path);
  return t;
}

std::string TopicTitleInflightKey(std::string_view root, std::string_view topic) {
  std::string key(root);
  // The NUL keeps the two parts apart: root "a" with topic "bc" and root "ab" with topic "c" would
  // otherwise both give "abc" and block each other.
  key.push_back('\0');
  key += topic;
  return key;
}

}  // namespace

TopicTitler::TopicTitler(TabRegistry& registry, SessionsService& sessions, KnowledgeBridge& knowledge,
                         Options options)
    : registry_(registry), sessions_(sessions), knowledge_(knowledge), options_(std::move(options)) {}

bool TopicTitler::MaybeAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab,
                                                   std::string_view text) {
  if (!tab) return false;
  TopicTitleTarget t;
  {
    // The lock covers the copy only. UpdateOpenTopicTitle below takes the same registry's lock for
    // writing, so this one must be gone by then.
    auto lock = registry_.LockForReading();
    t = TopicTitleTargetOf(*tab);
  }
  if (t.topic.empty()) return false;
  std::string_view input = strings::TrimSpace(text);
  // The test runs on the trimmed text, so "  /help me" counts as a command too.
  if (input.empty() || input.starts_with('/')) return false;
  if (sessions_.TopicTitleSource(t.root, t.topic) != kTopicTitleSourceAuto) return false;
  std::string stored = LoadTopicTitle(t.root, t.topic);
  // Passes when no title is stored or the placeholder still stands; once "好的" has become the
  // title, a second message stops here.
  if (!stored.empty() && stored != kNewTopicPlaceholderTitle) return false;
  // The controller's session path comes first; the one recorded on the tab serves when there is no
  // controller or it reports a blank path.
  std::string path = t.ctrl ? strings::Trimmed(t.ctrl->SessionPath()) : "";
  if (path.empty()) path = t.tab_session_path;
  if (SessionHasManualDisplayTitle(path)) return false;
  std::string title = TopicTitleFromUserContent(input);
  if (title.empty()) return false;
  // The title is stored before it is shown: on a failure the tabs and sessions keep the old one,
  // in step with the stored title.
  if (Error err = sessions_.SetTopicTitleWithSource(t.root, t.topic, title, kTopicTitleSourceAuto)) {
    log::Warn("desktop: automatic topic title", {{"topic", t.topic}, {"err", err}});
    return false;
  }
  UpdateOpenTopicTitle(t.topic, title);
  UpdateTopicSessionTitles(t.topic, title);
  options_.project_tree_changed();
  return true;
}

// The result speaks only of the refinement from the session; the model title is started whether or
// not that changed anything.
bool TopicTitler::MaybeAutoTitleTopic(WorkspaceTab& tab) {
  TopicTitleTarget t;
  {
    auto lock = registry_.LockForReading();
    t = TopicTitleTargetOf(tab);
  }
  if (t.topic.empty() || !t.ctrl) return false;
  if (sessions_.TopicTitleSource(t.root, t.topic) != kTopicTitleSourceAuto) return false;
  std::string path = strings::Trimmed(t.ctrl->SessionPath());
  if (path.empty() || SessionHasManualDisplayTitle(path)) return false;
  AutoTopicTitleResult result = AutoTitleTopicFromSession(t.root, t.topic, path);
  if (result.applied) {
    UpdateOpenTopicTitle(t.topic, result.title);
    UpdateTopicSessionTitles(t.topic, result.title);
    options_.project_tree_changed();
  }
  // Outside the if on purpose of order: it follows the refinement's tab and session updates, and
  // reads the title's source again itself, so it needs nothing from result.
  MaybeSummarizeTopicTitle(tab.id, t.root, t.topic, path);
  return result.applied;
}

void TopicTitler::MaybeSummarizeTopicTitle(std::string_view tab_id, std::string_view root,
                                           std::string_view topic_id, std::string_view session_path) {
  std::string topic = strings::Trimmed(topic_id);
  std::string path = strings::Trimmed(session_path);
  if (topic.empty() || path.empty()) return;
  std::string key = TopicTitleInflightKey(root, topic);
  {
    // An early look that spares reading the transcript while a request runs. It reserves nothing;
    // the insert below does.
    std::lock_guard lock(title_sum_mu_);
    if (title_sum_inflight_.contains(key)) return;
  }
  // A stored model title has the source "auto-summary", so later saves end here and a topic that
  // got its model title is not asked about again.
  if (sessions_.TopicTitleSource(root, topic) != kTopicTitleSourceAuto) return;
  TitleExchange exchange = FirstExchangeForTitle(path);
  if (exchange.user.empty() || exchange.answer.empty()) return;
  {
    std::lock_guard lock(title_sum_mu_);
    // Two callers can both pass the early look; the insert under the lock lets one of them
    // through, and from here the key must be released.
    if (!title_sum_inflight_.insert(key).second) return;
  }
  const std::chrono::nanoseconds deadline = options_.title_deadline();
  // The task outlives this call, so it owns strings made from the views. It also uses this, so the
  // titler must outlive the task.
  options_.go("topicTitleSummary", [this, key, deadline, tab = std::string(tab_id), root = std::string(root),
                                    topic, exchange = std::move(exchange)] {
    // Takes the key out on every return below, whether there is no provider, no title or a failed
    // store; a key left behind would block the topic's model title for good. The reference is to
    // the lambda's own copy of key.
    struct Release {
      TopicTitler* titler;
      const std::string& key;
      ~Release() {
        std::lock_guard lock(titler->title_sum_mu_);
        titler->title_sum_inflight_.erase(key);
      }
    } release{this, key};
    // A blank root is replaced only for choosing the provider; the title is still read and stored
    // under the blank root.
    provider::ProviderPtr p = TitleSummaryProvider(root.empty() ? GlobalWorkspaceRoot() : root);
    if (!p) return;
    // Derived from the shared context, so the request ends at its deadline or at CancelRequests,
    // whichever comes first.
    CancelableContext ctx = WithTimeout(title_sum_ctx_.ctx, deadline);
    // The exact text that would leave the machine is what the check judges.
    auto check = [&](std::string_view sent) {
      return knowledge_.RequireSensitiveSubmissionAuthorization(tab, sent, "");
    };
    std::string title = GenerateSummaryTitle(ctx.ctx, *p, exchange.user, exchange.answer, check);
    ctx.cancel();
    // The source is read again because the user may have named the topic while the model was
    // answering; a manual title then stays and the reply is dropped.
    if (title.empty() || sessions_.TopicTitleSource(root, topic) != kTopicTitleSourceAuto) return;
    if (title == LoadTopicTitle(root, topic)) return;
    if (Error err = sessions_.SetTopicTitleWithSource(root, topic, title, kTopicTitleSourceAutoSummary)) {
      log::Warn("desktop: model topic title", {{"topic", topic}, {"err", err}});
      return;
    }
    UpdateOpenTopicTitle(topic, title);
    UpdateTopicSessionTitles(topic, title);
    options_.project_tree_changed();
  });
}

void TopicTitler::UpdateOpenTopicTitle(std::string_view topic_id, std::string_view title) {
  if (strings::IsBlank(topic_id) || strings::IsBlank(title)) return;
  // TabsOnTopicLocked relies on the caller's lock, and the loop changes tab fields that other
  // threads read under it.
  auto lock = registry_.LockForWriting();
  for (const auto& tab : registry_.TabsOnTopicLocked(topic_id)) tab->place.topic_title = std::string(title);
}

void TopicTitler::UpdateTopicSessionTitles(std::string_view topic_id, std::string_view title) {
  std::string topic = strings::Trimmed(topic_id);
  if (topic.empty() || strings::IsBlank(title)) return;
  // A session whose metadata cannot be written is passed over and the rest still get the title; a
  // directory's index is invalidated only after a write that succeeded.
  for (const std::string& dir : options_.known_session_dirs()) {
    for (const TopicSessionMatch& match : TopicSessionMatches(dir, topic)) {
      Error err = agent::UpdateBranchMetaPreserveUpdated(
          match.path, [&](agent::BranchMeta& m) { m.topic_title = std::string(title); });
      if (!err) InvalidateTopicSessionIndex(dir);
    }
  }
}

// Counts from the insert, before the background task has begun, until the task ends.
size_t TopicTitler::TopicTitleRequestsInFlight() {
  std::lock_guard lock(title_sum_mu_);
  return title_sum_inflight_.size();
}

// The context is not made anew afterwards, so requests started later would begin with a cancelled
// one; call it at shutdown only.
void TopicTitler::CancelRequests() {
  title_sum_ctx_.cancel();
}

}  // namespace kestrune::desktop
