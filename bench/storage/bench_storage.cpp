// Measures save_all after one appended message, load_stores, and the floor:
// writing the very same file contents with the same atomic writer into the same
// directory. Prints every figure and the ratio save_all / floor.
//
//   bench_storage [rounds]        (default 15; figures are medians)
//
// The data directory is a fresh temporary folder (XDG_DATA_HOME), removed at
// the end.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/app_state.h"
#include "shell/app/app_store.h"
#include "storage/atomic_file.h"
#include "storage/chat_store.h"
#include "storage/data_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 100;
constexpr int kMessagesPerChat = 1000;
const char* const kFiles[] = {"state.json", "chats.json", "messages.json", "seen.json",
                              "ratchets.json"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

std::string hex_text(std::mt19937_64& rng, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s(len, '0');
  for (char& c : s) c = digits[rng() % 16];
  return s;
}

std::string uuid_like(std::mt19937_64& rng) {
  std::string h = hex_text(rng, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

// 20 to 200 characters; every fourth text mixes in Cyrillic and an emoji, and
// some carry characters that need escaping.
std::string message_text(std::mt19937_64& rng) {
  static const std::string_view words[] = {"hello", "see", "you", "at", "the", "station",
                                           "tomorrow", "ok", "\"quoted\"", "path\\to"};
  static const std::string_view wide[] = {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                          "\xd0\xb4\xd0\xb0", "\xf0\x9f\x99\x82"};
  const std::size_t target = 20 + rng() % 181;
  const bool non_ascii = rng() % 4 == 0;
  std::string text;
  std::size_t chars = 0;
  while (chars < target) {
    if (!text.empty()) {
      text += ' ';
      ++chars;
    }
    if (non_ascii && rng() % 3 == 0) {
      const std::string_view w = wide[rng() % 3];
      text += w;
      chars += w.size() == 4 ? 1 : w.size() / 2;
    } else {
      const std::string_view w = words[rng() % 10];
      text += w;
      chars += w.size();
    }
  }
  return text;
}

void fill(qn::AppState& s, std::mt19937_64& rng) {
  s.x25519_pk = hex_text(rng, 64);
  s.user_id = s.x25519_pk.substr(0, 16);
  s.display_name = "CalmCrane";
  s.x25519_sk = hex_text(rng, 64);
  s.ed25519_pk = hex_text(rng, 64);
  s.ed25519_sk = hex_text(rng, 64);
  std::int64_t now = 1'700'000'000'000;
  for (int c = 0; c < kChats; ++c) {
    const std::string pk = hex_text(rng, 64);
    const std::string key = pk.substr(0, 16);
    auto& list = s.messages[key];
    for (int m = 0; m < kMessagesPerChat; ++m) {
      list.push_back({uuid_like(rng), message_text(rng), now += 1000, rng() % 2 == 0});
    }
    s.chats[key] = qn::ChatEntry{"Peer " + std::to_string(c), pk, "last message preview",
                                 static_cast<std::uint32_t>(c % 5)};
    // A session record of a realistic size: keys and counters.
    const std::string session = "{\"dh_self_secret\":\"" + hex_text(rng, 64) + "\",\"dh_self_public\":\"" +
                            hex_text(rng, 64) + "\",\"dh_remote\":\"" + hex_text(rng, 64) +
                            "\",\"root_key\":\"" + hex_text(rng, 64) + "\",\"chain_send\":\"" +
                            hex_text(rng, 64) + "\",\"chain_recv\":\"" + hex_text(rng, 64) +
                            "\",\"n_send\":12,\"n_recv\":40,\"pn\":3,\"skipped\":{}}";
    s.sessions.merge_saved({{key, session}}, {key}, {{key, 12}});
  }
  for (int i = 0; i < 2000; ++i) qn::mark_seen(s.seen_ids, uuid_like(rng));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  char tmpl[] = "/tmp/qn-bench-storage-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const qn::DataFolder folder(root / "quillnest-cli");
  const fs::path dir = folder.path();

  std::mt19937_64 rng(42);
  qn::SharedApp app(folder, qn::RelaySettings{});
  auto start = Clock::now();
  fill(app.state, rng);
  const double fill_ms = ms_since(start);
  const long rss_after_fill = peak_rss_kib();

  start = Clock::now();
  if (!qn::save_all(app)) return 1;  // a failed save measures nothing; it is on stderr
  const double first_save_ms = ms_since(start);

  std::vector<double> save_ms, floor_ms, load_ms;
  std::size_t total_bytes = 0;
  std::vector<std::string> contents;
  auto chat = app.state.messages.begin();
  for (int r = 0; r < rounds; ++r) {
    // One new message in one chat, as after a send or a delivery.
    {
      std::lock_guard lock(app.mu);
      chat->second.push_back({uuid_like(rng), message_text(rng), 1'800'000'000'000 + r, false});
      if (++chat == app.state.messages.end()) chat = app.state.messages.begin();
    }
    start = Clock::now();
    if (!qn::save_all(app)) return 1;
    save_ms.push_back(ms_since(start));

    // The floor: the same bytes, the same files, the same writer.
    contents.clear();
    total_bytes = 0;
    for (const char* name : kFiles) {
      contents.push_back(qn::read_file(dir / name).value_or(std::string()));
      total_bytes += contents.back().size();
    }
    start = Clock::now();
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (const qn::WriteResult w = qn::write_file_atomic(dir / kFiles[i], contents[i]); !w) {
        std::fprintf(stderr, "floor write of %s failed: %s\n", kFiles[i], w.error.message().c_str());
        return 1;
      }
    }
    floor_ms.push_back(ms_since(start));
  }

  const int load_rounds = std::max(1, rounds / 3);
  for (int r = 0; r < load_rounds; ++r) {
    qn::SharedApp loaded(folder, qn::RelaySettings{});
    start = Clock::now();
    qn::load_stores(loaded);
    load_ms.push_back(ms_since(start));
    if (loaded.state.messages != app.state.messages) {
      std::fprintf(stderr, "load_stores did not read back the saved history\n");
      return 1;
    }
  }

  const double save = median(save_ms);
  const double floor = median(floor_ms);
  std::printf("stores: %d chats x %d messages, %zu bytes in %zu files (messages.json %zu)\n", kChats,
              kMessagesPerChat, total_bytes, contents.size(), contents[2].size());
  std::printf("fill:                            %9.2f ms\n", fill_ms);
  std::printf("first save_all (cold cache):     %9.2f ms\n", first_save_ms);
  std::printf("save_all after one message:      %9.2f ms  (median of %d)\n", save, rounds);
  std::printf("floor (same bytes, same writer): %9.2f ms  (median of %d)\n", floor, rounds);
  std::printf("load_stores:                     %9.2f ms  (median of %d)\n", median(load_ms),
              load_rounds);
  std::printf("ratio save_all / floor:          %9.2f  (target <= 2.00)\n", save / floor);
  std::printf("peak RSS: %ld KiB after filling, %ld KiB at the end\n", rss_after_fill,
              peak_rss_kib());

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
