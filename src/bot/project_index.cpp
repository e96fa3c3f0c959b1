#include "bot/project_index.h"

#include <algorithm>
#include <filesystem>

#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway_texts.h"
#include "bot/session.h"
#include "config/roots.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Canonical roots to entries, in the order the roots were first seen.
class BotProjectCollector {
 public:
  void Add(std::string_view path, std::string_view label) {
    const std::string root = CanonicalBotPath(path);
    if (root.empty()) return;
    auto [it, fresh] = entries_.try_emplace(root);
    if (fresh) {
      it->second.root = root;
      it->second.name = BotProjectName(root);
    }
    const std::string l = Trimmed(label);
    auto& sources = it->second.sources;
    if (!l.empty() && std::ranges::find(sources, l) == sources.end()) sources.push_back(l);
  }

  std::vector<BotProjectEntry> Entries() && {
    std::vector<BotProjectEntry> out;
    for (auto& [root, e] : entries_) {
      std::ranges::sort(e.sources);
      out.push_back(std::move(e));
    }
    std::ranges::stable_sort(out, [](const BotProjectEntry& a, const BotProjectEntry& b) {
      const std::string la = ToLower(a.name), lb = ToLower(b.name);
      if (la != lb) return la < lb;
      return a.root < b.root;
    });
    for (size_t i = 0; i < out.size(); ++i) out[i].id = "p" + std::to_string(i + 1);
    return out;
  }

 private:
  std::map<std::string, BotProjectEntry> entries_;
};

void AddMappingProjects(BotProjectCollector& c, const ChannelConfig& ch, const std::string& label) {
  for (const auto& m : ch.session_mappings) {
    c.Add(WorkspaceRootForSessionMapping(Trimmed(ch.workspace_root), m), label + ":mapping:" + Trimmed(m.remote_id));
  }
}

void MergeBotSessionEntry(BotSessionEntry& present, const BotSessionEntry& fresh) {
  for (auto field : {&BotSessionEntry::project_id, &BotSessionEntry::project_name, &BotSessionEntry::workspace_root,
                     &BotSessionEntry::session_id, &BotSessionEntry::session_path, &BotSessionEntry::remote_id,
                     &BotSessionEntry::connection_id, &BotSessionEntry::chat_type, &BotSessionEntry::user_id,
                     &BotSessionEntry::thread_id, &BotSessionEntry::scope, &BotSessionEntry::preview,
                     &BotSessionEntry::topic_title}) {
    if ((present.*field).empty()) present.*field = fresh.*field;
  }
  if (fresh.last_activity_at.After(present.last_activity_at)) present.last_activity_at = fresh.last_activity_at;
  if (present.source.empty()) {
    present.source = fresh.source;
  } else if (!IsBlank(fresh.source) && !Contains(present.source, fresh.source)) {
    present.source += "," + fresh.source;
  }
}

class BotSessionCollector {
 public:
  explicit BotSessionCollector(const std::vector<BotProjectEntry>& projects) {
    for (const auto& p : projects) by_root_.try_emplace(CanonicalBotPath(p.root), p);
  }

  void Add(BotSessionEntry e) {
    e.workspace_root = CanonicalBotPath(e.workspace_root);
    e.session_path = CanonicalBotPath(e.session_path);
    if (e.session_id.empty() && !e.session_path.empty()) e.session_id = BotSessionTarget(e.session_path);
    if (e.session_path.empty() && e.session_id.empty() && e.remote_id.empty()) return;
    if (auto it = by_root_.find(e.workspace_root); !e.workspace_root.empty() && it != by_root_.end()) {
      e.project_id = it->second.id;
      e.project_name = it->second.name;
    }
    std::string key = e.session_path;
    if (key.empty()) {
      for (const auto* part : {&e.connection_id, &e.remote_id, &e.chat_type, &e.user_id, &e.thread_id, &e.session_id}) {
        key += '\0';
        key += *part;
      }
    }
    if (auto it = index_.find(key); it != index_.end()) {
      MergeBotSessionEntry(entries_[it->second], e);
      return;
    }
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(std::move(e));
  }

  std::vector<BotSessionEntry> Entries() && {
    std::ranges::stable_sort(entries_, [](const BotSessionEntry& a, const BotSessionEntry& b) {
      if (!a.last_activity_at.Equal(b.last_activity_at)) return a.last_activity_at.After(b.last_activity_at);
      if (a.project_name != b.project_name) return a.project_name < b.project_name;
      return a.session_path < b.session_path;
    });
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].id = "s" + std::to_string(i + 1);
    return std::move(entries_);
  }

 private:
  std::map<std::string, BotProjectEntry> by_root_;
  std::map<std::string, size_t> index_;
  std::vector<BotSessionEntry> entries_;
};

void AddMappingSessions(BotSessionCollector& c, const ChannelConfig& ch, const std::string& source,
                        const std::string& connection_id) {
  for (const auto& m : ch.session_mappings) {
    BotSessionEntry e;
    e.workspace_root = WorkspaceRootForSessionMapping(Trimmed(ch.workspace_root), m);
    e.session_id = Trimmed(m.session_id);
    e.session_path = BotSessionPathFromTarget(m.session_id);
    e.remote_id = Trimmed(m.remote_id);
    e.connection_id = connection_id;
    e.chat_type = Trimmed(m.chat_type);
    e.user_id = Trimmed(m.user_id);
    e.thread_id = Trimmed(m.thread_id);
    e.scope = Trimmed(m.scope);
    e.last_activity_at = ParseBotMappingUpdatedAt(m.updated_at);
    e.source = source;
    c.Add(std::move(e));
  }
}

void AddListedSessions(BotSessionCollector& c, const BotProjectEntry& project) {
  const std::string dir = BotSessionDir(project.root);
  if (!IsDirectory(dir)) return;
  auto listed = agent::ListSessions(dir);
  if (!listed) {
    log::Warn("bot project session index failed",
              {{"component", "bot_gateway"}, {"project", project.name}, {"err", listed.error()}});
    return;
  }
  for (const auto& info : *listed) {
    BotSessionEntry e;
    e.workspace_root = project.root;
    e.session_id = BotSessionTarget(info.path);
    e.session_path = CanonicalBotPath(info.path);
    e.scope = IsBlank(info.scope) ? "project" : Trimmed(info.scope);
    e.preview = info.preview;
    e.topic_title = info.topic_title;
    e.last_activity_at = info.last_activity_at;
    e.source = "project-sessions";
    c.Add(std::move(e));
  }
}

size_t Shown(size_t count, size_t limit) { return limit >= 1 && limit < count ? limit : count; }

std::string Tail(size_t count, size_t shown, const i18n::Text& format) {
  return shown < count ? i18n::SayF(format, static_cast<int64_t>(count - shown)) : "";
}

template <class Entry, class Exact, class Candidate>
BotSelection<Entry> Resolve(const std::vector<Entry>& entries, std::string_view selector, Exact exact,
                            Candidate candidate) {
  BotSelection<Entry> out;
  const std::string sel = Trimmed(selector);
  if (sel.empty()) return out;
  const std::string canonical = CanonicalBotPath(sel);
  const std::string lower = ToLower(sel);
  for (const auto& e : entries) {
    if (exact(e, sel, canonical)) {
      out.match = e;
      return out;
    }
  }
  for (const auto& e : entries) {
    if (candidate(e, lower)) out.candidates.push_back(e);
  }
  if (out.candidates.size() == 1) {
    out.match = std::move(out.candidates.front());
    out.candidates.clear();
  }
  return out;
}

}  // namespace

std::string CanonicalBotPath(std::string_view path) {
  const std::string_view t = TrimSpace(path);
  if (t.empty()) return "";
  return filepath::Clean(filepath::AbsOrAsIs(t));
}

std::string BotProjectName(std::string_view path) {
  std::string p = CanonicalBotPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  const std::string base = filepath::Base(p);
  return base == "." || base == "/" ? p : base;
}

std::string DisplayBotPath(std::string_view path) {
  const std::string p = CanonicalBotPath(path);
  const std::string home = CanonicalBotPath(config::UserHomeDir());
  if (home.empty() || p.empty()) return p;
  if (p == home) return "~";
  if (home != "/" && p.starts_with(home + "/")) return "~" + p.substr(home.size());
  return p;
}

std::string SingleLineBotText(std::string_view text, size_t limit) {
  std::string out = Join(Fields(text), " ");
  if (limit > 0 && RuneCount(out) > limit) {
    std::string cut;
    size_t pos = 0;
    for (size_t n = 0; n + 1 < limit; ++n) {
      auto r = DecodeRune(out, pos);
      pos += r.size;
    }
    cut = out.substr(0, pos);
    out = cut + "…";
  }
  return out;
}

std::string FirstNonEmptyString(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!IsBlank(t)) return Trimmed(t);
  }
  return "";
}

std::string BotSessionTarget(std::string_view path) {
  const std::string p = Trimmed(path);
  return p.empty() ? "" : "path:" + p;
}

std::string BotSessionPathFromTarget(std::string_view target) {
  const std::string_view t = TrimSpace(target);
  if (auto cut = CutPrefix(t, "path:"); cut.found) return CanonicalBotPath(cut.rest);
  if (t.starts_with('/') && t.ends_with(".jsonl")) return CanonicalBotPath(t);
  return "";
}

Time ParseBotMappingUpdatedAt(std::string_view text) {
  auto t = ParseRFC3339(TrimSpace(text));
  return t ? *t : Time();
}

std::string ShortBotID(std::string_view key) { return std::string(TrimSpace(key).substr(0, 8)); }

bool ShouldSkipBotSearchDir(std::string_view name) {
  for (std::string_view skip : {".git", "dist", ".next", "build", ".cache", "vendor", "node_modules"}) {
    if (name == skip) return true;
  }
  return false;
}

std::vector<BotProjectEntry> BuildProjectIndex(const BotIndexSource& src) {
  BotProjectCollector c;
  c.Add(src.workspace_root, "default");
  for (const auto& [platform, ch] : src.channels) {
    c.Add(ch.workspace_root, "channel:" + platform);
    AddMappingProjects(c, ch, "channel:" + platform);
  }
  for (const auto& [id, ch] : src.connection_channels) {
    c.Add(ch.workspace_root, "connection:" + id);
    AddMappingProjects(c, ch, "connection:" + id);
  }
  for (size_t i = 0; i < src.routes.size(); ++i) {
    c.Add(src.routes[i].channel.workspace_root, "route:" + std::to_string(i + 1));
  }
  for (const auto& [key, root] : src.active) c.Add(root, "active:" + ShortBotID(key));
  for (const auto& [key, root] : src.overrides) c.Add(root, "override:" + ShortBotID(key));
  return std::move(c).Entries();
}

std::vector<BotSessionEntry> BuildSessionIndex(const BotIndexSource& src,
                                               const std::vector<BotProjectEntry>& projects) {
  BotSessionCollector c(projects);
  for (const auto& [platform, ch] : src.channels) AddMappingSessions(c, ch, "channel:" + platform, "");
  for (const auto& [id, ch] : src.connection_channels) AddMappingSessions(c, ch, "connection:" + id, id);
  for (const auto& p : projects) AddListedSessions(c, p);
  return std::move(c).Entries();
}

BotProjectEntry BotProjectForPath(const std::vector<BotProjectEntry>& projects, std::string_view path) {
  const std::string p = CanonicalBotPath(path);
  const BotProjectEntry* best = nullptr;
  for (const auto& project : projects) {
    const std::string root = CanonicalBotPath(project.root);
    if (root.empty()) continue;
    const bool holds = p == root || p.starts_with(root == "/" ? root : root + "/");
    if (holds && (!best || root.size() > CanonicalBotPath(best->root).size())) best = &project;
  }
  return best ? *best : BotProjectEntry{};
}

BotSelection<BotProjectEntry> ResolveBotProject(const std::vector<BotProjectEntry>& projects,
                                                std::string_view selector) {
  return Resolve(
      projects, selector,
      [](const BotProjectEntry& p, const std::string& sel, const std::string& canonical) {
        return EqualFold(p.id, sel) || CanonicalBotPath(p.root) == canonical || EqualFold(p.name, sel);
      },
      [](const BotProjectEntry& p, const std::string& lower) {
        return Contains(ToLower(p.name), lower) || Contains(ToLower(p.root), lower);
      });
}

BotSelection<BotSessionEntry> ResolveBotSession(const std::vector<BotSessionEntry>& sessions,
                                                std::string_view selector) {
  return Resolve(
      sessions, selector,
      [](const BotSessionEntry& s, const std::string& sel, const std::string& canonical) {
        return EqualFold(s.id, sel) || (!s.session_path.empty() && CanonicalBotPath(s.session_path) == canonical) ||
               (!s.session_path.empty() && EqualFold(filepath::Base(s.session_path), sel)) ||
               EqualFold(s.session_id, sel);
      },
      [](const BotSessionEntry& s, const std::string& lower) { return BotSessionMatchesQuery(lower, s); });
}

bool BotSessionMatchesQuery(std::string_view lower_query, const BotSessionEntry& s) {
  const std::string text = Join({s.id, s.project_id, s.project_name, s.workspace_root, s.session_id, s.session_path,
                                 s.remote_id, s.connection_id, s.chat_type, s.user_id, s.thread_id, s.scope, s.preview,
                                 s.topic_title, s.source},
                                " ");
  return Contains(ToLower(text), lower_query);
}

std::vector<BotProjectEntry> FilterBotProjects(const std::vector<BotProjectEntry>& projects, std::string_view query) {
  const std::string q = ToLower(TrimSpace(query));
  if (q.empty()) return projects;
  std::vector<BotProjectEntry> out;
  for (const auto& p : projects) {
    std::vector<std::string> parts = {p.name, p.root};
    parts.insert(parts.end(), p.sources.begin(), p.sources.end());
    if (Contains(ToLower(Join(parts, " ")), q)) out.push_back(p);
  }
  return out;
}

std::vector<BotSessionEntry> FilterBotSessions(const std::vector<BotSessionEntry>& sessions, std::string_view query) {
  const std::string q = ToLower(TrimSpace(query));
  if (q.empty()) return sessions;
  std::vector<BotSessionEntry> out;
  for (const auto& s : sessions) {
    if (BotSessionMatchesQuery(q, s)) out.push_back(s);
  }
  return out;
}

std::string FormatBotProjects(const std::vector<BotProjectEntry>& projects, std::string_view query, size_t limit) {
  const auto kept = FilterBotProjects(projects, query);
  if (kept.empty()) return IsBlank(query) ? texts::Said(texts::kNoProjects) : texts::Said(texts::kNoProjectMatch);
  const size_t shown = Shown(kept.size(), limit);
  std::string out = i18n::SayF(texts::kProjectsHeadFormat, static_cast<int64_t>(shown), static_cast<int64_t>(kept.size()));
  for (size_t i = 0; i < shown; ++i) {
    const auto& p = kept[i];
    out += Sprintf(texts::kProjectLineFormat, p.id, p.name, DisplayBotPath(p.root));
    if (!p.sources.empty()) out += i18n::SayF(texts::kProjectSourcesFormat, Join(p.sources, ", "));
  }
  return out + Tail(kept.size(), shown, texts::kMoreResultsFormat);
}

std::string FormatBotSessions(const std::vector<BotSessionEntry>& sessions, std::string_view query, size_t limit) {
  const auto kept = FilterBotSessions(sessions, query);
  if (kept.empty()) return IsBlank(query) ? texts::Said(texts::kNoSessions) : texts::Said(texts::kNoSessionMatch);
  const size_t shown = Shown(kept.size(), limit);
  std::string out = i18n::SayF(texts::kSessionsHeadFormat, static_cast<int64_t>(shown), static_cast<int64_t>(kept.size()));
  for (size_t i = 0; i < shown; ++i) {
    const auto& s = kept[i];
    out += Sprintf(texts::kSessionLineFormat, s.id, IsBlank(s.project_name) ? std::string("global") : s.project_name);
    if (!IsBlank(s.topic_title)) out += Sprintf(texts::kSessionTitleFormat, SingleLineBotText(s.topic_title, 40));
    if (!IsBlank(s.preview)) out += i18n::SayF(texts::kSessionPreviewFormat, SingleLineBotText(s.preview, 90));
    if (!s.session_path.empty()) {
      out += i18n::SayF(texts::kSessionFileFormat, DisplayBotPath(s.session_path));
    } else if (!s.session_id.empty()) {
      out += i18n::SayF(texts::kSessionTargetFormat, s.session_id);
    }
    if (!s.connection_id.empty() || !s.remote_id.empty()) {
      out += i18n::SayF(texts::kSessionRemoteFormat, s.connection_id, s.remote_id);
    }
  }
  return out + Tail(kept.size(), shown, texts::kMoreResultsFormat);
}

std::string FormatBotProjectSearchResults(const std::vector<BotProjectSearchResult>& results, size_t limit) {
  if (results.empty()) return texts::Said(texts::kNoSearchHits);
  const size_t shown = Shown(results.size(), limit);
  std::string out =
      i18n::SayF(texts::kSearchHeadFormat, static_cast<int64_t>(shown), static_cast<int64_t>(results.size()));
  for (size_t i = 0; i < shown; ++i) {
    const auto& r = results[i];
    out += Sprintf(texts::kSearchLineFormat, IsBlank(r.project_name) ? r.project_id : r.project_name,
                   DisplayBotPath(r.path), r.line, SingleLineBotText(r.text, 120));
  }
  return out + Tail(results.size(), shown, texts::kMoreHitsFormat);
}

}  // namespace kestrune::bot
