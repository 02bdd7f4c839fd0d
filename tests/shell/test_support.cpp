/*
 * Builds a client that a test can drive without a terminal. make_app puts a fresh identity and a
 * recording printer into the app's state, and handle_incoming passes relay JSON through the parser
 * to the shell. Printed lines and their bell flags share one mutex, so a test can query them, or
 * block in wait_for, while another thread prints. A TempHome must outlive the app made in it.
 */
#include "test_support.h"

#include <fstream>
#include <sstream>

#include "shell/messaging/incoming.h"
#include "relay_client/relay_answers.h"

namespace qn::test {

void handle_incoming(const AppHandle& app, const nlohmann::json& message) {
  qn::handle_incoming(app, read_delivered(message));
}

void CollectingPrinter::bell() {
  std::lock_guard lock(mu_);
  bell_pending_ = true;
}

std::vector<bool> CollectingPrinter::rang() const {
  std::lock_guard lock(mu_);
  return rang_;
}

void CollectingPrinter::print(const std::string& text) {
  std::lock_guard lock(mu_);
  // Drops at most one final line feed, so "a\n\n" is kept as "a\n"; empty text subtracts nothing
  // and stays empty.
  lines_.push_back(text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0)));
  // Added under the same lock as the line, so both vectors keep matching indexes. Clearing the
  // flag ties a bell to the next line alone.
  rang_.push_back(bell_pending_);
  bell_pending_ = false;
  cv_.notify_all();
}

std::vector<std::string> CollectingPrinter::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool CollectingPrinter::contains(const std::string& line) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

std::size_t CollectingPrinter::count_prefix(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool CollectingPrinter::wait_for(const std::string& line, std::size_t times,
                                 std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  // Waiting releases the mutex so print can add lines. Each wake recounts from the start, so lines
  // printed before the call count too; a timeout returns false.
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line ? 1 : 0;
    return n >= times;
  });
}

TempHome::TempHome(const std::string& relay_host) : relay_host_(relay_host) {
  home_.env().set("RELAY_HOST", relay_host).set("RELAY_TLS", "0");
}

std::filesystem::path TempHome::data_dir() const { return home_.xdg() / "quillnest-cli"; }

std::string TempHome::read(const std::string& file) const {
  std::ifstream in(data_dir() / file, std::ios::binary);
  std::stringstream out;
  // A file that cannot be opened reads as an empty string.
  out << in.rdbuf();
  return out.str();
}

crypto::IdentityKeys identity_ordered(const std::string& other, bool below) {
  // There is no limit on draws: `other` must leave room on the wanted side. An empty `other`
  // accepts the first key.
  while (true) {
    crypto::IdentityKeys keys = crypto::generate_identity();
    if (other.empty() || (keys.x25519_pk < other) == below) return keys;
  }
}

namespace {

TestApp make_app_with(AppHandle app, const std::string& compare_with, bool key_below) {
  TestApp t;
  t.app = std::move(app);
  t.printer = std::make_shared<CollectingPrinter>();
  t.keys = identity_ordered(compare_with, key_below);
  AppState& s = t.app->state;
  s.x25519_pk = t.keys.x25519_pk;
  s.x25519_sk = t.keys.x25519_sk;
  s.ed25519_pk = t.keys.ed25519_pk;
  s.ed25519_sk = t.keys.ed25519_sk;
  s.user_id = t.keys.x25519_pk.substr(0, 16);
  s.display_name = "Tester";
  s.printer = t.printer;
  return t;
}

}  // namespace

TestApp make_app(const std::string& compare_with, bool key_below) {
  return make_app_with(std::make_shared<SharedApp>(), compare_with, key_below);
}

TestApp make_app(TempHome& home, const std::string& compare_with, bool key_below) {
  return make_app_with(std::make_shared<SharedApp>(home.data_folder(), home.relay()), compare_with,
                       key_below);
}

}  // namespace qn::test
