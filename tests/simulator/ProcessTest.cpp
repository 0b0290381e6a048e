// Starts the real qxsim, waits for its ready line, and talks to it over loopback UDP and over its
// pseudo-terminal, as the end-to-end tests will.
#include "ChildProcess.h"
#include "Hex.h"
#include "LoopbackUdp.h"

#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"
#include "qxproto/QxModule.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qxproto;
using namespace std::chrono_literals;

namespace {

// qxsim with its control lines on standard input.
class Simulator {
  public:
    explicit Simulator(const std::vector<std::string>& args) : child_(QXSIM_PATH, args, {.input = true}) {}

    // The next stdout line, or "" after the time limit.
    std::string Line(std::chrono::milliseconds limit = 5s) { return child_.ReadLine(limit).value_or(""); }

    // Lines up to "ready".
    std::vector<std::string> WaitReady() {
        std::vector<std::string> lines;
        for (std::string l = Line(); !l.empty() && l != "ready"; l = Line())
            lines.push_back(l);
        return lines;
    }

    std::string Command(const std::string& line) { return child_.WriteLine(line) ? Line() : ""; }

    // SIGTERM, then at most a second for a clean exit.
    bool Stop() {
        const int status = child_.Stop(1s);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    testutil::ChildProcess child_;
};

std::vector<uint8_t> ReadWithin(int fd, std::size_t want, std::chrono::milliseconds limit) {
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t chunk[64];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Raw 8-bit characters at speed; the other bits as cfmakeraw leaves them (no parity, one stop bit).
void SetLine(int fd, speed_t speed) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

} // namespace

TEST(QxsimProcess, UdpExchangeAndInputsFromStdin) {
    Simulator sim({"--udp-port", "0", "--no-pty"});
    auto lines = sim.WaitReady();
    ASSERT_EQ(lines.size(), 1u);
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "udp 127.0.0.1:%u", &port), 1) << lines[0];
    ASSERT_NE(port, 0u);

    const testutil::LoopbackUdp socket;
    const int s = socket.Fd();
    const sockaddr_in to = testutil::Loopback(static_cast<int>(port));
    auto exchange = [&](const std::vector<uint8_t>& datagram) {
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        std::vector<uint8_t> reply(64);
        if (poll(&p, 1, 2000) <= 0)
            return std::vector<uint8_t>{};
        reply.resize(static_cast<std::size_t>(std::max<ssize_t>(0, recv(s, reply.data(), reply.size(), 0))));
        return reply;
    };

    EXPECT_EQ(exchange(Hex("12 34 A5 01 C8 00 00 00 00 00 00 92")), Hex("12 34 5A 01 00 C8 51 58 2D 37 D0"));
    ASSERT_EQ(sim.Command("inputs 0x12345678"), "ok");
    EXPECT_EQ(exchange(Hex("00 07 A5 01 00 40 00 00 00 00 00 1A")), Hex("00 07 5A 01 00 00 78 56 34 12 91"));
    EXPECT_EQ(sim.Command("inputs banana"), "error bad number");
    EXPECT_TRUE(sim.Stop());
}

TEST(QxsimProcess, ModbusOnThePseudoTerminal) {
    Simulator sim({"--no-udp", "--protocol", "modbus", "--address", "5"});
    auto lines = sim.WaitReady();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("pty /dev/", 0), 0u) << lines[0];
    int fd = open(lines[0].substr(4).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    SetLine(fd, B9600);

    // Noise first: the module must still find the frame behind it.
    auto request = Hex("FF 00 05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2");
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(ReadWithin(fd, 14, 2s), Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF"));
    close(fd);
    EXPECT_TRUE(sim.Stop());
}

TEST(QxsimProcess, PseudoTerminalCarriesOnlyTheSpeedInForce) {
    Simulator sim({"--no-udp", "--speed", "5"});
    auto lines = sim.WaitReady();
    ASSERT_EQ(lines.size(), 1u);
    int fd = open(lines[0].substr(4).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const auto request = Hex("A5 01 C8 00 00 00 00 00 00 92");

    // 9600 Bd on the line, 19200 in force: a real wire garbles every character.
    SetLine(fd, B9600);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ReadWithin(fd, 9, 300ms).empty());

    SetLine(fd, B19200);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(ReadWithin(fd, 9, 2s), Hex("5A 01 00 C8 51 58 2D 37 D0"));
    close(fd);
    EXPECT_TRUE(sim.Stop());
}
