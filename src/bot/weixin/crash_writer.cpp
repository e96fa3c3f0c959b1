// Child of the crash test: saves numbered versions of the context-token file and of
// an account file under the state root <dir> in a loop, and reports each version
// once both are written, until it is killed.
//   bot_weixin_crash_writer files <dir> <first version>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "bot/weixin/weixin.h"

using namespace kestrune;
using namespace kestrune::bot::weixin;

// A size that changes with every version, so a torn file cannot pass for a whole one.
std::string crashValue(const char* what, uint64_t v) {
  return std::string(what) + "-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(v * 7919 % 5000), 'p');
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s files dir first\n", argv[0]);
    return 2;
  }
  if (Setenv("KESTRUNE_STATE_HOME", argv[2]) || Setenv("KESTRUNE_HOME", argv[2])) return 2;
  config::WeixinBotConfig cfg;
  cfg.account_id = "crash";
  WeixinAdapter a(cfg, bot::Logger(), DefaultService());
  a.loadContextTokens();
  for (uint64_t v = std::strtoull(argv[3], nullptr, 10);; ++v) {
    a.setContextToken("chat", crashValue("ctx", v));
    a.setContextToken("version", std::to_string(v));
    savedAccount acc{crashValue("tok", v), "https://ilinkai.weixin.qq.com", std::to_string(v), "2026-01-01T00:00:00Z"};
    if (Error err = saveAccount("crash", acc)) {
      std::fprintf(stderr, "save %llu: %s\n", static_cast<unsigned long long>(v), err.Text().c_str());
      return 1;
    }
    std::string line = std::to_string(v) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
