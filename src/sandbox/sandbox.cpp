/*
 * Puts the launcher and its options in front of an argument vector; wrap does the work for all
 * four entry points. Command and CommandArgs fall back to the bare vector on failure, while
 * Confine and ConfineArgs return an error when enforcement was asked for.
 */
#include "sandbox/sandbox.h"

#include "sandbox/bwrap.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {

bool Available() {
  return FindLauncher(WritableDirs(Confinement{})).has_value();
}

namespace {

Result<Wrapped> wrap(const std::vector<std::string>& argv, const Confinement& settings) {
  if (!settings.Enforce()) return Wrapped{argv, false};
  // Anything a confined command can write could hold a planted launcher.
  auto launcher = FindLauncher(WritableDirs(settings));
  if (!launcher) return Wrapped{argv, false};
  Wrapped out{{*launcher}, true};
  std::vector<std::string> options = TRY(BwrapOptions(settings));
  out.argv.insert(out.argv.end(), options.begin(), options.end());
  // Ends the launcher's own options, so a command word that starts with a dash is not read as one.
  out.argv.push_back("--");
  out.argv.insert(out.argv.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

Wrapped CommandArgs(const std::vector<std::string>& argv, const Confinement& settings) {
  auto out = wrap(argv, settings);
  return out ? *std::move(out) : Wrapped{argv, false};
}

Wrapped Command(const Shell& shell, std::string_view command, const Confinement& settings) {
  return CommandArgs(shell.Argv(command), settings);
}

Result<Wrapped> ConfineArgs(const std::vector<std::string>& argv, const Confinement& settings) {
  Wrapped out = TRY(wrap(argv, settings));
  // Without a launcher, wrap returns the bare vector and no error; here that turns into a refusal.
  if (settings.Enforce() && !out.confined) return std::unexpected(kErrUnavailable);
  return out;
}

Result<Wrapped> Confine(const Shell& shell, std::string_view command, const Confinement& settings) {
  return ConfineArgs(shell.Argv(command), settings);
}

}  // namespace kestrune::sandbox
