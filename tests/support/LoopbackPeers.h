// Peers for tests that drive the real driver libraries from several threads: a LAN converter on
// 127.0.0.1 and a module on a pseudo-terminal, each answering on a thread of its own. Every reply
// echoes its request (D1 is the parameter, D2..D5 are the request's D1..D4, D5 XOR a marker), so a
// reply that reached the wrong call shows in its values. POSIX only.
#pragma once

#include "RawPty_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

using Bytes = std::vector<uint8_t>;

// Serves a peer's requests on a thread of its own until stopped.
class PeerThread {
  public:
    ~PeerThread() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int Requests() const { return requests_; }

  protected:
    template <class Loop> void Start(Loop loop) {
        thread_ = std::thread([this, loop] {
            while (!stop_) {
                loop();
            }
        });
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};

  private:
    std::thread thread_;
};

// A LAN converter on 127.0.0.1 with one module behind it.
class UdpPeer : public PeerThread {
  public:
    // delay: how long the converter takes to answer; silent: it never answers.
    explicit UdpPeer(std::chrono::milliseconds delay = {}, bool silent = false, uint8_t marker = 0)
        : marker_(marker) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot bind a loopback UDP socket");
        }
        Start([this, delay, silent] { Serve(delay, silent); });
    }
    ~UdpPeer() {
        Stop();
        close(fd_);
    }
    uint16_t Port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

  private:
    void Serve(std::chrono::milliseconds delay, bool silent) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            return;
        }
        uint8_t in[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Transaction id, start, address, command, parameter, D1..D5, check.
        if (n != 12) {
            return;
        }
        ++requests_;
        if (silent) {
            return;
        }
        std::this_thread::sleep_for(delay);
        Bytes out = {in[0], in[1], 0x5A,  in[3], 0,
                     in[5], in[6], in[7], in[8], static_cast<uint8_t>(in[9] ^ marker_)};
        uint8_t sum = 0;
        for (size_t i = 2; i < out.size(); ++i) {
            sum = static_cast<uint8_t>(sum + out[i]);
        }
        out.push_back(static_cast<uint8_t>(-sum));
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    uint8_t marker_;
    int fd_ = -1;
};

inline uint16_t Crc16(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// A module on the far end of a pseudo-terminal, speaking Quilink-2 or Modbus RTU.
class PtyPeer : public PeerThread {
  public:
    explicit PtyPeer(bool modbus) : modbus_(modbus) {
        const RawPty pty = OpenRawPty();
        master_ = pty.master;
        slave_ = pty.slave;
        slaveName_ = pty.slaveName;
        Start([this] { Serve(); });
    }
    ~PtyPeer() {
        Stop();
        close(slave_);
        close(master_);
    }
    const std::string& SlaveName() const { return slaveName_; }

  private:
    void Serve() {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) {
            return;
        }
        uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        pending_.insert(pending_.end(), buf, buf + n);
        const size_t size = modbus_ ? 14 : 10;
        while (pending_.size() >= size) {
            const Bytes r(pending_.begin(), pending_.begin() + static_cast<long>(size));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
            ++requests_;
            Bytes out;
            if (modbus_) {
                // Address, 69, count 8, address, command, parameter, D1..D5, CRC.
                out = {r[0], 0x45, 0, 8, r[0], 0, 0, r[6], r[7], r[8], r[9], r[10]};
                const uint16_t crc = Crc16(out);
                out.push_back(static_cast<uint8_t>(crc & 0xFF));
                out.push_back(static_cast<uint8_t>(crc >> 8));
            } else {
                // Start, address, command, parameter, D1..D5, check.
                out = {0x5A, r[1], 0, r[3], r[4], r[5], r[6], r[7]};
                uint8_t sum = 0;
                for (uint8_t b : out) {
                    sum = static_cast<uint8_t>(sum + b);
                }
                out.push_back(static_cast<uint8_t>(-sum));
            }
            if (write(master_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                return;
            }
        }
    }
    bool modbus_;
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    Bytes pending_;
};

} // namespace testutil
