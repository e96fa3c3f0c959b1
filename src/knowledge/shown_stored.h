// The fixed texts the library writes into its records (a decision's reason, a
// deletion survivor's title, a fallback title, a placeholder for protected or
// unreadable content...) as a person reads them. The records keep the stored bytes,
// which other records, replays and peers compare; what is shown says the same in the
// interface's language. A text the user or the model wrote is shown as written.
//
//   row.reason = std::string(knowledge::ShownStoredText(decision.reason));
//   excerpt = knowledge::ShownStoredPlaceholders(hit.excerpt);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::knowledge {

// A whole text that is one of the library's fixed ones, in the interface's language
// (also one the library wrote in the language the interface had then); any other
// text as it is.
std::string_view ShownStoredText(std::string_view stored);

// A whole text the library made from one of its fixed formats (a restored revision's
// note, a health check's event, a receipt's reasons for a hit joined into one...) in
// the language the interface had then, made again in the interface's language with
// the same values; nothing for any other.
std::optional<std::string> ShownStoredFormatted(std::string_view stored);

// A refusal of the library (or one a caller wrapped, whose own words stay) in the
// interface's language, with every refusal it wraps; nothing for any other text and
// for one that reads the same in this language. The library and its callers compare
// the English bytes, so only the copy a person reads is changed.
std::optional<std::string> ShownStoredRefusal(std::string_view said);

// A text with every placeholder the library put inside it (for protected content,
// for a source whose text cannot be read) in the interface's language.
std::string ShownStoredPlaceholders(std::string_view text);

}  // namespace kestrune::knowledge
