#include "LoopbackUdp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int BoundLoopbackSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port, which PortOf then asks back from the bound socket.
    const sockaddr_in a = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

LoopbackUdp::~LoopbackUdp() {
    close(fd_);
}

bool LoopbackUdp::Pending(int waitMs) const {
    pollfd p{fd_, POLLIN, 0};
    // Only looks: the datagram stays queued for a later receive.
    return poll(&p, 1, waitMs) > 0;
}

} // namespace testutil
