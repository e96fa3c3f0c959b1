// Stands in for the island's window process in the runtime's tests: writes its
// arguments and environment to <dir>/<pid>.json, then exits at once ("exit") or
// waits to be killed ("wait"); a file <dir>/mode overrides the mode.
//   desktop_island_child <dir> <exit|wait> [the runtime's arguments...]
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

std::string Quoted(const char* s) {
  std::string out = "\"";
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string json = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) json += (i ? "," : "") + Quoted(argv[i]);
  json += "],\"env\":[";
  for (char** e = environ; *e; ++e) json += (e == environ ? "" : ",") + Quoted(*e);
  char c;
  json += "],\"stdinEmpty\":" + std::string(::read(0, &c, 1) <= 0 ? "true" : "false") + "}";
  const std::string dir = argv[1];
  const std::string tmp = dir + "/." + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fputs(json.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), (dir + "/" + std::to_string(::getpid()) + ".json").c_str());
  // The mode may be changed by the test between launches: the file "mode" wins.
  std::string mode = argv[2];
  if (std::FILE* m = std::fopen((dir + "/mode").c_str(), "r")) {
    char buf[16] = {};
    if (std::fgets(buf, sizeof buf, m)) mode = buf;
    std::fclose(m);
  }
  if (mode.starts_with("wait"))
    for (;;) ::pause();
  return 0;
}
