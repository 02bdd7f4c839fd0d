// The stream under a push connection's WebSocket layer, against a real
// loopback connection: bytes leave in the order written, held while corked,
// sent once the bound is reached, a slow reader holds writes back instead of
// growing the buffer, a failed send is reported, and a close frame written
// while corked still reaches the peer.
#include "net/gather_stream.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qn::relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// Runs handlers until `done` holds or a few seconds pass.
bool drive(net::io_context& ioc, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs every handler that is ready, and those they make ready.
void settle(net::io_context& ioc) {
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(30));
}

struct Pair {
  net::io_context ioc;
  tcp::socket peer{ioc};
  std::optional<GatherStream> stream;

  explicit Pair(std::size_t bound = GatherStream::kDefaultWriteBound,
                int small_buffers = 0) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    if (small_buffers > 0) {
      peer.open(tcp::v4());
      peer.set_option(net::socket_base::receive_buffer_size(small_buffers));
    }
    peer.connect(acceptor.local_endpoint());
    tcp::socket server(ioc);
    acceptor.accept(server);
    if (small_buffers > 0) server.set_option(net::socket_base::send_buffer_size(small_buffers));
    stream.emplace(std::move(server), bound);
  }

  // Everything the peer has been sent so far.
  std::string received() {
    std::string out;
    peer.non_blocking(true);
    char buf[65536];
    for (;;) {
      error_code ec;
      const std::size_t n = peer.read_some(net::buffer(buf), ec);
      if (ec || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // Writes `text` whole and waits for the write to complete.
  error_code write(const std::string& text) {
    std::optional<error_code> result;
    net::async_write(*stream, net::buffer(text),
                     [&](error_code ec, std::size_t) { result = ec; });
    EXPECT_TRUE(drive(ioc, [&] { return result.has_value(); }));
    return result.value_or(net::error::timed_out);
  }
};

TEST(GatherStream, BytesLeaveInOrderWhenUncorkedOrPastTheBound) {
  struct Step {
    enum Kind { Write, Cork, Uncork } kind;
    std::string text;      // for Write
    std::string expected;  // what the peer has received after the step, in total
  };
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"uncorked writes go at once", 1024,
       {{Step::Write, "one", "one"}, {Step::Write, "two", "onetwo"}}},
      {"corked writes wait for the uncork, then go together", 1024,
       {{Step::Cork, "", ""},
        {Step::Write, "one", ""},
        {Step::Write, "two", ""},
        {Step::Uncork, "", "onetwo"},
        {Step::Write, "three", "onetwothree"}}},
      {"reaching the bound sends even while corked", 8,
       {{Step::Cork, "", ""},
        {Step::Write, "12345", ""},
        {Step::Write, "6789", "123456789"},
        {Step::Write, "ab", "123456789"},
        {Step::Uncork, "", "123456789ab"}}},
      {"uncorking with nothing held sends nothing", 1024,
       {{Step::Cork, "", ""}, {Step::Uncork, "", ""}, {Step::Write, "x", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.bound);
    std::string got;
    for (const auto& step : c.steps) {
      if (step.kind == Step::Write) {
        EXPECT_FALSE(p.write(step.text));
      } else {
        p.stream->set_cork(step.kind == Step::Cork);
      }
      settle(p.ioc);
      got += p.received();
      EXPECT_EQ(got, step.expected);
    }
  }
}

TEST(GatherStream, SlowReaderHoldsWritesBackWithinTheBound) {
  constexpr std::size_t kBound = 4096;
  constexpr std::size_t kChunk = 1000;
  constexpr int kChunks = 2000;  // 2 MB: far past what the small socket buffers hold
  Pair p(kBound, 8192);
  std::string sent;
  for (int i = 0; i < kChunks; ++i) sent += std::string(kChunk, static_cast<char>('a' + i % 26));

  int completed = 0;
  std::size_t most_held = 0;
  std::function<void()> next = [&] {
    if (completed == kChunks) return;
    net::async_write(*p.stream, net::buffer(sent.data() + completed * kChunk, kChunk),
                     [&](error_code ec, std::size_t) {
                       ASSERT_FALSE(ec);
                       ++completed;
                       most_held = std::max(most_held, p.stream->pending_bytes());
                       next();
                     });
  };
  p.stream->set_cork(true);
  next();
  settle(p.ioc);
  settle(p.ioc);
  // The peer reads nothing: the writes stop, with no more held than the bound
  // and the write that crossed it.
  EXPECT_LT(completed, kChunks);
  EXPECT_LE(p.stream->pending_bytes(), kBound + kChunk);
  const int stalled_at = completed;
  settle(p.ioc);
  EXPECT_EQ(completed, stalled_at);

  std::string got;
  p.stream->set_cork(false);
  EXPECT_TRUE(drive(p.ioc, [&] {
    got += p.received();
    return got.size() == sent.size();
  }));
  EXPECT_EQ(completed, kChunks);
  EXPECT_LE(most_held, kBound + kChunk);
  EXPECT_TRUE(got == sent) << "bytes reordered or lost";
}

TEST(GatherStream, FailedSendIsReportedByTheNextWritesAndTheDrain) {
  Pair p;
  // The peer resets the connection.
  p.peer.set_option(net::socket_base::linger(true, 0));
  p.peer.close();
  EXPECT_FALSE(p.write("first"));  // taken; its send fails behind it
  settle(p.ioc);
  EXPECT_TRUE(p.write("second"));
  EXPECT_TRUE(p.write("third"));
  std::optional<error_code> drained;
  p.stream->async_drain([&](error_code ec) { drained = ec; });
  ASSERT_TRUE(drive(p.ioc, [&] { return drained.has_value(); }));
  EXPECT_TRUE(*drained);
}

// A WebSocket server over the stream and a plain client.
struct WsPair {
  net::io_context ioc;
  std::optional<websocket::stream<GatherStream>> server;
  websocket::stream<tcp::socket> client{ioc};

  WsPair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client.next_layer().connect(acceptor.local_endpoint());
    tcp::socket s(ioc);
    acceptor.accept(s);
    server.emplace(std::move(s));
    bool accepted = false;
    bool shaken = false;
    server->async_accept([&](error_code ec) { accepted = !ec; });
    client.async_handshake("127.0.0.1", "/", [&](error_code ec) { shaken = !ec; });
    EXPECT_TRUE(drive(ioc, [&] { return accepted && shaken; }));
  }
};

TEST(GatherStream, CloseFrameFollowsTheMessagesHeldWithIt) {
  WsPair w;
  // As a push connection does: corked while its queue drains, then let go.
  w.server->next_layer().set_cork(true);
  std::vector<std::string> queue = {"one", "two", "three"};
  std::size_t written = 0;
  bool closed = false;
  std::function<void()> write_next = [&] {
    if (written == queue.size()) {
      w.server->async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                            [&](error_code ec) { closed = !ec; });
      w.server->next_layer().set_cork(false);
      return;
    }
    w.server->async_write(net::buffer(queue[written]), [&](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      ++written;
      write_next();
    });
  };
  write_next();

  std::vector<std::string> got;
  error_code end;
  beast::flat_buffer buffer;
  std::function<void()> read_next = [&] {
    w.client.async_read(buffer, [&](error_code ec, std::size_t) {
      if (ec) {
        end = ec;
        return;
      }
      got.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read_next();
    });
  };
  read_next();
  ASSERT_TRUE(drive(w.ioc, [&] { return end && closed; }));
  EXPECT_EQ(got, queue);
  EXPECT_EQ(end, websocket::error::closed);
  EXPECT_EQ(w.client.reason().reason, "bye");
}

TEST(GatherStream, CloseAnswerGetsOutWhileCorked) {
  WsPair w;
  // The connection is corked with a frame held when the client closes: the
  // layer's answer to the close is written behind it and the teardown sends both.
  w.server->next_layer().set_cork(true);
  bool wrote = false;
  w.server->async_write(net::buffer(std::string("held")),
                        [&](error_code ec, std::size_t) { wrote = !ec; });
  ASSERT_TRUE(drive(w.ioc, [&] { return wrote; }));
  EXPECT_GT(w.server->next_layer().pending_bytes(), 0u);

  error_code server_end;
  beast::flat_buffer buffer;
  w.server->async_read(buffer, [&](error_code ec, std::size_t) { server_end = ec; });
  std::optional<error_code> client_closed;
  w.client.async_close(websocket::close_code::normal, [&](error_code ec) { client_closed = ec; });
  ASSERT_TRUE(drive(w.ioc, [&] { return server_end && client_closed; }));
  EXPECT_EQ(server_end, websocket::error::closed);
  EXPECT_FALSE(*client_closed) << client_closed->message();
}

TEST(GatherStream, SeveralFramesSentTogetherAreAllRead) {
  WsPair w;
  // Frames of different sizes around the reads' sizes, sent back to back.
  const std::vector<std::string> frames = {"a", std::string(1500, 'b'), std::string(40000, 'c'),
                                           "d", std::string(17000, 'e')};
  std::size_t sent = 0;
  std::function<void()> send_next = [&] {
    if (sent == frames.size()) return;
    w.client.async_write(net::buffer(frames[sent]), [&](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      ++sent;
      send_next();
    });
  };
  send_next();
  std::vector<std::string> got;
  beast::flat_buffer buffer;
  std::function<void()> read_next = [&] {
    w.server->async_read(buffer, [&](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      got.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (got.size() < frames.size()) read_next();
    });
  };
  read_next();
  ASSERT_TRUE(drive(w.ioc, [&] { return got.size() == frames.size(); }));
  EXPECT_EQ(got, frames);
}

TEST(GatherStream, AQuietConnectionKeepsNoBigBuffers) {
  WsPair w;
  // A burst each way: big frames read and written...
  const std::string big(40000, 'x');
  bool client_sent = false;
  w.client.async_write(net::buffer(big), [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec);
    client_sent = true;
  });
  beast::flat_buffer in;
  bool server_read = false;
  w.server->async_read(in, [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec);
    server_read = true;
  });
  ASSERT_TRUE(drive(w.ioc, [&] { return client_sent && server_read; }));
  EXPECT_EQ(in.size(), big.size());
  w.server->next_layer().set_cork(true);
  bool server_sent = false;
  w.server->async_write(net::buffer(big), [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec);
    server_sent = true;
  });
  ASSERT_TRUE(drive(w.ioc, [&] { return server_sent; }));
  w.server->next_layer().set_cork(false);
  beast::flat_buffer out;
  bool client_read = false;
  w.client.async_read(out, [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec);
    client_read = true;
  });
  ASSERT_TRUE(drive(w.ioc, [&] { return client_read; }));
  EXPECT_EQ(out.size(), big.size());
  // ...then a few small frames, as a quiet connection's acknowledgements...
  for (int i = 0; i < 4; ++i) {
    in.clear();
    bool small_read = false;
    w.client.async_write(net::buffer(std::string(60, 'a')), [](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
    });
    w.server->async_read(in, [&](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      small_read = true;
    });
    ASSERT_TRUE(drive(w.ioc, [&] { return small_read; }));
  }
  // ...and a read waiting, as a push connection always has one.
  in.clear();
  w.server->async_read(in, [](error_code, std::size_t) {});
  settle(w.ioc);
  EXPECT_EQ(w.server->next_layer().pending_bytes(), 0u);
  EXPECT_LE(w.server->next_layer().buffer_capacity(), 2 * GatherStream::kKeptWriteCapacity);
}

}  // namespace
}  // namespace qn::relay
