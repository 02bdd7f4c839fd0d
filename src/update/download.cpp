/*
 * Streams an HTTP body to disk through a sink that counts the bytes and can stop the transfer. The
 * sink leaves its reason for stopping in local variables, which are read once http_perform has
 * returned. The expected size is an upper bound here: a shorter body is left to the digest check
 * in install_update.
 */
#include "update/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/file_io.h"
#include "relay_client/http_request.h"
#include "update/download_progress.h"

namespace qn {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

constexpr std::chrono::milliseconds kConnectLimit{30'000};

}  // namespace

std::optional<std::string> download_to_file(const std::string& url,
                                            const std::filesystem::path& file,
                                            const DownloadOptions& options) {
  std::unique_ptr<std::FILE, FileCloser> out(open_file(file, "wb"));
  if (!out) return std::string(std::strerror(errno));

  std::optional<ProgressLine> progress;
  if (options.show_progress) progress.emplace(options.expected_size);
  std::uint64_t received = 0;
  std::optional<std::string> write_error;

  HttpRequest req;
  req.url = url;
  req.connect_timeout = kConnectLimit;
  req.total_timeout = std::chrono::milliseconds(0);  // a large release may take long
  req.silence_limit = options.silence_limit;
  bool oversized = false;
  req.body_sink = [&](const char* data, std::size_t size) {
    // Tested before the write, so the file never outgrows the limit: with 1000 expected and 900
    // received, a piece of 200 is refused whole.
    if (options.expected_size > 0 && received + size > options.expected_size) {
      oversized = true;
      return false;
    }
    if (std::fwrite(data, 1, size, out.get()) != size) {
      write_error = std::strerror(errno);
      return false;
    }
    received += size;
    if (progress) progress->update(received);
    return true;
  };
  const HttpResponse resp = http_perform(req);
  if (progress && received > 0) progress->finish(received);

  // The sink's reasons are tested before the outcome, so the precise cause is reported.
  if (write_error) return write_error;
  if (oversized) {
    return "download failed: more than the signed " + std::to_string(options.expected_size) +
           " bytes";
  }
  if (resp.outcome != HttpResponse::Outcome::Ok) {
    return "download failed: " +
           (resp.error.empty() ? std::string("transfer ended early") : resp.error);
  }
  if (std::fflush(out.get()) != 0) return std::string(std::strerror(errno));
  // Closed by hand because the deleter drops the result of fclose, where a late write error can
  // still appear.
  std::FILE* f = out.release();
  if (std::fclose(f) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace qn
