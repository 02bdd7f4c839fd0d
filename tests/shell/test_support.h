// Shared pieces of the push channel, incoming and recovery tests: a printer
// that records the lines printed above the prompt, a temporary data directory,
// and a client state with a fresh identity.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_home.h"
#include "failing_writer.h"
#include "shell/app/app_state.h"
#include "platform/line_editor.h"
#include "quillnest_crypto.h"

namespace qn::test {

class CollectingPrinter : public ExternalPrinter {
 public:
  void print(const std::string& text) override;
  // Kept apart from the lines: rang() tells which lines the bell came with.
  void bell() override;
  // For each printed line, whether the bell sounded right before it.
  std::vector<bool> rang() const;
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  std::size_t count_prefix(const std::string& prefix) const;
  // Waits (bounded only to end a broken test) until `line` has been printed
  // at least `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1,
                std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // without the line feed
  std::vector<bool> rang_;
  bool bell_pending_ = false;
};

// HOME and XDG_DATA_HOME point into a fresh folder for the object's life, and
// RELAY_HOST/RELAY_TLS name the given relay; all are put back afterwards. A
// client made while it lives (make_app) keeps its files there.
class TempHome {
 public:
  explicit TempHome(const std::string& relay_host = "127.0.0.1:9");
  std::filesystem::path data_dir() const;
  std::string read(const std::string& file) const;
  ScopedEnv& env() { return home_.env(); }
  // The given relay, without TLS.
  RelaySettings relay() const { return RelaySettings{relay_host_, false}; }
  // The data folder, written through writer(), which a test can make fail.
  DataFolder data_folder() const { return DataFolder(data_dir(), writer_); }
  FailingWriter& writer() { return *writer_; }

 private:
  DataHome home_;
  std::string relay_host_;
  std::shared_ptr<FailingWriter> writer_ = std::make_shared<FailingWriter>();
};

struct TestApp {
  AppHandle app;
  std::shared_ptr<CollectingPrinter> printer;
  crypto::IdentityKeys keys;
};

// A client state with a new identity; when `key_below` is given, keys are
// drawn until the X25519 public key sorts below (true) or above (false) it.
TestApp make_app(const std::string& compare_with = "", bool key_below = true);
// The same in `home`'s data folder, written through its writer.
TestApp make_app(TempHome& home, const std::string& compare_with = "", bool key_below = true);

// Processes `message`, written as the relay sends it on the push channel.
void handle_incoming(const AppHandle& app, const nlohmann::json& message);

// An identity whose X25519 public key sorts below (true) or above `other`.
crypto::IdentityKeys identity_ordered(const std::string& other, bool below);

}  // namespace qn::test
