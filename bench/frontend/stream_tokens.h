// The tokens of a long streamed answer, as the page benchmark makes them: prose in
// paragraphs with some inline Markdown, one long code block that stays open until
// the end, or a mix: paragraphs of prose between closed code blocks of a few hundred
// lines each.
#pragma once

#include <string>
#include <vector>

namespace kestrune::bench {

inline std::vector<std::string> StreamTokens(const std::string& kind, int n) {
  std::vector<std::string> out;
  if (kind == "code") {
    const char* words[] = {"if ", "err ", "!= ", "nil ", "{\n", "\treturn ", "fmt.Errorf(", "\"read %s: %w\", ",
                           "name, err)", "\n}\n"};
    out.emplace_back("```go\n");
    for (int i = 1; i < n; ++i) out.emplace_back(words[i % 10]);
    return out;
  }
  if (kind == "mix") {
    const char* code[] = {"if ", "err ", "!= ", "nil ", "{\n", "\treturn ", "fmt.Errorf(", "\"read %s: %w\", ",
                          "name, err)", "\n}\n"};
    const char* prose[] = {"The ", "parser ", "reads ", "each ", "**line** ", "and ", "`keeps` ", "what ", "it ",
                           "needs", ". "};
    // 2,000 tokens a round: 400 of prose in paragraphs, then a block of 1,600.
    for (int i = 0; static_cast<int>(out.size()) < n; ++i) {
      const int at = i % 2000;
      if (at < 400) out.emplace_back(at % 97 == 96 ? "\n\n" : prose[at % 11]);
      else if (at == 400) out.emplace_back("\n\n```go\n");
      else if (at == 1999) out.emplace_back("\n```\n\n");
      else out.emplace_back(code[at % 10]);
    }
    return out;
  }
  const char* words[] = {"The ", "parser ", "reads ", "each ", "**line** ", "and ", "`keeps` ", "what ", "it ",
                         "needs", ". "};
  for (int i = 0; i < n; ++i) out.emplace_back(i % 97 == 96 ? "\n\n" : words[i % 11]);
  return out;
}

}  // namespace kestrune::bench
