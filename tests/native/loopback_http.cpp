/*
 * A small HTTP/1.1 server on a loopback port that the kernel picks, standing in for a remote
 * service in tests. The constructor binds, listens and starts an accept thread, and each accepted
 * connection gets its own worker thread. A worker parses one request, records it under the lock
 * and wakes waiters, then writes the handler's reply and any generated filler, which may be
 * chunked and paced. Tests read the record with requests() or block in wait_for until a predicate
 * holds. The destructor wakes the accept loop through a pipe and joins every thread.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ltest {

namespace {

// Used so that header names compare without regard to case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads more bytes into `buffer`; false on end, error or 10 s of silence.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return false;
  char chunk[16384];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE, so it shows up as a false return
// instead.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client went away
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// When a name repeats, the first value wins; header_count tells how many there are.
std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

std::size_t Request::header_count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); }));
}

// The reason phrase is a placeholder, and Content-Length counts `body` only. `extra` must hold
// whole header lines, each ending in CRLF, because the blank line follows it directly.
Reply http_reply(int status, const std::string& body, const std::string& extra) {
  Reply reply;
  reply.head_and_body = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  return reply;
}

// A pattern fixed by the absolute offset, so a client can check any range on its own: offset 0
// gives 7, offset 1 gives 38, and offset 9 gives 286 & 0xff = 30.
unsigned char filler_byte(std::size_t offset) { return static_cast<unsigned char>((offset * 31 + 7) & 0xff); }

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  // Set before the wake so that paced filler loops in workers stop early.
  stopping_ = true;
  const char stop = 'x';
  (void)!write(wake_[1], &stop, 1);
  acceptor_.join();
  // The workers are joined only after the acceptor, because the acceptor is the one thread that
  // adds to `workers_`.
  for (auto& worker : workers_) worker.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string Server::origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_); }

std::vector<Request> Server::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

bool Server::wait_for(const std::function<bool(const std::vector<Request>&)>& ready, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate runs under the lock, once at the start and again after each notification.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return ready(requests_); });
}

void Server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means stop; it is checked before accept, so a pending connection is
    // left unserved.
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  std::string buffer;
  std::size_t head_end;
  // A client that closes or stays silent for 10 s before the blank line is dropped unrecorded and
  // unanswered.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer)) {
      close(fd);
      return;
    }
  }
  Request request;
  const std::string head = buffer.substr(0, head_end);
  std::size_t line_start = 0;
  bool first = true;
  std::size_t content_length = 0;
  // The `<=` lets a last line without a CRLF be parsed. After it, line_start passes head.size() by
  // 2 and the loop ends.
  while (line_start <= head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      // "GET /x HTTP/1.1" gives method "GET" and target "/x".
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      request.method = line.substr(0, a);
      request.target = line.substr(a + 1, b - a - 1);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(line.substr(0, colon), value);
      if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
    }
    line_start = line_end + 2;
  }
  // Bytes read past the head begin the body; anything beyond Content-Length is dropped at 637.
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < content_length && read_more(fd, body)) {
  }
  request.body = body.substr(0, content_length);

  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  changed_.notify_all();

  const Reply reply = handler_(request);
  if (write_all(fd, reply.head_and_body.data(), reply.head_and_body.size())) {
    // A chunk of the chunked coding around each piece, when asked for.
    const auto send_piece = [&](const char* data, std::size_t n) {
      if (!reply.chunked) return write_all(fd, data, n);
      char size_line[32];
      const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      return write_all(fd, size_line, static_cast<std::size_t>(length)) && write_all(fd, data, n) &&
             write_all(fd, "\r\n", 2);
    };
    bool whole = true;
    // Paced replies send gap_piece bytes (at least 1) after each pause, while unpaced ones send 64
    // KiB pieces. Filler of 100000 bytes, unpaced, goes out as 65536 and then 34464.
    const std::size_t step = reply.filler_gap_ms > 0 ? std::max<std::size_t>(reply.gap_piece, 1) : std::size_t{1} << 16;
    std::string piece(step, '\0');
    for (std::size_t sent = 0; sent < reply.filler;) {
      if (reply.filler_gap_ms > 0) {
        if (stopping_) {
          whole = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.filler_gap_ms));
      }
      const std::size_t n = std::min(piece.size(), reply.filler - sent);
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(filler_byte(sent + i));
      if (!send_piece(piece.data(), n)) {
        whole = false;
        break;
      }
      sent += n;
      // Counted across all connections.
      filler_sent_ += n;
    }
    // The zero-size last chunk goes out only when the filler was sent whole, so a cut-short body
    // stays visibly unterminated.
    if (whole && reply.chunked) write_all(fd, "0\r\n\r\n", 5);
  }
  // Half-closing first lets the client see the end of the stream before the socket goes.
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace ltest
