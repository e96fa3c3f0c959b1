/*
 * Both functions go through one file-local key, so ProgressFrom looks up what WithProgress stored;
 * a missing entry becomes an empty function, which callers test before calling.
 */
#include "tool/progress.h"

#include <utility>

namespace kestrune::tool {
namespace {

const ContextKey<ProgressFunc> kProgressKey{"tool progress"};

}  // namespace

Context WithProgress(const Context& ctx, ProgressFunc progress) {
  return WithValue(ctx, kProgressKey, std::move(progress));
}

ProgressFunc ProgressFrom(const Context& ctx) {
  const ProgressFunc* progress = ctx.Value(kProgressKey);
  return progress ? *progress : ProgressFunc();
}

}  // namespace kestrune::tool
