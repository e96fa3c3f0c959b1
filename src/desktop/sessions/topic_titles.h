// Automatic topic titles: the text rules that turn what the user wrote into a short
// title, the proposals drawn from a session's first user turns and the bookkeeping
// that keeps a later, weaker proposal from replacing a stronger one, and the model
// title asked of the workspace's "deepseek-flash" provider once the conversation has
// a first answer. The App drives them (topic_titler.cpp): from the first message,
// after every save, and in the background for the model title. A title the user gave
// (source "manual"), the model's title ("auto-summary") or a session the user named
// stops all of it.
//
//   if (auto p = AutoTopicTitleProposalFromSession(path); !p.title.empty()) ...
//   auto [title, applied] = AutoTitleTopicFromSession(root, topic, path);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/branch_meta.h"
#include "base/context.h"
#include "desktop/sessions/topic_files.h"
#include "provider/provider.h"

namespace kestrune::desktop {

// The model reference of the model title, resolved in the topic's workspace.
inline constexpr std::string_view kTitleSummaryModelRef = "deepseek-flash";
inline constexpr std::string_view kTitleSummarySystemPrompt =
    "Write a very short title (3-5 words) that summarizes what this conversation is about, based on the "
    "user's question and the assistant's answer. Reply with ONLY the title \u2014 no quotes, no trailing "
    "punctuation \u2014 in the same language as the conversation.";

// Any text as a title: white space runs made one space, the cut set trimmed from
// both ends, at most 18 characters and "…" after a cut (punctuation at the cut
// removed); "" for nothing left or exactly the placeholder "新的会话".
std::string TopicTitleFromText(std::string_view text);
// One stored user message as a title: its preview text, the task of an executor
// hand-off, without the plan-mode prefixes and a leading referenced-context block.
std::string TopicTitleFromUserContent(std::string_view content);
// A title that says nothing ("ok", "好的", ...), also when empty.
bool LowSignalTopicTitle(std::string_view title);
// The best of the turns: the longest (capped at 24 characters), the first turn
// favoured by 3 and one under 5 characters held back by 6; low-signal ones skipped,
// and the first turn's title when none qualifies.
std::string TopicTitleFromUserTurns(const std::vector<std::string>& turns);
// The non-blank titles of the session's user turns in order; none for a file that
// cannot be opened. Reading stops at the first line that is not a message.
std::vector<std::string> TopicTitleUserTurnsFromSession(std::string_view session_path);
std::string TopicTitleFromSession(std::string_view session_path);

// 16 hex digits of the SHA-256 of the stage, NUL and the turns joined by NUL.
std::string TopicTitleBasisHash(int stage, const std::vector<std::string>& turns);
// Stage 3 from the first three turns once there are three, else stage 1 from the
// first; an empty title when there is nothing to propose.
TopicAutoTitleProposal AutoTopicTitleProposalFromSession(std::string_view session_path);
// A higher stage than the one recorded always applies, a lower one never, the same
// one only on other turns.
bool ShouldApplyAutoTopicTitle(std::string_view root, std::string_view topic_id,
                               const TopicAutoTitleProposal& proposal);
struct AutoTopicTitleResult {
  std::string title;
  bool applied = false;
};
// While the topic's title is automatic and the session unnamed, stores the
// session's proposal with source "auto" and records what it came from.
AutoTopicTitleResult AutoTitleTopicFromSession(std::string_view root, std::string_view topic_id,
                                               std::string_view session_path);
// The session has a custom title in its metadata or an entry in its directory's
// titles side file.
bool SessionHasManualDisplayTitle(std::string_view session_path);
// The topic title the session's metadata records, else its titles side-file entry,
// as a title; possibly "".
std::string StoredSessionTopicTitle(std::string_view session_dir, std::string_view session_path,
                                    const agent::BranchMeta& meta);

struct TopicTitleForOpen {
  std::string title, source;  // source "manual" or "auto"
};
// A title for a topic opened while it has none of its own (or the placeholder under
// an automatic source).
std::optional<TopicTitleForOpen> TopicTitleFallbackForOpen(std::string_view root, std::string_view topic_id,
                                                           std::string_view session_path);

// The first user text with content after cleaning and the first answer with
// content; both empty unless both exist.
struct TitleExchange {
  std::string user, answer;
};
TitleExchange FirstExchangeForTitle(std::string_view session_path);
// A user message's text without preview blocks, plan-mode prefixes and a leading
// referenced-context block, trimmed.
std::string TopicTitleCleanUser(std::string_view content);
// The text of the model title request's user message: "User: " and the first 400
// characters of the user text, "\nAssistant: " and the first 600 of the answer.
std::string TitleSummaryUserMessage(std::string_view user, std::string_view answer);
// The model's reply as a title: its first line, white space runs made one space,
// quotes, brackets and punctuation trimmed from both ends, at most 24 characters.
std::string CleanSummaryTitle(std::string_view reply);
// The provider "deepseek-flash" names in the configuration of root (the global
// workspace root for a global topic); none when it names none or it cannot be made.
provider::ProviderPtr TitleSummaryProvider(std::string_view root);
// Asks the provider for a title of the exchange; "" on any failure or an error chunk.
// check, when given, judges the request's user message before it is sent; its error
// sends nothing.
using TitleSummaryCheck = std::function<Error(std::string_view user_message)>;
std::string GenerateSummaryTitle(const Context& ctx, provider::Provider& p, std::string_view user,
                                 std::string_view answer, const TitleSummaryCheck& check = nullptr);

}  // namespace kestrune::desktop
