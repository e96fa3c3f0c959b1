#include "tool/builtin/workspace.h"

#include <functional>
#include <map>

#include "tool/builtin/confine.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/register.h"
#include "tool/builtin_table.h"

namespace kestrune::tool::builtin {
namespace {

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<std::string> Workspace::ForbiddenReadRoots() const {
  return realRoots(concat(forbid_read_roots, secret_paths));
}

std::vector<ToolPtr> Workspace::Tools(const std::set<std::string>& names) const {
  RegisterBuiltins();
  std::vector<std::string> writable = write_roots;
  if (writable.empty() && !work_dir.empty()) writable.push_back(work_dir);
  const std::vector<std::string> real_write_roots = realRoots(writable);
  const std::vector<std::string> real_forbid_roots = ForbiddenReadRoots();
  (void)real_write_roots;  // the writers bind with these

  const std::map<std::string, std::function<ToolPtr()>, std::less<>> bound = {
      {std::string(kReadFileName), [&] { return NewReadFile(work_dir, paths, real_forbid_roots); }},
  };

  std::vector<ToolPtr> out;
  for (const auto& builtin : Builtins()) {
    std::string name = builtin->Name();
    if (!names.empty() && !names.contains(name)) continue;
    auto it = bound.find(name);
    out.push_back(it == bound.end() ? builtin : it->second());
  }
  return out;
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots,
                                    const std::vector<std::string>& secret_paths) {
  return {NewReadFile("", nullptr, realRoots(concat(forbid_roots, secret_paths)))};
}

}  // namespace kestrune::tool::builtin
