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

}  // namespace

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
  return *CurrentSlot().load();
}

void SetCurrent(const Messages& messages) {
  CurrentSlot().store(&messages);
}

}  // namespace kestrune::i18n
