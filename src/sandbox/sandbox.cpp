#include "sandbox/sandbox.h"

#include "sandbox/bwrap.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {

bool Available() {
  return FindLauncher(WritableDirs(Spec{})).has_value();
}

Wrapped CommandArgs(const std::vector<std::string>& argv, const Spec& settings) {
  if (!settings.Enforce()) return Wrapped{argv, false};
  // Anything a confined command can write could hold a planted launcher.
  auto launcher = FindLauncher(WritableDirs(settings));
  if (!launcher) return Wrapped{argv, false};
  Wrapped out{{*launcher}, true};
  std::vector<std::string> options = BwrapOptions(settings);
  out.argv.insert(out.argv.end(), options.begin(), options.end());
  out.argv.push_back("--");
  out.argv.insert(out.argv.end(), argv.begin(), argv.end());
  return out;
}

Wrapped Command(const Shell& shell, std::string_view command, const Spec& settings) {
  return CommandArgs(shell.Argv(command), settings);
}

Result<Wrapped> ConfineArgs(const std::vector<std::string>& argv, const Spec& settings) {
  Wrapped out = CommandArgs(argv, settings);
  if (settings.Enforce() && !out.confined) return std::unexpected(kErrUnavailable);
  return out;
}

Result<Wrapped> Confine(const Shell& shell, std::string_view command, const Spec& settings) {
  return ConfineArgs(shell.Argv(command), settings);
}

}  // namespace kestrune::sandbox
