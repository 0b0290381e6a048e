#include "Codes.h"
#include "PollWait_posix.h"
#include "Transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kdrv {

namespace {

// More datagrams than a converter answers between two requests; a peer that keeps sending is dealt
// with by the reply filter, within the call's deadline.
constexpr size_t kDiscardLimit = 1024;

class UdpTransport final : public Transport {
  public:
    explicit UdpTransport(int fd) : fd_(fd) {}
    ~UdpTransport() override { close(fd_); }

    bool IsDatagram() const override { return true; }

    int32_t Configure(int32_t, Parity, int) override { return Ok; }

    bool Discard(Clock::time_point deadline) override {
        uint8_t sink[2048];
        bool dropped = false;
        for (size_t count = 0; count < kDiscardLimit && Clock::now() < deadline;) {
            if (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
                dropped = true;
                ++count;
            } else if (errno != EINTR && errno != ECONNREFUSED) {
                break;
            }
        }
        return dropped;
    }

    int32_t Send(const uint8_t* data, size_t size, Clock::time_point deadline) override {
        for (;;) {
            if (send(fd_, data, size, MSG_DONTWAIT) == static_cast<ssize_t>(size)) {
                return Ok;
            }
            // An earlier ICMP "port unreachable" is reported on the next call; it says nothing about
            // this datagram. A send that keeps failing so must still end with the call's budget.
            if (errno == EINTR || errno == ECONNREFUSED) {
                if (Clock::now() >= deadline) {
                    return UdpSendFailed;
                }
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return UdpSendFailed;
            }
            if (WaitUntil(fd_, POLLOUT, deadline) != WaitResult::Ready) {
                return UdpSendFailed;
            }
        }
    }

    int32_t Receive(uint8_t* buffer, size_t max, size_t* got, Clock::time_point deadline) override {
        *got = 0;
        for (;;) {
            switch (WaitUntil(fd_, POLLIN, deadline)) {
            case WaitResult::Timeout:
                return ReplyTimeout;
            case WaitResult::Failed:
                return UdpReceiveFailed;
            case WaitResult::Ready:
                break;
            }
            // MSG_TRUNC makes recv report the datagram's full length, so an oversized one is seen.
            const ssize_t n = recv(fd_, buffer, max, MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                *got = std::min(static_cast<size_t>(n), max + 1);
                return Ok;
            }
            // Empty datagrams, a refused port (nobody listens yet) and interrupted calls: keep
            // waiting until the deadline, as for silence.
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
                return UdpReceiveFailed;
            }
        }
    }

  private:
    int fd_;
};

} // namespace

int32_t OpenUdp(const char* ipText, int32_t port, std::unique_ptr<Transport>* out) {
    in_addr addr{};
    // Bounded, since the text comes from the caller's block without a length.
    if (ipText == nullptr || strnlen(ipText, 16) > 15 || inet_pton(AF_INET, ipText, &addr) != 1) {
        return IpAddressInvalid;
    }
    if (port < 1 || port > 65535) {
        return UdpPortInvalid;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return SocketFailed;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = addr;
    // connect() makes the kernel drop datagrams from any other address or port.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return SocketFailed;
    }
    *out = std::make_unique<UdpTransport>(fd);
    return Ok;
}

} // namespace kdrv
