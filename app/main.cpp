// Process entry of the kestrune executable. Until the desktop window exists it
// reports who it is and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", KESTRUNE_VERSION);
    return 0;
  }
  std::printf("Kestrune %s\n", KESTRUNE_VERSION);
  return 0;
}
