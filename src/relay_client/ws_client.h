// A small blocking WebSocket client (RFC 6455) over plain TCP or TLS.
// One thread drives it; abort() may be called from any other thread and makes
// the operation in progress (resolve, connect, handshake or read) return at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // A field of the relay's answer to the upgrade; empty when it had none.
  std::string upgrade_field(std::string_view name) const;

  // Waits for the next data message. Control frames are answered internally.
  Frame read();
  // As read(), but gives up at `deadline`: absent then, and the read it
  // started stays pending for the next call.
  std::optional<Frame> read_until(std::chrono::steady_clock::time_point deadline);
  // The next data message if it has already arrived, without waiting: absent
  // when nothing complete is there yet. The read it started stays pending, so
  // the next read() or read_if_waiting() goes on with it and no byte is lost.
  std::optional<Frame> read_if_waiting();

  // Thread-safe: queues one text message. It is written by the thread that
  // reads, while it waits in read(), read_until() or read_if_waiting(); `done`
  // is called there with whether the write succeeded (never, when the client
  // is destroyed first). Messages go out in the order they were queued.
  void send_text(std::string text, std::function<void(bool written)> done);

  // Thread-safe: ends any operation in progress and every later one.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn
