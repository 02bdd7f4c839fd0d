/*
 * Serves scripted HTTP answers one connection at a time on its own thread. run() accepts, reads
 * one request, records it under the mutex, asks the handler for a Reply and writes it out. The
 * stop pipe ties the waits together: wait_readable() and write_slowly() both poll it, and its byte
 * is never read, so once written it ends every later wait too. The destructor depends on this to
 * join the thread before it closes the descriptors.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qn::test {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
    // whole test process. send() may take only part of the data, so the loop resumes at `off`.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing to tell it
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

bool ReceivedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

Reply Reply::status(int code, const std::string& body, const std::string& content_type) {
  std::string raw = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  raw += "Content-Type: " + content_type + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  raw += body;
  return Reply{raw, false};
}

Reply Reply::redirect(const std::string& location) {
  return Reply{"HTTP/1.1 302 Found\r\nLocation: " + location +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
               false};
}

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname() below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the pipe and the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

LocalHttpServer::~LocalHttpServer() {
  const char b = 'x';
  [[maybe_unused]] const auto n = ::write(stop_pipe_[1], &b, 1);
  // Join before closing: until run() returns, the thread still polls these descriptors and may add
  // to held_, which has no lock.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<ReceivedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Reply Reply::trickling(std::chrono::milliseconds interval, bool headers_at_once) {
  Reply r = status(200, std::string(100'000, 'a'));
  r.trickle = interval;
  // find() gives the start of the blank line's "\r\n\r\n", and 4 more skips it, so trickling
  // begins at the first body byte. From 0 even the status line trickles.
  r.trickle_from = headers_at_once ? r.raw.find("\r\n\r\n") + 4 : 0;
  return r;
}

// Ends early when the server is being destroyed or the client went away.
void LocalHttpServer::write_slowly(int fd, const std::string& data,
                                   std::chrono::milliseconds interval) {
  for (char c : data) {
    pollfd stop = {stop_pipe_[0], POLLIN, 0};
    // The poll doubles as the sleep: 0 means the interval passed without a stop signal, and
    // anything else ends the reply.
    if (::poll(&stop, 1, static_cast<int>(interval.count())) != 0) return;
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
  }
}

bool LocalHttpServer::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop pipe is looked at first, so waiting client data cannot delay the shutdown.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool LocalHttpServer::read_request(int fd, ReceivedRequest& out) {
  std::string buf;
  std::size_t head_end = std::string::npos;
  char chunk[65536];
  // The blank line may be split between two reads, so the whole buffer is searched again after
  // each one.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(fd)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buf.substr(0, head_end);
  // The last read may have taken in the start of the body as well; those bytes are kept here.
  std::string rest = buf.substr(head_end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" sp1 is 3 and sp2 is 10, so the target is the 6 characters from
  // position 4.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // `head` ends without a final "\r\n", so the search after the last header finds nothing and ends
  // the loop.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
  }

  const std::string cl = out.header("Content-Length");
  const std::size_t want = cl.empty() ? 0 : std::stoul(cl);
  while (rest.size() < want) {
    if (!wait_readable(fd)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes past Content-Length are dropped, as each connection serves a single request.
  out.body = rest.substr(0, want);
  return true;
}

void LocalHttpServer::run() {
  for (;;) {
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ReceivedRequest req;
    if (!read_request(fd, req)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // requests().
      requests_.push_back(req);
    }
    const Reply reply = handler_(req);
    if (reply.hang) {
      // Keeping the descriptor open makes the client see silence; closing it would look like a
      // dropped connection.
      held_.push_back(fd);
      continue;
    }
    if (reply.trickle.count() > 0) {
      write_all(fd, reply.raw.substr(0, reply.trickle_from));
      write_slowly(fd, reply.raw.substr(reply.trickle_from), reply.trickle);
    } else {
      write_all(fd, reply.raw);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace qn::test
