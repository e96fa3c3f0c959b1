#include "i18n/messages.h"

#include <atomic>

#include "i18n/catalogue.h"

namespace kestrune::i18n {
namespace {

// Readers load the pointer once per message; the catalogues it points at never change,
// so a reader sees the whole old catalogue or the whole new one.
std::atomic<const Messages*>& CurrentSlot() {
  static std::atomic<const Messages*> slot{&English()};
  return slot;
}

// A thread's own catalogue while it says words in a language other than the active
// one (said_forms.cpp); other threads never see it.
thread_local const Messages* thread_messages = nullptr;

}  // namespace

namespace detail {
const Messages* swapThreadMessages(const Messages* messages) {
  const Messages* before = thread_messages;
  thread_messages = messages;
  return before;
}
}  // namespace detail

const std::string& Messages::ProviderStatusMessage(int status) const {
  static const std::string kNone;
  switch (status) {
    case 400:
      return ProviderErrBadRequest;
    case 401:
    case 403:
      return ProviderErrAuth;
    case 402:
      return ProviderErrInsufficientBalance;
    case 422:
      return ProviderErrUnprocessable;
    case 429:
      return ProviderErrRateLimited;
    case 500:
      return ProviderErrServer;
    case 503:
      return ProviderErrServerBusy;
    default:
      return kNone;
  }
}

const Messages& English() {
  static const Messages english = detail::EnglishTexts();
  return english;
}

const Messages& SimplifiedChinese() {
  static const Messages chinese = detail::SimplifiedChineseTexts();
  return chinese;
}

const Messages& TraditionalChinese() {
  static const Messages chinese = detail::TraditionalChineseTexts();
  return chinese;
}

const Messages& Current() {
  if (thread_messages != nullptr) return *thread_messages;
  return *CurrentSlot().load();
}

void SetCurrent(const Messages& messages) {
  CurrentSlot().store(&messages);
}

}  // namespace kestrune::i18n
