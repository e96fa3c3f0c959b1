// The sensitive-content preflight of submissions: the model and project a tab's
// submission goes to, the authorisation the person gives in the native dialog for
// text that holds a secret (a one-time token bound to the tab, the text and that
// target), and the gate every submission passes. It holds the authorisations and
// their key, under the protected lock; it is given the protected part for the vault,
// the clock and the dialog, the bridge for the tabs and its boot context, the
// bridge's seams, and the protected lock with the protected state it reads.
//
//   SensitiveSubmissions& sensitive = app.knowledge()->protected_knowledge().sensitive_submissions();
//   auto grant = TRY(sensitive.KnowledgeAuthorizeSensitiveSubmission({.tab_id = tab, .input = text}));
//   TRY(sensitive.RequireSensitiveSubmissionAuthorization(tab, text, grant.authorization));
#pragma once

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "desktop/knowledge/knowledge_sensitive_preflight.h"

namespace kestrune::desktop {

class KnowledgeDesktop;
class ProtectedKnowledgeDesktop;
struct KnowledgeDesktopSeams;
struct ProtectedKnowledgeState;

class SensitiveSubmissions {
 public:
  // protected_knowledge is the part that holds it, protected_mu its lock
  // (LockRank::kProtected) and state the state it guards; they, the bridge and the
  // seams (the bridge's) must outlive it.
  SensitiveSubmissions(ProtectedKnowledgeDesktop& protected_knowledge, KnowledgeDesktop& bridge,
                       const KnowledgeDesktopSeams& seams, std::mutex& protected_mu,
                       const ProtectedKnowledgeState& state);
  SensitiveSubmissions(const SensitiveSubmissions&) = delete;
  SensitiveSubmissions& operator=(const SensitiveSubmissions&) = delete;

  // The gate of every submission (sensitive_submissions.cpp): text without a
  // secret passes only with a blank authorization, text with one only with an
  // unspent, unexpired token issued for this tab, this text and the tab's model and
  // project.
  Error RequireSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                                std::string_view authorization);
  // The model and project a submission from the tab (blank: the active one) goes to.
  Result<DesktopSensitiveSubmissionTarget> KnowledgeSensitiveSubmissionTarget(std::string_view tab_id);
  // Classifies, asks the person in the native dialog, and issues a token.
  Result<DesktopSensitiveSubmissionAuthorizationResult> KnowledgeAuthorizeSensitiveSubmission(
      const DesktopSensitiveSubmissionAuthorizationRequest& request);
  // True once per token, for the tab, text and target it was issued for.
  bool ConsumeSensitiveSubmissionAuthorization(std::string_view tab_id, std::string_view text,
                                               std::string_view token);
  // With the protected lock held: every sensitive token void, the key wiped.
  void DropSensitiveAuthorizationsLocked();

 private:
  ProtectedKnowledgeDesktop& protected_knowledge_;
  KnowledgeDesktop& knowledge_;
  const KnowledgeDesktopSeams& seams_;
  std::mutex& protected_mu_;                  // the protected part's: LockRank::kProtected
  const ProtectedKnowledgeState& protected_;  // the protected part's, under protected_mu_

  ProtectedSensitiveState protected_sensitive_;  // under protected_mu_
};

}  // namespace kestrune::desktop
