// A small blocking WebSocket client (RFC 6455) over plain TCP or TLS.
// One thread drives it; abort() may be called from any other thread and makes
// the operation in progress (resolve, connect, handshake or read) return at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qn {

class WsClient {
 public:
  enum class Event { Text, Binary, Close, Error, EndOfStream };
  struct Frame {
    Event event = Event::Error;
    std::string data;   // the message for Text and Binary
    std::string error;  // description for Error
  };

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens "ws://host[:port]/path?query" or "wss://..." (certificates checked
  // against the system store, or the file named by SSL_CERT_FILE).
  // Absent on success, else the description of the failure.
  std::optional<std::string> connect(const std::string& url);

  // Waits for the next data message. Control frames are answered internally.
  Frame read();
  // The next data message if it has already arrived, without waiting: absent
  // when nothing complete is there yet. The read it started stays pending, so
  // the next read() or read_if_waiting() goes on with it and no byte is lost.
  std::optional<Frame> read_if_waiting();

  // Thread-safe: ends any operation in progress and every later one.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn
