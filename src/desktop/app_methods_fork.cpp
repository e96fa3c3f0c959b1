// The page's methods that fork the active tab's conversation and summarise it.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/page_bind.h"
#include "desktop/tab_meta.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::IntArg;

void App::BindForkMethods(shell::Methods& m) {
  page::Bind<"Fork">(m, [this](int64_t turn) -> Result<Json> {
    TabMeta meta = TRY(Fork(turn));
    return ToJson(meta);
  });
  page::Bind<"SummarizeFrom">(m, [this](int64_t index) { return SummarizeFrom(index); });
  page::Bind<"SummarizeUpTo">(m, [this](int64_t index) { return SummarizeUpTo(index); });
}

}  // namespace kestrune::desktop
