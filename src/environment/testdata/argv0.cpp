// Prints the name it was called by, as a multi-call program would read it.
#include <cstdio>
#include <cstring>

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::printf("called as %s\n", slash ? slash + 1 : argv[0]);
  return 0;
}
