/*
 * Builds one instance of each built-in tool and hands it to RegisterBuiltin, in a fixed order and
 * at most once per process. The constructors get empty strings, null pointers and empty braces, so
 * nothing from a particular workspace is bound here.
 */
#include "tool/builtin/register.h"

#include <mutex>

#include "tool/builtin/bash_tool.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/complete_step.h"
#include "tool/builtin/delete_range.h"
#include "tool/builtin/delete_symbol.h"
#include "tool/builtin/move_file.h"
#include "tool/builtin/notebook_edit.h"
#include "tool/builtin/glob_tool.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/job_tools.h"
#include "tool/builtin/ls_tool.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/text_writers.h"
#include "tool/builtin/todo_write.h"
#include "tool/builtin/web_fetch.h"
#include "tool/builtin_table.h"

namespace kestrune::tool::builtin {

void RegisterBuiltins() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the list is complete, so none returns
  // with a half-filled table. If a registration throws, the flag stays unset and the next call
  // starts again at the first tool.
  std::call_once(once, [] {
    RegisterBuiltin(NewReadFile("", nullptr, {}));
    RegisterBuiltin(NewGlob("", nullptr, {}));
    RegisterBuiltin(NewGrep("", nullptr, "", {}, {}));
    RegisterBuiltin(NewListDir("", nullptr, {}));
    RegisterBuiltin(NewWriteFile({}));
    RegisterBuiltin(NewEditFile({}));
    RegisterBuiltin(NewMultiEdit({}));
    RegisterBuiltin(NewMoveFile({}));
    RegisterBuiltin(NewDeleteRange({}));
    RegisterBuiltin(NewNotebookEdit({}));
    RegisterBuiltin(NewDeleteSymbol({}));
    RegisterBuiltin(NewWebFetch({}));
    RegisterBuiltin(NewCodeIndex("", {}));
    RegisterBuiltin(NewBash({}));
    RegisterBuiltin(NewBashOutput());
    RegisterBuiltin(NewKillShell());
    RegisterBuiltin(NewWait());
    RegisterBuiltin(NewTodoWrite());
    RegisterBuiltin(NewCompleteStep());
  });
}

}  // namespace kestrune::tool::builtin
