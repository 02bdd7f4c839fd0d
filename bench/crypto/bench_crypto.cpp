// Each library operation beside its floor: the bare primitives it has to run
// whatever the implementation. Prints a table of times and ratios at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "quillnest_crypto.h"

namespace {

using namespace qn::crypto;

// Unwraps a result or throws with the library's message, so a failed operation ends the run
// instead of being timed. For Bytes, overload resolution prefers this plain function to the
// template below.
Bytes must(Result<Bytes> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(r).value();
}

const std::string kText(100, 'x');
const Bytes kTextBytes(kText.begin(), kText.end());
const Bytes kAd{'A', 'l', 'i', 'c', 'e'};

// ---- ratchet message

// The receive step as the client takes it; a header other than `expected` or
// a failure means the setup is wrong, not a slow run.
std::string receive(RatchetState& state, const RatchetMessage& m, RatchetReceipt::Header expected) {
  RatchetReceipt r = ratchet_receive(state, m);
  if (r.header != expected) throw std::runtime_error("unexpected header key");
  if (r.header == RatchetReceipt::Header::New && !r.stepped) throw std::runtime_error("step");
  return must(std::move(r.text));
}

// A session that has run both ways, so both sides hold both chains, as in a
// conversation under way. States are kept as JSON, as the callers keep them.
struct Conversation {
  std::string alice_json, bob_json;
  Conversation() {
    KeyPair spk = generate_x25519_keypair();
    Bytes secret(32, 0x42);
    // Both sides start from one secret, but Alice gets the public half of spk and Bob the secret
    // half. Alice therefore has to send first: in the Double Ratchet, Bob has no peer key to build
    // a sending chain from until her message arrives.
    RatchetState alice = must(ratchet_init(secret, must(hex_decode(spk.public_hex)), std::nullopt));
    RatchetState bob = must(ratchet_init(secret, std::nullopt, must(hex_decode(spk.secret_hex))));
    RatchetMessage first = must(ratchet_encrypt(alice, kTextBytes, kAd));
    receive(bob, first, RatchetReceipt::Header::New);
    RatchetMessage reply = must(ratchet_encrypt(bob, kTextBytes, kAd));
    // Both opening messages must arrive under a New header, which receive accepts only together
    // with a ratchet step. The states are saved after that, so the steps stay out of the timed
    // loop.
    receive(alice, reply, RatchetReceipt::Header::New);
    alice_json = ratchet_state_to_json(alice);
    bob_json = ratchet_state_to_json(bob);
  }
};

void BM_ratchet_message(benchmark::State& st) {
  Conversation c;
  for (auto _ : st) {
    // Parsing and writing the JSON states is part of the timed work, as it is for the callers.
    // Both states are stored back on each pass and so advance together; keeping only one of them
    // would put sender and receiver at different places in the chain.
    RatchetState alice = must(ratchet_state_from_json(c.alice_json));
    RatchetMessage m = must(ratchet_encrypt(alice, kTextBytes, kAd));
    c.alice_json = ratchet_state_to_json(alice);

    RatchetState bob = must(ratchet_state_from_json(c.bob_json));
    // A conversation under way: the header key is known, so no step.
    std::string text = receive(bob, m, RatchetReceipt::Header::Same);
    c.bob_json = ratchet_state_to_json(bob);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ratchet_message);

// 4 x HMAC-SHA-256 (two chain steps) + seal and open of the same payload.
void BM_ratchet_message_floor(benchmark::State& st) {
  std::uint8_t chain[32] = {1}, out[32];
  std::uint8_t key[32] = {2}, nonce[12] = {3};
  // The 5 and the 100 are the lengths of kAd and kText, so the cipher handles a payload of 109
  // bytes; change them together with those constants.
  std::uint8_t payload[4 + 5 + 100] = {};
  std::uint8_t sealed[sizeof payload + 16], opened[sizeof payload];
  unsigned long long len = 0;
  const std::uint8_t b1 = 1, b2 = 2;
  for (auto _ : st) {
    crypto_auth_hmacsha256_state h;
    // One pass for each side. The HMAC of 1 goes to out and the HMAC of 2 replaces chain, so out
    // has to be computed first, while the old chain key is still there. The cipher below uses a
    // fixed key instead of out, which does not change its cost.
    for (int i = 0; i < 2; ++i) {
      crypto_auth_hmacsha256_init(&h, chain, 32);
      crypto_auth_hmacsha256_update(&h, &b1, 1);
      crypto_auth_hmacsha256_final(&h, out);
      crypto_auth_hmacsha256_init(&h, chain, 32);
      crypto_auth_hmacsha256_update(&h, &b2, 1);
      crypto_auth_hmacsha256_final(&h, chain);
    }
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &len, payload, sizeof payload, nullptr, 0,
                                              nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened, &len, nullptr, sealed, sizeof sealed,
                                                  nullptr, 0, nonce, key) != 0)
      throw std::runtime_error("open");
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_ratchet_message_floor);

// ---- X3DH

struct Bundle {
  IdentityKeys alice = generate_identity(), bob = generate_identity();
  KeyPair spk = generate_x25519_keypair(), opk = generate_x25519_keypair();
  // Members are initialised in declaration order, so bob and spk must stay above the signature
  // made from them.
  std::string sig = must(ed25519_sign(spk.public_hex, bob.ed25519_sk));
};

void BM_x3dh(benchmark::State& st) {
  Bundle b;
  for (auto _ : st) {
    // Passing the one-time pre-key selects the longer handshake, with four agreements on each
    // side; without it X3DH makes three. The floor's count of eight depends on this.
    X3dhInitiation init = must(x3dh_initiate(b.alice.x25519_sk, b.bob.x25519_pk, b.bob.ed25519_pk,
                                             b.spk.public_hex, b.sig, b.opk.public_hex));
    Bytes secret = must(x3dh_respond(b.bob.x25519_sk, b.spk.secret_hex, b.opk.secret_hex,
                                     b.alice.x25519_pk, init.ephemeral_public));
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_x3dh);

// 8 agreements (4 per side), one key generation, one verification.
void BM_x3dh_floor(benchmark::State& st) {
  Bundle b;
  // The signature covers the 32 key bytes, not their 64 hex digits, so the text is decoded first.
  // Doing that ahead of the loop keeps it out of the floor.
  Bytes pk = must(hex_decode(b.bob.ed25519_pk)), msg = must(hex_decode(b.spk.public_hex));
  Bytes sig = must(hex_decode(b.sig));
  std::uint8_t sk[32], pub[32], peer[32], out[32];
  // peer starts as a random secret and is then overwritten with its own public key. That gives a
  // proper point, where crypto_scalarmult would report failure for one that yields an all-zero
  // result.
  randombytes_buf(peer, sizeof peer);
  crypto_scalarmult_base(peer, peer);
  for (auto _ : st) {
    if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) != 0)
      throw std::runtime_error("verify");
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pub, sk);
    for (int i = 0; i < 8; ++i)
      if (crypto_scalarmult(out, sk, peer) != 0) throw std::runtime_error("dh");
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(pub);
  }
}
BENCHMARK(BM_x3dh_floor);

// ---- legacy, signatures

void BM_legacy_message(benchmark::State& st) {
  // A fixed 32-byte secret stands in for key agreement, so the figure covers encrypting and
  // decrypting alone. This operation has no floor, and the table shows dashes for it.
  Bytes shared(32, 7);
  for (auto _ : st) {
    EncryptedMessage m = must(legacy_encrypt(kText, shared, "pk"));
    std::string text = must(legacy_decrypt(m, shared));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_legacy_message);

// The key pair is made on the first call, which comes after main has run sodium_init; a
// namespace-scope constant would be built before it. The signing and verifying benchmarks all
// share this pair.
const KeyPair& signer() {
  static const KeyPair k = generate_ed25519_keypair();
  return k;
}
const std::string kSpkHex(64, 'a');

void BM_ed25519_sign(benchmark::State& st) {
  // The library is handed the seed as hex on every call, so whatever it does to reach a usable key
  // counts here, while the floor expands the seed once before its loop.
  for (auto _ : st) benchmark::DoNotOptimize(must(ed25519_sign(kSpkHex, signer().secret_hex)));
}
BENCHMARK(BM_ed25519_sign);

void BM_ed25519_sign_floor(benchmark::State& st) {
  Bytes seed = must(hex_decode(signer().secret_hex)), msg = must(hex_decode(kSpkHex));
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  for (auto _ : st) {
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_ed25519_sign_floor);

void BM_ed25519_verify(benchmark::State& st) {
  std::string sig = must(ed25519_sign(kSpkHex, signer().secret_hex));
  for (auto _ : st) {
    // Testing the answer both stops the run on a rejected signature and keeps the result in use,
    // so the call cannot be optimised away.
    if (!must(ed25519_verify(kSpkHex, sig, signer().public_hex))) throw std::runtime_error("verify");
  }
}
BENCHMARK(BM_ed25519_verify);

void BM_ed25519_verify_floor(benchmark::State& st) {
  // The signature comes from the library but is checked by the bare primitive, which works only
  // while both sign the decoded bytes of kSpkHex.
  Bytes sig = must(hex_decode(must(ed25519_sign(kSpkHex, signer().secret_hex))));
  Bytes msg = must(hex_decode(kSpkHex)), pk = must(hex_decode(signer().public_hex));
  for (auto _ : st) {
    if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) != 0)
      throw std::runtime_error("verify");
  }
}
BENCHMARK(BM_ed25519_verify_floor);

// Collects each benchmark's CPU time per iteration for the closing table: on
// a shared machine wall time mostly measures the other processes.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints its usual lines; without this call only the closing table would
    // appear.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as means are skipped. The adjusted time is in the run's own unit, so
      // dividing by the multiplier gives seconds: 250 us / 1e6 * 1e9 = 250000 ns. A name reported
      // again overwrites its earlier figure.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * 1e9 /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // This has to precede the benchmarks, which call libsodium directly. A return of 1 means it was
  // already initialised, so only negative values are failures.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  struct Row {
    const char* op;
    const char* floor;
    double target;  // 0: no target
  } rows[] = {
      {"BM_ratchet_message", "BM_ratchet_message_floor", 4.0},
      {"BM_x3dh", "BM_x3dh_floor", 1.2},
      {"BM_legacy_message", nullptr, 0},
      {"BM_ed25519_sign", "BM_ed25519_sign_floor", 0},
      {"BM_ed25519_verify", "BM_ed25519_verify_floor", 0},
  };
  std::printf("\n%-22s %12s %12s %8s %8s\n", "operation", "time (us)", "floor (us)", "ratio", "target");
  bool met = true;
  for (const Row& r : rows) {
    auto op = reporter.ns.find(r.op);
    // An operation left out by a benchmark filter has no entry and gets no row.
    if (op == reporter.ns.end()) continue;
    double t = op->second / 1000.0;
    // A row that names no floor and a floor that did not run end up the same way: the time is
    // printed without a ratio. Adding 3 to the name drops its "BM_".
    auto fl = r.floor ? reporter.ns.find(r.floor) : reporter.ns.end();
    if (fl == reporter.ns.end()) {
      std::printf("%-22s %12.2f %12s %8s %8s\n", r.op + 3, t, "-", "-", "-");
      continue;
    }
    double f = fl->second / 1000.0, ratio = t / f;
    char target[16] = "-";
    if (r.target > 0) {
      std::snprintf(target, sizeof target, "<=%.1f", r.target);
      // One miss is enough to keep met false: 36 us over a floor of 25 us is 1.44, above a target
      // of 1.2. Rows without a target or a measured floor leave it alone.
      met = met && ratio <= r.target;
    }
    std::printf("%-22s %12.2f %12.2f %8.2f %8s\n", r.op + 3, t, f, ratio, target);
  }
  // The verdict is only printed; the exit status is 0 whether or not the targets were met.
  std::printf("targets %s\n", met ? "met" : "NOT met");
  return 0;
}
