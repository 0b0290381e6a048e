// A UDP relay on 127.0.0.1 between a driver library and qxsim that can damage the reply or send a
// forged one from another port, to see what the library makes of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace e2e {

class UdpRelay {
  public:
    using Bytes = std::vector<uint8_t>;
    // Gets each reply datagram of the simulator; what it leaves in the vector goes on to the library
    // (nothing when emptied). Set forged to send a datagram from another port first.
    using Tamper = std::function<void(Bytes& reply, Bytes& forged)>;

    UdpRelay(int simPort, Tamper tamper);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The port the library is pointed at.
    int Port() const { return port_; }

  private:
    void Run();

    int simPort_;
    Tamper tamper_;
    int front_ = -1;   // faces the library
    int back_ = -1;    // faces the simulator
    int spoofer_ = -1; // another port on the same address
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Restores the check byte of a Quilink-2 reply datagram (transaction id + 9-byte frame) after a
// deliberate change, so that only the change itself is wrong.
void FixReplyCheck(UdpRelay::Bytes& datagram);

} // namespace e2e
