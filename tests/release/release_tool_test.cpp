// The release tool's key file and its refusals. That a published release is
// accepted and installed by the client is the end-to-end test's business
// (tests/e2e/test_self_update.py).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "key_file.h"
#include "keygen.h"
#include "publish.h"
#include "quillnest_crypto.h"
#include "temp_dir.h"
#include "update/release_check.h"

namespace qn::release {
namespace {

namespace fs = std::filesystem;

// Drives key creation, key reading and publishing against real files in a temporary folder. The
// calls report failure by an empty or null result and put the reason in the string passed to them,
// so the tests check both. For publishing, a fixture prepares a valid request with a new key for
// each test. One test reads the written files back and verifies the signature, and the other
// spoils one field at a time and expects nothing to be written.
TEST(ReleaseKey, IsPrivateNeverOverwrittenAndChecked) {
  test::TempDir tmp;
  const fs::path file = tmp.root() / "release.key";
  std::string error;
  const std::string public_key = keygen(file, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(public_key.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = test::TempDir::read_file(file);

  // A second run on the same path must leave the first key's bytes alone, since a replaced secret
  // key could not be recovered.
  EXPECT_EQ(keygen(file, error), "");
  EXPECT_EQ(error, file.string() + ": File exists");
  EXPECT_EQ(test::TempDir::read_file(file), first);

  const auto key = read_key_file(file, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(key->public_hex, public_key);

  // Halves of two different keys.
  auto doc = nlohmann::json::parse(first);
  // Each half is well formed by itself, so only comparing the two can find the mismatch. The copy
  // gets mode 0600 so that its permissions are not what refuses it.
  doc["ed25519_public_key"] = crypto::generate_ed25519_keypair().public_hex;
  tmp.write("mixed.key", doc.dump());
  ::chmod(tmp.file("mixed.key").c_str(), 0600);
  EXPECT_FALSE(read_key_file(tmp.file("mixed.key"), error));
  EXPECT_EQ(error, tmp.file("mixed.key") + ": the public key does not belong to the secret key");

  // The contents are still the valid pair read above; the group's read bit alone must be enough
  // for a refusal.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_FALSE(read_key_file(file, error));
  EXPECT_EQ(error, file.string() +
                       ": readable by other users (chmod 600 it, and consider the key leaked)");
}

class Publish : public ::testing::Test {
 protected:
  Publish() {
    std::string error;
    public_key_ = keygen(tmp_.root() / "k.key", error);
    tmp_.write("program", "#!/bin/sh\necho new\n");
    tmp_.write("changelog.txt", "Fixes.\n");
    // The values follow the order of the struct's fields, and several are paths, so two swapped
    // ones would still compile. The out folder is only named here, not created, which the refusal
    // test depends on.
    request_ = PublishRequest{tmp_.root() / "program",
                              "beta_0.11.0_2",
                              tmp_.root() / "changelog.txt",
                              "CLI_LINUX",
                              "https://relay.example/releases/",
                              tmp_.root() / "k.key",
                              tmp_.root() / "out"};
  }
  test::TempDir tmp_;
  std::string public_key_;
  PublishRequest request_;
};

TEST_F(Publish, WritesTheArchiveAndAManifestSignedOverTheClientsText) {
  std::string error;
  const Published done = publish(request_, error);
  ASSERT_FALSE(done.manifest.empty()) << error;
  EXPECT_EQ(done.download_url,
            "https://relay.example/releases/quillnest-cli-beta_0.11.0_2-CLI_LINUX.zip");
  const std::string archive = test::TempDir::read_file(done.archive);
  const auto m = nlohmann::json::parse(test::TempDir::read_file(done.manifest));
  // Computed from the archive as it lies on disk, so the manifest is held to the bytes a client
  // would download.
  const std::string sha = crypto::hex_encode(
      crypto::sha256(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  EXPECT_EQ(m["sha256"], sha);
  EXPECT_EQ(m["file_size"], archive.size());
  EXPECT_EQ(m["release_public_key"], public_key_);
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["changelog"], "Fixes.\n");
  // The text comes from the client's own function, so a change of its format on one side only
  // makes this fail. It is hex-encoded because the signature calls take their message as hex.
  const auto ok = crypto::ed25519_verify(
      crypto::hex_encode(release_signed_text("beta_0.11.0_2", sha, archive.size())),
      m["signature"].get<std::string>(), public_key_);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value());
  // Served to everyone by the relay: readable, and nothing half-written left beside.
  struct stat st {};
  ASSERT_EQ(::stat(done.manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The two entries are the archive and the manifest; a leftover temporary file would make it
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(request_.out_dir), fs::directory_iterator()), 2);
}

TEST_F(Publish, RefusesWhatWouldMakeABadRelease) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the text ends right after it.
  std::ofstream(tmp_.file("latin1.txt"), std::ios::binary) << "Caf\xe9";
  struct Case {
    const char* what;
    void (*change)(PublishRequest&, const test::TempDir&);
    std::string error;
  };
  const Case cases[] = {
      {"a ':' would make two signed texts alike",
       [](PublishRequest& r, const test::TempDir&) { r.version = "beta:1"; },
       "the version may hold only letters, digits, '_', '.' and '-'"},
      {"a version that leaves the folder",
       [](PublishRequest& r, const test::TempDir&) { r.version = "../x"; },
       "the version may hold only letters, digits, '_', '.' and '-'"},
      {"an unknown platform",
       [](PublishRequest& r, const test::TempDir&) { r.platform = "CLI_MAC"; },
       "unknown platform CLI_MAC (CLI_LINUX or CLI_WINDOWS)"},
      {"an address the client will not fetch",
       [](PublishRequest& r, const test::TempDir&) { r.base_url = "ftp://relay.example"; },
       "the base address must start with http:// or https://"},
      {"a changelog that is not UTF-8",
       [](PublishRequest& r, const test::TempDir& t) { r.changelog = t.file("latin1.txt"); },
       "/latin1.txt: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one case's bad field does not carry over into the next.
    PublishRequest r = request_;
    c.change(r, tmp_);
    std::string error;
    EXPECT_TRUE(publish(r, error).manifest.empty());
    // Only the end is compared, because the changelog error starts with the path of the temporary
    // folder.
    EXPECT_TRUE(error.ends_with(c.error)) << error;
    // A refusal has to come before the output folder is made. This also keeps the cases
    // independent, as they all share that folder.
    EXPECT_FALSE(fs::exists(request_.out_dir));
  }
}

}  // namespace
}  // namespace qn::release
