// Prints each argument on its own line, with backslashes and newlines escaped so that
// every argument stays on one line. Used as the program of commands run by bash in the
// differential test of the parser.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* p = argv[i]; *p; ++p) {
      if (*p == '\\') {
        std::fputs("\\\\", stdout);
      } else if (*p == '\n') {
        std::fputs("\\n", stdout);
      } else {
        std::fputc(*p, stdout);
      }
    }
    std::fputc('\n', stdout);
  }
  return 0;
}
