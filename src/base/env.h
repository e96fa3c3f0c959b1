// The process environment, read and changed only through here: every access holds
// one process-wide lock, since getenv/setenv are not safe against each other. Child
// processes get an environment built explicitly with EnvBuilder, never the live one
// by accident.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrune {

// The value of name, or nullopt when it is not set (set but empty gives "").
std::optional<std::string> Getenv(std::string_view name);
// The same as Getenv, under Go's name for it.
inline std::optional<std::string> LookupEnv(std::string_view name) {
  return Getenv(name);
}

// Fail for a name that is empty or holds '=' or NUL, or a value holding NUL.
Error Setenv(std::string_view name, std::string_view value);
Error Unsetenv(std::string_view name);

// A snapshot of the whole environment as "K=V" entries, in the process's order.
std::vector<std::string> Environ();

// An environment for a child process. Names are matched exactly; Set replaces an
// entry in place and keeps the order otherwise.
class EnvBuilder {
 public:
  // Empty.
  EnvBuilder() = default;
  // From "K=V" entries; an entry without '=' is skipped, a later duplicate wins.
  explicit EnvBuilder(const std::vector<std::string>& entries);
  // A snapshot of the current process environment.
  static EnvBuilder FromCurrent() { return EnvBuilder(Environ()); }

  // Names with '=' or NUL (or empty ones) are ignored: they cannot be expressed.
  EnvBuilder& Set(std::string_view name, std::string_view value);
  EnvBuilder& Unset(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  size_t size() const { return entries_.size(); }

  // "K=V" entries.
  std::vector<std::string> Entries() const;

  // The entries as exec's envp wants them: stable pointers into storage owned by
  // the returned object, ending in nullptr.
  class Envp {
   public:
    Envp() = default;
    Envp(Envp&&) = default;  // moving keeps the strings where they are
    Envp& operator=(Envp&&) = default;
    Envp(const Envp&) = delete;
    Envp& operator=(const Envp&) = delete;
    char* const* data() const { return pointers_.data(); }

   private:
    friend class EnvBuilder;
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
  };
  Envp MakeEnvp() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Sets (or, with nullopt, unsets) variables for the life of the object and puts
// back what was there before; for tests.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, std::optional<std::string> value)
      : ScopedEnv({{std::string(name), std::move(value)}}) {}
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrune
