// A process's memory of what the login shell answered, so the shell is asked once
// per process rather than once per child. Answers are kept per login shell;
// errors are never kept, so the next lookup asks again.
//
//   static LoginPathCache cache(probe, {.keep_empty = false, .probe_under_lock = true});
//   std::string login_path = TRY(cache.Lookup(ctx, work_dir));
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::loginpath {

class LoginPathCache {
 public:
  using Probe = std::function<Result<std::string>(const Context& ctx, const std::string& shell,
                                                  std::string_view work_dir)>;
  struct Options {
    // Keep an empty answer too; otherwise a shell that printed nothing is asked
    // again at the next lookup.
    bool keep_empty = true;
    // Hold the lock while probing, so concurrent first lookups wait for one probe;
    // otherwise both may probe and the later answer is stored.
    bool probe_under_lock = false;
  };

  explicit LoginPathCache(Probe probe) : LoginPathCache(std::move(probe), Options{}) {}
  LoginPathCache(Probe probe, Options options) : probe_(std::move(probe)), options_(options) {}

  // The answer for the current loginShell().
  Result<std::string> Lookup(const Context& ctx, std::string_view work_dir);

 private:
  void storeLocked(const std::string& shell, const std::string& path);

  Probe probe_;
  Options options_;
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
};

// A process's login-path lookup that tests can replace: fallback unless Set gave
// another one. Set returns the one it replaced; an empty function restores fallback.
class ReplaceableLookup {
 public:
  using Lookup = std::function<Result<std::string>(const Context& ctx, std::string_view work_dir)>;
  explicit ReplaceableLookup(Lookup fallback) : fallback_(std::move(fallback)) {}

  Lookup Set(Lookup lookup);
  Result<std::string> operator()(const Context& ctx, std::string_view work_dir) const;

 private:
  const Lookup fallback_;
  mutable std::mutex mu_;
  Lookup current_;
};

}  // namespace kestrune::loginpath
