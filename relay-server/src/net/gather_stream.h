// The layer under a push connection's WebSocket stream that turns many small
// frames into few system calls, on both sides of the socket.
//
// Writing: every byte the WebSocket layer writes (messages, answers, its own
// pongs and close frame, the handshake answer) is appended to one pending
// buffer in order, and the write completes at once. While the owner says more
// frames are coming (corked) nothing is sent; uncorking sends the buffer with
// one write, as does the buffer reaching its bound. A write in flight collects
// the next buffer. Past the bound a write completes only once its bytes are out,
// so a reader that does not keep up holds at most about the bound here. A
// failed send is reported by the next write, and by every write after it.
//
// Reading: the WebSocket layer reads into a small buffer of its own (about one
// frame), so a client with several requests in flight would cost a system call
// per frame. Reads here take what the kernel has, up to a chunk that grows
// while reads fill it (to kReadChunk) and shrinks when they don't, and serve
// the layer's reads from that until it runs out. Write buffers a burst made
// large are let go once empty: idle connections keep little memory.
//
// Everything runs on the connection's strand (the inner stream's executor).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qn::relay {

class GatherStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::beast::error_code;

  // Bytes held unsent before they go out even while corked.
  static constexpr std::size_t kDefaultWriteBound = 64 * 1024;
  // A write buffer larger than this is let go once it is empty: many quiet
  // connections must not each keep what one burst once needed.
  static constexpr std::size_t kKeptWriteCapacity = 4 * 1024;
  // The most one read asks of the kernel, and what a new connection starts with.
  static constexpr std::size_t kReadChunk = 16 * 1024;
  static constexpr std::size_t kFirstReadChunk = 2 * 1024;

  explicit GatherStream(boost::asio::ip::tcp::socket&& socket,
                        std::size_t write_bound = kDefaultWriteBound);
  ~GatherStream();
  GatherStream(const GatherStream&) = delete;
  GatherStream& operator=(const GatherStream&) = delete;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  next_layer_type& next_layer() noexcept { return inner_; }
  const next_layer_type& next_layer() const noexcept { return inner_; }

  // Corked: hold written bytes (up to the bound). Uncorking sends what is held.
  void set_cork(bool on);
  bool corked() const noexcept { return state_->corked; }
  // Bytes written above and not yet handed to the kernel.
  std::size_t pending_bytes() const noexcept;
  // Memory the stream's own buffers hold, used or not.
  std::size_t buffer_capacity() const noexcept;

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [this](auto&& h, const MutableBufferSequence& b) { start_read(std::move(h), b); },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [this](auto&& h, const ConstBufferSequence& b) { start_write(std::move(h), b); },
        handler, buffers);
  }

  // Sends everything written so far, corked or not; `done` gets the first
  // send error (none: success) once nothing is left.
  template <class Handler>
  void async_drain(Handler&& done) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(done));
    if (idle_and_empty()) return complete(h, state_->error);
    state_->waiters.push_back([this, h](error_code ec) { complete(h, ec); });
    if (!state_->flushing) flush();
  }

 private:
  // What a send in flight needs even if the stream is gone when it completes.
  struct State {
    std::string pending;  // written above, not yet sent
    std::string sending;  // handed to the kernel by the write in flight
    bool corked = false;
    bool flushing = false;
    bool alive = true;
    error_code error;  // the first failed send
    // Called with the send's outcome once nothing is pending or a send failed.
    std::vector<std::function<void(error_code)>> waiters;
  };

  template <class Handler, class... Args>
  void complete(const std::shared_ptr<Handler>& h, Args... args) {
    boost::asio::post(get_executor(), [h, args...]() mutable { std::move(*h)(args...); });
  }

  bool idle_and_empty() const noexcept { return !state_->flushing && state_->pending.empty(); }

  template <class Handler, class ConstBufferSequence>
  void start_write(Handler&& handler, const ConstBufferSequence& buffers) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    State& s = *state_;
    if (s.error) return complete(h, s.error, std::size_t{0});
    const std::size_t n = boost::asio::buffer_size(buffers);
    const std::size_t old = s.pending.size();
    s.pending.resize(old + n);
    boost::asio::buffer_copy(boost::asio::buffer(s.pending.data() + old, n), buffers);
    if (s.pending.size() >= write_bound_) {
      // Back-pressure: this write is done once its bytes have left.
      s.waiters.push_back([this, h, n](error_code ec) { complete(h, ec, ec ? 0 : n); });
      if (!s.flushing) flush();
      return;
    }
    if (!s.corked && !s.flushing) flush();
    complete(h, error_code{}, n);
  }

  template <class Handler, class MutableBufferSequence>
  void start_read(Handler&& handler, const MutableBufferSequence& buffers) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    if (read_buffer_.size() > 0 || boost::asio::buffer_size(buffers) == 0) {
      return complete(h, error_code{}, take_read(buffers));
    }
    // The handler keeps the connection (and so this stream) alive until it runs.
    inner_.async_read_some(read_buffer_.prepare(read_chunk_),
                           [this, h, buffers](error_code ec, std::size_t n) mutable {
                             read_buffer_.commit(n);
                             fit_read_chunk(n);
                             const std::size_t taken = take_read(buffers);
                             std::move(*h)(taken > 0 ? error_code{} : ec, taken);
                           });
  }

  // A read that fills its buffer asks for twice as much next time, up to
  // kReadChunk; one that uses a small part of it, half. A quiet connection's
  // waiting read so holds about one small frame's room, a busy one's many.
  void fit_read_chunk(std::size_t got) noexcept {
    if (got >= read_chunk_ && read_chunk_ < kReadChunk) {
      read_chunk_ *= 2;
    } else if (got < read_chunk_ / 4 && read_chunk_ > kFirstReadChunk) {
      read_chunk_ /= 2;
    }
  }

  template <class MutableBufferSequence>
  std::size_t take_read(const MutableBufferSequence& buffers) {
    const std::size_t n = boost::asio::buffer_copy(buffers, read_buffer_.data());
    read_buffer_.consume(n);
    // Room a busier moment took is let go once the chunk has come down.
    if (read_buffer_.size() == 0 && read_buffer_.capacity() > 2 * read_chunk_) {
      read_buffer_.shrink_to_fit();
    }
    return n;
  }

  // Hands the pending bytes to the kernel in one write.
  void flush();
  static void on_flushed(const std::shared_ptr<State>& state, GatherStream* self,
                         error_code ec);

  next_layer_type inner_;
  std::size_t write_bound_;
  std::shared_ptr<State> state_;
  boost::beast::flat_buffer read_buffer_;
  std::size_t read_chunk_ = kFirstReadChunk;
};

// Closing the WebSocket: what was written before the close frame (the close
// frame itself included) goes out first, then the TCP connection is taken down.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatherStream& stream,
                    TeardownHandler&& handler) {
  stream.async_drain([&stream, role, h = std::forward<TeardownHandler>(handler)](
                         GatherStream::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace qn::relay
