// The state of one Start (its queue, context, socket, session id and sequence number)
// and of one gateway connection within it. The read loop and the heartbeat capture
// their own session, so nothing of an ended session can reach a later one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "bot/qq/qq.h"
#include "netclient/websocket.h"

namespace kestrune::bot::qq {

struct QQAdapter::Session {
  InboundQueue queue;
  CancelableContext ctx;
  std::thread task;

  mutable std::mutex mu;  // over the members below
  bool stopped = false;
  std::shared_ptr<netclient::WebSocket> ws;
  // The platform's session: kept across connections so that the next one resumes
  // it, cleared when the platform says it cannot be resumed.
  std::string session_id;
  int64_t seq = 0;
  int failed_resumes = 0;

  // Ends the session: its context and its socket.
  void Stop() {
    std::shared_ptr<netclient::WebSocket> socket;
    {
      std::lock_guard lock(mu);
      stopped = true;
      socket = ws;
    }
    if (ctx.cancel) ctx.cancel();
    if (socket) socket->Close();
  }
};

struct QQAdapter::Conn {
  // Orders the heartbeat's read of last_seq and its write against the read loop's
  // update of last_seq.
  std::mutex mu;
  std::shared_ptr<netclient::WebSocket> ws;
  int64_t heartbeat_ms = 0;
  std::string session_id;
  int64_t seen_seq = 0;  // the latest "s" read on this connection, READY's included
  int64_t last_seq = 0;  // what the heartbeat reports
  std::string token;
  bool resuming = false;  // this connection sent a resume
  bool resumed = false;   // and the platform has sent something on it since
};

}  // namespace kestrune::bot::qq
