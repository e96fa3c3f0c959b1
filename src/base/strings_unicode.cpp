#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <utf8proc.h>

#include "base/strings.h"

namespace kestrune::strings {
namespace {

utf8proc_category_t UnicodeCategoryOf(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < kRuneSelf) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (!ValidRune(r)) return false;
  const utf8proc_category_t c = UnicodeCategoryOf(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < kRuneSelf) return r >= '0' && r <= '9';
  if (!ValidRune(r)) return false;
  return UnicodeCategoryOf(r) == UTF8PROC_CATEGORY_ND;
}

bool IsGraphic(char32_t r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  const utf8proc_category_t c = UnicodeCategoryOf(r);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO) || c == UTF8PROC_CATEGORY_ZS;
}

bool IsFormat(char32_t r) {
  if (r < kRuneSelf || !ValidRune(r)) return false;
  return UnicodeCategoryOf(r) == UTF8PROC_CATEGORY_CF;
}

bool IsCJKScript(char32_t r) {
  // Nothing below the Hangul jamo block belongs to the four scripts; this keeps
  // Latin text off the ICU calls.
  if (r < 0x1100 || !ValidRune(r)) return false;
  // The blocks that make up nearly all such text are wholly assigned to their script
  // since long before Unicode 15.0: the ICU calls are left for the rest.
  if ((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xAC00 && r <= 0xD7A3) ||
      (r >= 0x3041 && r <= 0x3096) || (r >= 0x30A1 && r <= 0x30FA)) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &status);
  if (U_FAILURE(status)) return false;
  if (script != USCRIPT_HAN && script != USCRIPT_HIRAGANA && script != USCRIPT_KATAKANA &&
      script != USCRIPT_HANGUL) {
    return false;
  }
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  return age[0] < 15 || (age[0] == 15 && age[1] == 0);
}

}  // namespace kestrune::strings
