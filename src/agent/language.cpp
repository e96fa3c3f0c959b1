/*
 * Decides which language the model is asked to answer and reason in, and puts that request as a
 * tagged block before the text. Settings are first normalised to a few constants, with "auto" for
 * whatever is not recognised. For replies "auto" adds nothing; for reasoning it leads to a guess
 * from the person's own words, made by counting Chinese characters. The context functions carry
 * both preferences along with a turn.
 */
#include "agent/language.h"

#include <unicode/uscript.h>

#include <array>

#include "agent/transcript/transient_blocks.h"
#include "base/strings.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "textutil/referenced_context.h"

namespace kestrune::agent {
namespace {

// The tag name is also the one WithResponseLanguage looks for before it adds a block, so the two
// have to change together. The same holds for the reasoning blocks below.
constexpr std::string_view kResponseEnglish =
    "<response-language>\n"
    "Final answer language preference: use English for user-facing replies unless the user explicitly asks "
    "for another language. Keep code, identifiers, file paths, shell commands, and untranslated technical "
    "terms in their original form.\n"
    "</response-language>";
constexpr std::string_view kResponseChinese =
    "<response-language>\n"
    "Final answer language preference: use Simplified Chinese for user-facing replies unless the user "
    "explicitly asks for another language. Keep code, identifiers, file paths, shell commands, and "
    "untranslated technical terms in their original form.\n"
    "</response-language>";
constexpr std::string_view kResponseTraditionalChinese =
    "<response-language>\n"
    "Final answer language preference: use Traditional Chinese for user-facing replies unless the user "
    "explicitly asks for another language. Keep code, identifiers, file paths, shell commands, and "
    "untranslated technical terms in their original form.\n"
    "</response-language>";
constexpr std::string_view kReasoningEnglish =
    "<reasoning-language>\n"
    "Visible reasoning/thinking text preference: use English when the provider exposes reasoning text. Keep "
    "code, identifiers, file paths, shell commands, and untranslated technical terms in their original form. "
    "This preference does not override an explicit user request for the final answer language.\n"
    "</reasoning-language>";
constexpr std::string_view kReasoningChinese =
    "<reasoning-language>\n"
    "可见推理/"
    "思考文本偏好：当模型服务暴露可见推理或思考文本时，请使用简体中文。代码、标识符、文件路径、shell "
    "命令和未翻译的技术术语保持原文。此偏好不会覆盖用户对最终回答语言的明确要求。\n"
    "</reasoning-language>";
// Reached only through reasoningLanguageBlockForSource; ReasoningLanguageBlock has no branch for
// Traditional Chinese.
constexpr std::string_view kReasoningTraditionalChinese =
    "<reasoning-language>\n"
    "可見推理/"
    "思考文字偏好：當模型服務顯示可見推理或思考文字時，請使用繁體中文。程式碼、識別碼、檔案路徑、shell "
    "命令和未翻譯的技術術語保持原文。此偏好不會覆蓋使用者對最終回答語言的明確要求。\n"
    "</reasoning-language>";

// The size has to match the list: with fewer entries the rest would be empty cues, and an empty
// string is part of every text.
constexpr std::array<std::string_view, 30> kChineseCues = {
    "你好", "请",   "帮我", "帮忙", "看看", "看下", "解释",   "说明", "总结", "分析",
    "修复", "实现", "优化", "排查", "处理", "继续", "为什么", "怎么", "是否", "能否",
    "支持", "设置", "中文", "思考", "问题", "报错", "代码",   "文件", "这个", "那个"};

const ContextKey<std::string> kResponseLanguageKey{"response language"};
const ContextKey<std::string> kReasoningLanguageKey{"reasoning language"};

// Input that is empty or not recognised becomes auto. So does "zh-tw", which is why
// NormalizeResponseLanguage tests the Traditional spellings before it calls this.
std::string normalizeLanguage(std::string_view text) {
  std::string lower = strings::ToLower(strings::TrimSpace(text));
  if (lower == "cn" || lower == "zh" || lower == "中文" || lower == "chinese")
    return std::string(kLanguageChinese);
  if (lower == "en" || lower == "english") return std::string(kLanguageEnglish);
  return std::string(kLanguageAuto);
}

bool isHan(char32_t r) {
  // ICU functions return at once if the status already holds an error, so it has to start as
  // U_ZERO_ERROR. A failed lookup counts as not Han.
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

std::string prepend(std::string_view block, std::string_view text) {
  std::string out(block);
  out += "\n\n";
  out += text;
  return out;
}

}  // namespace

std::string NormalizeResponseLanguage(std::string_view text) {
  std::string lower = strings::ToLower(strings::TrimSpace(text));
  if (lower == "zh-tw" || lower == "zh_tw" || lower == "zh-hant" || lower == "zh_hant")
    return std::string(kLanguageTraditionalChinese);
  return normalizeLanguage(text);
}

// Only plain Chinese follows the interface: "zh" becomes Traditional Chinese under a Traditional
// interface, while English, auto and an explicit "zh-tw" stay as they are.
std::string ResponseLanguageInInterfaceScript(std::string_view language) {
  std::string normalized = NormalizeResponseLanguage(language);
  if (normalized == kLanguageChinese && i18n::ActiveLanguage() == i18n::kLanguageTraditionalChinese)
    return std::string(kLanguageTraditionalChinese);
  return normalized;
}
std::string NormalizeReasoningLanguage(std::string_view text) {
  return normalizeLanguage(text);
}

namespace detail {

// Removes injected blocks and referenced context, so that only the person's own words decide the
// language. Otherwise a Chinese block added earlier could sway the count.
std::string reasoningLanguageSourceText(std::string_view text) {
  std::string stripped = StripTransientUserBlocks(text);
  return textutil::StripReferencedContextPrefix(strings::TrimSpace(stripped));
}

ScriptCounts reasoningLanguageScriptCounts(std::string_view text) {
  ScriptCounts counts;
  // The position moves by the decoded size, so the loop depends on DecodeRune reporting at least
  // one byte for malformed input too.
  for (size_t pos = 0; pos < text.size();) {
    auto d = strings::DecodeRune(text, pos);
    pos += d.size;
    // Han is tested first because some characters in the punctuation range, such as 々 at U+3005,
    // belong to the Han script and should count as such. The second range holds full-width forms,
    // so full-width letters and digits count as punctuation too.
    if (isHan(d.rune)) {
      ++counts.han;
    } else if ((d.rune >= 0x3000 && d.rune <= 0x303F) || (d.rune >= 0xFF00 && d.rune <= 0xFFEF)) {
      ++counts.cjk_punctuation;
    }
  }
  return counts;
}

bool hasChineseReasoningCue(std::string_view text) {
  for (std::string_view cue : kChineseCues) {
    if (strings::Contains(text, cue)) return true;
  }
  return false;
}

std::string reasoningLanguageBlockForSource(std::string_view configured, std::string_view source) {
  // Chinese reasoning, chosen or inferred from the person's words, is read in the
  // interface's script: a Traditional interface asks for Traditional Chinese.
  const std::string language = ResolveReasoningLanguage(configured, source);
  if (language == kLanguageChinese && i18n::ActiveLanguage() == i18n::kLanguageTraditionalChinese)
    return std::string(kReasoningTraditionalChinese);
  // For auto this is an empty string, which the caller takes as nothing to add.
  return std::string(ReasoningLanguageBlock(language));
}

}  // namespace detail

// Four Han characters are enough alone; two or three need CJK punctuation or a cue as well. So
// "你好" gives Chinese, as it is itself a cue, "东京" stays auto, and "请 help" stays auto with one Han
// character despite its cue. English is never inferred.
std::string InferReasoningLanguageFromText(std::string_view text) {
  std::string own = detail::reasoningLanguageSourceText(text);
  if (own.empty()) return std::string(kLanguageAuto);
  auto counts = detail::reasoningLanguageScriptCounts(own);
  if (counts.han > 3) return std::string(kLanguageChinese);
  if (counts.han > 1 && (counts.cjk_punctuation > 0 || detail::hasChineseReasoningCue(own))) {
    return std::string(kLanguageChinese);
  }
  return std::string(kLanguageAuto);
}

std::string ResolveReasoningLanguage(std::string_view configured, std::string_view source) {
  std::string language = NormalizeReasoningLanguage(configured);
  // An explicit choice wins and the source is not looked at.
  if (language == kLanguageAuto) return InferReasoningLanguageFromText(source);
  return language;
}

// Compares with the exact constants, so callers normalise first. An empty view means no block.
std::string_view ResponseLanguageBlock(std::string_view language) {
  if (language == kLanguageEnglish) return kResponseEnglish;
  if (language == kLanguageChinese) return kResponseChinese;
  if (language == kLanguageTraditionalChinese) return kResponseTraditionalChinese;
  return {};
}

std::string_view ReasoningLanguageBlock(std::string_view language) {
  if (language == kLanguageEnglish) return kReasoningEnglish;
  if (language == kLanguageChinese) return kReasoningChinese;
  return {};
}

std::string WithResponseLanguage(std::string_view text, std::string_view language) {
  std::string_view block = ResponseLanguageBlock(NormalizeResponseLanguage(language));
  // A response block already at the start is kept, even if it asks for another language, so
  // repeated calls do not stack blocks.
  if (block.empty() || detail::hasLeadingInjectedBlock(text, "response-language")) return std::string(text);
  return prepend(block, text);
}

// The language is inferred from source but the block goes before text, so a caller can pass a
// composed text without its additions affecting the guess.
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view language,
                                           std::string_view source) {
  std::string block = detail::reasoningLanguageBlockForSource(language, source);
  if (block.empty() || detail::hasLeadingInjectedBlock(text, "reasoning-language")) return std::string(text);
  return prepend(block, text);
}

Context WithResponseLanguagePreference(const Context& ctx, std::string_view language) {
  return WithValue(ctx, kResponseLanguageKey, NormalizeResponseLanguage(language));
}

Context WithReasoningLanguagePreference(const Context& ctx, std::string_view language) {
  return WithValue(ctx, kReasoningLanguageKey, NormalizeReasoningLanguage(language));
}

std::string ResponseLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kResponseLanguageKey);
  // The stored value was normalised on the way in and is normalised again here, so each language
  // constant has to normalise to itself.
  return v == nullptr ? std::string(kLanguageAuto) : NormalizeResponseLanguage(*v);
}

std::string ReasoningLanguageFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kReasoningLanguageKey);
  return v == nullptr ? std::string(kLanguageAuto) : NormalizeReasoningLanguage(*v);
}

}  // namespace kestrune::agent
