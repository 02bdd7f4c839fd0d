/*
 * Turns news of stored messages, acknowledgements and receipts into calls on this node's hub, and
 * repeats it to the other nodes as a one-line text notice when a bus URL was given. The local call
 * comes first and does not depend on the bus. Text arriving from the bus goes through
 * decode_notice into heard(), which makes the same hub call the announcing node made.
 */
#include "cluster_fanout.h"

#include <charconv>
#include <string_view>

#include "log.h"
#include "validate.h"

namespace qn::relay {
namespace {

constexpr const char* kChannel = "quillnest-relay";

// Splits off the text up to the next space; false when there is none or it is empty.
bool next_field(std::string_view& rest, std::string_view& field) {
  auto space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  field = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return true;
}

// The whole text must be one positive number: "42" passes, while "42x", "0", an empty text and a
// value too large for 64 bits are refused.
bool parse_seq(std::string_view text, std::int64_t& seq) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  return ec == std::errc{} && end == text.data() + text.size() && seq > 0;
}

}  // namespace

// Fields are joined by single spaces without escaping, so node and user must contain none. Node n1
// storing number 42 for user U gives "n1 s U 42". The message id goes last because decode_notice
// takes everything left over as the id, spaces included.
std::string encode_notice(const BusNotice& n) {
  switch (n.kind) {
    case BusNotice::Kind::Stored:
      return n.node + " s " + n.user + " " + std::to_string(n.seq);
    case BusNotice::Kind::Acknowledged:
      return n.node + " a " + n.user + " " + std::to_string(n.seq);
    case BusNotice::Kind::Receipt:
      break;
  }
  return n.node + " r " + n.user + " " + n.recipient + " " + n.message_id;
}

std::optional<BusNotice> decode_notice(const std::string& text) {
  std::string_view rest(text);
  std::string_view node, kind, user;
  if (!next_field(rest, node) || !next_field(rest, kind) || kind.size() != 1) return std::nullopt;
  BusNotice n;
  n.node = std::string(node);
  if (kind == "s" || kind == "a") {
    // The number is the rest of the line, so an extra field after it makes parse_seq fail.
    if (!next_field(rest, user) || !is_user_id(user) || !parse_seq(rest, n.seq)) {
      return std::nullopt;
    }
    n.kind = kind == "s" ? BusNotice::Kind::Stored : BusNotice::Kind::Acknowledged;
    n.user = std::string(user);
    return n;
  }
  if (kind != "r") return std::nullopt;
  std::string_view recipient;
  if (!next_field(rest, user) || !is_user_id(user) || !next_field(rest, recipient) ||
      !is_user_id(recipient) || rest.empty()) {
    return std::nullopt;
  }
  n.kind = BusNotice::Kind::Receipt;
  n.user = std::string(user);
  n.recipient = std::string(recipient);
  n.message_id = std::string(rest);
  return n;
}

ClusterFanout::ClusterFanout(WsHub& hub, std::string node_id,
                             const std::optional<std::string>& bus_url)
    : hub_(hub), node_id_(std::move(node_id)) {
  if (bus_url) {
    // The callbacks use only hub_ and node_id_, both set in the initializer list, so news heard
    // before bus_ is assigned can still be handled.
    bus_ = std::make_unique<RedisBus>(
        *bus_url, kChannel, [this](const std::string& text) { heard(text); },
        // News published while this node was not listening is lost to it:
        // every connection reads what storage holds, in case.
        [this] { hub_.wake_all(); });
  }
}

void ClusterFanout::announce(const BusNotice& notice) {
  if (bus_) bus_->publish(encode_notice(notice));
}

void ClusterFanout::stored(const std::string& recipient, const HeldFrame& message) {
  hub_.wake(recipient, message.seq);
  // Only the recipient and the number travel, never the message itself.
  announce({node_id_, BusNotice::Kind::Stored, recipient, message.seq, {}, {}});
}

void ClusterFanout::acknowledged(const std::string& recipient, std::int64_t seq) {
  hub_.acknowledged(recipient, seq);
  announce({node_id_, BusNotice::Kind::Acknowledged, recipient, seq, {}, {}});
}

void ClusterFanout::receipt(const std::string& sender, const std::string& recipient,
                            const std::string& message_id) {
  hub_.push(sender, receipt_frame(recipient, message_id));
  // A sender that is no user id (a posted envelope names its sender freely)
  // has no push connection anywhere, and could not be written unambiguously.
  if (!is_user_id(sender) || !is_user_id(recipient)) return;
  // The sender is the notice's user, since the receipt is pushed to them; the 0 is a filler that
  // encode_notice leaves out for receipts.
  announce({node_id_, BusNotice::Kind::Receipt, sender, 0, recipient, message_id});
}

void ClusterFanout::heard(const std::string& text) {
  auto notice = decode_notice(text);
  if (!notice) {
    log_line(LogLevel::Warn, "bus: ignored a malformed notice");
    return;
  }
  // Without this check a receipt would be pushed twice on the node that announced it.
  if (notice->node == node_id_) return;  // handled when it was announced
  switch (notice->kind) {
    case BusNotice::Kind::Stored:
      return hub_.wake(notice->user, notice->seq);
    case BusNotice::Kind::Acknowledged:
      return hub_.acknowledged(notice->user, notice->seq);
    case BusNotice::Kind::Receipt:
      hub_.push(notice->user, receipt_frame(notice->recipient, notice->message_id));
      return;
  }
}

}  // namespace qn::relay
