// What a transport failure carries, apart from the client that makes it: a type of
// plain values, so that what only reads a failure (the words a person is shown) needs
// neither the client nor the transport library beneath it.
#pragma once

namespace kestrune::netclient {

// The common causes of a transport failure a person meets; kOther for the rest.
enum class NetCause { kOther, kHostNotFound, kConnectionRefused, kTimedOut, kTLSFailure };

// The detail of every transport failure (connect, TLS, proxy, reset, time-out), found
// with err.As<NetError>(). Cancellation is not one: those errors wrap ctx.Err().
struct NetError {
  int curl_code = 0;
  int os_errno = 0;  // e.g. ECONNREFUSED, ECONNRESET; 0 when unknown
  bool timeout = false;
  // The proxy's answer to CONNECT when it was not 2xx (curl tells no reason phrase).
  int proxy_connect_code = 0;
  // CauseOf the above, set by the client that made the failure.
  NetCause cause = NetCause::kOther;
};

}  // namespace kestrune::netclient
