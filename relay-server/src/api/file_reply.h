// Answering with a file from disk: streamed in pieces, never read whole into
// memory, with a limit on silence instead of on the whole transfer, so a slow
// but steady download of a large file completes.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

namespace qn::relay {

// A transfer that cannot send one piece within this long is abandoned.
inline constexpr std::chrono::seconds kFileSilenceLimit{60};

using FileResponse = boost::beast::http::response<boost::beast::http::file_body>;

// Opens `file` into a response of `status` with the given type; its
// Content-Length is the size of the file as opened. False when the file
// cannot be opened.
bool open_file_response(FileResponse& res, const std::filesystem::path& file,
                        boost::beast::error_code& ec);

// Writes `res` on `stream` and calls `done` once, with the first error or
// none after the last byte.
void async_send_file(boost::beast::tcp_stream& stream, FileResponse&& res,
                     std::function<void(boost::beast::error_code)> done);

}  // namespace qn::relay
