// The bound method that gives the page a blank conversation.
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::StringArg;

void BlankTabs::AddMethods(shell::Methods& m) {
  page::Bind<"EnsureBlankTab">(m, [this](std::string scope, std::string root) -> Result<Json> {
    TabMeta meta = TRY(EnsureBlankTab(scope, root));
    return ToJson(meta);
  });
}

}  // namespace kestrune::desktop
