// The check every text the desktop sends to a model passes first: text in which the
// classifier finds a secret goes only with a one-time authorisation the person gave in
// a native dialog for exactly that tab, that text, and the model and project the tab
// resolves to. The token lives 30 seconds and is spent by its first presentation; the
// bridge keeps only its SHA-256 and a keyed binding of what it stands for.
//
//   auto grant = TRY(sensitive.KnowledgeAuthorizeSensitiveSubmission({.tab_id = tab, .input = text}));
//   TRY(sensitive.RequireSensitiveSubmissionAuthorization(tab, text, grant.authorization));
//
// Every refusal reads kErrSensitiveAuthorization, so the page cannot tell why.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/protected.h"

namespace kestrune::desktop {

inline constexpr std::chrono::seconds kSensitiveAuthorizationLifetime{30};
inline constexpr size_t kSensitiveAuthorizationLimit = 128;
inline constexpr int kSensitiveAuthorizationDraws = 16;
inline constexpr size_t kSensitiveSubmissionMaxBytes = size_t{1} << 20;
// Opens every binding digest; it never leaves the process, and a new label makes all
// outstanding tokens of an older build worthless.
inline constexpr std::string_view kSensitiveBindingLabel = "kestrune-sens-v01";
static_assert(kSensitiveBindingLabel.size() == 17);

struct DesktopSensitiveSubmissionTarget {
  std::string provider;
  std::string model;
  std::string project_id;
};
void to_json(Json& j, const DesktopSensitiveSubmissionTarget& v);

struct DesktopSensitiveSubmissionAuthorizationRequest {
  std::string tab_id;
  std::string input;
};
Error FromJson(const Json& j, DesktopSensitiveSubmissionAuthorizationRequest* out);

struct DesktopSensitiveSubmissionAuthorizationResult {
  std::string authorization;
  int64_t expires_at = 0;  // Unix milliseconds
  std::string provider;
  std::string model;
  std::string project_id;
  int count = 0;
  std::vector<std::string> categories;
};
void to_json(Json& j, const DesktopSensitiveSubmissionAuthorizationResult& v);

// One outstanding authorisation, kept under the SHA-256 of its token.
struct ProtectedSensitiveSubmissionGrant {
  std::string binding;  // 32 bytes
  Time expires_at;
};

// The bridge's authorisations, all under its protected lock.
struct ProtectedSensitiveState {
  std::map<std::string, ProtectedSensitiveSubmissionGrant> grants;
  std::string key;  // 32 bytes once ready
  bool key_ready = false;
};

// The spans the gate sees: the classifier's over the whole text, or over the
// capture pipeline's overlapping windows for a text longer than it reads at once, so
// a secret placed after the first MiB is found all the same.
std::vector<knowledge::SensitiveSpan> SensitiveSubmissionSpans(std::string_view text);

// Each span's category once, in order of first appearance; a blank one is "sensitive".
std::vector<std::string> sensitiveSubmissionCategories(const std::vector<knowledge::SensitiveSpan>& spans);

// HMAC-SHA-256 under key over the label, the trimmed tab id, provider, model, project
// and text, each fed as its decimal length, a colon and its bytes, so no two
// different tuples feed the same bytes.
std::string sensitiveSubmissionBinding(std::string_view key, std::string_view tab_id, std::string_view text,
                                       std::string_view provider, std::string_view model,
                                       std::string_view project_id);

// A value made safe for one line of the dialog: controls and format characters
// dropped, other white space as one blank, cut after 160 bytes, "未标注" for nothing.
std::string sanitizeSensitivePromptText(std::string_view text);

}  // namespace kestrune::desktop
