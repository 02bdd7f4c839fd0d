#include "cluster/cluster_fanout.h"

#include <charconv>
#include <string_view>

#include "common/log.h"
#include "common/validate.h"

namespace qn::relay {
namespace {

// Splits off the text up to the next space; false when there is none or it is empty.
bool next_field(std::string_view& rest, std::string_view& field) {
  auto space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  field = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return true;
}

bool parse_seq(std::string_view text, std::int64_t& seq) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  return ec == std::errc{} && end == text.data() + text.size() && seq > 0;
}

}  // namespace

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
                             const std::optional<std::string>& bus_url,
                             std::chrono::milliseconds lease)
    : hub_(hub), node_id_(std::move(node_id)) {
  if (bus_url) {
    RedisBus::Callbacks callbacks;
    callbacks.on_message = [this](const std::string& text) { heard(text); };
    // News published while this node was not listening, or was not listed as
    // holding a user, is lost to it: the connections read what storage holds.
    callbacks.on_resync = [this] { hub_.wake_all(); };
    callbacks.on_registered = [this](const std::string& user) { hub_.wake(user, 0); };
    callbacks.holds = [this](const std::string& user) { return hub_.online(user); };
    callbacks.held = [this] { return hub_.users(); };
    bus_ = std::make_unique<RedisBus>(*bus_url, node_id_, lease, std::move(callbacks));
  }
}

void ClusterFanout::connections_changed(const std::string& user) {
  if (bus_) bus_->changed(user);
}

void ClusterFanout::announce(const BusNotice& notice) {
  // Stored and Acknowledged concern the recipient's connections, a receipt
  // the original sender's.
  if (bus_) bus_->publish_to(notice.user, encode_notice(notice));
}

void ClusterFanout::stored(const std::string& recipient, const HeldFrame& message) {
  // A connection whose cursor is right before this message takes it as it is;
  // any other reads storage, where messages from other nodes fill the gap.
  if (message.previous >= 0) {
    hub_.deliver(recipient, message);
  } else {
    hub_.wake(recipient, message.seq);
  }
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
  announce({node_id_, BusNotice::Kind::Receipt, sender, 0, recipient, message_id});
}

void ClusterFanout::heard(const std::string& text) {
  auto notice = decode_notice(text);
  if (!notice) {
    log_line(LogLevel::Warn, "bus: ignored a malformed notice");
    return;
  }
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
