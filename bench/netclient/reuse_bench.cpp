// 100 sequential small requests to a loopback TLS server: over kept connections (one
// handshake in all) against a fresh connection and TLS handshake for each.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/env.h"
#include "netclient/http.h"
#include "netclient/testpeers_test.h"

namespace kestrune::netclient {
namespace {

// Sends the same requests through one client with connection reuse switched on or off. TLSPeer
// owns a directory, a certificate in it and the server using that certificate; each member is
// built from the ones before it, so their order must stay. Run makes a transport for that peer,
// and the two benchmarks differ only in the flag they pass.
struct TLSPeer {
  std::string dir = testpeers::TempDir();
  std::unique_ptr<testpeers::TestCert> cert = testpeers::MakeTestCert(dir + "/cert.pem", "IP:127.0.0.1");
  std::unique_ptr<testpeers::HttpServer> server = testpeers::StartTLSServer(*cert, "127.0.0.1");
  TLSPeer() {
    server->server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server->Start();
  }
  ~TLSPeer() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

void Run(benchmark::State& state, bool keep_alive) {
  TLSPeer peer;
  ProxySettings off;
  off.mode = "off";
  (void)Setenv("SSL_CERT_FILE", peer.cert->pem_path);
  // SSL_CERT_FILE names the peer's certificate only around this call, so the variable has to be
  // read while the transport is being made.
  auto transport = std::make_shared<Transport>(**NewTransport({}, {}, {}, {}, false, off));
  (void)Unsetenv("SSL_CERT_FILE");
  transport->disable_keep_alives = !keep_alive;
  transport->handles = detail::NewHandlePool();
  {
    // The inner scope ends the client's hold on the transport, so that the reset below drops the
    // last reference.
    const Client client(transport);
    Request req;
    req.url = peer.server->URL("/small");
    for (auto _ : state) {
      for (int i = 0; i < 100; ++i) {
        auto resp = client.Do(Context::Background(), req);
        // The body is read to its end because a kept connection can carry the next request only
        // once the current answer has been taken off it.
        if (!resp || !resp->ReadAll()) {
          state.SkipWithError("request failed");
          return;
        }
      }
    }
  }
  transport.reset();  // closes the kept connections before the server stops
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_HundredRequestsKeptConnection(benchmark::State& state) {
  Run(state, true);
}
BENCHMARK(BM_HundredRequestsKeptConnection)->Unit(benchmark::kMillisecond);

void BM_HundredRequestsFreshConnections(benchmark::State& state) {
  Run(state, false);
}
BENCHMARK(BM_HundredRequestsFreshConnections)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::netclient
