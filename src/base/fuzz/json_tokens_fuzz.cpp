// Arbitrary bytes through the JSON tokenizer: nothing may crash or read past the
// input, every token must lie inside it, and the tokenizer must accept what ParseJson
// accepts but for the two differences its header names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_tokens.h"

namespace {

using namespace kestrune;

void JsonTokensRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Tokenizer tok(text);
  bool accepted = false;
  size_t tokens = 0;
  for (;;) {
    const Result<json::Token> t = tok.Next();
    if (!t) {
      JsonTokensRequire(t.error().Is(json::kErrSyntax), "a failure is a syntax error");
      break;
    }
    JsonTokensRequire(t->offset <= size, "a token starts inside the input");
    if (t->kind == json::TokenKind::kNumber) {
      JsonTokensRequire(json::IsNumberLiteral(t->text), "a number token is a number literal");
      JsonTokensRequire(t->text.data() >= text.data() && t->text.data() + t->text.size() <= text.data() + size,
                        "a number is a slice of the input");
    }
    JsonTokensRequire(tok.Depth() <= static_cast<size_t>(json::kMaxTokenizerDepth), "depth stays bounded");
    if (t->kind == json::TokenKind::kEnd) {
      accepted = true;
      break;
    }
    JsonTokensRequire(++tokens <= size, "no more tokens than bytes");
  }

  // ParseJson refuses numbers beyond a double and stops at a zero byte outside a
  // string; apart from that the two accept the same documents.
  const Result<Json> parsed = ParseJson(text);
  if (accepted) {
    JsonTokensRequire(parsed || parsed.error().Text().find("number overflow") != std::string::npos,
                      "what the tokenizer accepts ParseJson accepts");
  } else if (parsed) {
    JsonTokensRequire(text.find('\0') != std::string_view::npos, "what ParseJson accepts the tokenizer accepts");
  }

  json::Tokenizer skipper(text);
  const Error skipped = skipper.SkipValue(64);
  if (skipped.ok()) {
    const Result<json::Token> end = skipper.Next();
    JsonTokensRequire(!accepted || (end && end->kind == json::TokenKind::kEnd), "a skipped document ends");
  } else if (!skipped.Is(json::kErrTooDeep)) {
    JsonTokensRequire(!accepted, "an accepted document skips unless too deep");
  }
  return 0;
}
