#include "net/gather_stream.h"

namespace qn::relay {

GatherStream::GatherStream(boost::asio::ip::tcp::socket&& socket, std::size_t write_bound)
    : inner_(std::move(socket)), write_bound_(write_bound), state_(std::make_shared<State>()) {}

GatherStream::~GatherStream() {
  // A send still in flight completes (cancelled) after this: it finds the
  // stream gone and touches only the state it shares.
  state_->alive = false;
  state_->waiters.clear();
}

std::size_t GatherStream::pending_bytes() const noexcept {
  return state_->pending.size() + state_->sending.size();
}

std::size_t GatherStream::buffer_capacity() const noexcept {
  return state_->pending.capacity() + state_->sending.capacity() + read_buffer_.capacity();
}

void GatherStream::set_cork(bool on) {
  state_->corked = on;
  if (!on && !state_->flushing && !state_->pending.empty()) flush();
}

void GatherStream::flush() {
  State& s = *state_;
  s.flushing = true;
  s.sending.clear();
  s.sending.swap(s.pending);  // the two buffers trade places: no allocation once warm
  boost::asio::async_write(inner_, boost::asio::buffer(s.sending),
                           [state = state_, self = this](error_code ec, std::size_t) {
                             on_flushed(state, self, ec);
                           });
}

void GatherStream::on_flushed(const std::shared_ptr<State>& state, GatherStream* self,
                              error_code ec) {
  State& s = *state;
  s.flushing = false;
  s.sending.clear();
  if (s.sending.capacity() > kKeptWriteCapacity) std::string().swap(s.sending);
  if (s.pending.empty() && s.pending.capacity() > kKeptWriteCapacity) std::string().swap(s.pending);
  if (!s.alive) return;
  if (ec) {
    if (!s.error) s.error = ec;
    s.pending.clear();
  } else if (!s.pending.empty() &&
             (!s.corked || s.pending.size() >= self->write_bound_ || !s.waiters.empty())) {
    // Written while this send was out: the next send takes it (a waiting
    // writer or drain needs it out whatever the cork says).
    return self->flush();
  }
  auto waiters = std::move(s.waiters);
  s.waiters.clear();
  for (auto& w : waiters) w(s.error);
}

}  // namespace qn::relay
