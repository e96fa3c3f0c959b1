#include "sandbox/sandbox.h"

#include "sandbox/bwrap.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {

bool Available() {
  return FindLauncher(WritableDirs(Spec{})).has_value();
}

Wrapped CommandArgs(const std::vector<std::string>& argv, const Spec& spec) {
  if (!spec.Enforce()) return Wrapped{argv, false};
  // Anything a confined command can write could hold a planted launcher.
  auto launcher = FindLauncher(WritableDirs(spec));
  if (!launcher) return Wrapped{argv, false};
  Wrapped out{{*launcher}, true};
  std::vector<std::string> options = BwrapOptions(spec);
  out.argv.insert(out.argv.end(), options.begin(), options.end());
  out.argv.push_back("--");
  out.argv.insert(out.argv.end(), argv.begin(), argv.end());
  return out;
}

Wrapped Command(const Shell& shell, std::string_view command, const Spec& spec) {
  return CommandArgs(shell.Argv(command), spec);
}

Result<Wrapped> ConfineArgs(const std::vector<std::string>& argv, const Spec& spec) {
  Wrapped out = CommandArgs(argv, spec);
  if (spec.Enforce() && !out.confined) return std::unexpected(kErrUnavailable);
  return out;
}

Result<Wrapped> Confine(const Shell& shell, std::string_view command, const Spec& spec) {
  return ConfineArgs(shell.Argv(command), spec);
}

}  // namespace kestrune::sandbox
