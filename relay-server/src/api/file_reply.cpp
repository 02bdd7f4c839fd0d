#include "api/file_reply.h"

#include <memory>
#include <optional>

namespace qn::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The message and its serializer live together for the whole transfer.
struct FileTransfer {
  explicit FileTransfer(FileResponse&& r) : res(std::move(r)), serializer(res) {}
  FileResponse res;
  http::response_serializer<http::file_body> serializer;
  std::function<void(beast::error_code)> done;
};

void send_next(beast::tcp_stream& stream, const std::shared_ptr<FileTransfer>& t) {
  // Renewed for every piece: the limit is on silence, not on the transfer.
  stream.expires_after(kFileSilenceLimit);
  http::async_write_some(stream, t->serializer, [&stream, t](beast::error_code ec, std::size_t) {
    if (ec) return t->done(ec);
    if (t->serializer.is_done()) return t->done({});
    send_next(stream, t);
  });
}

}  // namespace

bool open_file_response(FileResponse& res, const std::filesystem::path& file,
                        beast::error_code& ec) {
  res.body().open(file.c_str(), beast::file_mode::scan, ec);
  if (ec) return false;
  res.prepare_payload();  // Content-Length from the open file's size
  return true;
}

void async_send_file(beast::tcp_stream& stream, FileResponse&& res,
                     std::function<void(beast::error_code)> done) {
  auto t = std::make_shared<FileTransfer>(std::move(res));
  t->done = std::move(done);
  send_next(stream, t);
}

}  // namespace qn::relay
