/*
 * Ties each account record to its JSON form through a constant table that pairs a JSON key with
 * the member holding its value. The record macros at the end take these tables and supply the
 * conversions that the header declares. The key strings are the contract with the other side, so a
 * member can be renamed freely but a key cannot.
 */
#include "desktop/account/views.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::desktop::account {

using json::Field;
using json::Omit;

namespace {
// Both the session view and the token answer nest this record under "user", so a changed key here
// changes both.
constexpr auto kUserFields =
    json::Fields(Field{"id", &UserView::id}, Field{"phoneMasked", &UserView::phone_masked},
                 Field{"status", &UserView::status}, Field{"createdAt", &UserView::created_at},
                 Field{"lastSeenAt", &UserView::last_seen_at});
// Amounts stay whole millionths in both directions: 2500000 is 2.5 credits, and no rounding
// happens here.
constexpr auto kCreditsFields =
    json::Fields(Field{"availableMicros", &CreditsView::available_micros},
                 Field{"reservedMicros", &CreditsView::reserved_micros},
                 Field{"lifetimeGrantedMicros", &CreditsView::lifetime_granted_micros},
                 Field{"lifetimeSpentMicros", &CreditsView::lifetime_spent_micros});
constexpr auto kModelFields =
    json::Fields(Field{"id", &ManagedModelView::id}, Field{"displayName", &ManagedModelView::display_name},
                 Field{"contextWindow", &ManagedModelView::context_window},
                 Field{"capabilities", &ManagedModelView::capabilities, Omit::kNull},
                 Field{"available", &ManagedModelView::available});
constexpr auto kAttemptFields = json::Fields(Field{"next", &AuthAttemptView::next},
                                             Field{"attemptToken", &AuthAttemptView::attempt_token},
                                             Field{"expiresAt", &AuthAttemptView::expires_at});
// "models" has no omit option, so a signed-out view keeps the key with null, while a signed-in
// account without models has an empty list. An empty "persistence" drops its key instead.
constexpr auto kSessionFields =
    json::Fields(Field{"authenticated", &SessionView::authenticated}, Field{"user", &SessionView::user},
                 Field{"credits", &SessionView::credits}, Field{"models", &SessionView::models},
                 Field{"persistence", &SessionView::persistence, Omit::kEmpty});
constexpr auto kTokensFields = json::Fields(
    Field{"accessToken", &Tokens::access_token}, Field{"accessExpiresAt", &Tokens::access_expires_at},
    Field{"refreshToken", &Tokens::refresh_token}, Field{"refreshExpiresAt", &Tokens::refresh_expires_at},
    Field{"user", &Tokens::user});
constexpr auto kCatalogFields = json::Fields(Field{"models", &Catalog::models, Omit::kNull});
}  // namespace

// These stand outside the unnamed namespace because the header declares the conversions in the
// account namespace.
KESTRUNE_JSON_RECORD(UserView, kUserFields, "DesktopAccountUserView")
KESTRUNE_WIRE_RECORD(UserView, kUserFields, "DesktopAccountUserView");
KESTRUNE_JSON_RECORD(CreditsView, kCreditsFields, "DesktopCreditsView")
KESTRUNE_WIRE_RECORD(CreditsView, kCreditsFields, "DesktopCreditsView");
KESTRUNE_JSON_RECORD(ManagedModelView, kModelFields, "DesktopManagedModelView")
KESTRUNE_WIRE_RECORD(ManagedModelView, kModelFields, "DesktopManagedModelView");
KESTRUNE_JSON_RECORD(AuthAttemptView, kAttemptFields, "DesktopAuthAttemptView")
KESTRUNE_WIRE_RECORD(AuthAttemptView, kAttemptFields, "DesktopAuthAttemptView");
KESTRUNE_JSON_RECORD(SessionView, kSessionFields, "DesktopAccountSessionView")
KESTRUNE_WIRE_RECORD(SessionView, kSessionFields, "DesktopAccountSessionView");
// Tokens and the catalog get the JSON record alone, without the wire record the five views above
// have; SessionView itself has no token member.
KESTRUNE_JSON_RECORD(Tokens, kTokensFields, "cloudTokens")
KESTRUNE_JSON_RECORD(Catalog, kCatalogFields, "catalog")

}  // namespace kestrune::desktop::account
