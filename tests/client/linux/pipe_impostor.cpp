// A server that takes a pipe's name without being the agent: it listens on the socket path
// given, says "listening" once clients can connect, then takes one connection and reports how
// many bytes the client sent before it hung up ("received N bytes"). Run as another user
// (setpriv) it is what a local user could start; it exits after one connection or 60 s.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "usage: pipe_impostor SOCKET\n");
    return 64;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, argv[1]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(argv[1], 0600) != 0 ||
      ::listen(fd, 4) != 0) {
    std::perror("pipe_impostor");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return 2;
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) return 3;
  long total = 0;
  char buf[4096];
  for (;;) {
    pollfd in{c, POLLIN, 0};
    if (::poll(&in, 1, 60000) != 1) break;
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  std::printf("received %ld bytes\n", total);
  return 0;
}
