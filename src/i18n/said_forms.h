// The three forms of an error a person reads, for a reader that turns its words with
// the interface's language later (the page, whose notice of a refusal outlives the
// language it was said in).
//
//   if (auto forms = i18n::KeptForms(err, shown)) reply["forms"] = {{"en", forms->en}, ...};
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/shown.h"

namespace kestrune::i18n {

struct SaidForms {
  std::string en, zh, tw;
};

// The error's words in each language, when they are an entry filled with its values
// (an error SayError made, or a kept English one as SaidForPerson gives it to a
// person) and, in the active language, read exactly as shown. A
// wrapping that keeps the words (a reply's kind) is looked through; words of anything
// else (git's, a peer's, the user's, a frame that put them together) have no other
// forms, and so none are given.
std::optional<SaidForms> KeptForms(const Error& err, std::string_view shown);

// The error's text as a person reads it where its words are a kept entry (its own, or
// those of the one error it wraps under the same words, as a reply's kind does): the
// entry said again in the active language, so an error kept in English for the log
// reads in the reader's language and KeptForms gives its forms. Any other as
// SaidCause says it. In English a kept English error reads byte for byte.
std::string SaidKeptOrCause(const Error& err);

// What kept says in each language, as KeptForms says a kept error's words: for a
// reader that says an error again in words of its own (the knowledge library's
// refusals, matched by their English).
SaidForms FormsOf(const KeptWords& kept);

// A kept error (SayKeptError) of an entry without values whose cause is kind, so a
// caller testing for the kind (Is) still finds it.
Error SayKeptKind(const Text& text, const Error& kind);

// The error said (SayError) with its words kept, whose cause is the error that names
// what it is by kind (a sentinel, or one wrapping it), so a caller testing for the
// kind (Is) still finds it.
Error SaidWithCause(const Error& said, Error cause);

// An error kept in English for the model and the log (KeptEnglishError, or a frame
// that holds one) as a person reads it: its text said again in the active language,
// its words kept so a reader that turns them later is given each form, and the error
// itself its cause, so Is and As still find what it was. An error holding no kept
// words comes back as it is.
Error SaidForPerson(const Error& err);

}  // namespace kestrune::i18n
