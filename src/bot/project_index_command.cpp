// The admin commands over the project and session index: list projects and sessions,
// move a chat to a project, attach it to a stored session, and search across the
// projects. Each builds the index afresh and returns the reply text.
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"
#include "bot/project_index.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr size_t kIndexReplyLimit = 20;

std::string JoinedFrom(const std::vector<std::string>& words, size_t from) {
  if (words.size() <= from) return "";
  return Trimmed(Join(std::vector<std::string>(words.begin() + static_cast<ptrdiff_t>(from), words.end()), " "));
}

}  // namespace

std::string ParseUseProjectSelector(std::string_view text) {
  const auto words = Fields(text);
  if (words.size() < 2 || !EqualFold(words[0], "/use")) return "";
  if (words.size() >= 3 && EqualFold(words[1], "project")) return JoinedFrom(words, 2);
  return JoinedFrom(words, 1);
}

std::string ParseSessionsQuery(std::string_view text) {
  const auto words = Fields(text);
  if (words.size() < 2) return "";
  return JoinedFrom(words, EqualFold(words[1], "search") ? 2 : 1);
}

std::string ParseAttachSessionSelector(std::string_view text) {
  const auto words = Fields(text);
  if (words.size() < 3 || !EqualFold(words[0], "/attach") || !EqualFold(words[1], "session")) return "";
  return JoinedFrom(words, 2);
}

std::string HandleProjectsCommand(BotGateway& gw, std::string_view text) {
  std::string_view rest = TrimSpace(text);
  const size_t space = rest.find_first_of(" \t\n\r\v\f");
  rest = space == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(space));
  return FormatBotProjects(BuildProjectIndex(gw.IndexSource()), rest, kIndexReplyLimit);
}

std::string HandleUseProjectCommand(BotGateway& gw, const std::string& key, std::string_view text) {
  const std::string selector = ParseUseProjectSelector(text);
  if (selector.empty()) return texts::Said(texts::kUseUsage);
  if (IsDefaultBotSelector(selector)) {
    gw.SetSessionRuntimeOverride(key, false, {});
    return texts::Said(texts::kUseReset);
  }
  const auto projects = BuildProjectIndex(gw.IndexSource());
  auto picked = ResolveBotProject(projects, selector);
  if (picked.match) {
    SessionRuntimeOverride ov;
    ov.channel.workspace_root = picked.match->root;
    ov.label = "project:" + picked.match->id;
    gw.SetSessionRuntimeOverride(key, true, std::move(ov));
    return i18n::SayF(texts::kUseDoneFormat, picked.match->id, picked.match->name, DisplayBotPath(picked.match->root));
  }
  if (picked.candidates.empty()) return texts::Said(texts::kUseNoMatch);
  return texts::Said(texts::kUseSeveral) + FormatBotProjects(picked.candidates, "", kIndexReplyLimit);
}

std::string HandleSessionsCommand(BotGateway& gw, std::string_view text) {
  const BotIndexSource src = gw.IndexSource();
  const auto sessions = BuildSessionIndex(src, BuildProjectIndex(src));
  return FormatBotSessions(sessions, ParseSessionsQuery(text), kIndexReplyLimit);
}

std::string HandleAttachSessionCommand(BotGateway& gw, const std::string& key, std::string_view text) {
  const std::string selector = ParseAttachSessionSelector(text);
  if (selector.empty()) return texts::Said(texts::kAttachUsage);
  const BotIndexSource src = gw.IndexSource();
  const auto projects = BuildProjectIndex(src);
  auto picked = ResolveBotSession(BuildSessionIndex(src, projects), selector);
  if (!picked.match) {
    if (picked.candidates.empty()) return texts::Said(texts::kAttachNoMatch);
    return texts::Said(texts::kAttachSeveral) + FormatBotSessions(picked.candidates, "", kIndexReplyLimit);
  }
  const BotSessionEntry& s = *picked.match;
  if (s.session_path.empty()) return texts::Said(texts::kAttachNoPath);
  std::error_code ec;
  const auto status = std::filesystem::status(s.session_path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return texts::Said(texts::kAttachMissing) + DisplayBotPath(s.session_path);
  }
  std::string root = s.workspace_root;
  if (root.empty()) root = BotProjectForPath(projects, s.session_path).root;
  SessionRuntimeOverride ov;
  ov.channel.workspace_root = root;
  ov.session_path = s.session_path;
  ov.label = "session:" + s.id;
  gw.SetSessionRuntimeOverride(key, true, std::move(ov));
  return i18n::SayF(texts::kAttachDoneFormat, s.id, FirstNonEmptyString({s.project_name, BotProjectName(root), "global"}),
                 DisplayBotPath(s.session_path));
}

std::string HandleProjectSearchCommand(BotGateway& gw, const Context& ctx, std::string_view text,
                                       const BotSearchOptions& opts) {
  const auto words = Fields(text);
  if (words.size() < 3 || !EqualFold(words[1], "all")) return texts::Said(texts::kSearchUsage);
  auto [search_ctx, cancel] = WithTimeout(ctx, opts.deadline);
  auto results = SearchBotProjects(search_ctx, BuildProjectIndex(gw.IndexSource()), JoinedFrom(words, 2),
                                   static_cast<int64_t>(kIndexReplyLimit), opts);
  cancel();
  if (!results) return texts::Said(texts::kSearchFailed) + i18n::SaidCause(results.error());
  return FormatBotProjectSearchResults(*results, kIndexReplyLimit);
}

}  // namespace kestrune::bot
