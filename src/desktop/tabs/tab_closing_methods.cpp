// The bound methods that close tabs and keep the single-surface layouts to one tab.
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::StringArg;

void TabClosing::AddMethods(shell::Methods& m) {
  page::Bind<"CloseTab">(m, [this](std::string id) { return CloseTab(id); });
  // The lambdas take owned strings, so the views ActivateTopic works on stay valid for the whole
  // call. An error leaves through TRY before any JSON is made; on success the page receives the
  // kept tab's meta, not that of a tab just pruned.
  page::Bind<"ActivateTopic">(
      m, [this](std::string scope, std::string root, std::string topic, std::string path) -> Result<Json> {
        TabMeta meta = TRY(ActivateTopic(scope, root, topic, path));
        return ToJson(meta);
      });
  page::Bind<"EnsureBlankSurface">(m, [this](std::string scope, std::string root) -> Result<Json> {
    TabMeta meta = TRY(EnsureBlankSurface(scope, root));
    return ToJson(meta);
  });
}

}  // namespace kestrune::desktop
