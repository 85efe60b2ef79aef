#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for
// tests of the native HTTP client. Every connection carries one request and
// is served on its own thread; the server records what it received.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ltest {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(const std::string& name) const;
  std::size_t header_count(const std::string& name) const;
};

// What a handler sends: `head_and_body` as raw bytes, then `filler` bytes of
// a fixed pattern written in pieces (large bodies without holding them).
// `chunked` sends the filler as chunks of the chunked coding, ended by the
// last chunk; a `filler_gap_ms` sends it in pieces of `gap_piece` bytes,
// that far apart (a slow or trickling reply), until the client or the server
// goes away.
struct Reply {
  std::string head_and_body;
  std::size_t filler = 0;
  bool chunked = false;
  int filler_gap_ms = 0;
  std::size_t gap_piece = 1;
};

// A complete reply with Content-Length and "Connection: close". `extra` holds
// raw header lines, each ending in "\r\n".
Reply http_reply(int status, const std::string& body, const std::string& extra = "");

// The byte at `offset` of the filler pattern.
unsigned char filler_byte(std::size_t offset);

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>"; `host` defaults to 127.0.0.1.
  std::string origin(const std::string& host = "127.0.0.1") const;

  std::vector<Request> requests() const;
  std::size_t connections() const { return connections_.load(); }
  // Filler bytes written so far, over all connections.
  std::size_t filler_sent() const { return filler_sent_.load(); }
  // Waits, at most `timeout_ms`, until `ready` holds for the recorded requests.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& ready, int timeout_ms = 10000) const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> filler_sent_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace ltest
