#include "permission/gate_args.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "permission/kernel_path.h"

namespace kestrune::permission::detail {
namespace {

// The keys whose values become subjects (Subjects), by their exact names.
bool GateReadsKey(std::string_view key) {
  return key == "command" || key == "pattern" || key == "path" || key == "paths" ||
         strings::HasSuffix(key, "_path") || strings::HasSuffix(key, "_paths");
}

// s with every rune replaced by one representative of its case-folding orbit, so
// that two texts equal under folding come out equal ("Path", "PATH" and "path").
std::string Folded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    strings::DecodedRune d = strings::DecodeRune(s, i);
    char32_t least = d.rune;
    for (char32_t r = strings::SimpleFold(d.rune); r != d.rune; r = strings::SimpleFold(r))
      least = std::min(least, r);
    strings::AppendRune(out, strings::ToLowerRune(least));
    i += d.size;
  }
  return out;
}

// The path relative to root when it lies below it.
std::optional<std::string> Below(std::string_view root, std::string_view path) {
  std::string base = filepath::Clean(root);
  if (base == "/" || !strings::HasPrefix(path, base + "/")) return std::nullopt;
  return std::string(path.substr(base.size() + 1));
}

// The other spellings of a path subject, as the file tools resolve it: cleaned and
// joined to root (without one, to the current directory, as a tool bound to none
// does), then opened with every link on the way followed. So the absolute or the
// root-relative form, and both again for the path the kernel reaches (links, and
// /proc/self/root and the like read as what they name). Empty when what the kernel
// reaches cannot be told.
std::optional<std::vector<std::string>> OtherForms(std::string_view root, std::string_view subject) {
  if (subject.empty()) return std::vector<std::string>{};
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (form != subject && std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  std::string dir(root);
  if (dir.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) dir = buf;
  }
  if (dir.empty() && !filepath::IsAbs(subject)) return forms;
  const std::string abs = filepath::IsAbs(subject) ? filepath::Clean(subject) : filepath::Join(dir, subject);
  auto real = KernelPath(abs, "", ProcView::kThisProcess);
  if (!real) return std::nullopt;
  if (!root.empty()) {
    add(abs);
    if (auto rel = Below(root, abs)) add(*rel);
  }
  if (*real != abs) {
    add(*real);
    if (!root.empty()) {
      auto real_root = KernelPath(root, "", ProcView::kThisProcess);
      if (auto rel = Below(real_root ? *real_root : std::string(root), *real)) add(*rel);
    }
  }
  return forms;
}

// The string member named exactly key, or empty.
std::string TextOf(std::string_view args, std::string_view key) {
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find(std::string(key));
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
}

// A word the shell reads back as exactly text.
std::string SingleQuoted(std::string_view text) {
  return "'" + strings::ReplaceAll(text, "'", "'\\''") + "'";
}

}  // namespace

Error UnambiguousArgs(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return Errorf("invalid args: %w", parsed.error());
  if (!parsed->is_object()) {
    return Error::New(Sprintf("invalid args: json: cannot unmarshal %s into Go value of type object",
                              JsonTypeName(*parsed)));
  }
  std::vector<std::string> seen;
  for (const auto& [key, value] : parsed->items()) {
    for (const auto& s : seen) {
      if (strings::EqualFold(s, key))
        return Error::New(Sprintf("invalid args: json: keys %q and %q differ only by case", s, key));
    }
    std::string folded = Folded(key);
    if (GateReadsKey(folded) && folded != key)
      return Error::New(Sprintf("invalid args: json: key %q is not spelled as the tool names it", key));
    seen.push_back(key);
  }
  return {};
}

std::vector<std::string> GateSubjects(std::string_view tool, std::string_view args) {
  std::vector<std::string> subjects = Subjects(args);
  if (tool != "glob") return subjects;
  std::string pattern = TextOf(args, "pattern");
  if (!pattern.empty() && std::find(subjects.begin(), subjects.end(), pattern) == subjects.end())
    subjects.push_back(std::move(pattern));
  return subjects;
}

Decision RulesBesideSubjects(const Policy& policy, std::string_view tool, std::string_view args,
                             const std::vector<std::string>& subjects) {
  if (CanonicalRuleTool(tool) == "bash") {
    std::string artifact = TextOf(args, "artifact_path");
    return !artifact.empty() && policy.NamesRuledPath(SingleQuoted(artifact)) ? Decision::kAsk
                                                                              : Decision::kAllow;
  }
  // Rules whose folder is itself reached through a link match where the link leads.
  auto with_links = [&](const std::vector<Rule>& list) {
    std::vector<const Rule*> ptrs;
    for (const auto& r : list) ptrs.push_back(&r);
    std::vector<Rule> all = list;
    for (auto& r : KernelRuleForms(ptrs, policy.workspace_root)) all.push_back(std::move(r));
    return all;
  };
  const std::vector<Rule> deny = with_links(policy.deny), ask = with_links(policy.ask);
  auto matching = [&](const std::vector<Rule>& list, std::string_view form) {
    return std::any_of(list.begin(), list.end(), [&](const Rule& r) { return RuleMatches(r, tool, form); });
  };
  auto path_rules = [&](const std::vector<Rule>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Rule& r) {
      return !r.subject.empty() && RuleMatches(Rule{r.tool, "", false}, tool, "");
    });
  };
  const std::string pattern = TextOf(args, "pattern");
  Decision d = Decision::kAllow;
  for (const auto& s : subjects) {
    auto forms = OtherForms(policy.workspace_root, s);
    // What the kernel would reach by a path cannot be told: put it to the user. A
    // search pattern is no path to open.
    if (!forms) {
      if (s != pattern && (path_rules(deny) || path_rules(ask))) d = Decision::kAsk;
      continue;
    }
    forms->insert(forms->begin(), s);
    for (const auto& form : *forms) {
      if (matching(deny, form)) return Decision::kDeny;
      if (matching(ask, form)) d = Decision::kAsk;
    }
  }
  return d;
}

}  // namespace kestrune::permission::detail
