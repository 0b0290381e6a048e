// Starts the real qxsim, waits for its ready line, and talks to it over loopback UDP and over its
// pseudo-terminal, as the end-to-end tests will.
#include "Hex.h"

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
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace qxproto;
using namespace std::chrono_literals;

namespace {

class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        args.insert(args.begin(), QXSIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, QXSIM_PATH, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~Simulator() {
        if (pid_ > 0 && !Stop()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(in_);
    }

    // The next stdout line, or "" after the time limit.
    std::string Line(std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Lines up to "ready".
    std::vector<std::string> WaitReady() {
        std::vector<std::string> lines;
        for (std::string l = Line(); !l.empty() && l != "ready"; l = Line())
            lines.push_back(l);
        return lines;
    }

    std::string Command(const std::string& line) {
        std::string l = line + "\n";
        if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "";
        return Line();
    }

    // SIGTERM, then wait at most a second for a clean exit.
    bool Stop() {
        if (pid_ <= 0)
            return false;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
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

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto exchange = [&](const std::vector<uint8_t>& datagram) {
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
    close(s);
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
