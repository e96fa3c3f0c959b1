// The tokens of a long streamed answer, as the page benchmark makes them: prose in
// paragraphs with some inline Markdown, or one long code block that stays open
// until the end.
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
  const char* words[] = {"The ", "parser ", "reads ", "each ", "**line** ", "and ", "`keeps` ", "what ", "it ",
                         "needs", ". "};
  for (int i = 0; i < n; ++i) out.emplace_back(i % 97 == 96 ? "\n\n" : words[i % 11]);
  return out;
}

}  // namespace kestrune::bench
