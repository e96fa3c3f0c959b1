// The page's methods that start, clear and compact the active tab's session.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/page_bind.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;

void App::BindSessionResetMethods(shell::Methods& m) {
  page::Bind<"NewSession">(m, [this]() { return NewSession(); });
  page::Bind<"ClearSession">(m, [this]() { return ClearSession(); });
  page::Bind<"Compact">(m, [this]() { return Compact(); });
}

}  // namespace kestrune::desktop
