// Real peers on loopback for the client's tests: a cpp-httplib server, a scripted raw
// TCP server, and the tinyproxy and microsocks programs started on ports held for them.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netclient/reserved_port_test.h"
#include "netclient/serve_test.h"

namespace kestrune::testpeers {

// A gzip body that expands to size copies of byte: about a thousandth of that on the
// wire, so a client that decodes without limit holds the whole expansion.
inline std::string GzipBomb(size_t size, char byte) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE);
  const std::string block(1 << 20, byte);
  std::string out;
  char buf[1 << 16];
  for (size_t left = size;;) {
    const size_t n = std::min(left, block.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// The peak resident size of this process since ResetPeakResident, in bytes (-1 when
// the kernel does not say). The reset fails where /proc/self/clear_refs is closed.
inline bool ResetPeakResident() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}
inline int64_t PeakResident() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    int64_t kib = -1;
    words >> kib;
    return kib < 0 ? -1 : kib * 1024;
  }
  return -1;
}

inline bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A name for this machine that is not a loopback literal ("localhost", 127.x, ::1),
// so proxies are not bypassed for it, with the IPv4 address it resolves to.
struct ProxiedHost {
  std::string name;
  std::string ip;
};
inline std::optional<ProxiedHost> FindProxiedHost() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  std::string name(buf);
  if (name == "localhost") return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);
  return ProxiedHost{name, ip};
}

class HttpServer {
 public:
  // Replies go out without Nagle's delay: written as headers and body apart, they
  // would otherwise wait for the client's delayed acknowledgement on a kept
  // connection (about 40 ms a request).
  explicit HttpServer(const std::string& host = "127.0.0.1")
      : owned_(std::make_unique<httplib::Server>()), server(*owned_), host_(host) {
    server.set_tcp_nodelay(true);
  }
  // Over a server of another kind (TLS), answering under scheme.
  HttpServer(std::unique_ptr<httplib::Server> s, const std::string& host, const std::string& scheme)
      : owned_(std::move(s)), server(*owned_), host_(host), scheme_(scheme) {
    server.set_tcp_nodelay(true);
  }
  ~HttpServer() { Stop(); }
  // Returns once the server listens.
  void Start() { port_ = serving_.Start(host_); }
  void Stop() {
    release.store(true);
    serving_.Stop();
  }
  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "") const {
    return scheme_ + "://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> owned_;

 public:
  httplib::Server& server;
  std::atomic<bool> release{false};  // lets handlers that hold a response open finish

  // Blocks a handler until release is set.
  void Hold() {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  std::string host_;
  std::string scheme_ = "http";
  int port_ = 0;
  ServeThread serving_{server};
};

// A self-signed certificate (and its key) for the given names and addresses, with the
// certificate also written as PEM to pem_path, so clients can trust it.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_path;
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

inline std::unique_ptr<TestCert> MakeTestCert(const std::string& pem_path, const std::string& san) {
  auto c = std::make_unique<TestCert>();
  c->pem_path = pem_path;
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 86400);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestrune test"), -1, -1, 0);
  X509_set_issuer_name(c->cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c->cert, c->cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(c->cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(c->cert, c->key, EVP_sha256());
  if (FILE* f = std::fopen(pem_path.c_str(), "w")) {
    PEM_write_X509(f, c->cert);
    std::fclose(f);
  }
  return c;
}

inline std::unique_ptr<HttpServer> StartTLSServer(const TestCert& cert, const std::string& host) {
  return std::make_unique<HttpServer>(std::make_unique<httplib::SSLServer>(cert.cert, cert.key), host,
                                      "https");
}

// Accepts connections and answers each with the next scripted reply (raw bytes),
// closing the connection after it (or resetting it when the reply is "RESET").
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      for (size_t i = 0; i < replies_.size() && !stop.stop_requested(); ++i) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        client_.store(c);
        if (stop.stop_requested()) shutdown(c, SHUT_RDWR);
        accepted.fetch_add(1);
        // A client that never sends its request must not hold the server's join.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[65536];
        (void)!recv(c, buf, sizeof buf, 0);  // the request (small in these tests)
        if (replies_[i] == "RESET") {
          linger l{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
          (void)!send(c, replies_[i].data(), replies_[i].size(), MSG_NOSIGNAL);
        }
        client_.store(-1);
        close(c);
      }
    });
  }
  // The listening socket and the connection being served are shut down to wake the
  // thread; the listening socket is closed only after the join, so the thread never
  // waits on a descriptor number that has been reused.
  ~RawServer() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    if (int c = client_.load(); c >= 0) shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  std::atomic<int> client_{-1};
  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Whether the process pid holds a socket listening on 127.0.0.1:port: the listener's inode
// in the process's /proc/net/tcp is one of the process's own descriptors. A connect to the
// port alone cannot tell the program's listener from another one on that port.
inline bool ListensOn(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::ifstream tcp(proc + "/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == want && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  const std::string fds = proc + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char target[64] = {};
    const std::string link = fds + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::find(inodes.begin(), inodes.end(), std::string(target, static_cast<size_t>(n))) != inodes.end()) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// A program started for the length of a test on a port reserved for it, stopped with
// SIGTERM. It is ready once the program itself listens on the port; a program that ends
// first is not ready at once.
class Peer {
 public:
  Peer(std::vector<std::string> argv, std::unique_ptr<ReservedPort> port)
      : reserved_(std::move(port)), port_(reserved_->port()) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The bound only ends a wait for a program that neither listens nor ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (ListensOn(pid_, port_)) {
        ready_ = true;
        break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<ReservedPort> reserved_;
  int port_;
  bool ready_ = false;
};

// Removes the folder whole when the test program ends, unless the test removed it
// first: a test that returns early on a failed assertion leaves nothing behind. Only
// the process that asked removes it, never a child forked from it.
inline void RemoveWhenTheProgramEnds(std::string dir) {
  struct Folders {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::string>> dirs;
    ~Folders() {
      for (const auto& [pid, d] : dirs) {
        std::error_code ec;
        if (pid == ::getpid()) std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Folders folders;
  std::lock_guard lock(folders.mu);
  folders.dirs.emplace_back(::getpid(), std::move(dir));
}

// A new folder of the test's own, which the test may remove whole when it ends (and
// which goes with the test program otherwise): so it is never a shared folder such as
// /tmp itself, and a folder that cannot be made fails the test.
inline std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-peer-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  RemoveWhenTheProgramEnds(tmpl);
  return tmpl;
}

// tinyproxy on the given reserved loopback port (a new one when none is given); with a
// user, it asks for basic authentication.
inline std::unique_ptr<Peer> StartTinyproxy(const std::string& dir, const std::string& user = "",
                                            const std::string& password = "",
                                            std::unique_ptr<ReservedPort> reserved = nullptr) {
  if (!reserved) reserved = std::make_unique<ReservedPort>();
  const int port = reserved->port();
  std::string conf = dir + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << port
                      << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Critical\n"
                      << "MaxClients 20\n"
                      << (user.empty() ? std::string() : "BasicAuth " + user + " " + password + "\n");
  return std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, std::move(reserved));
}

inline std::unique_ptr<Peer> StartMicrosocks(const std::string& user = "", const std::string& password = "") {
  auto reserved = std::make_unique<ReservedPort>();
  const int port = reserved->port();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return std::make_unique<Peer>(std::move(argv), std::move(reserved));
}

}  // namespace kestrune::testpeers
