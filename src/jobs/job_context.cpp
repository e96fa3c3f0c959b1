/*
 * Stores the manager and the session id as context values under two file-local keys, so the
 * lookups find only what the two With functions put there.
 */
#include "jobs/job_context.h"

#include "base/strings.h"

namespace kestrune::jobs {
namespace {

const ContextKey<std::shared_ptr<Manager>> kManagerKey{"jobs manager"};
const ContextKey<std::string> kSessionKey{"jobs session id"};

}  // namespace

Context WithManager(const Context& ctx, std::shared_ptr<Manager> manager) {
  return WithValue(ctx, kManagerKey, std::move(manager));
}

std::shared_ptr<Manager> FromContext(const Context& ctx) {
  // Without a stored manager the pointer is null, and the caller gets a null manager.
  const auto* manager = ctx.Value(kManagerKey);
  return manager ? *manager : nullptr;
}

Context WithSession(const Context& ctx, std::string_view session_id) {
  return WithValue(ctx, kSessionKey, std::string(strings::TrimSpace(session_id)));
}

std::string SessionFromContext(const Context& ctx) {
  const auto* sid = ctx.Value(kSessionKey);
  return sid ? std::string(strings::TrimSpace(*sid)) : "";
}

}  // namespace kestrune::jobs
