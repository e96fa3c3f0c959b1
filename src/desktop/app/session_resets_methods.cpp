// The page's methods that start, clear and compact the active tab's session, fork its
// conversation and summarise it.
#include "desktop/app/session_resets.h"
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"

namespace kestrune::desktop {

using methods::Done;
using methods::IntArg;

void SessionResets::AddMethods(shell::Methods& m) {
  page::Bind<"NewSession">(m, [this]() { return NewSession(); });
  page::Bind<"ClearSession">(m, [this]() { return ClearSession(); });
  page::Bind<"Compact">(m, [this]() { return Compact(); });
  page::Bind<"Fork">(m, [this](int64_t turn) -> Result<Json> {
    TabMeta meta = TRY(Fork(turn));
    return ToJson(meta);
  });
  page::Bind<"SummarizeFrom">(m, [this](int64_t index) { return SummarizeFrom(index); });
  page::Bind<"SummarizeUpTo">(m, [this](int64_t index) { return SummarizeUpTo(index); });
}

}  // namespace kestrune::desktop
