// The bound methods that open, list, switch and order tabs.
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::StringArg;
using methods::StringListArg;

namespace {

// Lets the open methods below share one conversion: an error passes through unchanged, and only a
// successful result has a record to turn into JSON.
Result<Json> MetaResult(Result<TabMeta> meta) {
  if (!meta) return Fail(meta.error());
  return ToJson(*meta);
}

}  // namespace

// Each handler captures this object by raw pointer, so it must outlive every use of the methods
// bound here.
void TabOpening::AddMethods(shell::Methods& m) {
  // Not a pure read: listing may repair the tab order under the write lock, and notices resent on
  // a tab's event flow are left out of the answer.
  page::Bind<"ListTabs">(m, [this]() -> Result<Json> { return ToJson(ListTabs()); });
  page::Bind<"OpenProjectTab">(m, [this](std::string root, std::string topic) -> Result<Json> {
    return MetaResult(OpenProjectTab(root, topic));
  });
  page::Bind<"OpenGlobalTab">(
      m, [this](std::string topic) -> Result<Json> { return MetaResult(OpenGlobalTab(topic)); });
  // Four strings in a row: swapping two would still compile, so keep this order in step with the
  // call.
  page::Bind<"OpenTopicSession">(
      m, [this](std::string scope, std::string root, std::string topic, std::string path) -> Result<Json> {
        return MetaResult(OpenTopicSession(scope, root, topic, path));
      });
  page::Bind<"SetActiveTab">(m, [this](std::string id) { return SetActiveTab(id); });
  page::Bind<"ReorderTabs">(m, [this](std::vector<std::string> ids) { return ReorderTabs(ids); });
  page::Bind<"TabNoticesShown">(
      m, [this](std::string id, std::vector<std::string> ids) { return TabNoticesShown(id, ids); });
}

}  // namespace kestrune::desktop
