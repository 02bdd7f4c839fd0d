/*
 * Writes the ratchet state as JSON and rebuilds it, with skipped keys stored as an object keyed by
 * decimal index. Reading has two stages: the record reader splits the text into typed members,
 * then each is moved into the state by name while a bit mask notes the required ones. The mask is
 * checked after the loop, so members may come in any order. Parsed members and a half-built state
 * can both hold key bytes, so both are wiped before an error is returned.
 */
#include "crypto_internal.h"
#include "json_record.h"

namespace qn::crypto {
namespace {

using detail::JsonMember;
using detail::serialization_error;

// Accepts decimal digits only, so a sign or a space is refused. UINT64_MAX has 20 digits, hence
// the length limit; `out` is written only on success.
std::optional<CryptoError> parse_index(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return serialization_error("invalid skipped key index `" + text + "`");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return serialization_error("invalid skipped key index `" + text + "`");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because v * 10 + d would wrap silently. With v =
    // 1844674407370955161, d = 5 passes and gives UINT64_MAX, while d = 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return serialization_error("invalid skipped key index `" + text + "`");
    v = v * 10 + d;
  }
  out = v;
  return std::nullopt;
}

CryptoError wrong_type(const std::string& name) {
  return serialization_error("invalid type for `" + name + "`");
}

// Moves the payload out of `m`, so a member can be taken only once. An error may leave `s` partly
// filled, and the caller has to wipe it.
std::optional<CryptoError> take_state_member(JsonMember& m, RatchetState& s, unsigned& seen) {
  // Bits of `seen` mark the required members.
  auto bytes = [&](Bytes& dst) -> std::optional<CryptoError> {
    if (m.kind != JsonMember::Kind::ByteArray) return wrong_type(m.name);
    dst = std::move(m.bytes);
    return std::nullopt;
  };
  // Null empties the slot, which gives the same state as leaving the member out; that is why these
  // members have no bit in `seen`.
  auto optional_bytes = [&](std::optional<Bytes>& dst) -> std::optional<CryptoError> {
    if (m.kind == JsonMember::Kind::Null) {
      dst.reset();
      return std::nullopt;
    }
    if (m.kind != JsonMember::Kind::ByteArray) return wrong_type(m.name);
    dst = std::move(m.bytes);
    return std::nullopt;
  };
  auto index = [&](std::uint64_t& dst) -> std::optional<CryptoError> {
    if (m.kind != JsonMember::Kind::Unsigned) return wrong_type(m.name);
    dst = m.number;
    return std::nullopt;
  };

  const std::string& n = m.name;
  // The comma sets the bit and then returns the helper's result. The bit is set even for a wrong
  // type, which does no harm because that error ends the read.
  if (n == "root_key") return seen |= 1, bytes(s.root_key);
  if (n == "sending_chain_key") return optional_bytes(s.sending_chain_key);
  if (n == "receiving_chain_key") return optional_bytes(s.receiving_chain_key);
  if (n == "sending_ratchet_pub") return optional_bytes(s.sending_ratchet_pub);
  if (n == "sending_ratchet_priv") return optional_bytes(s.sending_ratchet_priv);
  if (n == "receiving_ratchet_pub") return optional_bytes(s.receiving_ratchet_pub);
  if (n == "next_sending_index") return seen |= 2, index(s.next_sending_index);
  if (n == "next_receiving_index") return seen |= 4, index(s.next_receiving_index);
  if (n == "skipped_keys") {
    seen |= 8;
    if (m.kind != JsonMember::Kind::ByteMap) return wrong_type(n);
    for (auto& [key, value] : m.map) {
      std::uint64_t i = 0;
      if (auto err = parse_index(key, i)) return err;
      // Member names are unique, but "7" and "07" name the same index.
      if (!s.skipped_keys.emplace(i, std::move(value)).second)
        return serialization_error("duplicate skipped key index " + std::to_string(i));
    }
    return std::nullopt;
  }
  return std::nullopt;  // unknown members are ignored
}

// Covers the secret fields only; the two public ratchet keys are left as they are.
void wipe_state(RatchetState& s) {
  wipe(s.root_key);
  for (auto* o : {&s.sending_chain_key, &s.receiving_chain_key, &s.sending_ratchet_priv})
    if (*o) wipe(**o);
  for (auto& [i, k] : s.skipped_keys) wipe(k);
}

}  // namespace

std::string ratchet_state_to_json(const RatchetState& s) {
  using namespace detail;
  std::string out;
  // Allows four characters per byte for six 32-byte fields, 768 in all, and 140 for each skipped
  // key.
  out.reserve(300 + 6 * 4 * 32 + s.skipped_keys.size() * (12 + 4 * 32));
  out += "{\"root_key\":";
  json_put_bytes(out, s.root_key.data(), s.root_key.size());
  out += ",\"sending_chain_key\":";
  json_put_optional_bytes(out, s.sending_chain_key);
  out += ",\"receiving_chain_key\":";
  json_put_optional_bytes(out, s.receiving_chain_key);
  out += ",\"sending_ratchet_pub\":";
  json_put_optional_bytes(out, s.sending_ratchet_pub);
  out += ",\"sending_ratchet_priv\":";
  json_put_optional_bytes(out, s.sending_ratchet_priv);
  out += ",\"receiving_ratchet_pub\":";
  json_put_optional_bytes(out, s.receiving_ratchet_pub);
  out += ",\"next_sending_index\":";
  json_put_u64(out, s.next_sending_index);
  out += ",\"next_receiving_index\":";
  json_put_u64(out, s.next_receiving_index);
  out += ",\"skipped_keys\":{";
  bool first = true;
  for (const auto& [index, key] : s.skipped_keys) {
    if (!first) out += ',';
    first = false;
    // JSON member names must be strings, so the index is quoted here and parse_index turns it back
    // into a number.
    out += '"';
    json_put_u64(out, index);
    out += "\":";
    json_put_bytes(out, key.data(), key.size());
  }
  out += "}}";
  return out;
}

Result<RatchetState> ratchet_state_from_json(std::string_view json) {
  auto parsed = detail::read_json_record(json);
  if (!parsed) return parsed.error();
  auto& members = parsed.value();
  RatchetState s;
  unsigned seen = 0;
  std::optional<CryptoError> err;
  for (auto& m : members) {
    if ((err = take_state_member(m, s, seen))) break;
  }
  // Runs on success and on failure: after a break, the members not yet taken still hold their
  // bytes.
  detail::wipe_members(members);
  // 15 is 1 + 2 + 4 + 8, all four required members. Only the first gap is named: seen = 9 reports
  // next_sending_index although next_receiving_index is absent too. An earlier error takes
  // precedence.
  if (!err && seen != 15) {
    const char* missing = !(seen & 1)   ? "root_key"
                          : !(seen & 2) ? "next_sending_index"
                          : !(seen & 4) ? "next_receiving_index"
                                        : "skipped_keys";
    err = serialization_error(std::string("missing field `") + missing + "`");
  }
  if (err) {
    wipe_state(s);
    return *err;
  }
  return s;
}

}  // namespace qn::crypto
