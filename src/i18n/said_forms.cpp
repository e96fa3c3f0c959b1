#include "i18n/said_forms.h"

#include "i18n/messages.h"

namespace kestrune::i18n {
namespace detail {
// Defined beside Current(): this thread's catalogue in place of the active one while
// words are said in another language; returns the one it replaced (nullptr: none).
const Messages* swapThreadMessages(const Messages* messages);
}  // namespace detail

namespace {

// The kept words the error shows: its own, or those of the one error it wraps under
// the same words.
const KeptWords* KeptOf(const Error& err) {
  for (const Error* at = &err; *at;) {
    if (const KeptWords* kept = at->Own<KeptWords>()) return kept->say ? kept : nullptr;
    std::span<const Error> causes = at->Causes();
    if (causes.size() != 1 || causes[0].Text() != at->Text()) return nullptr;
    at = &causes[0];
  }
  return nullptr;
}

// The words said with this thread reading messages, whatever the active language;
// other threads keep reading the active one.
std::string SaidWith(const Messages& messages, const KeptWords& kept) {
  const Messages* before = detail::swapThreadMessages(&messages);
  std::string said;
  try {
    said = kept.say();
  } catch (...) {
    detail::swapThreadMessages(before);
    throw;
  }
  detail::swapThreadMessages(before);
  return said;
}

}  // namespace

std::optional<SaidForms> KeptForms(const Error& err, std::string_view shown) {
  const KeptWords* kept = KeptOf(err);
  if (kept == nullptr || kept->say() != shown) return std::nullopt;
  return FormsOf(*kept);
}

std::string SaidKeptOrCause(const Error& err) {
  if (const KeptWords* kept = KeptOf(err)) return kept->say();
  return SaidCause(err);
}

SaidForms FormsOf(const KeptWords& kept) {
  return SaidForms{SaidWith(English(), kept), SaidWith(SimplifiedChinese(), kept),
                   SaidWith(TraditionalChinese(), kept)};
}

namespace {
bool HoldsKept(const Error& err) {
  if (const KeptWords* kept = err.Own<KeptWords>(); kept && kept->say) return true;
  for (const Error& cause : err.Causes())
    if (HoldsKept(cause)) return true;
  return false;
}
}  // namespace

Error SaidForPerson(const Error& err) {
  if (!err || !HoldsKept(err)) return err;
  KeptWords words{[err] { return SayAgain(err); }};
  return Error::WithDetail(SayAgain(err), std::move(words), {err});
}

Error SayKeptKind(const Text& text, const Error& kind) {
  return SaidWithCause(SayKeptError(text), kind);
}

Error SaidWithCause(const Error& said, Error cause) {
  const KeptWords* kept = said.Own<KeptWords>();
  if (kept == nullptr) return Error::Wrap(said.Text(), {std::move(cause)});
  return Error::WithDetail(said.Text(), *kept, {std::move(cause)});
}

}  // namespace kestrune::i18n
