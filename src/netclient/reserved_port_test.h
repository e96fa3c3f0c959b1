// A port held for a test: apart from the other peers, for the window tests, which need
// nothing else of them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrune::testpeers {

// A port held for a program that binds it by number, or for an address nothing may answer
// at: on loopback, or on the IPv4 address ip where the test reaches the port there (a bind
// of port 0 to another single address may still be given it). The socket is bound with
// SO_REUSEADDR and SO_REUSEPORT and never listens: the kernel then gives the port to no
// other bind of port 0 that covers the address and to no outgoing connection, in this
// process or another, and refuses a connection to it, while a program that also sets
// SO_REUSEADDR (tinyproxy, microsocks, node and GLib's listeners, WebKit's among them, do)
// or SO_REUSEPORT (as cpp-httplib's servers do) can still bind it and listen. A port
// picked, released and bound later could meanwhile be taken by another test's server, and
// the test would talk to that server instead.
class ReservedPort {
 public:
  explicit ReservedPort(const std::string& ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no port to reserve on " + ip);
    }
    port_ = ntohs(addr.sin_port);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  ~ReservedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The sockets ("socket:[inode]") that listen on the TCP port, on any address: a process
// listens on the port when one of its descriptors is among them. A connection alone
// proves nothing, since it could reach another program that bound the same number.
inline std::set<std::string> ListenersOn(int port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  return sockets;
}

// Whether process pid holds one of the sockets. The process may end while its
// descriptors are read, which ends the walk as "not held".
inline bool HoldsAnyOf(int pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (sockets.contains(std::filesystem::read_symlink(it->path(), link_ec).string())) return true;
  }
  return false;
}

// A file of /proc read whole, or "" when it cannot be: a process listed a moment ago
// may have ended, and reading its files then fails (a stream would throw "No such
// process" from its buffer).
inline std::string ProcFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? "" : text;
}

}  // namespace kestrune::testpeers
