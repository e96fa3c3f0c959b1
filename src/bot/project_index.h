// The projects and stored sessions a chat can be pointed at, indexed afresh for each
// admin command from the gateway's settings, its live chats and overrides and the
// session files on disk; the reply texts of the index commands; and the paths of
// projects and sessions in the one form that the gateway compares and stores them in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "bot/types.h"

namespace kestrune::bot {

class BotGateway;

// Trimmed, made absolute against the working directory (as given when that cannot
// be read) and cleaned; "" for a blank path.
std::string CanonicalBotPath(std::string_view path);
// The last element of the canonical path ("/" itself for the root).
std::string BotProjectName(std::string_view path);
// The canonical path with the home directory shown as "~".
std::string DisplayBotPath(std::string_view path);
// White space runs as one blank, trimmed, cut to limit characters with "…" (limit > 0).
std::string SingleLineBotText(std::string_view text, size_t limit);
std::string FirstNonEmptyString(const std::vector<std::string>& texts);
// "path:" and the trimmed path; "" for a blank path.
std::string BotSessionTarget(std::string_view path);
// The canonical session file a target names ("path:…" or an absolute ".jsonl"), else "".
std::string BotSessionPathFromTarget(std::string_view target);
// RFC 3339 with or without fractional seconds; the zero time otherwise.
Time ParseBotMappingUpdatedAt(std::string_view text);
// The first 8 bytes of the trimmed key.
std::string ShortBotID(std::string_view key);
// Generated and dependency folders that the search never enters.
bool ShouldSkipBotSearchDir(std::string_view name);

struct BotProjectEntry {
  std::string id;  // "p1", "p2", … in index order
  std::string name;
  std::string root;  // canonical
  std::vector<std::string> sources;
};

struct BotSessionEntry {
  std::string id;  // "s1", "s2", … in index order
  std::string project_id;
  std::string project_name;
  std::string workspace_root;
  // "path:" and the file, or a mapping's session value as written.
  std::string session_id;
  std::string session_path;
  std::string remote_id;
  std::string connection_id;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  std::string scope;
  std::string preview;
  std::string topic_title;
  Time last_activity_at;
  // Where it was found, joined by ",".
  std::string source;
};

struct BotProjectSearchResult {
  std::string project_id;
  std::string project_name;
  std::string path;
  int64_t line = 0;
  std::string text;
};

// What the index reads of a gateway, copied at once.
struct BotIndexSource {
  std::string workspace_root;
  std::map<Platform, ChannelConfig> channels;
  std::map<std::string, ChannelConfig> connection_channels;
  std::vector<RouteConfig> routes;
  // Session key and workspace root of each live chat session and each override.
  std::vector<std::pair<std::string, std::string>> active;
  std::vector<std::pair<std::string, std::string>> overrides;
};

std::vector<BotProjectEntry> BuildProjectIndex(const BotIndexSource& src);
std::vector<BotSessionEntry> BuildSessionIndex(const BotIndexSource& src, const std::vector<BotProjectEntry>& projects);

// The project whose root holds path, the longest root winning; an empty entry for none.
BotProjectEntry BotProjectForPath(const std::vector<BotProjectEntry>& projects, std::string_view path);

// One match, or none and the candidates (possibly none).
template <class Entry>
struct BotSelection {
  std::optional<Entry> match;
  std::vector<Entry> candidates;
};
BotSelection<BotProjectEntry> ResolveBotProject(const std::vector<BotProjectEntry>& projects, std::string_view selector);
BotSelection<BotSessionEntry> ResolveBotSession(const std::vector<BotSessionEntry>& sessions, std::string_view selector);
std::vector<BotProjectEntry> FilterBotProjects(const std::vector<BotProjectEntry>& projects, std::string_view query);
std::vector<BotSessionEntry> FilterBotSessions(const std::vector<BotSessionEntry>& sessions, std::string_view query);
bool BotSessionMatchesQuery(std::string_view lower_query, const BotSessionEntry& s);

std::string FormatBotProjects(const std::vector<BotProjectEntry>& projects, std::string_view query, size_t limit);
std::string FormatBotSessions(const std::vector<BotSessionEntry>& sessions, std::string_view query, size_t limit);
std::string FormatBotProjectSearchResults(const std::vector<BotProjectSearchResult>& results, size_t limit);

// How the cross-project search runs: rg is looked up on path_list (the process's
// search path when unset), and the whole search ends after deadline.
struct BotSearchOptions {
  std::optional<std::string> path_list;
  std::chrono::nanoseconds deadline = std::chrono::seconds(8);
};

// The matching lines under the projects' roots, at most limit (20 for 0 or less):
// through rg when it is found (same case only), else by a walk (any case).
Result<std::vector<BotProjectSearchResult>> SearchBotProjects(const Context& ctx,
                                                              const std::vector<BotProjectEntry>& projects,
                                                              std::string_view query, int64_t limit,
                                                              const BotSearchOptions& opts = {});
Result<std::vector<BotProjectSearchResult>> SearchBotProjectsWithRG(const Context& ctx, const std::string& rg,
                                                                    const std::vector<BotProjectEntry>& projects,
                                                                    const std::string& query,
                                                                    const std::vector<std::string>& roots,
                                                                    size_t limit);
Result<std::vector<BotProjectSearchResult>> SearchBotProjectsFallback(const Context& ctx,
                                                                      const std::vector<BotProjectEntry>& projects,
                                                                      const std::vector<std::string>& roots,
                                                                      size_t limit, const std::string& query);

// The words after the command word that name the selector or query; "" for none.
std::string ParseUseProjectSelector(std::string_view text);
std::string ParseSessionsQuery(std::string_view text);
std::string ParseAttachSessionSelector(std::string_view text);

// The reply texts of "/projects", "/use", "/sessions", "/attach" and "/search".
std::string HandleProjectsCommand(BotGateway& gw, std::string_view text);
std::string HandleUseProjectCommand(BotGateway& gw, const std::string& key, std::string_view text);
std::string HandleSessionsCommand(BotGateway& gw, std::string_view text);
std::string HandleAttachSessionCommand(BotGateway& gw, const std::string& key, std::string_view text);
std::string HandleProjectSearchCommand(BotGateway& gw, const Context& ctx, std::string_view text,
                                       const BotSearchOptions& opts = {});

}  // namespace kestrune::bot
