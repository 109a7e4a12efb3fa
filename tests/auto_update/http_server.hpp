#pragma once
// A minimal HTTP/1.1 responder on 127.0.0.1 for download tests: one canned response per
// path, one request per connection, every request path recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhttp {

// A listening socket on a free loopback port (written to port); what names the caller in the error.
inline int ListenLoopback(int& port, const char* what) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(what) + ": cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

struct Response {
  int status = 200;
  std::string body;
  // Announce this many more bytes than are sent, then close: a transfer failing midway.
  size_t missing = 0;
  // Instead of closing after what was sent, keep the connection open and send nothing more
  // until the client hangs up or the server goes.
  bool stall = false;
};

class Server {
 public:
  Server() {
    fd_ = ListenLoopback(port_, "test http server");
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      stopped_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Set(const std::string& path, Response r) {
    std::lock_guard lock(mu_);
    responses_[path] = std::move(r);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Response r{404, "<html><body>404 page not found</body></html>", 0};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(path);
      if (auto it = responses_.find(path); it != responses_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Canned\r\nContent-Length: " +
                      std::to_string(r.body.size() + r.missing) + "\r\nConnection: close\r\n\r\n" + r.body;
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Silent until the client hangs up or the server goes.
    while (r.stall) {
      {
        std::unique_lock lock(mu_);
        if (stopped_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; })) return;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Response> responses_;
  std::vector<std::string> requests_;
};

}  // namespace testhttp
