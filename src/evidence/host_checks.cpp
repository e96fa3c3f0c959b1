/*
 * Carries the declared checks through a context under a private key, so they are reached only by
 * the two functions here, and names a check's origin.
 */
#include "evidence/host_checks.h"

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::evidence {
namespace {

const ContextKey<std::vector<VerifyCheck>> kHostChecksKey{"project host checks"};

}  // namespace

std::string CheckSource(const VerifyCheck& check) {
  std::string source(strings::TrimSpace(check.source_path));
  if (source.empty()) source = "project memory";
  if (check.line > 0) return Sprintf("%s:%d", source, check.line);
  return source;
}

Context WithHostChecks(const Context& parent, std::vector<VerifyCheck> checks) {
  return WithValue(parent, kHostChecksKey, std::move(checks));
}

const std::vector<VerifyCheck>* HostChecksFromContext(const Context& ctx) {
  return ctx.Value(kHostChecksKey);
}

}  // namespace kestrune::evidence
