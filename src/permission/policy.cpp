#include "permission/policy.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "permission/bash.h"
#include "permission/gate.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestrune::permission {
namespace {

using strings::HasPrefix;
using strings::HasSuffix;

bool ToolMatches(const Rule& rule, std::string_view tool) {
  std::string canonical = detail::CanonicalRuleTool(rule.tool);
  if (canonical == tool) return true;
  return canonical == "file_mutation" && IsFileMutationTool(tool);
}

// The command prefix of a "bash" rule subject: "git log:*" (the current form) or
// "git log *" (the older form); empty when the subject is neither.
std::string_view BashPrefixBase(std::string_view subject) {
  if (subject.size() > 2 && HasSuffix(subject, ":*")) return subject.substr(0, subject.size() - 2);
  if (subject.size() > 2 && HasSuffix(subject, " *")) return subject.substr(0, subject.size() - 2);
  return {};
}

bool RuleSubjectMatches(const Rule& rule, std::string_view subject) {
  if (rule.literal) return rule.subject == subject;
  if (detail::CanonicalRuleTool(rule.tool) == "bash") {
    std::string_view prefix = BashPrefixBase(rule.subject);
    if (!prefix.empty()) return detail::BashPrefixMatches(prefix, subject);
  }
  return detail::MatchGlob(rule.subject, subject);
}

std::string ProgramName(std::string_view word) {
  return strings::ToLower(shellparse::WordBase(word));
}

// Whether the program word names program: by name, or as a pattern that bash would
// expand to it when a file of that name is at hand ("r? -rf x" runs rm beside a file
// named "rm"). A quoted pattern reads the same here; matching it too errs on the safe
// side for the deny and ask rules that use this.
bool ProgramMatches(std::string_view word, std::string_view program) {
  std::string name = ProgramName(word);
  if (name == program) return true;
  if (name.find_first_of("*?[") == std::string::npos) return false;
  auto matched = filepath::Match(name, program);
  return matched && *matched;
}

// Whether the command runs the program that the prefix words name with those first
// arguments: also by the program's path ("/bin/rm") or in another case ("RM", on a
// file system that ignores case), behind a runner ("sudo rm", "env A=1 rm", "find .
// -exec rm") and inside a shell's command text ("sh -c 'ls; rm x'").
bool RunsPrefix(const std::vector<std::string>& prefix, std::string_view command, int depth) {
  if (depth <= 0) return false;
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  std::string text = n.ok ? n.text : std::string(command);
  auto words = shellparse::StaticFields(text);
  if (!words) {
    shellparse::TopLevelSplit split = shellparse::SplitTopLevel(text);
    if (!split.ok || (split.segments.size() == 1 && split.segments[0] == shellparse::TrimBlanks(text)))
      return false;
    return std::any_of(split.segments.begin(), split.segments.end(),
                       [&](const std::string& seg) { return RunsPrefix(prefix, seg, depth - 1); });
  }
  auto at = [&](size_t k) {
    if (words->size() - k < prefix.size() || !ProgramMatches((*words)[k], prefix[0])) return false;
    return std::equal(prefix.begin() + 1, prefix.end(), words->begin() + static_cast<ptrdiff_t>(k) + 1);
  };
  if (words->empty()) return false;
  if (at(0)) return true;
  if (!detail::RunsOtherPrograms(ProgramName((*words)[0]))) return false;
  for (size_t k = 1; k < words->size(); ++k) {
    if (at(k)) return true;
    if ((*words)[k].find_first_of(" \t\n;&|") != std::string::npos &&
        RunsPrefix(prefix, (*words)[k], depth - 1))
      return true;
  }
  return false;
}

// Deny and ask rules are to hold however a call spells what it names, so they also
// match where the spelling differs only in ways that reach the same thing: a program
// as RunsPrefix finds it, a path in another case (file systems that ignore case).
bool MatchesSameThing(const Rule& rule, std::string_view tool, std::string_view subject) {
  if (detail::RuleMatches(rule, tool, subject)) return true;
  if (rule.subject.empty() || subject.empty() || !ToolMatches(rule, tool)) return false;
  if (detail::CanonicalRuleTool(rule.tool) == "bash") {
    std::string_view base = BashPrefixBase(rule.subject);
    auto prefix = shellparse::StaticFields(base);
    if (rule.literal || base.empty() || !prefix || prefix->empty()) return false;
    (*prefix)[0] = ProgramName((*prefix)[0]);
    return RunsPrefix(*prefix, subject, 4);
  }
  std::string folded_rule = strings::ToLower(rule.subject), folded = strings::ToLower(subject);
  return rule.literal ? folded_rule == folded : detail::MatchGlob(folded_rule, folded);
}

bool MatchAnyStrict(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const Rule& r) { return MatchesSameThing(r, tool, subject); });
}

// Whether a danger pattern flags the command. The patterns read single spaces and
// options before operands: "git  push --force" is the same force push, and "rm build
// -rf /" (under a prefix remembered from "rm build") the same recursive delete as
// "rm -rf build /".
bool IsDangerous(std::string_view command) {
  if (!BashDangerWarning(command).empty()) return true;
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  auto words = shellparse::StaticFields(n.ok ? n.text : std::string(command));
  if (!words || words->empty()) return false;
  std::vector<std::string> options_first = {words->front()}, operands;
  bool only_operands = false;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    only_operands = only_operands || w == "--";
    if (!only_operands && w.size() > 1 && w[0] == '-') {
      options_first.push_back(w);
    } else {
      operands.push_back(w);
    }
  }
  options_first.insert(options_first.end(), operands.begin(), operands.end());
  return !BashDangerWarning(strings::Join(*words, " ")).empty() ||
         !BashDangerWarning(strings::Join(options_first, " ")).empty();
}

bool IsBashPrefixRule(const Rule& r) {
  return !r.literal && detail::CanonicalRuleTool(r.tool) == "bash" && !BashPrefixBase(r.subject).empty();
}

// A command prefix stands for the commands the user meant to allow by approving one;
// a command that a danger pattern flags (a force push under "git push") is not among
// them and has to be allowed by a rule that names it.
bool MatchAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  bool dangerous = detail::CanonicalRuleTool(tool) == "bash" && IsDangerous(subject);
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return !(dangerous && IsBashPrefixRule(r)) && detail::RuleMatches(r, tool, subject);
  });
}

// A path that, once cleaned, still leaves its starting point through "..".
bool ClimbsOut(std::string_view subject) {
  return subject == ".." || HasPrefix(subject, "../");
}

bool IsPathKey(std::string_view key) {
  return key == "path" || key == "paths" || HasSuffix(key, "_path") || HasSuffix(key, "_paths");
}

void AddPath(std::vector<std::string>& out, const Json& value) {
  auto add = [&](const Json& v) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return;
    std::string cleaned = filepath::Clean(s);
    if (std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(std::move(cleaned));
  };
  if (value.is_array()) {
    for (const auto& item : value) add(item);
  } else {
    add(value);
  }
}

bool HasGlobMeta(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

std::string_view DecisionString(Decision d) {
  switch (d) {
    case Decision::kAllow:
      return "allow";
    case Decision::kAsk:
      return "ask";
    case Decision::kDeny:
      return "deny";
  }
  return "unknown";
}

Decision ParseDecision(std::string_view text) {
  std::string t = strings::ToLower(strings::TrimSpace(text));
  if (t == "deny") return Decision::kDeny;
  if (t == "allow") return Decision::kAllow;
  return Decision::kAsk;
}

bool ParseRule(std::string_view text, Rule* rule) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return false;
  size_t eq = t.find('=');
  size_t paren = t.find('(');
  if (eq != std::string_view::npos && eq > 0 && (paren == std::string_view::npos || eq < paren)) {
    std::string_view tool = strings::TrimSpace(t.substr(0, eq));
    if (tool.empty()) return false;
    *rule = Rule{std::string(tool), std::string(t.substr(eq + 1)), true};
    return true;
  }
  if (paren != std::string_view::npos && HasSuffix(t, ")")) {
    std::string_view tool = strings::TrimSpace(t.substr(0, paren));
    if (tool.empty()) return false;
    *rule = Rule{std::string(tool), std::string(t.substr(paren + 1, t.size() - paren - 2)), false};
    return true;
  }
  *rule = Rule{std::string(t), "", false};
  return true;
}

Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny) {
  Policy p;
  p.mode = ParseDecision(mode);
  auto fill = [](const std::vector<std::string>& texts, std::vector<Rule>& out) {
    for (const auto& t : texts) {
      Rule r;
      if (ParseRule(t, &r)) out.push_back(std::move(r));
    }
  };
  fill(allow, p.allow);
  fill(ask, p.ask);
  fill(deny, p.deny);
  return p;
}

std::vector<std::string> Subjects(std::string_view args) {
  std::vector<std::string> out;
  if (strings::TrimSpace(args).empty()) return out;
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return out;
  const Json& obj = *parsed;
  auto text_of = [&](std::string_view key) -> const std::string* {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  // A shell command is the subject of its call, whatever else the call carries.
  if (const std::string* command = text_of("command")) return {*command};
  // Every path the call names is a subject, so that a deny rule sees each of them.
  static const std::string_view kPathKeys[] = {"file_path", "path", "source_path", "destination_path",
                                               "notebook_path"};
  for (auto key : kPathKeys) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) AddPath(out, *it);
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IsPathKey(it.key())) AddPath(out, it.value());
  }
  if (!out.empty()) return out;
  if (const std::string* pattern = text_of("pattern")) out.push_back(*pattern);
  return out;
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view args) const {
  return DecideSubjects(tool, read_only, Subjects(args));
}

Decision Policy::DecideSubjects(std::string_view tool, bool read_only,
                                const std::vector<std::string>& subjects) const {
  if (subjects.empty()) return DecideSubject(tool, read_only, "");
  bool any_ask = false;
  for (const auto& s : subjects) {
    Decision d = DecideSubject(tool, read_only, s);
    if (d == Decision::kDeny) return d;
    any_ask = any_ask || d == Decision::kAsk;
  }
  return any_ask ? Decision::kAsk : Decision::kAllow;
}

Decision Policy::DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const {
  if (MatchAnyStrict(deny, tool, subject)) return Decision::kDeny;
  if (MatchAnyStrict(ask, tool, subject)) return Decision::kAsk;
  if (detail::CanonicalRuleTool(tool) == "bash") {
    BashClassification c = ClassifyBashCommand(subject);
    if (c.kind == BashCommandKind::kUnsafe) return Decision::kAsk;
    if (c.kind == BashCommandKind::kCompound) {
      bool ask_marked = false;
      for (const auto& seg : c.segments) {
        if (MatchAnyStrict(deny, "bash", seg)) return Decision::kDeny;
        if (MatchAnyStrict(ask, "bash", seg)) {
          ask_marked = true;
          continue;
        }
        if (MatchAllow(allow, "bash", seg)) continue;
        if (read_only || detail::IsReadOnlyBashSubject(seg)) continue;
        if (mode == Decision::kDeny) return Decision::kDeny;
        if (mode != Decision::kAllow) ask_marked = true;
      }
      return ask_marked ? Decision::kAsk : Decision::kAllow;
    }
  } else if (ClimbsOut(subject)) {
    // No allow rule reaches a path outside through "..".
    return read_only ? Decision::kAllow : mode;
  }
  if (MatchAllow(allow, tool, subject) || read_only) return Decision::kAllow;
  return mode;
}

bool RuleMatchesString(std::string_view rule, std::string_view tool, std::string_view subject) {
  Rule r;
  return ParseRule(rule, &r) && detail::RuleMatches(r, tool, subject);
}

bool RuleCoversString(std::string_view existing_text, std::string_view candidate_text) {
  Rule existing, candidate;
  if (!ParseRule(existing_text, &existing) || !ParseRule(candidate_text, &candidate)) return false;
  std::string et = detail::CanonicalRuleTool(existing.tool), ct = detail::CanonicalRuleTool(candidate.tool);
  bool compatible = et == ct || (et == "file_mutation" && (ct == "file_mutation" || IsFileMutationTool(ct)));
  if (!compatible) return false;
  if (existing.subject.empty()) return true;
  if (candidate.subject.empty()) return false;
  if (et == "bash" && ct == "bash" && !existing.literal && !candidate.literal) {
    std::string_view eb = BashPrefixBase(existing.subject), cb = BashPrefixBase(candidate.subject);
    if (!eb.empty() && !cb.empty() && eb == cb) return true;
  }
  if (candidate.literal || !HasGlobMeta(candidate.subject)) {
    if (ct == "bash" && IsBashPrefixRule(existing) && IsDangerous(candidate.subject)) return false;
    return RuleSubjectMatches(existing, candidate.subject);
  }
  return !existing.literal && existing.subject == candidate.subject;
}

bool IsFileMutationTool(std::string_view tool) {
  return tool == "edit_file" || tool == "move_file" || tool == "multi_edit" || tool == "write_file" ||
         tool == "delete_range" || tool == "delete_symbol" || tool == "notebook_edit";
}

namespace detail {

std::string CanonicalRuleTool(std::string_view tool) {
  std::string_view t = strings::TrimSpace(tool);
  if (t == "Bash" || t == "bash") return "bash";
  if (t == "Edit" || t == "edit" || t == "file_mutation") return "file_mutation";
  return std::string(tool);
}

bool MatchGlob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = t;
      ++p;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      ++mark;
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool BashPrefixMatches(std::string_view prefix, std::string_view command) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  std::string cmd = n.ok ? n.text : std::string(command);
  auto pw = shellparse::StaticFields(prefix);
  auto cw = shellparse::StaticFields(cmd);
  if (!pw || !cw || pw->empty() || cw->size() < pw->size()) return false;
  return std::equal(pw->begin(), pw->end(), cw->begin());
}

bool RuleMatches(const Rule& rule, std::string_view tool, std::string_view subject) {
  if (!ToolMatches(rule, tool)) return false;
  if (rule.subject.empty()) return true;
  if (subject.empty()) return false;
  return RuleSubjectMatches(rule, subject);
}

}  // namespace detail
}  // namespace kestrune::permission
