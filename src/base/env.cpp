/*
 * Reads and changes the process environment under one mutex, and builds separate environments for
 * child processes as ordered name and value lists. The process functions refuse malformed names
 * before taking the lock, and hand out copies. ScopedEnv is built on those functions and locks per
 * call, so a whole save and restore is not one atomic step.
 */
#include "base/env.h"
#include "base/env_lock.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>

extern char** environ;

namespace kestrune {
namespace {

std::mutex& EnvMutex() {
  // Built on first use, so static initializers in other files can already call these functions.
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  // An '=' would end the name early inside "K=V", and a NUL would cut the C string short.
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(EnvMutex());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, since a later setenv may overwrite or free what v points to.
  return std::string(v);
}

Error Setenv(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return Errorf("setenv %q: invalid argument", name);
  if (value.find('\0') != std::string_view::npos) return Errorf("setenv %q: invalid argument", name);
  std::string key(name), val(value);
  std::lock_guard lock(EnvMutex());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return Errorf("setenv %q: out of memory", name);
  return {};
}

Error Unsetenv(std::string_view name) {
  if (!ValidName(name)) return Errorf("unsetenv %q: invalid argument", name);
  std::string key(name);
  std::lock_guard lock(EnvMutex());
  ::unsetenv(key.c_str());
  return {};
}

void WithEnvironmentLocked(const std::function<void()>& fn) {
  // The mutex is not recursive: fn must not call Getenv, Setenv or the others here, or it
  // deadlocks.
  std::lock_guard lock(EnvMutex());
  fn();
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::lock_guard lock(EnvMutex());
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

EnvBuilder::EnvBuilder(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    auto eq = e.find('=');
    // Only the first '=' splits, so "C=a=b" gives C the value "a=b".
    if (eq == std::string::npos || eq == 0) continue;
    Set(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
}

EnvBuilder& EnvBuilder::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return *this;
  for (auto& [k, v] : entries_) {
    if (k == name) {
      v = value;
      return *this;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
  return *this;
}

EnvBuilder& EnvBuilder::Unset(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.first == name; });
  return *this;
}

std::optional<std::string> EnvBuilder::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> EnvBuilder::Entries() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k + "=" + v);
  return out;
}

EnvBuilder::Envp EnvBuilder::MakeEnvp() const {
  Envp envp;
  // The strings must be complete before pointers are taken, as growing the vector could move them.
  envp.storage_ = Entries();
  envp.pointers_.reserve(envp.storage_.size() + 1);
  for (auto& s : envp.storage_) envp.pointers_.push_back(s.data());
  envp.pointers_.push_back(nullptr);
  return envp;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) {
    saved_.emplace_back(name, Getenv(name));
    if (value) {
      (void)Setenv(name, *value);
    } else {
      (void)Unsetenv(name);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone backwards so repeated names end right: an unset X given "1" then "2" saves nullopt and
  // "1", and restores "1", then unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      (void)Setenv(it->first, *it->second);
    } else {
      (void)Unsetenv(it->first);
    }
  }
}

}  // namespace kestrune
