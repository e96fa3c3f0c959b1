#include "hostexec/git_env.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::hostexec {
namespace {

std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

std::optional<std::string_view> ValueOf(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && NameOf(e) == name)
      found = std::string_view(e).substr(name.size() + 1);
  }
  return found;
}

// The number n of a GIT_CONFIG_KEY_n or GIT_CONFIG_VALUE_n name.
std::optional<long> PairIndex(std::string_view name) {
  for (std::string_view prefix : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"}) {
    if (!strings::HasPrefix(name, prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return n;
  }
  return std::nullopt;
}

// git's own quoting inside GIT_CONFIG_PARAMETERS: single quotes, with a quote
// written as '\''.
std::string SqQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// GIT_PAGER outranks every pager setting; a partial clone fetches no missing object
// (from a remote whose command or transport its configuration chose) where git
// honours GIT_NO_LAZY_FETCH.
constexpr std::string_view kGitSafetyVariables[] = {"GIT_PAGER=cat", "GIT_NO_LAZY_FETCH=1"};

bool IsSafetyVariable(std::string_view name) {
  for (auto e : kGitSafetyVariables) {
    if (NameOf(e) == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& GitSafetySettings() {
  static const std::vector<std::pair<std::string, std::string>> kSettings = {
      // A bare repository committed inside a project would otherwise be found by
      // "cd vendor/lib.git && git diff", with its own diff.external.
      {"safe.bareRepository", "explicit"},
      // "git status" starts the monitor named here.
      {"core.fsmonitor", "false"},
      // "git status" and "git diff" write the index and so run post-index-change.
      {"core.hooksPath", "/dev/null"},
      {"core.pager", "cat"},
      {"log.showSignature", "false"},
      // Signatures that a format placeholder ("%G?") or a verifying option asks
      // about are checked by the standard programs, never by one a repository names.
      {"gpg.program", "gpg"},
      {"gpg.openpgp.program", "gpg"},
      {"gpg.x509.program", "gpgsm"},
      {"gpg.ssh.program", "ssh-keygen"},
      // "git log --help" would try each man.viewer a configuration lists, and no
      // later setting removes one; the info format consults none of them.
      {"help.format", "info"},
  };
  return kSettings;
}

std::vector<std::string> WithGitSafetyOverrides(const std::vector<std::string>& env) {
  // Pairs the environment numbers itself stay below ours; a count git would refuse
  // is replaced, since git would fail on it anyway.
  long base = 0;
  if (auto count = ValueOf(env, "GIT_CONFIG_COUNT")) {
    long n = 0;
    auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), n);
    if (ec == std::errc() && end == count->data() + count->size() && n >= 0 && n < 100000) base = n;
  }
  const auto& settings = GitSafetySettings();
  std::optional<std::string_view> parameters = ValueOf(env, "GIT_CONFIG_PARAMETERS");
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string_view name = NameOf(e);
    if (name == "GIT_CONFIG_COUNT" || name == "GIT_CONFIG_PARAMETERS" || IsSafetyVariable(name)) continue;
    auto index = PairIndex(name);
    if (index && *index >= base) continue;  // stale pairs that our numbers would take over
    out.push_back(e);
  }
  long n = base;
  for (const auto& [key, value] : settings) {
    out.push_back(Sprintf("GIT_CONFIG_KEY_%d=%s", n, key));
    out.push_back(Sprintf("GIT_CONFIG_VALUE_%d=%s", n, value));
    ++n;
  }
  out.push_back(Sprintf("GIT_CONFIG_COUNT=%d", n));
  if (parameters) {
    std::string joined(*parameters);
    for (const auto& [key, value] : settings) joined += " " + SqQuote(key) + "=" + SqQuote(value);
    out.push_back("GIT_CONFIG_PARAMETERS=" + joined);
  }
  for (auto e : kGitSafetyVariables) out.emplace_back(e);
  return out;
}

}  // namespace kestrune::hostexec
