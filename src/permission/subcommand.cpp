/*
 * Finds which word of a command line is the subcommand by stepping over the global options in
 * front of it. OptionsOf holds what each known program accepts, and PlaceSubcommand walks the
 * words against that table. It answers kAt with an index, kHidden when an option or alias makes
 * the place or meaning uncertain, or kUnknown when a word has no known value or the walk grows too
 * long. WithoutGlobalOptions builds on it to drop the options, and returns the words untouched
 * unless the answer is kAt.
 */
#include "permission/subcommand.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace kestrune::permission::detail {
namespace {

using strings::HasPrefix;

// Counted in words after the program word, with option values included, not in options.
constexpr size_t kMaxGlobalOptionWords = 64;

// The global options of one program: those that take a value (given after "=", as
// the next word, or, for one-letter ones, joined: "-Cdir"), those that take none,
// and whether an option other than these is an error (then nothing is placed).
struct GlobalOptions {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  // Options after which the rest of the line is not a subcommand of interest
  // ("git --version"): the word itself stands where the subcommand would.
  std::vector<std::string_view> terminal;
};

// Names are matched exactly and by case: cargo's "-v" is a flag to step over, while "-V" is
// terminal. The same letter can differ between programs too, as "-v" takes a value for kubectl but
// ends the search for docker.
const GlobalOptions* OptionsOf(std::string_view program) {
  static const GlobalOptions kGit = {
      {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
       "--attr-source"},
      {"-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
       "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks", "--html-path",
       "--man-path", "--info-path", "--exec-path", "--no-lazy-fetch", "--no-advice"},
      {"--version", "-v", "--help", "-h", "--list-cmds"}};
  static const GlobalOptions kDocker = {{"--config", "-c", "--context", "-H", "--host", "-l", "--log-level",
                                         "--tlscacert", "--tlscert", "--tlskey"},
                                        {"-D", "--debug", "--tls", "--tlsverify"},
                                        {"-v", "--version", "-h", "--help"}};
  static const GlobalOptions kKubectl = {
      {"--as",
       "--as-group",
       "--as-uid",
       "--cache-dir",
       "--certificate-authority",
       "--client-certificate",
       "--client-key",
       "--cluster",
       "--context",
       "--kubeconfig",
       "-n",
       "--namespace",
       "--password",
       "--profile",
       "--profile-output",
       "--request-timeout",
       "-s",
       "--server",
       "--tls-server-name",
       "--token",
       "--user",
       "--username",
       "-v",
       "--v",
       "--vmodule",
       "--log-dir",
       "--log-file",
       "--log-file-max-size",
       "--log-flush-frequency",
       "--log-backtrace-at",
       "--stderrthreshold",
       "--kuberc"},
      {"--insecure-skip-tls-verify", "--match-server-version", "--disable-compression",
       "--warnings-as-errors", "--logtostderr", "--alsologtostderr", "--add-dir-header", "--one-output",
       "--skip-headers", "--skip-log-headers"},
      {"-h", "--help"}};
  static const GlobalOptions kNpm = {{"--registry", "--userconfig", "--globalconfig", "--prefix", "-C",
                                      "--cache", "--loglevel", "--workspace", "-w", "--tag", "--otp",
                                      "--scope", "--script-shell", "--node-options", "--location", "-L"},
                                     {"-g",
                                      "--global",
                                      "-f",
                                      "--force",
                                      "-d",
                                      "-dd",
                                      "-ddd",
                                      "-q",
                                      "--quiet",
                                      "-s",
                                      "--silent",
                                      "--json",
                                      "-y",
                                      "--yes",
                                      "--offline",
                                      "--prefer-offline",
                                      "--prefer-online",
                                      "--ignore-scripts",
                                      "--dry-run",
                                      "--workspaces",
                                      "-ws",
                                      "--include-workspace-root",
                                      "--no-progress",
                                      "--progress",
                                      "--color",
                                      "--no-color",
                                      "--verbose",
                                      "--foreground-scripts",
                                      "--legacy-peer-deps"},
                                     {"-v", "--version", "-h", "--help", "--usage", "-l"}};
  static const GlobalOptions kCargo = {
      {"--color", "--config", "-Z", "-C", "--explain"},
      {"-v", "-vv", "--verbose", "-q", "--quiet", "--locked", "--offline", "--frozen"},
      {"-V", "--version", "--list", "-h", "--help"}};
  // With both lists empty, any option before the subcommand other than help makes the place
  // kHidden.
  static const GlobalOptions kGo = {{}, {}, {"-h", "--help"}};
  if (program == "git") return &kGit;
  if (program == "docker") return &kDocker;
  if (program == "kubectl") return &kKubectl;
  if (program == "npm") return &kNpm;
  if (program == "cargo") return &kCargo;
  if (program == "go") return &kGo;
  return nullptr;
}

bool inList(const std::vector<std::string_view>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// "-c" and "--config-env" values that define an alias: the alias may stand for any
// subcommand. A value the text does not tell may be one.
bool DefinesAlias(const std::optional<std::string>& value) {
  // Git ignores case in a section name, so "Alias.st=push" has to match as well, hence the
  // lower-casing.
  if (!value) return true;
  return HasPrefix(strings::ToLower(*value), "alias.");
}

}  // namespace

// When this is false, PlaceSubcommand does not look for options at all and takes the word after
// the program as it stands.
bool ReadsGlobalOptions(std::string_view program) {
  return OptionsOf(program) != nullptr;
}

// start is the index of the program word, and the index returned counts from the beginning of
// words, not from start. It can equal words.size() when no subcommand is there, so callers must
// check it before use. For "git -C dir -c alias.st=push st" the walk skips "-C dir", notes the
// alias at "-c", and answers kHidden at index 5.
SubcommandPlace PlaceSubcommand(std::string_view program, const std::vector<CommandWord>& words,
                                size_t start) {
  const GlobalOptions* opts = OptionsOf(program);
  if (!opts) return {SubcommandPlace::kAt, start + 1};
  bool alias = false;
  for (size_t i = start + 1; i < words.size(); ++i) {
    // An expansion may turn out to be an option, a value or the subcommand, so nothing after it
    // can be placed either.
    if (!words[i].value) return {SubcommandPlace::kUnknown, i};
    // More global options than any real command line has: not followed further, so
    // that placing costs the same for every program word of a long command.
    if (i - start > kMaxGlobalOptionWords) return {SubcommandPlace::kUnknown, i};
    const std::string& w = *words[i].value;
    // cargo's "+toolchain" chooses the toolchain, not the subcommand.
    if (program == "cargo" && HasPrefix(w, "+")) continue;
    // A lone "-" is not an option and stands as the subcommand. An alias seen on the way hides it,
    // because the name may then mean something else.
    if (!HasPrefix(w, "-") || w == "-") {
      if (alias) return {SubcommandPlace::kHidden, i};
      return {SubcommandPlace::kAt, i};
    }
    // Compared as a whole word. The index points at the option itself, so a caller finds
    // "--version" where it looks for the subcommand.
    if (inList(opts->terminal, w)) return {SubcommandPlace::kAt, i};
    if (w == "--") return {SubcommandPlace::kHidden, i};
    // The part before "=", or the whole word when there is none; the size comparison below tells
    // the two apart.
    std::string_view name = std::string_view(w).substr(0, std::min(w.find('='), w.size()));
    bool joined_short = !HasPrefix(w, "--") && w.size() > 2;
    std::string_view short_name = std::string_view(w).substr(0, 2);
    if (inList(opts->valued, name) && name.size() < w.size()) {  // "--git-dir=x", "-c=x"
      if (program == "git" && (name == "-c" || name == "--config-env"))
        alias = alias || DefinesAlias(w.substr(name.size() + 1));
      continue;
    }
    // The value is the next word and has to be skipped with the option, or "dir" in "git -C dir
    // log" would pass for the subcommand.
    if (inList(opts->valued, w)) {
      // The value is absent, so no word is left that could be a subcommand.
      if (i + 1 >= words.size()) return {SubcommandPlace::kAt, words.size()};
      if (program == "git" && (w == "-c" || w == "--config-env"))
        alias = alias || DefinesAlias(words[i + 1].value);
      // Together with the loop's own step this passes both words; it must come after the alias
      // check, which reads the value at i + 1.
      ++i;
      continue;
    }
    // git reads "-c" and "-C" only as separate words; pflag and clap take "-Hhost".
    if (program != "git" && joined_short && inList(opts->valued, short_name)) continue;
    if (inList(opts->flags, w)) continue;
    // npm's negated switches take no value, so they can be skipped without being listed.
    if (program == "npm" && HasPrefix(w, "--no-")) continue;
    // The tables hold these two names without a value, and the lookups above compare whole words,
    // so "--exec-path=/x" would otherwise end as kHidden.
    if (program == "git" && (HasPrefix(w, "--exec-path=") || HasPrefix(w, "--list-cmds="))) continue;
    // Whether an unlisted option takes a value is not known: in "docker --new x ps" either "x" or
    // "ps" could be the subcommand.
    return {SubcommandPlace::kHidden, i};
  }
  // Options only, with no subcommand after them.
  return {alias ? SubcommandPlace::kHidden : SubcommandPlace::kAt, words.size()};
}

std::vector<std::string> WithoutGlobalOptions(const std::vector<std::string>& words) {
  if (words.empty()) return words;
  std::vector<CommandWord> cw;
  // Every word is given a value here, so kUnknown can come only from the limit on words.
  for (const auto& w : words) cw.push_back({w, false});
  // The lowered name serves the lookup alone; the result keeps words[0] as it was written.
  std::string program = strings::ToLower(shellparse::WordBase(words[0]));
  SubcommandPlace place = PlaceSubcommand(program, cw, 0);
  // An index of 1 means there is nothing to drop. In the other cases the options stay, so the
  // caller still sees what made the place uncertain.
  if (place.kind != SubcommandPlace::kAt || place.index <= 1) return words;
  std::vector<std::string> out = {words[0]};
  // {"git", "-C", "dir", "log", "-1"} is placed at 3 and becomes {"git", "log", "-1"}. With
  // options only, the index is words.size(), the range is empty and the program word is left
  // alone.
  out.insert(out.end(), words.begin() + static_cast<ptrdiff_t>(place.index), words.end());
  return out;
}

}  // namespace kestrune::permission::detail
