// The page's methods of the session lists, the prompt history and the memory and
// skill suggestions.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/memory_suggestions.h"
#include "desktop/page_bind.h"
#include "desktop/prompt_history.h"
#include "desktop/session_list_rows.h"

namespace kestrune::desktop {
namespace {

using methods::StringArg;

// The record argument i; its absence or a wrong shape is a clear error.
template <class T>
Result<T> SessionListsRecordArg(const Json& args, size_t i, std::string_view what) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a %s", int(i + 1), what));
  T out;
  TRY(FromJson(args[i], &out));
  return out;
}

}  // namespace

void App::BindSessionListMethods(shell::Methods& m) {
  page::Bind<"ListSessions">(m, [this]() { return ListSessions(); });
  page::Bind<"ListTrashedSessions">(m, [this]() { return ListTrashedSessions(); });
  m["ScanPromptHistory"] = [this](const Context&, const Json& args) -> Result<Json> {
    // No argument at all is the newest page.
    std::string request = args.is_array() && !args.empty() && !args[0].is_null() ? TRY(StringArg(args, 0)) : "";
    return Json(TRY(ScanPromptHistory(request)));
  };
  page::Bind<"MemorySuggestions">(m, [this]() { return MemorySuggestions(); });
  page::Bind<"MemorySuggestionsForTab">(
      m, [this](std::string tab_id) { return MemorySuggestionsForTab(tab_id); });
  m["AcceptMemorySuggestion"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(AcceptMemorySuggestion(TRY(SessionListsRecordArg<MemorySuggestion>(args, 0, "memory suggestion"))));
  };
  m["AcceptMemorySuggestionForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab_id = TRY(StringArg(args, 0));
    return TRY(AcceptMemorySuggestionForTab(
        tab_id, TRY(SessionListsRecordArg<MemorySuggestion>(args, 1, "memory suggestion"))));
  };
  m["AcceptSkillSuggestion"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(AcceptSkillSuggestion(TRY(SessionListsRecordArg<SkillSuggestion>(args, 0, "skill suggestion"))));
  };
  m["AcceptSkillSuggestionForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab_id = TRY(StringArg(args, 0));
    return TRY(AcceptSkillSuggestionForTab(
        tab_id, TRY(SessionListsRecordArg<SkillSuggestion>(args, 1, "skill suggestion"))));
  };
}

}  // namespace kestrune::desktop
