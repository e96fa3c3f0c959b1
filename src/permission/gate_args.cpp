#include "permission/gate_args.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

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

// The path with the links of its longest existing part resolved, as the tools open
// it; the rest, which does not exist yet, as written.
std::string LinksResolved(const std::string& abs) {
  std::string head = abs, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return tail.empty() ? buf : filepath::Join(buf, tail);
    if (head == "/" || head.empty()) return abs;
    tail = tail.empty() ? filepath::Base(head) : filepath::Join(filepath::Base(head), tail);
    head = filepath::Dir(head);
  }
}

// The path relative to root when it lies below it.
std::optional<std::string> Below(std::string_view root, std::string_view path) {
  std::string base = filepath::Clean(root);
  if (base == "/" || !strings::HasPrefix(path, base + "/")) return std::nullopt;
  return std::string(path.substr(base.size() + 1));
}

// The other spellings of a path subject, as the tool resolves it against root: the
// absolute or the root-relative form, and both again with the links that lead
// elsewhere (into a ruled folder) resolved.
std::vector<std::string> OtherForms(std::string_view root, std::string_view subject) {
  if (root.empty() || subject.empty()) return {};
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (form != subject && std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  const std::string abs = filepath::IsAbs(subject) ? filepath::Clean(subject) : filepath::Join(root, subject);
  add(abs);
  if (auto rel = Below(root, abs)) add(*rel);
  const std::string resolved = LinksResolved(abs);
  if (resolved != abs) {
    add(resolved);
    if (auto rel = Below(LinksResolved(filepath::Clean(root)), resolved)) add(*rel);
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
  Decision d = Decision::kAllow;
  for (const auto& s : subjects) {
    for (const auto& form : OtherForms(policy.workspace_root, s)) {
      auto matches = [&](const Rule& r) { return RuleMatches(r, tool, form); };
      if (std::any_of(policy.deny.begin(), policy.deny.end(), matches)) return Decision::kDeny;
      if (std::any_of(policy.ask.begin(), policy.ask.end(), matches)) d = Decision::kAsk;
    }
  }
  return d;
}

}  // namespace kestrune::permission::detail
