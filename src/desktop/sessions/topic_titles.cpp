/*
 * Turns what was said in a session into a short topic title: by local rules on the user's turns,
 * from titles already stored with the session, or from a model's reply. Transcripts are read
 * through ForEachTitleMessage, whose callback decides when to stop, and TopicTitleFromText shapes
 * local text, with "" meaning that there is nothing to propose. The automatic path goes from turns
 * to a proposal, compares its stage and basis hash with the recorded ones and only then stores the
 * title, followed by the record. The model path is a chain of separate steps: extract the first
 * exchange, make the provider, send the request and clean the reply. No state is held here between
 * calls.
 */
#include "desktop/sessions/topic_titles.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>

#include "agent/transcript/handoff.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/providers.h"
#include "control/compose.h"
#include "desktop/sessions/session_side_files.h"
#include "textutil/referenced_context.h"

namespace kestrune::desktop {

namespace {

// Space, tab, CR, LF, then the Chinese and ASCII sentence marks, quotes and brackets.
constexpr std::string_view kTopicTitleCutSet =
    " \t\r\n，。！？；：、,.!?;:\"'`“”‘’()（）[]【】";
// Needs no CR or LF, because CleanSummaryTitle cuts at the first line break before it trims with
// this set.
constexpr std::string_view kSummaryTitleCutSet =
    " \t`\"'“”‘’「」『』《》()（）[]【】.。!！?？;；:：,，、";
// Counts the kept characters only: with the ellipsis a cut title can reach 19.
constexpr size_t kTopicTitleMaxRunes = 18;
constexpr size_t kSummaryTitleMaxRunes = 24;
constexpr size_t kTitleScoreCap = 24;
constexpr size_t kTitleSummaryUserRunes = 400;
constexpr size_t kTitleSummaryAnswerRunes = 600;

// Compared with text already lower-cased and stripped of the cut set, so an entry with a capital
// or an outer punctuation mark would never match. The array size has to follow the list, as a
// missing entry would leave an empty string in it.
constexpr std::array<std::string_view, 21> kLowSignalTopicTitles = {
    "ok", "okay", "yes", "yep", "go on", "continue", "thanks", "thank you", "嗯", "好", "对",
    "好的", "好啊", "继续", "继续吧", "明白", "是的", "可以", "收到", "采用建议", "采纳建议"};

// Covers Unicode's punctuation categories only; symbols such as "+" and "$" belong to others and
// survive at a cut.
bool TopicTitleIsPunct(char32_t r) {
  if (!strings::ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// The first n runes of s (an invalid byte counts as one).
std::string_view TopicTitleFirstRunes(std::string_view s, size_t n) {
  // Moves by whole decoded runes, so the cut never splits a UTF-8 sequence. The result is a view
  // into s and must not outlive it.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += strings::DecodeRune(s, pos).size;
  return s.substr(0, pos);
}

std::string TopicTitleCollapseSpace(std::string_view s) { return strings::Join(strings::Fields(s), " "); }

// Reads the session's messages one per line, role and content only, until fn says
// stop, the file ends or a line is not such a message.
void ForEachTitleMessage(std::string_view session_path,
                         const std::function<bool(const std::string& role, const std::string& content)>& fn) {
  std::string path = strings::Trimmed(session_path);
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  for (std::string line; std::getline(in, line);) {
    if (strings::IsBlank(line)) continue;
    // Parsing without exceptions turns a malformed line into a discarded value. A JSON null, like
    // a missing or null field, passes as empty text, while a wrong type ends the scan; messages
    // already handed to fn stay delivered.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded() || !(v.is_object() || v.is_null())) return;
    std::string role, content;
    if (v.is_object()) {
      auto r = v.find("role");
      auto c = v.find("content");
      if (r != v.end() && !r->is_null()) {
        if (!r->is_string()) return;
        role = r->get<std::string>();
      }
      if (c != v.end() && !c->is_null()) {
        if (!c->is_string()) return;
        content = c->get<std::string>();
      }
    }
    if (!fn(role, content)) return;
  }
}

// The map is keyed by file name without directory, so it has to be the one loaded from the
// session's own directory.
std::string TopicTitleEntryOf(const SessionTitleMap& titles, std::string_view session_path) {
  auto it = titles.find(filepath::Base(session_path));
  return it == titles.end() ? "" : it->second;
}

}  // namespace

std::string TopicTitleFromText(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return "";
  // White space is collapsed before the length is measured, so runs of blanks or line breaks do
  // not use up the limit: "  Fix the   parser!! " becomes "Fix the parser".
  std::string collapsed = TopicTitleCollapseSpace(trimmed);
  std::string title(strings::Trim(collapsed, kTopicTitleCutSet));
  if (title.empty()) return "";
  if (strings::RuneCount(title) > kTopicTitleMaxRunes) {
    // Twenty letters "abcdefghijklmnopqrst" become "abcdefghijklmnopqr…". head points into title,
    // so the new string is completed before it is assigned over the old one.
    std::string_view head = TopicTitleFirstRunes(title, kTopicTitleMaxRunes);
    title = std::string(strings::TrimRightFunc(head, TopicTitleIsPunct)) + "…";
  }
  // Tested last so that a placeholder wrapped in quotes or blanks is caught too.
  if (title == kNewTopicPlaceholderTitle) return "";
  return title;
}

// The order matters: the referenced-context block is removed only at the start of the text, so
// whatever stands before it has to go first.
std::string TopicTitleFromUserContent(std::string_view content) {
  std::string text = agent::HandoffTask(agent::UserPreviewText(content));
  text = textutil::StripReferencedContextPrefix(control::StripComposePrefixes(text));
  return TopicTitleFromText(text);
}

bool LowSignalTopicTitle(std::string_view title) {
  std::string lowered = strings::ToLower(strings::TrimSpace(title));
  // "OK!" is reduced to "ok" and found in the list; a title made only of marks leaves nothing and
  // counts as low signal too. core points into lowered, which must stay alive until the search is
  // done.
  std::string_view core = strings::Trim(lowered, kTopicTitleCutSet);
  if (core.empty()) return true;
  return std::ranges::find(kLowSignalTopicTitles, core) != kLowSignalTopicTitles.end();
}

std::string TopicTitleFromUserTurns(const std::vector<std::string>& turns) {
  std::string best;
  bool found = false;
  long best_score = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    // Turns read from a session are titles already, and shaping them again changes nothing: 18
    // characters plus "…" make 19, are cut to the same 18 and get the "…" back.
    std::string title = TopicTitleFromText(turns[i]);
    if (title.empty() || LowSignalTopicTitle(title)) continue;
    size_t runes = strings::RuneCount(title);
    // A first turn "Fix bug" scores 7 + 3 = 10 and loses to a later "Add config parser" with 17.
    long score = static_cast<long>(std::min(runes, kTitleScoreCap));
    if (i == 0) score += 3;
    if (runes < 5) score -= 6;
    // The flag is needed because scores can be negative: a three-character later turn has 3 - 6 =
    // -3 and must still win when it is alone. The strict comparison leaves a tie to the earlier
    // turn.
    if (!found || score > best_score) {
      best = std::move(title);
      best_score = score;
      found = true;
    }
  }
  if (found) return best;
  // Reached when each turn was empty or low signal; a session that holds only "ok" is then titled
  // "ok".
  return turns.empty() ? "" : TopicTitleFromText(turns.front());
}

std::vector<std::string> TopicTitleUserTurnsFromSession(std::string_view session_path) {
  std::vector<std::string> turns;
  ForEachTitleMessage(session_path, [&](const std::string& role, const std::string& content) {
    if (role != provider::kRoleUser) return true;
    // A message that cleans to nothing is dropped, so positions and counts in the result refer to
    // usable turns and not to user messages.
    if (std::string title = TopicTitleFromUserContent(content); !strings::IsBlank(title))
      turns.push_back(std::move(title));
    return true;
  });
  return turns;
}

std::string TopicTitleFromSession(std::string_view session_path) {
  std::vector<std::string> turns = TopicTitleUserTurnsFromSession(session_path);
  return turns.empty() ? "" : TopicTitleFromUserTurns(turns);
}

std::string TopicTitleBasisHash(int stage, const std::vector<std::string>& turns) {
  std::string basis = std::to_string(stage);
  // The NUL bytes keep the parts apart: without them the turns "ab", "c" and "a", "bc" would hash
  // alike. Any change to this layout makes the hashes already recorded differ, so proposals of the
  // same stage would apply once more.
  basis.push_back('\0');
  basis += strings::Join(turns, std::string_view("\0", 1));
  return Sha256Hex(basis).substr(0, 16);
}

TopicAutoTitleProposal AutoTopicTitleProposalFromSession(std::string_view session_path) {
  std::vector<std::string> turns = TopicTitleUserTurnsFromSession(session_path);
  if (turns.empty()) return {};
  // The stage is also the number of turns used. Two turns still give stage 1 from the first alone;
  // five give stage 3 from the first three, so later turns no longer alter the proposal.
  int stage = turns.size() >= 3 ? 3 : 1;
  std::vector<std::string> basis(turns.begin(), turns.begin() + stage);
  std::string title = TopicTitleFromUserTurns(basis);
  if (title.empty()) return {};
  return {title, stage, static_cast<int>(turns.size()), TopicTitleBasisHash(stage, basis)};
}

bool ShouldApplyAutoTopicTitle(std::string_view root, std::string_view topic_id,
                               const TopicAutoTitleProposal& proposal) {
  if (proposal.stage <= 0 || proposal.basis_hash.empty()) return false;
  TopicAutoTitleMetaMap all = LoadTopicAutoTitleMeta(root);
  // A topic without a record is compared with a default-constructed one.
  TopicAutoTitleMeta stored;
  if (auto it = all.find(std::string(topic_id)); it != all.end()) stored = it->second;
  if (proposal.stage != stored.stage) return proposal.stage > stored.stage;
  return proposal.basis_hash != stored.basis_hash;
}

AutoTopicTitleResult AutoTitleTopicFromSession(std::string_view root, std::string_view topic_id,
                                               std::string_view session_path) {
  TopicStringMap sources = LoadTopicTitleSources(root);
  auto source = sources.find(std::string(topic_id));
  // A topic with no recorded source is left alone here, unlike in TopicTitleFallbackForOpen, which
  // treats a missing source as automatic.
  if (source == sources.end() || strings::TrimSpace(source->second) != kTopicTitleSourceAuto) return {};
  if (SessionHasManualDisplayTitle(session_path)) return {};
  TopicAutoTitleProposal proposal = AutoTopicTitleProposalFromSession(session_path);
  if (proposal.title.empty() || !ShouldApplyAutoTopicTitle(root, topic_id, proposal)) return {};
  // The title may stay the same while the stage rises from 1 to 3. Recording that keeps a later
  // stage 1 proposal from applying, and applied stays false because the title did not change.
  if (proposal.title == LoadTopicTitle(root, topic_id)) {
    (void)RecordTopicAutoTitleMeta(root, topic_id, proposal);
    return {proposal.title, false};
  }
  // A true value is an error. Nothing is recorded then, so the same proposal qualifies again on
  // the next call; recording first would block that retry.
  if (SetTopicTitleWithSource(root, topic_id, proposal.title, kTopicTitleSourceAuto)) return {};
  (void)RecordTopicAutoTitleMeta(root, topic_id, proposal);
  return {proposal.title, true};
}

bool SessionHasManualDisplayTitle(std::string_view session_path) {
  std::string path = strings::Trimmed(session_path);
  if (path.empty()) return false;
  // Metadata that fails to load, is not found or has a blank title does not settle the question;
  // the side file is asked next.
  if (auto loaded = agent::LoadBranchMeta(path); loaded && loaded->found && !strings::IsBlank(loaded->meta.custom_title))
    return true;
  std::string dir = filepath::Dir(path);
  // A bare file name gives "." as its directory, which would make the lookup depend on the
  // process's working directory.
  if (dir == "." || dir == "/") return false;
  return !strings::IsBlank(TopicTitleEntryOf(LoadSessionTitles(dir), path));
}

std::string StoredSessionTopicTitle(std::string_view session_dir, std::string_view session_path,
                                    const agent::BranchMeta& meta) {
  // The test is on the shaped title, so a recorded placeholder or mere punctuation falls through
  // to the side file.
  if (std::string title = TopicTitleFromText(meta.topic_title); !title.empty()) return title;
  return TopicTitleFromText(TopicTitleEntryOf(LoadSessionTitles(session_dir), session_path));
}

std::optional<TopicTitleForOpen> TopicTitleFallbackForOpen(std::string_view root, std::string_view topic_id,
                                                           std::string_view session_path) {
  std::string id = strings::Trimmed(topic_id);
  std::string path = strings::Trimmed(session_path);
  if (id.empty() || path.empty()) return std::nullopt;
  std::string title = LoadTopicTitle(root, id);
  TopicStringMap sources = LoadTopicTitleSources(root);
  std::string source;
  if (auto it = sources.find(id); it != sources.end()) source = strings::Trimmed(it->second);
  if (!title.empty()) {
    // The topic keeps a real title under any source, and also the placeholder itself if the user
    // chose it.
    if (title != kNewTopicPlaceholderTitle || source == kTopicTitleSourceManual) return std::nullopt;
  } else {
    // Stored titles are consulted only when the topic has no title at all; a placeholder goes
    // straight to the derivation below.
    std::string dir = filepath::Dir(path);
    auto loaded = agent::LoadBranchMeta(path);
    std::string stored = loaded && loaded->found
                             ? StoredSessionTopicTitle(dir, path, loaded->meta)
                             : TopicTitleFromText(TopicTitleEntryOf(LoadSessionTitles(dir), path));
    // Handed out as "manual", a source that AutoTitleTopicFromSession refuses to overwrite.
    if (!stored.empty()) return TopicTitleForOpen{stored, std::string(kTopicTitleSourceManual)};
  }
  if (source.empty() || source == kTopicTitleSourceAuto) {
    if (std::string derived = TopicTitleFromSession(path); !derived.empty())
      return TopicTitleForOpen{derived, std::string(kTopicTitleSourceAuto)};
  }
  return std::nullopt;
}

// Unlike TopicTitleFromUserContent, keeps the full length and does not extract a hand-off task,
// since the result goes into the model's prompt and not into a title.
std::string TopicTitleCleanUser(std::string_view content) {
  std::string text = control::StripComposePrefixes(agent::UserPreviewText(content));
  return strings::Trimmed(textutil::StripReferencedContextPrefix(text));
}

TitleExchange FirstExchangeForTitle(std::string_view session_path) {
  TitleExchange found;
  ForEachTitleMessage(session_path, [&](const std::string& role, const std::string& content) {
    // Text that cleans to nothing leaves its slot empty, so the next message of that role is
    // tried. The scan ends as soon as both slots are filled, which spares reading the rest of a
    // long session.
    if (role == provider::kRoleUser && found.user.empty()) {
      found.user = TopicTitleCleanUser(content);
    } else if (role == provider::kRoleAssistant && found.answer.empty()) {
      found.answer = strings::Trimmed(content);
    }
    return found.user.empty() || found.answer.empty();
  });
  if (found.user.empty() || found.answer.empty()) return {};
  return found;
}

std::string TitleSummaryUserMessage(std::string_view user, std::string_view answer) {
  // Blanks are trimmed before counting, so they take nothing from the 400 and 600 character
  // allowances.
  std::string_view u = TopicTitleFirstRunes(strings::TrimSpace(user), kTitleSummaryUserRunes);
  std::string_view a = TopicTitleFirstRunes(strings::TrimSpace(answer), kTitleSummaryAnswerRunes);
  return "User: " + std::string(u) + "\nAssistant: " + std::string(a);
}

std::string CleanSummaryTitle(std::string_view reply) {
  // Trimming comes before the line cut: a reply that starts with a line break would otherwise have
  // an empty first line.
  std::string_view text = strings::TrimSpace(reply);
  if (size_t cut = text.find_first_of("\r\n"); cut != std::string_view::npos) text = text.substr(0, cut);
  std::string collapsed = TopicTitleCollapseSpace(strings::TrimSpace(text));
  std::string title(strings::Trim(collapsed, kSummaryTitleCutSet));
  // No ellipsis is added here. The trim after the cut removes a space that the 24th character may
  // have been.
  if (strings::RuneCount(title) > kSummaryTitleMaxRunes)
    title = strings::Trimmed(TopicTitleFirstRunes(title, kSummaryTitleMaxRunes));
  return title;
}

// A configuration that does not load, a model that does not resolve and a provider that cannot be
// made all end in a null pointer. The caller has to test for it, because GenerateSummaryTitle
// takes a reference.
provider::ProviderPtr TitleSummaryProvider(std::string_view root) {
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return nullptr;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(*cfg, kTitleSummaryModelRef);
  // Without the key it needs (none stored, or held back from a host the workspace
  // names before it is trusted) the request could only fail, after the conversation
  // had already left the machine.
  if (!entry || !entry->Configured()) return nullptr;
  provider::Config c;
  c.name = entry->name;
  c.base_url = entry->base_url;
  c.model = entry->model;
  c.api_key = entry->APIKey();
  // No effort at all: the clients that know "off" read it as no effort given, and the
  // others refuse the word, which would leave every such provider without titles.
  c.extra = {{"proxy_spec", config::NetworkProxySettings(*cfg)}};
  auto made = provider::New(entry->kind, c);
  if (!made) return nullptr;
  return *made;
}

std::string GenerateSummaryTitle(const Context& ctx, provider::Provider& p, std::string_view user,
                                 std::string_view answer, const TitleSummaryCheck& check) {
  provider::Request req;
  req.messages.resize(2);
  req.messages[0].role = provider::kRoleSystem;
  req.messages[0].content = kTitleSummarySystemPrompt;
  req.messages[1].role = provider::kRoleUser;
  req.messages[1].content = TitleSummaryUserMessage(user, answer);
  // Runs on the finished message, so it judges exactly the shortened text that would be sent, and
  // before Stream, so a refusal sends nothing.
  if (check)
    if (Error err = check(req.messages[1].content)) return "";
  req.temperature = 0;
  // Counts the model's tokens, not characters; the character limit is applied separately by
  // CleanSummaryTitle.
  req.max_tokens = 24;
  auto stream = p.Stream(ctx, req);
  if (!stream) return "";
  std::string text;
  // The producer closes the queue after its last chunk, also once ctx has ended.
  while (auto chunk = (*stream)->Recv(Context::Background())) {
    // Text received so far is discarded, so a reply that broke off never becomes a title. Chunks
    // that are neither errors nor text are passed over.
    if (chunk->type == provider::ChunkType::kError) return "";
    if (chunk->type == provider::ChunkType::kText) text += chunk->text;
  }
  return CleanSummaryTitle(text);
}

}  // namespace kestrune::desktop
