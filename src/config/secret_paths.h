// The application's own secret paths: every file or folder the program writes a
// secret into (a credential, a token, the vault). No confined command, file tool or
// read-only judgement may read them, whatever the configuration's rules say.
//
// Each store that keeps a secret registers where it lives, in the source file that
// writes it, so a program that can write the store always hides it and the list has
// no second copy to fall out of step:
//
//   // in the source that writes "<state home>/bot/control-token"
//   const config::SecretPathRegistration kControlTokenSecret(config::SecretRoot::kStateHome,
//                                                            "bot/control-token");
//
//   std::vector<std::string> hidden = config::AppSecretPaths();
//
// A registration of a folder covers everything below it, files made later included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::config {

// Which per-user root a secret's place is relative to.
enum class SecretRoot { kConfigHome, kStateHome };

// Registers one secret place for the life of the process. Made as a namespace-scope
// object, so the place is known before main runs. relative is '/'-separated, below
// its root: an absolute one, or one that climbs out with "..", is ignored.
class SecretPathRegistration {
 public:
  SecretPathRegistration(SecretRoot root, std::string_view relative);
  SecretPathRegistration(const SecretPathRegistration&) = delete;
  SecretPathRegistration& operator=(const SecretPathRegistration&) = delete;
};

// Every registered place under the roots as they resolve now, absolute and cleaned,
// once each, in byte order; empty when the user roots cannot be resolved.
std::vector<std::string> AppSecretPaths();

}  // namespace kestrune::config
