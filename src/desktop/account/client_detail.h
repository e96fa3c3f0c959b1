// The texts the account shows the user (in the interface's language at the moment
// they are made), and the small helpers the client's files share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/shown.h"
#include "netclient/url.h"

namespace kestrune::desktop::account {

inline constexpr const i18n::Text& kMsgBadAddress = i18n::text::kAccountBadAddress;
inline constexpr const i18n::Text& kMsgBadRequest = i18n::text::kAccountBadRequest;
inline constexpr const i18n::Text& kMsgNoConnection = i18n::text::kAccountNoConnection;
inline constexpr const i18n::Text& kMsgInvalidAnswer = i18n::text::kAccountInvalidAnswer;
inline constexpr const i18n::Text& kMsgUnavailable = i18n::text::kAccountUnavailable;
inline constexpr const i18n::Text& kMsgInvalidSignIn = i18n::text::kAccountInvalidSignIn;
inline constexpr const i18n::Text& kMsgInvalidAttempt = i18n::text::kAccountInvalidAttempt;
inline constexpr const i18n::Text& kMsgBadPurpose = i18n::text::kAccountBadPurpose;
inline constexpr const i18n::Text& kMsgVerifyPhone = i18n::text::kAccountVerifyPhone;
inline constexpr const i18n::Text& kMsgSessionEnded = i18n::text::kAccountSessionEnded;
inline constexpr const i18n::Text& kMsgKeychainUnreadable = i18n::text::kAccountKeychainUnreadable;
inline constexpr const i18n::Text& kMsgCannotPersist = i18n::text::kAccountCannotPersist;
inline constexpr const i18n::Text& kMsgCannotClear = i18n::text::kAccountCannotClear;

// The retryable "invalid service response".
Error InvalidAnswer();
// 32 lower-case hexadecimal digits of secure random bytes.
std::string NewRequestID();
// base with its path trimmed of trailing "/" and path appended.
std::string BaseWithPath(const netclient::URL& base, std::string_view path);

}  // namespace kestrune::desktop::account
