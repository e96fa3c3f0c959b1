// A real keyring for tests: a private session bus made by dbus-run-session, which
// starts no service by itself, and a gnome-keyring-daemon on it whose "login"
// collection is created, unlocked and made the default. Everything lives in a
// temporary folder of the test program's own; the bus becomes the process's session
// bus, so it is made once per process and lives until the process ends (the bus
// library ends a process whose session bus goes away).
//
//   keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
//   ASSERT_FALSE(keyring.Reset());               // running, unlocked and empty
//   auto store = keychain::NewSecretServiceStore();
//   keyring.Lock();  keyring.Unlock();  keyring.StopDaemon();  keyring.StartDaemon();
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kestrune::keychain {

class TestKeyring {
 public:
  // Starts the bus and the daemon on first use; error() tells whether that worked.
  static TestKeyring& Shared();
  const Error& error() const { return error_; }

  // Locks or unlocks the default collection the way a person's session would.
  Error Lock();
  Error Unlock();
  // Ends the daemon (the bus stays, with nobody owning the service's name), or starts
  // it again over the same keyring files, unlocked.
  Error StopDaemon();
  Error StartDaemon();
  // Removes every item of the default collection.
  Error Clear();
  // Deletes the default collection, keyring file and all: a home whose service runs
  // but has no keyring. Reset makes it again.
  Error DeleteDefaultCollection();
  // A fresh start for a test: the daemon running, the keyring unlocked and empty.
  Error Reset();

 private:
  TestKeyring() = default;
  Error Start();
  void Cleanup();

  Error error_;
  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t daemon_pid_ = -1;
  int bus_stdin_ = -1;
};

}  // namespace kestrune::keychain
