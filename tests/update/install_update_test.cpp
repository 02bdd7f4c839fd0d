// install_update against a local HTTP server: the archive it downloads, every
// way the archive is refused, and the update folder it works in.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "quillnest_crypto.h"
#include "scripted_http_server.h"
#include "temp_dir.h"
#include "update/download_progress.h"
#include "update/install_update.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Runs `fn` on a thread of its own that has given up every capability, so
// that even under root (as CI runs) file permissions apply to it. Linux keeps
// capabilities per thread, so the rest of the test process is unaffected.
template <typename Fn>
auto without_capabilities(Fn fn) {
  decltype(fn()) result{};
  bool dropped = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    dropped = ::syscall(SYS_capset, &header, data) == 0;
    if (dropped) result = fn();
  }).join();
  EXPECT_TRUE(dropped) << "capset failed";
  return result;
}

std::string sha256_hex(const std::string& bytes) {
  return crypto::hex_encode(
      crypto::sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Entry {
  std::string name;
  std::string content;
  zip_int32_t method = ZIP_CM_STORE;
  bool encrypted = false;
};

// A ZIP archive made with the ZIP library itself, returned as its bytes.
std::string make_zip(const fs::path& scratch, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return {};
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << zip_strerror(z);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.method, 0), 0);
    if (e.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "pw"), 0)
          << zip_strerror(z);
    }
  }
  EXPECT_EQ(zip_close(z), 0);
  const std::string bytes = test::TempDir::read_file(scratch);
  fs::remove(scratch);
  return bytes;
}

const std::string kExe = qn::config::EXE_NAME;
const std::string kProgram = "#!/bin/sh\necho new program\n";

// A server that answers every download with `body` (or `reply` when set),
// a cache folder and a stand-in executable in a folder of its own.
class InstallUpdate : public ::testing::Test {
 protected:
  InstallUpdate() : server_([this](const test::ReceivedRequest&) { return reply_; }) {
    where_.work_folder = tmp_.root() / "cache" / "quillnest-cli";
    where_.executable = tmp_.root() / "app" / kExe;
    fs::create_directories(where_.work_folder);
    fs::create_directories(where_.executable.parent_path());
    test::TempDir::write_file(where_.executable.string(), "old program");
  }

  void serve(const std::string& body) { reply_ = Reply::status(200, body, "application/zip"); }

  ReleaseInfo release_of(const std::string& body) const {
    return ReleaseInfo{"beta_0.11.0_2", "", "http://" + server_.host() + "/r.zip", sha256_hex(body),
                       body.size()};
  }

  std::optional<std::string> install(const ReleaseInfo& release) {
    DownloadOptions options;
    options.silence_limit = silence_;
    return install_update(release, where_, options);
  }

  std::string zip_of(const std::vector<Entry>& entries) {
    return make_zip(tmp_.root() / "scratch.zip", entries);
  }

  test::TempDir tmp_;
  UpdateLocations where_;
  Reply reply_ = Reply::status(500, "");
  std::chrono::seconds silence_{60};
  test::ScriptedHttpServer server_;
};

TEST_F(InstallUpdate, ExtractsTheTopLevelExecutableWithEveryDecodedMethod) {
  const std::pair<const char*, zip_int32_t> methods[] = {
      {"stored", ZIP_CM_STORE}, {"deflate", ZIP_CM_DEFLATE},
      {"bzip2", ZIP_CM_BZIP2},  {"xz", ZIP_CM_XZ},
#ifdef ZIP_CM_ZSTD  // newer ZIP libraries only
      {"zstd", ZIP_CM_ZSTD},
#endif
  };
  int tried = 0;
  for (const auto& [name, method] : methods) {
    if (!zip_compression_method_supported(method, 1)) continue;
    SCOPED_TRACE(name);
    ++tried;
    const std::string body = zip_of({{"README.txt", "other entries are ignored", ZIP_CM_STORE},
                                     {kExe, kProgram + std::string(5000, '#'), method}});
    serve(body);
    const auto error = install(release_of(body));
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(test::TempDir::read_file(where_.new_executable()), kProgram + std::string(5000, '#'));
    EXPECT_EQ(test::TempDir::read_file(where_.archive()), body);
    EXPECT_EQ(test::TempDir::read_file(where_.executable),
              "old program");  // replaced only by the swap
  }
  EXPECT_GE(tried, 2);  // stored and Deflate at least
}

TEST_F(InstallUpdate, EveryRefusalHasItsText) {
  const std::string good = zip_of({{kExe, kProgram}});
  std::string upper = sha256_hex(good);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string in_folder = zip_of({{"bin/" + kExe, kProgram}});
  const std::string html = "<!DOCTYPE html><html><body>Not Found</body></html>";
  const std::string corrupt = "PK\x03\x04 this is no archive at all";

  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> sha256;  // the body's own digest when absent
    std::string error;
  };
  const Case cases[] = {
      {"an HTML page", html, std::nullopt, "downloaded file is not a ZIP (header: 3C 21 44 4F)"},
      {"an empty file", "", std::nullopt,
       "failed to read the ZIP header: unexpected end of file after 0 of 4 bytes"},
      {"a short file", "PK", std::nullopt,
       "failed to read the ZIP header: unexpected end of file after 2 of 4 bytes"},
      {"an uppercase digest", good, upper,
       "SHA-256 mismatch: expected " + upper + ", got " + sha256_hex(good)},
      {"another archive's digest", good, sha256_hex(in_folder),
       "SHA-256 mismatch: expected " + sha256_hex(in_folder) + ", got " + sha256_hex(good)},
      {"the executable in a sub-folder", in_folder, std::nullopt,
       kExe + " not found in release ZIP"},
      {"a damaged archive", corrupt, std::nullopt, "Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.body);
    ReleaseInfo release = release_of(c.body);
    if (c.sha256) release.sha256 = c.sha256;
    EXPECT_EQ(install(release), c.error);
    EXPECT_FALSE(fs::exists(where_.new_executable()));
  }
}

TEST_F(InstallUpdate, RefusesAnEncryptedEntry) {
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "no AES in this libzip";
  const std::string body = zip_of({{kExe, kProgram, ZIP_CM_STORE, true}});
  serve(body);
  EXPECT_EQ(install(release_of(body)), kExe + " is encrypted in the release ZIP");
  EXPECT_FALSE(fs::exists(where_.new_executable()));
}

TEST_F(InstallUpdate, AFailedDownloadNamesTheStatus) {
  reply_ = Reply::status(404, "missing", "text/plain");
  const auto error = install(release_of("x"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("download failed: ", 0), 0u) << *error;
  EXPECT_NE(error->find("404"), std::string::npos) << *error;
}

TEST_F(InstallUpdate, NoMoreThanTheSignedSizeIsDownloaded) {
  // The address is not signed: whoever answers it cannot fill the disk.
  const std::string body = zip_of({{kExe, kProgram}});
  serve(body + std::string(100'000, 'x'));
  ReleaseInfo release = release_of(body);
  EXPECT_EQ(install(release),
            "download failed: more than the signed " + std::to_string(body.size()) + " bytes");
  EXPECT_LE(fs::file_size(where_.archive()), body.size());
  release.file_size = 0;  // unknown: no bound, and the digest decides
  const auto error = install(release);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("SHA-256 mismatch: expected " + sha256_hex(body), 0), 0u) << *error;
}

TEST_F(InstallUpdate, AReleaseWithoutDigestTouchesNothing) {
  fs::create_directories(where_.update_dir());
  test::TempDir::write_file((where_.update_dir() / "left.txt").string(), "from before");
  ReleaseInfo release = release_of("whatever");
  release.sha256.reset();
  EXPECT_EQ(install(release), "the release carries no SHA-256 digest");
  EXPECT_EQ(install_update(release), "the release carries no SHA-256 digest");
  EXPECT_TRUE(fs::exists(where_.update_dir() / "left.txt"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallUpdate, ASecondAttemptStartsFromAnEmptyFolder) {
  serve("<html>");
  ASSERT_TRUE(install(release_of("<html>")));
  test::TempDir::write_file((where_.update_dir() / "planted").string(), "x");
  fs::create_directories(where_.extract_dir());
  test::TempDir::write_file(where_.new_executable().string(), "stale executable");

  const std::string body = zip_of({{kExe, kProgram}});
  serve(body);
  ASSERT_FALSE(install(release_of(body)));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(where_.update_dir()))
    names.push_back(fs::relative(e.path(), where_.update_dir()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new", "new/" + kExe, "update.zip"}));
  EXPECT_EQ(test::TempDir::read_file(where_.new_executable()), kProgram);
}

TEST_F(InstallUpdate, AProgramFolderThatTakesNoFilesFailsBeforeDownloading) {
  // Gone altogether (any user, root included, is refused there).
  UpdateLocations gone = where_;
  gone.executable = tmp_.root() / "removed" / kExe;
  const std::string body = zip_of({{kExe, kProgram}});
  serve(body);
  EXPECT_EQ(install_update(release_of(body), gone, DownloadOptions{}),
            "cannot replace " + gone.executable.string() + ": No such file or directory");
  EXPECT_TRUE(server_.requests().empty());

  fs::permissions(where_.executable.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto error = without_capabilities([&] { return install(release_of(body)); });
  fs::permissions(where_.executable.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(error, "cannot replace " + where_.executable.string() + ": Permission denied");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallUpdate, ASlowSteadyDownloadIsNotCutOffButSilenceIs) {
  // Two seconds: a loaded machine can hold the serving thread back for most
  // of one, which is not the silence this is about.
  silence_ = std::chrono::seconds(2);
  const std::string body = zip_of({{kExe, kProgram}});
  // About 4 seconds in all, a byte every 20 ms: longer than the silence
  // limit, never silent for it.
  reply_ = Reply::status(200, body, "application/zip");
  reply_.trickle = std::chrono::milliseconds(20);
  reply_.trickle_from = reply_.raw.find("\r\n\r\n") + 4;
  const auto started = std::chrono::steady_clock::now();
  const auto error = install(release_of(body));
  EXPECT_FALSE(error) << *error;
  EXPECT_GT(std::chrono::steady_clock::now() - started, silence_);

  // Headers, a few bytes, then nothing: given up after the silence limit.
  reply_ = Reply::status(200, body, "application/zip");
  reply_.trickle = std::chrono::seconds(30);
  reply_.trickle_from = reply_.raw.find("\r\n\r\n") + 10;
  const auto error2 = install(release_of(body));
  ASSERT_TRUE(error2);
  EXPECT_EQ(error2->rfind("download failed: ", 0), 0u) << *error2;
}

TEST(DownloadProgress, ShowsSizeShareAndRate) {
  EXPECT_EQ(format_progress(0, 0, 0), "  0 B, 0 B/s");
  EXPECT_EQ(format_progress(1536, 1024 * 1024, 2048), "  1.5 KiB of 1.0 MiB (0%), 2.0 KiB/s");
  EXPECT_EQ(format_progress(3 * 1024 * 1024, 12 * 1024 * 1024, 640 * 1024),
            "  3.0 MiB of 12.0 MiB (25%), 640.0 KiB/s");
  // More arrived than the release announced: no share beyond the whole.
  EXPECT_EQ(format_progress(2000, 1000, 100), "  2.0 KiB, 100 B/s");
}

}  // namespace
}  // namespace qn
