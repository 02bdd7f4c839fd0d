// What threads keep for themselves, on the Windows toolchain: a thread that
// drew nonces and made stoppable requests ends without harming the heap. The
// toolchain frees a thread-local object's storage before running its
// destructor, so state with a destructor must not be thread-local there.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "quillnest_crypto.h"
#include "relay_client/http_request.h"

namespace qn {
namespace {

TEST(ThreadExit, ThreadsWithNoncesAndStopScopesLeaveTheHeapWhole) {
  ASSERT_EQ(_heapchk(), _HEAPOK);
  const crypto::Bytes secret(32, 7);
  const crypto::KeyPair sender = crypto::generate_x25519_keypair();
  std::stop_source stop;
  std::atomic<int> sealed{0};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        RequestStopScope outer(stop.get_token());
        RequestStopScope inner(std::stop_token{});
        if (crypto::legacy_encrypt("a nonce drawn on this thread", secret, sender.public_hex))
          ++sealed;
      });
    }
  }
  EXPECT_EQ(sealed.load(), 64);
  // The heap's own check walks every block, freed ones included: a write
  // into freed storage at a thread's end shows here.
  EXPECT_EQ(_heapchk(), _HEAPOK);
  EXPECT_FALSE(request_stop_requested());
}

}  // namespace
}  // namespace qn
