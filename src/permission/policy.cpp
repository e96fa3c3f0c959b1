#include "permission/policy.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "permission/bash.h"
#include "permission/gate.h"
#include "permission/kernel_path.h"
#include "permission/path_words.h"
#include "permission/program_match.h"
#include "permission/subcommand.h"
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

// Deny and ask rules are to hold however a call spells what it names, so they also
// match where the spelling differs only in ways that reach the same thing: a program
// wherever and however the command runs it (CommandRunsPrefix), a command pattern
// over the words bash runs (a tilde expanded), a path in another case (file systems
// that ignore case). Unknown: the command may run what the rule names.
detail::Tri MatchesSameThing(const Rule& rule, std::string_view tool, std::string_view subject) {
  using detail::Tri;
  if (detail::RuleMatches(rule, tool, subject)) return Tri::kYes;
  if (rule.subject.empty() || subject.empty() || !ToolMatches(rule, tool)) return Tri::kNo;
  if (detail::CanonicalRuleTool(rule.tool) == "bash") {
    if (rule.literal) return Tri::kNo;
    std::string_view base = BashPrefixBase(rule.subject);
    if (base.empty()) {
      detail::TreeWords tree = detail::StaticCommandWords(subject);
      for (const auto& words : tree.commands) {
        if (detail::MatchGlob(rule.subject, strings::Join(words, " "))) return Tri::kYes;
      }
      return Tri::kNo;
    }
    auto prefix = shellparse::StaticFields(base);
    if (!prefix || prefix->empty()) return Tri::kNo;
    (*prefix)[0] = strings::ToLower(shellparse::WordBase((*prefix)[0]));
    return detail::CommandRunsPrefix(*prefix, subject);
  }
  std::string folded_rule = strings::ToLower(rule.subject), folded = strings::ToLower(subject);
  bool same = rule.literal ? folded_rule == folded : detail::MatchGlob(folded_rule, folded);
  return same ? Tri::kYes : Tri::kNo;
}

detail::Tri MatchAnyStrict(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  detail::Tri r = detail::Tri::kNo;
  for (const auto& rule : rules) {
    r = detail::Either(r, MatchesSameThing(rule, tool, subject));
    if (r == detail::Tri::kYes) break;
  }
  return r;
}

bool IsDangerous(std::string_view command) {
  return !BashDangerWarning(command).empty();
}

bool IsBashPrefixRule(const Rule& r) {
  return !r.literal && detail::CanonicalRuleTool(r.tool) == "bash" && !BashPrefixBase(r.subject).empty();
}

// Whether the words of the command hold an option that runs another program or
// writes a file; a command that does not split gives true.
bool HasProgramOrWriteOption(std::string_view command) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  auto words = shellparse::StaticFields(n.ok ? n.text : std::string(command));
  return !words || detail::RunsOrWritesOption(*words);
}

// A command prefix stands for the commands the user meant to allow by approving one:
// a command that a danger pattern flags (a force push under "git push"), or whose
// further arguments make the program run another one or write a file ("npm test
// --script-shell=./x", "go test -exec=./x"), is not among them and has to be allowed
// by a rule that names it. So is a command whose file patterns could expand into
// such an option, since its words do not show what the files will make of it.
bool MatchAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  bool bash = detail::CanonicalRuleTool(tool) == "bash";
  bool beyond_prefix = bash && (IsDangerous(subject) || HasProgramOrWriteOption(subject) ||
                                detail::PatternMayAddOption(subject));
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return !(beyond_prefix && IsBashPrefixRule(r)) && detail::RuleMatches(r, tool, subject);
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

bool HasGitComponent(std::string_view path) {
  for (const auto& part : strings::Split(path, "/")) {
    if (strings::EqualFold(part, ".git")) return true;
  }
  return false;
}

// Whether a path lies in (or is) a repository's ".git", where a written file
// (config, hooks, info/attributes) chooses the programs git runs: as named, or once
// the links on the way are followed.
bool InGitDir(std::string_view subject, std::string_view workspace_root) {
  if (HasGitComponent(subject)) return true;
  std::string path(subject);
  if (!filepath::IsAbs(path)) {
    if (workspace_root.empty()) return false;
    path = filepath::Join(std::string(workspace_root), path);
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return !ec && HasGitComponent(resolved.string());
}

// A rule that names exactly this subject: no pattern, no bare tool.
bool MatchExactAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return !r.subject.empty() && (r.literal || !HasGlobMeta(r.subject)) &&
           detail::RuleMatches(r, tool, subject);
  });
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
  using detail::Tri;
  bool bash = detail::CanonicalRuleTool(tool) == "bash";
  // A command too long to judge in bounded time is put to the user, rules or not.
  if (bash && detail::TooLongToJudge(subject)) return Decision::kAsk;
  Tri denied = MatchAnyStrict(deny, tool, subject);
  if (denied == Tri::kYes) return Decision::kDeny;
  // What the command may run but its text does not tell is put to the user too.
  if (denied == Tri::kUnknown || MatchAnyStrict(ask, tool, subject) != Tri::kNo) return Decision::kAsk;
  if (bash) {
    if (NamesRuledPath(subject)) return Decision::kAsk;
    BashClassification c = ClassifyBashCommand(subject);
    if (c.kind == BashCommandKind::kUnsafe) return Decision::kAsk;
    if (c.kind == BashCommandKind::kCompound) {
      bool ask_marked = false;
      detail::ReadOnlyContext context{workspace_root, false};
      for (const auto& seg : c.segments) {
        if (MatchAnyStrict(deny, "bash", seg) == Tri::kYes) return Decision::kDeny;
        bool passes = false;
        if (MatchAnyStrict(ask, "bash", seg) != Tri::kNo) {
          ask_marked = true;
        } else {
          passes = MatchAllow(allow, "bash", seg) || read_only || detail::IsReadOnlyBashSubject(seg, context);
        }
        context.directory_changed = context.directory_changed || detail::ChangesDirectory(seg);
        if (passes || ask_marked) continue;
        if (mode == Decision::kDeny) return Decision::kDeny;
        if (mode != Decision::kAllow) ask_marked = true;
      }
      return ask_marked ? Decision::kAsk : Decision::kAllow;
    }
  } else if (ClimbsOut(subject)) {
    // No allow rule reaches a path outside through "..".
    return read_only ? Decision::kAllow : mode;
  } else if (!read_only && !subject.empty() && InGitDir(subject, workspace_root)) {
    // Neither the mode nor a broad rule allows a write there; a rule naming the path does.
    if (MatchExactAllow(allow, tool, subject)) return Decision::kAllow;
    return mode == Decision::kDeny ? Decision::kDeny : Decision::kAsk;
  }
  if (MatchAllow(allow, tool, subject) || read_only) return Decision::kAllow;
  return mode;
}

bool Policy::NamesRuledPath(std::string_view command) const {
  std::vector<const Rule*> rules;
  for (const auto* list : {&deny, &ask}) {
    for (const auto& r : *list) {
      if (!r.subject.empty() && detail::CanonicalRuleTool(r.tool) != "bash") rules.push_back(&r);
    }
  }
  std::vector<Rule> secrets;
  for (const auto& path : secret_paths) {
    secrets.push_back(Rule{"read_file", path, true});
    secrets.push_back(Rule{"read_file", path + "/*", false});
  }
  for (const auto& r : secrets) rules.push_back(&r);
  // A rule that names its folder through a link names the folder the link leads to.
  std::vector<Rule> through_links = detail::KernelRuleForms(rules, workspace_root);
  for (const auto& r : through_links) rules.push_back(&r);
  return !rules.empty() && detail::CommandReachesRuledPath(command, rules, workspace_root);
}

bool Policy::DeniesOpenedPath(std::string_view tool, std::string_view real_path) const {
  std::vector<const Rule*> rules;
  for (const auto& r : deny) {
    if (ToolMatches(r, tool)) rules.push_back(&r);
  }
  if (rules.empty() || real_path.empty()) return false;
  std::vector<Rule> through_links = detail::KernelRuleForms(rules, workspace_root);
  for (const auto& r : through_links) rules.push_back(&r);
  std::vector<std::string> forms = {std::string(real_path)};
  if (!workspace_root.empty()) {
    auto root = detail::KernelPath(workspace_root, "", detail::ProcView::kThisProcess);
    std::string base = root ? *root : filepath::Clean(workspace_root);
    if (base != "/" && HasPrefix(real_path, base + "/")) forms.push_back(std::string(real_path.substr(base.size() + 1)));
  }
  return std::any_of(rules.begin(), rules.end(), [&](const Rule* r) {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const std::string& f) { return MatchesSameThing(*r, tool, f) == detail::Tri::kYes; });
  });
}

bool RuleMatchesString(std::string_view rule, std::string_view tool, std::string_view subject) {
  Rule r;
  return ParseRule(rule, &r) && detail::RuleMatches(r, tool, subject);
}

bool AllowRuleStringAllows(std::string_view rule, std::string_view tool, std::string_view subject) {
  Rule r;
  return ParseRule(rule, &r) && MatchAllow({r}, tool, subject);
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
    if (ct == "bash" && IsBashPrefixRule(existing) &&
        (IsDangerous(candidate.subject) || HasProgramOrWriteOption(candidate.subject)))
      return false;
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

std::vector<Rule> KernelRuleForms(const std::vector<const Rule*>& rules, std::string_view root) {
  std::vector<Rule> out;
  for (const Rule* r : rules) {
    if (r->subject.empty() || CanonicalRuleTool(r->tool) == "bash") continue;
    // A relative rule names a path below the root, as a relative call does.
    std::string subject = r->subject;
    if (!filepath::IsAbs(subject) && !root.empty() && filepath::IsAbs(root))
      subject = std::string(root) + "/" + subject;
    std::string real = KernelRuleSubject(subject, r->literal);
    if (real != r->subject) out.push_back(Rule{r->tool, std::move(real), r->literal});
  }
  return out;
}

bool RuleMatches(const Rule& rule, std::string_view tool, std::string_view subject) {
  if (!ToolMatches(rule, tool)) return false;
  if (rule.subject.empty()) return true;
  if (subject.empty()) return false;
  return RuleSubjectMatches(rule, subject);
}

}  // namespace detail
}  // namespace kestrune::permission
