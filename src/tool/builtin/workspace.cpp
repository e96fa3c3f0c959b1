/*
 * Turns one session's settings into tool values. Tools fills the process-wide table, walks it, and
 * replaces a registered tool with one built from the Workspace fields wherever a factory is listed
 * under its name. The root and sandbox methods derive their results from the plain fields on each
 * call and keep nothing, so a changed field reaches only tools made afterwards. ConfineReaders and
 * ConfineWriters skip the table and build fixed lists, passing an empty string where the work
 * directory goes.
 */
#include "tool/builtin/workspace.h"

#include <algorithm>
#include <functional>
#include <map>

#include "tool/builtin/bash_tool.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/delete_range.h"
#include "tool/builtin/delete_symbol.h"
#include "tool/builtin/move_file.h"
#include "tool/builtin/notebook_edit.h"
#include "tool/builtin/glob_tool.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/ls_tool.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/register.h"
#include "tool/builtin/text_writers.h"
#include "tool/builtin/web_fetch.h"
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

std::vector<std::string> Workspace::RealWriteRoots() const {
  // The work directory counts only while write_roots is empty: with work_dir "/w", no write roots
  // give "/w", but write_roots {"/a"} give "/a" alone.
  if (write_roots.empty() && !work_dir.empty()) return realRoots({work_dir});
  return realRoots(write_roots);
}

sandbox::Confinement Workspace::SandboxForTools() const {
  sandbox::Confinement settings = sandbox;
  // Paths are compared as plain strings, unresolved. The configured entries keep their order and
  // new secrets follow: {"/p", "/k"} with secrets {"/k", "/v"} becomes {"/p", "/k", "/v"}.
  for (const auto& secret : secret_paths) {
    if (std::find(settings.forbid_read_roots.begin(), settings.forbid_read_roots.end(), secret) ==
        settings.forbid_read_roots.end()) {
      settings.forbid_read_roots.push_back(secret);
    }
  }
  return settings;
}

std::vector<ToolPtr> Workspace::Tools(const std::set<std::string>& names) const {
  // Has to come before the Builtins() loop below, which reads the table this call fills.
  RegisterBuiltins();
  const std::vector<std::string> real_forbid_roots = ForbiddenReadRoots();
  const WriterTarget writer{work_dir, RealWriteRoots(), real_forbid_roots};
  // The factories capture the locals above by reference, so they may run only within this call.
  // Keeping them as functions means that a tool left out by names is never built.
  const std::map<std::string, std::function<ToolPtr()>, std::less<>> bound = {
      {std::string(kReadFileName), [&] { return NewReadFile(work_dir, paths, real_forbid_roots, read_refused); }},
      {std::string(kGlobName), [&] { return NewGlob(work_dir, paths, real_forbid_roots); }},
      {std::string(kLsName), [&] { return NewListDir(work_dir, paths, real_forbid_roots); }},
      {std::string(kGrepName),
       [&] { return NewGrep(work_dir, paths, search.rg_path, real_forbid_roots, SandboxForTools()); }},
      {std::string(kCodeIndexName), [&] { return NewCodeIndex(work_dir, real_forbid_roots); }},
      {std::string(kBashName),
       [&] { return NewBash({.sandbox = SandboxForTools(), .work_dir = work_dir, .timeout = bash_timeout}); }},
      {std::string(kWriteFileName), [&] { return NewWriteFile(writer); }},
      {std::string(kEditFileName), [&] { return NewEditFile(writer); }},
      {std::string(kMultiEditName), [&] { return NewMultiEdit(writer); }},
      {std::string(kWebFetchName), [&] { return NewWebFetch(fetch_proxy); }},
      {std::string(kMoveFileName), [&] { return NewMoveFile(writer); }},
      {std::string(kDeleteRangeName), [&] { return NewDeleteRange(writer); }},
      {std::string(kNotebookEditName), [&] { return NewNotebookEdit(writer); }},
      {std::string(kDeleteSymbolName), [&] { return NewDeleteSymbol(writer); }},
  };

  std::vector<ToolPtr> out;
  for (const auto& builtin : Builtins()) {
    std::string name = builtin->Name();
    // Filtering happens while walking the table, so the result keeps the table's order and a name
    // that is not registered simply never matches.
    if (!names.empty() && !names.contains(name)) continue;
    auto it = bound.find(name);
    // A built-in without a factory here is handed out as registered, shared with the table and not
    // bound to this workspace.
    out.push_back(it == bound.end() ? builtin : it->second());
  }
  return out;
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots,
                                    const std::vector<std::string>& secret_paths, ReadRefusal read_refused) {
  // Both lists are merged and resolved once, so all four readers get identical roots.
  const std::vector<std::string> roots = realRoots(concat(forbid_roots, secret_paths));
  return {NewReadFile("", nullptr, roots, std::move(read_refused)), NewListDir("", nullptr, roots), NewGlob("", nullptr, roots),
          NewCodeIndex("", roots)};
}

std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& write_roots,
                                    const std::vector<std::string>& forbid_roots,
                                    const std::vector<std::string>& secret_paths) {
  const WriterTarget writer{"", realRoots(write_roots), realRoots(concat(forbid_roots, secret_paths))};
  return {NewWriteFile(writer), NewEditFile(writer), NewMultiEdit(writer), NewMoveFile(writer), NewNotebookEdit(writer),
          NewDeleteRange(writer), NewDeleteSymbol(writer)};
}

}  // namespace kestrune::tool::builtin
