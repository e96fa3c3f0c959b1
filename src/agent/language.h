// The response and reasoning language preferences of a turn: normalisation, the
// blocks that state them to the model in front of a user message, the inference of
// Chinese from the user's own words, and the carrying of both in a context so that
// tool calls and sub-agents inherit them.
//
//   std::string text = WithResponseLanguage(user_text, "zh");
//   text = WithReasoningLanguageForSource(text, "auto", text);  // "zh" when the words are Chinese
//
// A wrapped text begins with the reasoning block, then the response block, each
// followed by an empty line; wrapping it again changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrune::agent {

inline constexpr std::string_view kLanguageEnglish = "en";
inline constexpr std::string_view kLanguageChinese = "zh";
inline constexpr std::string_view kLanguageAuto = "auto";
// Chinese in traditional characters: a response language only, which the settings
// store as "zh" for either script and the interface's script makes this one.
inline constexpr std::string_view kLanguageTraditionalChinese = "zh-TW";

// Trimmed and lower-cased: "cn", "zh", "中文", "chinese" → "zh"; "en", "english" →
// "en"; anything else → "auto". A response language also keeps "zh-TW" (from
// "zh-tw", "zh_tw", "zh-hant", "zh_hant"); reasoning has no such block.
std::string NormalizeResponseLanguage(std::string_view text);
std::string NormalizeReasoningLanguage(std::string_view text);

// The response language a configured one becomes for this interface: "zh" is
// answered in the interface's script, so a Traditional Chinese interface gives
// "zh-TW"; any other as NormalizeResponseLanguage gives it.
std::string ResponseLanguageInInterfaceScript(std::string_view language);

// The configured value normalised; "auto" becomes the inference from source.
std::string ResolveReasoningLanguage(std::string_view configured, std::string_view source);
// "zh" when the user's own words are Chinese enough, else "auto"; never "en".
std::string InferReasoningLanguageFromText(std::string_view text);

// The text in front of a user message that states the language, or "" for "auto".
std::string_view ResponseLanguageBlock(std::string_view language);
std::string_view ReasoningLanguageBlock(std::string_view language);

// text behind the response block of the language, unless the language is "auto" or
// text already leads with such a block.
std::string WithResponseLanguage(std::string_view text, std::string_view language);
// text behind the reasoning block of the language resolved against source, unless
// that resolves to "auto" or text already leads with a reasoning block.
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view language,
                                           std::string_view source);

// A child of ctx carrying the normalised preference.
Context WithResponseLanguagePreference(const Context& ctx, std::string_view language);
Context WithReasoningLanguagePreference(const Context& ctx, std::string_view language);
// The carried preference, normalised again; "auto" when none is carried.
std::string ResponseLanguageFromContext(const Context& ctx);
std::string ReasoningLanguageFromContext(const Context& ctx);

namespace detail {
// The user's own words: transient blocks stripped and, after a "Referenced
// context:" header, the leading dir/file/image/resource blocks dropped.
std::string reasoningLanguageSourceText(std::string_view text);
struct ScriptCounts {
  int han = 0;
  int cjk_punctuation = 0;  // U+3000..U+303F and U+FF00..U+FFEF, Han excluded
};
ScriptCounts reasoningLanguageScriptCounts(std::string_view text);
bool hasChineseReasoningCue(std::string_view text);
std::string reasoningLanguageBlockForSource(std::string_view configured, std::string_view source);
}  // namespace detail

}  // namespace kestrune::agent
