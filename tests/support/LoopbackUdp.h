// UDP sockets of a test on 127.0.0.1, on a port the system picks: tests talk to loopback only.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace testutil {

sockaddr_in Loopback(int port);

// A socket bound to 127.0.0.1 on a free port; throws std::runtime_error when it cannot be had.
int BoundLoopbackSocket();
uint16_t PortOf(int fd);

// A bound socket that closes itself.
class LoopbackUdp {
  public:
    LoopbackUdp() : fd_(BoundLoopbackSocket()), port_(PortOf(fd_)) {}
    ~LoopbackUdp();
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    int Fd() const { return fd_; }
    int Port() const { return port_; }
    // Whether a datagram arrived within waitMs.
    bool Pending(int waitMs = 0) const;

  private:
    int fd_;
    int port_;
};

} // namespace testutil
