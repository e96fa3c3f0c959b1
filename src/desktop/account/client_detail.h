// The texts the account shows the user, and the small helpers the client's files share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "netclient/url.h"

namespace kestrune::desktop::account {

inline constexpr std::string_view kMsgBadAddress = "Kestrune 服务地址配置无效。";
inline constexpr std::string_view kMsgBadRequest = "Kestrune 请求格式无效。";
inline constexpr std::string_view kMsgNoConnection = "暂时无法连接 Kestrune 服务，请检查网络后重试。";
inline constexpr std::string_view kMsgInvalidAnswer = "Kestrune 服务响应无效。";
inline constexpr std::string_view kMsgUnavailable = "Kestrune 服务暂时不可用，请稍后重试。";
inline constexpr std::string_view kMsgInvalidSignIn = "Kestrune 登录响应无效。";
inline constexpr std::string_view kMsgInvalidAttempt = "Kestrune 登录引导响应无效。";
inline constexpr std::string_view kMsgBadPurpose = "短信用途无效。";
inline constexpr std::string_view kMsgVerifyPhone = "请重新验证手机号。";
inline constexpr std::string_view kMsgSessionEnded = "登录状态已失效，请重新登录。";
inline constexpr std::string_view kMsgKeychainUnreadable = "无法读取系统钥匙串中的登录状态。";
inline constexpr std::string_view kMsgCannotPersist = "暂时无法记住登录状态，请稍后重试。";
inline constexpr std::string_view kMsgCannotClear = "无法清除系统钥匙串中的登录状态。";

// The retryable "invalid service response".
Error InvalidAnswer();
// 32 lower-case hexadecimal digits of secure random bytes.
std::string NewRequestID();
// base with its path trimmed of trailing "/" and path appended.
std::string BaseWithPath(const netclient::URL& base, std::string_view path);

}  // namespace kestrune::desktop::account
