// The desktop's and the knowledge library's own texts for a person to read (dialog
// and window titles, file filters, reasons, summaries, advice, status lines), each in
// English, Simplified and Traditional Chinese, read in the language of the active
// message catalogue at the moment a text is made.
//
//   options.title = std::string(i18n::Say(i18n::text::kAddToKnowledgeTitle));
//   e.summary = i18n::SayF(i18n::text::kLintDoneFmt, score, count);
//
// The entries live in shown_texts.h, one line each with all three forms.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kestrune::i18n {

struct Text {
  std::string_view name;
  std::string_view en, zh, tw;
};

// "en", "zh" or "zh-TW": the language of the active message catalogue.
std::string_view ActiveLanguage();

// The text's form in the active language.
std::string_view Say(const Text& text);

// An error's text as a person reads it: each cause the system gave by its errno
// (a file missing, a disk full, a folder that cannot be written) in the active
// language, every other word as the error has it. Every text the system's errno
// brought is found by the errno the error carries, never by its words; in English,
// and for an errno without an entry, the text comes back byte for byte.
std::string SaidCause(const Error& err);

// The system's text of an errno in the active language: fileutil::ErrnoText's
// words ("no such file or directory") in English or without an entry.
std::string SaidErrno(int errno_value);

namespace detail {
template <typename T>
const T& SaidArg(const T& arg) {
  return arg;
}
// An error among a text's values reads with its causes said; the same error when
// nothing in it was said otherwise.
inline Error SaidArg(const Error& err) {
  std::string said = SaidCause(err);
  return said == err.Text() ? err : Error::New(std::move(said));
}
}  // namespace detail

// A format entry filled with values; names and the user's words go in unchanged, an
// error among them with its causes said (SaidCause).
template <typename... Args>
std::string SayF(const Text& text, const Args&... args) {
  return Sprintf(Say(text), detail::SaidArg(args)...);
}

// An error a person reads, made from a format entry: its text is SayF's, and each
// error a %w takes is its cause, in order, so Is and As see the chain Errorf would
// give. The errors the program says to a person are made here.
template <typename... Args>
Error SayError(const Text& text, const Args&... args) {
  Error made = Errorf(Say(text), args...);
  std::string said = SayF(text, args...);
  if (said == made.Text()) return made;
  std::span<const Error> causes = made.Causes();
  return Error::Wrap(std::move(said), std::vector<Error>(causes.begin(), causes.end()));
}

// Every entry, for the check that each has its three forms.
std::span<const Text> AllTexts();

}  // namespace kestrune::i18n

#include "i18n/shown_texts.h"
