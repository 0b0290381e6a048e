/*
 * Passes datagrams between a driver library and the simulator on a thread of its own, with the
 * tamper callback applied to replies only. Requests arrive on front_ and leave from back_, so the
 * simulator answers to back_, and the reply goes out from front_ to the latest sender. A forged
 * datagram leaves from a third socket, so its source port is not the one the library addressed.
 */
#include "UdpRelay.h"

#include "LoopbackUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

using testutil::BoundLoopbackSocket;
using testutil::Loopback;
using testutil::PortOf;

UdpRelay::UdpRelay(int simPort, Tamper tamper) : simPort_(simPort), tamper_(std::move(tamper)) {
    front_ = BoundLoopbackSocket();
    back_ = BoundLoopbackSocket();
    spoofer_ = BoundLoopbackSocket();
    port_ = PortOf(front_);
    thread_ = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay() {
    stop_ = true;
    // Joined before the sockets close, because Run polls them until it sees stop_, which takes up
    // to 20 ms when idle.
    thread_.join();
    close(front_);
    close(back_);
    close(spoofer_);
}

void UdpRelay::Run() {
    sockaddr_in client{};
    bool haveClient = false;
    const sockaddr_in sim = Loopback(simPort_);
    while (!stop_) {
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (poll(fds, 2, 20) <= 0) {
            continue;
        }
        uint8_t buf[512];
        if (fds[0].revents & POLLIN) {
            socklen_t len = sizeof client;
            const ssize_t n =
                recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
            if (n > 0) {
                haveClient = true;
                sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&sim),
                       sizeof sim);
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = recv(back_, buf, sizeof buf, 0);
            if (n > 0 && haveClient) {
                Bytes reply(buf, buf + n);
                Bytes forged;
                // Runs on the relay's thread, so whatever the callback captures is shared with the
                // test's thread.
                tamper_(reply, forged);
                const auto* to = reinterpret_cast<const sockaddr*>(&client);
                if (!forged.empty()) {
                    sendto(spoofer_, forged.data(), forged.size(), 0, to, sizeof client);
                }
                if (!reply.empty()) {
                    sendto(front_, reply.data(), reply.size(), 0, to, sizeof client);
                }
            }
        }
    }
}

void FixReplyCheck(UdpRelay::Bytes& datagram) {
    if (datagram.size() != 11) {
        return;
    }
    // The transaction id in bytes 0 and 1 stays out of the sum. The check byte brings the total to
    // 0 modulo 256: a sum of 0x35 gives 0xCB.
    uint8_t sum = 0;
    for (size_t i = 2; i < 10; ++i) {
        sum = static_cast<uint8_t>(sum + datagram[i]);
    }
    datagram[10] = static_cast<uint8_t>(-sum);
}

} // namespace e2e
