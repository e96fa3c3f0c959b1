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

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// A value that reads in the language its text is said in, said anew each time the
// text is (a title the program stores in fixed bytes, shown by what it is).
struct SaidValue {
  std::function<std::string()> say;
};

namespace detail {
template <typename T>
const T& SaidArg(const T& arg) {
  return arg;
}
// An entry among a text's values (a thing's name the program says) reads in the
// language the text is said in.
inline std::string_view SaidArg(const Text& entry) { return Say(entry); }
inline std::string SaidArg(const SaidValue& value) { return value.say(); }
}  // namespace detail

std::string SayAgain(const Error& err);

namespace detail {
// An error among a text's values reads with its causes said, and a kept error (one
// kept in English for the model and the log, too) said again, as the frame around it
// is said for a person: a frame in one language around a cause in another would read
// as two, and its forms (KeptForms) would not match what was shown. The same error
// when nothing in it was said otherwise.
inline Error SaidArg(const Error& err) {
  std::string said = SayAgain(err);
  return said == err.Text() ? err : Error::New(std::move(said));
}
}  // namespace detail

// A format entry filled with values; names and the user's words go in unchanged, an
// error among them with its causes said (SaidCause) and a kept error said again
// (SayAgain), an entry among them in the same language as the text.
template <typename... Args>
std::string SayF(const Text& text, const Args&... args) {
  return Sprintf(Say(text), detail::SaidArg(args)...);
}

// A kept error's words: its entry filled again with its values, said in the active
// language of the moment they are asked for.
struct KeptWords {
  std::function<std::string()> say;
};

// An error's text in the active language of now: a kept error (SayKeptError) says its
// entry again with its values, and each kept error among them again too; any other
// as SaidCause says it, with each kept error among its causes said again where its
// text stands.
std::string SayAgain(const Error& err);

namespace detail {
// A value as a kept error holds it: text by its own copy (a view may not outlive the
// call), anything else as it is.
template <typename T>
auto Keep(const T& arg) {
  if constexpr (std::is_same_v<T, Error>) {
    return arg;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(arg));
  } else {
    return arg;
  }
}
template <typename T>
const T& SaidAgainArg(const T& arg) {
  return arg;
}
inline Error SaidAgainArg(const Error& err) {
  return Error::New(SayAgain(err));
}
inline std::string_view SaidAgainArg(const Text& entry) { return Say(entry); }
inline std::string SaidAgainArg(const SaidValue& value) { return value.say(); }
// A value as Errorf takes it: an entry by its words in the active language, anything
// else (an error that is a cause) as it is.
template <typename T>
const T& Formatted(const T& arg) {
  return arg;
}
inline std::string_view Formatted(const Text& entry) { return Say(entry); }
inline std::string Formatted(const SaidValue& value) { return value.say(); }
// A value as the English words of a kept English error take it: an entry by its
// English, anything else as it is.
template <typename T>
const T& InEnglish(const T& arg) {
  return arg;
}
inline std::string_view InEnglish(const Text& entry) {
  return entry.en;
}
}  // namespace detail

namespace detail {
// The error of an entry filled with its values, said once: its text is SayF's, and
// each error a %w takes is its cause, in order, so Is and As see the chain Errorf would
// give.
template <typename... Args>
Error SaidOnce(const Text& text, const Args&... args) {
  Error made = Errorf(Say(text), Formatted(args)...);
  std::string said = SayF(text, args...);
  if (said == made.Text()) return made;
  std::span<const Error> causes = made.Causes();
  return Error::Wrap(std::move(said), std::vector<Error>(causes.begin(), causes.end()));
}
}  // namespace detail

// An error a person reads, made from an entry filled with its values: its text and
// causes are SaidOnce's, and it keeps the entry and its values, so a store that holds
// it for long (a blocked reason shown whenever it is asked for) can say it again, by
// SayAgain, in the language of then, and a reader that turns its words later (the
// page) can be given each of its forms (KeptForms). A name the program says among the
// values goes in as its entry, so that it is said in each language too. The errors the
// program says to a person are made here.
template <typename... Args>
Error SayError(const Text& text, const Args&... args) {
  Error made = detail::SaidOnce(text, args...);
  std::span<const Error> causes = made.Causes();
  KeptWords words{[text, kept = std::make_tuple(detail::Keep(args)...)] {
    return std::apply([&](const auto&... values) { return Sprintf(Say(text), detail::SaidAgainArg(values)...); },
                      kept);
  }};
  return Error::WithDetail(made.Text(), std::move(words), std::vector<Error>(causes.begin(), causes.end()));
}

// The same error, by the name of the callers that hold it for long and say it again.
template <typename... Args>
Error SayKeptError(const Text& text, const Args&... args) {
  return SayError(text, args...);
}

// A kept error whose own text is its English form whatever the active language, for
// an error that also goes where the words stand as the system gives them (a tool's
// result the model reads, the log): only a view that says it again for a person
// (SayAgain) reads it in the active language. Causes are kept for Is and As. A name
// the program says among the values goes in as its entry, in English in the text.
template <typename... Args>
Error KeptEnglishError(const Text& text, const Args&... args) {
  Error made = Errorf(text.en, detail::InEnglish(args)...);
  std::span<const Error> causes = made.Causes();
  KeptWords words{[text, kept = std::make_tuple(detail::Keep(args)...)] {
    return std::apply(
        [&](const auto&... values) { return Sprintf(Say(text), detail::SaidAgainArg(values)...); }, kept);
  }};
  return Error::WithDetail(made.Text(), std::move(words), std::vector<Error>(causes.begin(), causes.end()));
}

// A transport failure (a request, a websocket's dial) kept as the client wrote it, for
// the log: its frame (the method and the address) and the library's words. A person
// reads it by its cause alone (SaidCause's entry for the network failure it carries),
// in English as it stands; the frame around it says what was being reached. One with
// no network cause is said as SayAgain says it.
Error KeptTransportError(const Error& err);

// A library's own words (what an exception said), kept as they stand for the log and
// an English reader: in any other language a person reads the entry in their place,
// which says what happened in the program's words. Through this error the entry's
// English form is never shown.
Error KeptLibraryWords(std::string words, const Text& said);

// "the server answered HTTP 404 (not found)": a status by its number and, for the
// common ones, a few plain words; the number alone for the rest.
std::string SayHTTPStatus(int status);

namespace detail {
// err as it stands (its text, and itself as its cause for Is and As), read by a person
// in English as it stands and in another language as said_otherwise says it.
Error KeptSaidOtherwise(const Error& err, std::function<std::string()> said_otherwise);
}  // namespace detail

// A server's answer that is no success, kept as the client wrote it for the log
// ("GET <url>: 404 Not Found"): a person reads the status alone (SayHTTPStatus), in
// English as it stands.
Error KeptHTTPStatusError(const Error& err, int status);

// An error kept as it was made, for the log and the model, whose words are not an
// entry's English (a request's frame around them): in English a person reads it as it
// stands, in another language the entry filled with its values.
template <typename... Args>
Error KeptSaidAs(const Error& err, const Text& text, const Args&... args) {
  return detail::KeptSaidOtherwise(err, [text, kept = std::make_tuple(detail::Keep(args)...)] {
    return std::apply(
        [&](const auto&... values) { return Sprintf(Say(text), detail::SaidAgainArg(values)...); }, kept);
  });
}

// Every entry, for the check that each has its three forms.
std::span<const Text> AllTexts();

}  // namespace kestrune::i18n

#include "i18n/shown_texts.h"
