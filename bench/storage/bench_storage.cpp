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
#include "history_fill.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qn::bench::kChats;
using qn::bench::kMessagesPerChat;
using qn::bench::message_text;
using qn::bench::uuid_like;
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
  qn::bench::fill_history(app.state, rng);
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
