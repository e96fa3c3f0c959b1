// The records of the cloud account as the control-plane service sends them and as the
// front end receives them: the signed-in user, credits, managed models, a sign-in
// attempt, the token answer and the account view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::desktop::account {

struct UserView {
  std::string id;
  std::string phone_masked;
  std::string status;  // "active" for a usable account
  Time created_at;
  Time last_seen_at;
};

// Millionths of a credit.
struct CreditsView {
  int64_t available_micros = 0;
  int64_t reserved_micros = 0;
  int64_t lifetime_granted_micros = 0;
  int64_t lifetime_spent_micros = 0;
};

struct ManagedModelView {
  std::string id;
  std::string display_name;
  int64_t context_window = 0;
  std::vector<std::string> capabilities;  // among them "reasoning" and "vision"
  bool available = false;
};

struct AuthAttemptView {
  std::string next;  // "password" or "signup"
  std::string attempt_token;
  Time expires_at;
};

// The account as the front end sees it; the empty view is a user not signed in.
struct SessionView {
  bool authenticated = false;
  UserView user;
  CreditsView credits;
  // Null for the empty view, a list (maybe empty) once signed in.
  std::optional<std::vector<ManagedModelView>> models;
  std::string persistence;  // "keychain", "memory", or "" (left out)
};

// The service's answer to a sign-in or a refresh.
struct Tokens {
  std::string access_token;
  Time access_expires_at;
  std::string refresh_token;
  Time refresh_expires_at;
  UserView user;
};

struct Catalog {
  std::vector<ManagedModelView> models;
};

void to_json(Json& j, const UserView& v);
Error FromJson(const Json& j, UserView* out);
void to_json(Json& j, const CreditsView& v);
Error FromJson(const Json& j, CreditsView* out);
void to_json(Json& j, const ManagedModelView& v);
Error FromJson(const Json& j, ManagedModelView* out);
void to_json(Json& j, const AuthAttemptView& v);
Error FromJson(const Json& j, AuthAttemptView* out);
void to_json(Json& j, const SessionView& v);
Error FromJson(const Json& j, SessionView* out);
void to_json(Json& j, const Tokens& v);
Error FromJson(const Json& j, Tokens* out);
void to_json(Json& j, const Catalog& v);
Error FromJson(const Json& j, Catalog* out);

}  // namespace kestrune::desktop::account
