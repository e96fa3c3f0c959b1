// Skill files: line ends and byte-order mark normalised, the frontmatter read by the
// key table, the body assembled from the file, its references and its scripts.
#include "skill/parse.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"

namespace kestrune::skill::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 13> kSkillKeys = {
    "description", "name",   "runas",    "context",           "agent",    "allowed-tools",
    "model",       "effort", "triggers", "negative-triggers", "auto-use", "needs-fresh-data",
    "cost"};

bool isSkillKey(std::string_view key) {
  return std::find(kSkillKeys.begin(), kSkillKeys.end(), key) != kSkillKeys.end();
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(std::string_view s) {
  return std::string(strings::TrimSpace(s));
}

// The raw fence test catches keys with an empty value and headers YAML cannot parse.
bool rawNamesSkillKey(std::string_view text) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  if (lines.empty() || strings::TrimSpace(lines[0]) != "---") return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) == "---") {
      for (size_t j = 1; j < i; ++j) {
        auto cut = strings::Cut(lines[j], ":");
        if (cut.found && isSkillKey(lower(strings::TrimSpace(cut.before)))) return true;
      }
      return false;
    }
  }
  return false;
}

bool namesSkillKey(const frontmatter::Header& header, std::string_view text) {
  for (const auto& [k, v] : header) {
    if (isSkillKey(k) && !strings::TrimSpace(v).empty()) return true;
  }
  return rawNamesSkillKey(text);
}

std::string value(const frontmatter::Header& h, const char* key) {
  auto it = h.find(key);
  return it == h.end() ? "" : it->second;
}

std::string keptIfOneOf(std::string v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : "";
}

void readFields(const frontmatter::Header& h, Skill& s) {
  std::string name = value(h, "name");
  if (IsValidName(name)) s.name = name;
  s.description = trimmed(value(h, "description"));
  s.allowed_tools = commaList(value(h, "allowed-tools"));
  bool sub = trimmed(value(h, "runas")) == kRunSubagent || lower(trimmed(value(h, "context"))) == "fork" ||
             !trimmed(value(h, "agent")).empty();
  s.run_as = std::string(sub ? kRunSubagent : kRunInline);
  s.model = trimmed(value(h, "model"));
  s.effort = trimmed(value(h, "effort"));
  s.triggers = commaList(value(h, "triggers"));
  s.negative_triggers = commaList(value(h, "negative-triggers"));
  s.auto_use = keptIfOneOf(lower(trimmed(value(h, "auto-use"))), {"require", "suggest", "prefer", "off"});
  std::string fresh = lower(trimmed(value(h, "needs-fresh-data")));
  s.needs_fresh_data = fresh == "1" || fresh == "on" || fresh == "yes" || fresh == "true";
  s.cost = keptIfOneOf(lower(trimmed(value(h, "cost"))), {"low", "medium", "high"});
}

// Files of dir (not folders), sorted by name; links are examined through.
std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->path(), sec)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void appendReferences(const std::string& pkg, std::string& body, const PathGate& gate) {
  std::string dir = filepath::Join(pkg, "references");
  for (const std::string& name : fileNames(dir)) {
    if (lower(filepath::Ext(name)) != ".md") continue;
    std::string path = filepath::Join(dir, name);
    if (!gate(path)) continue;
    auto content = readWhole(path);
    if (!content) continue;
    std::string text = trimmed(*content);
    if (text.empty()) continue;
    body += "\n\n## Reference: " + name.substr(0, name.size() - 3) + "\n\n" + text;
  }
}

bool isScriptName(const std::string& name) {
  if (strings::HasPrefix(name, ".")) return false;
  std::string ext = lower(filepath::Ext(name));
  for (std::string_view ok : {"", ".sh", ".py", ".js", ".ts", ".rb", ".pl", ".php", ".ps1"}) {
    if (ext == ok) return true;
  }
  return false;
}

void appendScripts(const std::string& pkg, std::string& body) {
  std::string dir = filepath::Join(pkg, "scripts");
  std::string list;
  for (const std::string& name : fileNames(dir)) {
    if (isScriptName(name)) list += "- `" + filepath::Join(dir, name) + "`\n";
  }
  if (list.empty()) return;
  body +=
      "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote the path if "
      "it "
      "contains spaces.\n\n" +
      list;
}

}  // namespace

std::vector<std::string> commaList(std::string_view value) {
  std::vector<std::string> out;
  if (strings::TrimSpace(value).empty()) return out;
  for (const std::string& item : strings::Split(value, ",")) {
    std::string t = trimmed(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<Skill> parseSkill(const ParseRequest& req, std::ostream& warnings, const PathGate& gate) {
  auto raw = readWhole(req.path);
  if (!raw) return std::nullopt;
  std::string text = strings::Replace(*raw, "\r\n", "\n", -1);
  if (strings::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  auto [header, file_body] = frontmatter::Split(text);
  if (req.require_skill_key && !namesSkillKey(header, text)) return std::nullopt;

  Skill s;
  s.name = req.default_name;
  readFields(header, s);
  if (s.description.empty()) {
    warnings << Sprintf(
                    "warning: skill %q at %s has no description: — it will load but won't appear in the "
                    "skills index",
                    s.name, req.path)
             << "\n";
  }
  s.body = trimmed(file_body);
  if (filepath::Base(req.path) == "SKILL.md") {
    std::string pkg = filepath::Dir(req.path);
    appendReferences(pkg, s.body, gate);
    appendScripts(pkg, s.body);
  }
  s.scope = req.scope;
  s.path = req.path;
  return s;
}

}  // namespace kestrune::skill::detail
