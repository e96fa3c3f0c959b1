// The binary frames of the platform's long connection: a small protocol-buffer
// message (sequence and log ids, service, method, headers, payload) carried as one
// websocket binary message. Only the fields the client uses are decoded; others are
// skipped by their wire type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::bot::feishu {

struct FrameHeader {
  std::string key;
  std::string value;
};

struct Frame {
  uint64_t seq_id = 0;               // 1
  uint64_t log_id = 0;               // 2
  int32_t service = 0;               // 3
  int32_t method = 0;                // 4
  std::vector<FrameHeader> headers;  // 5
  std::string payload_encoding;      // 6
  std::string payload_type;          // 7
  std::string payload;               // 8
  std::string log_id_new;            // 9

  // The first header of that name, or "".
  std::string Header(std::string_view key) const;
  void SetHeader(std::string_view key, std::string_view value);
};

std::string EncodeFrame(const Frame& frame);
// Fails for a cut frame, a bad length or an unknown wire type.
Result<Frame> DecodeFrame(std::string_view bytes);

}  // namespace kestrune::bot::feishu
