/*
 * Loads the shared vectors and feeds recorded random draws to the library. A ReplaySource installs
 * itself on construction, and its draws then go through take(), which checks them against the
 * front of the queue. Bad hex and wrong draws are reported as test failures without stopping the
 * run, while an unreadable vectors file or a failed ratchet call throws.
 */
#include "test_support.h"

#include <fstream>

namespace qn::crypto::test {

const nlohmann::json& vectors() {
  static const nlohmann::json doc = [] {
    std::ifstream in(QN_CRYPTO_VECTORS);
    if (!in) throw std::runtime_error("cannot open " QN_CRYPTO_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return doc;
}

Bytes unhex(std::string_view text) {
  auto r = hex_decode(text);
  if (!r) {
    ADD_FAILURE() << "bad hex in test data: " << r.error().display();
    return {};
  }
  return r.value();
}

ReplaySource::ReplaySource() { set_random_source(this); }

// Delegating first makes the object count as constructed, so if add() throws on a malformed record
// the destructor still runs and uninstalls it.
ReplaySource::ReplaySource(const nlohmann::json& draws) : ReplaySource() { add(draws); }

// Clears the source instead of restoring an earlier one, so two of these objects must not overlap.
ReplaySource::~ReplaySource() { set_random_source(nullptr); }

void ReplaySource::add(const nlohmann::json& draws) {
  for (const auto& d : draws) add(d.at("kind").get<std::string>(), unhex(d.at("hex").get<std::string>()));
}

void ReplaySource::add(std::string kind, const Bytes& bytes) {
  queue_.emplace_back(std::move(kind), bytes);
}

void ReplaySource::take(const char* kind, std::uint8_t* out, std::size_t len) {
  // Zeroed first because ADD_FAILURE does not leave the caller: after a failed draw the library
  // goes on with defined bytes.
  std::fill(out, out + len, 0);
  if (queue_.empty()) {
    ADD_FAILURE() << "unexpected " << kind << " draw: no recorded draws left";
    return;
  }
  auto [want, bytes] = queue_.front();
  // Removed even on a mismatch, so one wrong draw uses up one record.
  queue_.pop_front();
  if (want != kind || bytes.size() != len) {
    ADD_FAILURE() << "draw of kind " << kind << " where the record has " << want;
    return;
  }
  std::copy(bytes.begin(), bytes.end(), out);
}

}  // namespace qn::crypto::test

namespace qn::crypto::test {

Session new_session() {
  Bytes secret(32);
  KeyPair spk = generate_x25519_keypair();
  for (auto& b : secret) b = static_cast<std::uint8_t>(std::rand());
  auto alice = ratchet_init(secret, unhex(spk.public_hex), std::nullopt);
  auto bob = ratchet_init(secret, std::nullopt, unhex(spk.secret_hex));
  if (!alice || !bob) throw std::runtime_error("ratchet_init failed");
  return Session{alice.value(), bob.value()};
}

RatchetMessage seal(RatchetState& state, std::string_view text, std::string_view associated_data) {
  auto m = ratchet_encrypt(state, Bytes(text.begin(), text.end()),
                           Bytes(associated_data.begin(), associated_data.end()));
  if (!m) throw std::runtime_error("ratchet_encrypt failed: " + m.error().display());
  return m.value();
}

}  // namespace qn::crypto::test
