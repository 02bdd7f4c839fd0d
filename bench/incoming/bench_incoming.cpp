// Drains incoming messages into a history of 100 chats x 1,000 messages
// through the client's own handling: the incoming pipeline (filing, the
// ratchet, recording and the line shown), the saves and the
// acknowledgements, with a relay stand-in that only counts them. Prints the
// bytes written against the history's size and the messages per second, once
// with a save per message and once with a save per burst, beside the floor
// measured in the same run: writing the whole history's files once.
//
//   bench_incoming [messages] [messages saved one at a time]   (default 300 and 30)
//
// The data folder is a fresh temporary folder, removed at the end.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history_fill.h"
#include "platform/line_editor.h"
#include "quillnest_crypto.h"
#include "relay_client/push_channel.h"
#include "relay_client/relay_answers.h"
#include "relay_client/relay_api.h"
#include "shell/app/app_state.h"
#include "shell/app/app_store.h"
#include "shell/messaging/incoming.h"
#include "storage/atomic_file.h"
#include "storage/data_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The program's writer, counting what goes through it.
class CountingWriter final : public qn::FileWriter {
 public:
  qn::WriteResult write(const fs::path& file, std::span<const std::string_view> pieces) override {
    for (std::string_view piece : pieces) bytes += piece.size();
    ++files;
    return qn::write_file_atomic(file, pieces);
  }
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> files{0};
};

// Takes every acknowledgement and counts it; nothing else is asked for on
// this path.
class CountingRelay final : public qn::RelayApi {
 public:
  qn::RelayPosted register_key(const std::string&, const std::string&) override { return none(); }
  qn::RelayPosted register_identity(const std::string&, const std::string&,
                                    const std::string&) override {
    return none();
  }
  qn::RelayPosted upload_prekeys(const qn::PrekeyUpload&) override { return none(); }
  qn::RelayResult<qn::RelayIdentity> identity(const std::string&) override { return none(); }
  qn::RelayResult<qn::RelayPrekeyBundle> bundle(const std::string&) override { return none(); }
  qn::RelayResult<std::optional<qn::RelayPresence>> presence(const std::string&) override {
    return none();
  }
  qn::RelayPosted send(const qn::Envelope&) override { return none(); }
  qn::RelayResult<std::string> challenge(const std::string&) override { return none(); }
  qn::RelayResult<std::vector<qn::DeliveredMessage>> fetch(const std::string&) override {
    return none();
  }
  qn::RelayPosted ack(const std::string&, const std::string&) override {
    ++acks;
    return qn::RelayAccepted{};
  }
  std::atomic<std::uint64_t> acks{0};

 private:
  static qn::RelayFailure none() { return qn::RelayFailure::Unanswered; }
};

class CountingPrinter final : public qn::ExternalPrinter {
 public:
  void print(const std::string& text) override {
    if (text.find("\xf0\x9f\x93\xa9") != std::string::npos) ++shown;  // 📩
  }
  std::atomic<std::uint64_t> shown{0};
};

qn::crypto::Bytes bytes_of(const std::string& text) {
  return qn::crypto::Bytes(text.begin(), text.end());
}

// What the partner's client sends: `count` messages in order under its side
// of the session.
std::vector<qn::DeliveredMessage> sealed_messages(qn::crypto::RatchetState& sender,
                                                  const std::string& sender_pk, int count,
                                                  std::mt19937_64& rng) {
  std::vector<qn::DeliveredMessage> out;
  for (int i = 0; i < count; ++i) {
    qn::crypto::RatchetMessage m =
        qn::crypto::ratchet_encrypt(sender, bytes_of(qn::bench::message_text(rng)),
                                    bytes_of("Partner"))
            .value();
    out.push_back(qn::read_delivered(nlohmann::json{
        {"type", "message"},
        {"id", m.id},
        {"sender_pk", sender_pk},
        {"ciphertext", qn::crypto::hex_encode(qn::crypto::ratchet_message_to_json(m))},
        {"timestamp", 1'800'000'000'000 + i}}));
  }
  return out;
}

struct Figures {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int burst_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int single_count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

  char tmpl[] = "/tmp/qn-bench-incoming-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  auto writer = std::make_shared<CountingWriter>();
  auto relay = std::make_shared<CountingRelay>();
  auto printer = std::make_shared<CountingPrinter>();
  auto app = std::make_shared<qn::SharedApp>(qn::DataFolder(root / "quillnest-cli", writer),
                                             qn::RelaySettings{}, relay);

  // The history, with its first chat given to a partner who has a working
  // session with us.
  std::mt19937_64 rng(42);
  const qn::crypto::IdentityKeys partner = qn::crypto::generate_identity();
  const std::string partner_id = partner.x25519_pk.substr(0, 16);
  const qn::crypto::Bytes secret(32, 0x42);
  const qn::crypto::KeyPair spk = qn::crypto::generate_x25519_keypair();
  qn::crypto::RatchetState sender =
      qn::crypto::ratchet_init(secret, qn::crypto::hex_decode(spk.public_hex).value(), std::nullopt)
          .value();
  const qn::crypto::RatchetState receiver =
      qn::crypto::ratchet_init(secret, std::nullopt, qn::crypto::hex_decode(spk.secret_hex).value())
          .value();
  {
    qn::AppState& s = app->state;
    qn::bench::fill_history(s, rng);
    s.printer = printer;
    auto first = s.messages.begin();
    std::vector<qn::StoredMessage> list = std::move(first->second);
    s.chats.erase(first->first);
    s.messages.erase(first);
    s.messages[partner_id] = std::move(list);
    s.chats[partner_id] = qn::ChatEntry{"Partner", partner.x25519_pk, "", 0};
    s.sessions.merge_saved({{partner_id, qn::crypto::ratchet_state_to_json(receiver)}},
                           {partner_id}, {{partner_id, 0}});
  }
  std::vector<qn::DeliveredMessage> singles = sealed_messages(sender, partner.x25519_pk,
                                                              single_count, rng);
  std::vector<qn::DeliveredMessage> burst = sealed_messages(sender, partner.x25519_pk,
                                                            burst_count, rng);

  // Every file written once from scratch; then the floor: the same bytes
  // written again, the same files, the same writer.
  auto start = Clock::now();
  if (!qn::save_all(*app)) return 1;  // a failed save measures nothing; it is on stderr
  const Figures first{writer->bytes.exchange(0), writer->files.exchange(0), seconds_since(start)};
  std::vector<std::pair<fs::path, std::string>> contents;
  for (const auto& entry : fs::directory_iterator(app->data.path())) {
    if (entry.path().extension() != ".json") continue;
    contents.emplace_back(entry.path(), qn::read_file(entry.path()).value_or(std::string()));
  }
  start = Clock::now();
  std::uint64_t floor_bytes = 0;
  for (const auto& [path, text] : contents) {
    if (const qn::WriteResult w = qn::write_file_atomic(path, text); !w) {
      std::fprintf(stderr, "floor write of %s failed: %s\n", path.string().c_str(),
                   w.error.message().c_str());
      return 1;
    }
    floor_bytes += text.size();
  }
  const Figures floor{floor_bytes, contents.size(), seconds_since(start)};

  // A save per message, as each message was handled on its own.
  start = Clock::now();
  for (const qn::DeliveredMessage& m : singles) qn::handle_incoming(app, m);
  const Figures single{writer->bytes.exchange(0), writer->files.exchange(0), seconds_since(start)};

  // A save per burst, as the push channel hands over what has arrived.
  start = Clock::now();
  qn::IncomingBurst pending;
  std::size_t in_burst = 0;
  for (const qn::DeliveredMessage& m : burst) {
    qn::receive_incoming(app, m, pending);
    if (++in_burst == qn::kBurstLimit) {
      qn::settle_incoming(app, pending);
      in_burst = 0;
    }
  }
  qn::settle_incoming(app, pending);
  const Figures bursts{writer->bytes.exchange(0), writer->files.exchange(0), seconds_since(start)};

  const std::uint64_t total = static_cast<std::uint64_t>(single_count + burst_count);
  std::size_t stored = 0;
  {
    std::lock_guard lock(app->mu);
    stored = app->state.messages[partner_id].size();
  }
  if (relay->acks != total || printer->shown != total ||
      stored != static_cast<std::size_t>(qn::bench::kMessagesPerChat) + total) {
    std::fprintf(stderr, "not every message was handled: %llu acknowledged, %llu shown, %zu stored\n",
                 static_cast<unsigned long long>(relay->acks.load()),
                 static_cast<unsigned long long>(printer->shown.load()), stored);
    return 1;
  }

  const double history = static_cast<double>(floor.bytes);
  auto line = [&](const char* what, int count, const Figures& f) {
    std::printf("%-24s %5d msgs  %12llu bytes in %5llu files = %7.2f x history  %9.1f msgs/s\n",
                what, count, static_cast<unsigned long long>(f.bytes),
                static_cast<unsigned long long>(f.files), static_cast<double>(f.bytes) / history,
                count / f.seconds);
  };
  std::printf("history: %d chats x %d messages, %.0f bytes in %llu files\n", qn::bench::kChats,
              qn::bench::kMessagesPerChat, history, static_cast<unsigned long long>(floor.files));
  std::printf("first save_all (everything serialised): %9.2f ms\n", first.seconds * 1000);
  std::printf("floor (the same bytes, same writer):   %9.2f ms\n", floor.seconds * 1000);
  line("a save per message:", single_count, single);
  line("a save per burst:", burst_count, bursts);
  std::printf("per message, one at a time: %.2f x history, %.2f ms (%.2f x the floor)\n",
              static_cast<double>(single.bytes) / history / single_count,
              single.seconds * 1000 / single_count, single.seconds / single_count / floor.seconds);
  std::printf("targets for %d messages in bursts: <= 10.00 x history written (%.2f), "
              ">= 200 msgs/s (%.1f)\n",
              burst_count, static_cast<double>(bursts.bytes) / history,
              burst_count / bursts.seconds);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
