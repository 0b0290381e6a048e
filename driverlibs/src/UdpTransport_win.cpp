#include "Codes.h"
#include "Transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace kdrv {

namespace {

// More datagrams than a converter answers between two requests; a peer that keeps sending is dealt
// with by the reply filter, within the call's deadline.
constexpr size_t kDiscardLimit = 1024;

// Winsock is started once per load of this library and left running, and ws2_32.dll stays loaded
// when this library is released: unloading and loading it again within one process is not reliable
// everywhere (under wine the next socket is refused).
bool WinsockStarted() {
    static const bool started = [] {
        WSADATA wsa{};
        HMODULE pinned = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &pinned);
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return started;
}

class UdpTransport final : public Transport {
  public:
    explicit UdpTransport(SOCKET s) : s_(s) {}
    ~UdpTransport() override { closesocket(s_); }

    bool IsDatagram() const override { return true; }

    int32_t Configure(int32_t, Parity, int) override { return Ok; }

    bool Discard(Clock::time_point deadline) override {
        uint8_t sink[2048];
        bool dropped = false;
        // The socket does not block; a datagram too long for the sink is dropped as well.
        for (size_t count = 0; count < kDiscardLimit && Clock::now() < deadline;) {
            if (recv(s_, reinterpret_cast<char*>(sink), sizeof sink, 0) >= 0) {
                dropped = true;
                ++count;
                continue;
            }
            const int e = WSAGetLastError();
            if (e == WSAEMSGSIZE) {
                dropped = true;
                ++count;
            } else if (e != WSAECONNRESET && e != WSAEINTR) {
                break;
            }
        }
        return dropped;
    }

    int32_t Send(const uint8_t* data, size_t size, Clock::time_point deadline) override {
        for (;;) {
            if (send(s_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0) ==
                static_cast<int>(size)) {
                return Ok;
            }
            const int e = WSAGetLastError();
            // An earlier ICMP "port unreachable" is reported on the next call; it says nothing about
            // this datagram.
            if (e == WSAECONNRESET || e == WSAEINTR) {
                if (Clock::now() >= deadline) {
                    return UdpSendFailed;
                }
                continue;
            }
            if (e != WSAEWOULDBLOCK || !Wait(deadline, true)) {
                return UdpSendFailed;
            }
        }
    }

    int32_t Receive(uint8_t* buffer, size_t max, size_t* got, Clock::time_point deadline) override {
        *got = 0;
        for (;;) {
            if (!Wait(deadline, false)) {
                return Clock::now() >= deadline ? ReplyTimeout : UdpReceiveFailed;
            }
            // A peer that keeps sending must not hold the call past its deadline.
            if (Clock::now() >= deadline) {
                return ReplyTimeout;
            }
            const int n = recv(s_, reinterpret_cast<char*>(buffer), static_cast<int>(max), 0);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return Ok;
            }
            if (n < 0) {
                const int e = WSAGetLastError();
                // Windows reports a datagram longer than the buffer as an error, after filling it.
                if (e == WSAEMSGSIZE) {
                    *got = max + 1;
                    return Ok;
                }
                // A refused port (nobody listens yet) and interrupted calls: keep waiting until the
                // deadline, as for silence.
                if (e != WSAEWOULDBLOCK && e != WSAECONNRESET && e != WSAEINTR) {
                    return UdpReceiveFailed;
                }
            }
        }
    }

  private:
    // True when the socket is ready before deadline; false on time-out or error.
    bool Wait(Clock::time_point deadline, bool forWrite) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s_, &set);
            timeval tv{};
            tv.tv_sec = static_cast<long>(left / 1'000'000);
            tv.tv_usec = static_cast<long>(left % 1'000'000);
            const int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
            if (r > 0) {
                return true;
            }
            if (r < 0) {
                return false;
            }
        }
    }

    SOCKET s_;
};

} // namespace

int32_t OpenUdp(const char* ipText, int32_t port, std::unique_ptr<Transport>* out) {
    // Bounded, since the text comes from the caller's block without a length.
    if (ipText == nullptr || strnlen(ipText, 16) > 15) {
        return IpAddressInvalid;
    }
    if (!WinsockStarted()) {
        return SocketFailed;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, ipText, &addr) != 1) {
        return IpAddressInvalid;
    }
    if (port < 1 || port > 65535) {
        return UdpPortInvalid;
    }
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return SocketFailed;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr = addr;
    u_long nonBlocking = 1;
    // connect() makes the stack drop datagrams from any other address or port; it is done while the
    // socket still blocks, so that it completes at once.
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return SocketFailed;
    }
    *out = std::make_unique<UdpTransport>(s);
    return Ok;
}

} // namespace kdrv
