// The gateway's Modbus TCP server against clients that misbehave on purpose, on raw loopback
// sockets: one that never reads its replies, one that trickles a request, silent ones that hold
// every place, faults that must close a connection before the log says so, a burst of connections
// that must not become a burst of log lines. The server's deadlines are shortened here; the waits
// are caps for a server that never acts, not measurements.
#include "Gateway.h"
#include "Log.h"
#include "RegisterMap.h"

#include "LoopbackUdp.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trivexd::Clock;
using trivexd::Gateway;
using trivexd::GatewayConfig;
using Bytes = std::vector<uint8_t>;

// Every log line, and a hook that runs in the logging thread at the moment the line is written.
class LogLines {
  public:
    LogLines() {
        trivexd::SetLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            if (hook_)
                hook_(line);
            lines_.push_back(line);
        });
    }
    ~LogLines() { trivexd::SetLogSink({}); }
    void Hook(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Whether a line matching pattern came within the wait.
    bool Wait(const std::string& pattern, std::chrono::milliseconds wait = 10s) {
        const auto end = Clock::now() + wait;
        while (Matching(pattern).empty())
            if (Clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(5ms);
        return true;
    }
    std::vector<std::string> Matching(const std::string& pattern) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (std::regex_search(l, std::regex(pattern)))
                out.push_back(l);
        return out;
    }

  private:
    std::mutex mutex_;
    std::function<void(const std::string&)> hook_;
    std::vector<std::string> lines_;
};

class Socket {
  public:
    explicit Socket(int port, int receiveBuffer = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in a = testutil::Loopback(port);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }
    bool Connected() const { return connected_; }
    bool Send(const Bytes& b) const {
        return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // One MBAP-framed reply; empty when the connection ended or nothing came within the wait.
    Bytes Reply(std::chrono::milliseconds wait = 5s) const {
        Bytes got;
        const auto end = Clock::now() + wait;
        while (got.size() < 6 || got.size() < 6u + (got[4] << 8 | got[5])) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return {};
            uint8_t b;
            if (recv(fd_, &b, 1, 0) != 1)
                return {};
            got.push_back(b);
        }
        return got;
    }
    // Whether the server closed the connection within the wait (end of stream or reset); what it
    // sent before is read and dropped.
    bool ClosedWithin(std::chrono::milliseconds wait) const {
        const auto end = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(std::max<long>(0, left.count()))) <= 0)
                return false;
            uint8_t sink[512];
            const ssize_t n = recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
    }
    uint16_t LocalPort() const { return testutil::PortOf(fd_); }

  private:
    int fd_;
    bool connected_ = false;
};

Bytes Frame(uint16_t tid, uint8_t unit, const Bytes& pdu) {
    Bytes f = {uint8_t(tid >> 8),       uint8_t(tid), 0, 0, uint8_t((pdu.size() + 1) >> 8),
               uint8_t(pdu.size() + 1), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

const Bytes kReadInputs = Frame(1, 1, {4, 0, 0, 0, 72}); // 72 input registers of unit 1

class HostileClients : public ::testing::Test {
  protected:
    LogLines log_;
    e2e::SimProcess sim_{TRIVEX_QXSIM, {"--udp-port", "0", "--no-pty"}};

    GatewayConfig Config() {
        GatewayConfig c;
        c.server.port = 0;
        c.server.idleTimeoutMs = 30000;
        trivexd::LineConfig l;
        l.name = "a";
        l.kind = 4;
        l.ip = "127.0.0.1";
        l.udpPort = sim_.UdpPort();
        l.timeoutMs = 300;
        c.lines = {l};
        trivexd::ModuleConfig m;
        m.name = "m";
        m.lineIndex = 0;
        m.address = 1;
        m.unitId = 1;
        c.modules = {m};
        return c;
    }

    // Started, with its module online.
    void Start(Gateway& g) {
        std::string error;
        ASSERT_TRUE(g.Start(error)) << error;
        const auto end = Clock::now() + 10s;
        while (!g.Snapshots().Get(0).online && Clock::now() < end)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(g.Snapshots().Get(0).online);
    }
};

TEST_F(HostileClients, ClientThatTakesNoRepliesIsDropped) {
    GatewayConfig c = Config();
    c.server.sendTimeoutMs = 300;
    Gateway g(c);
    Start(g);
    // Requests keep going out until the server's reply no longer fits; it must then give up on the
    // client instead of waiting in send() for good.
    Socket s(g.ModbusPort(), 4096);
    ASSERT_TRUE(s.Connected());
    Bytes burst;
    for (int i = 0; i < 64; ++i)
        burst.insert(burst.end(), kReadInputs.begin(), kReadInputs.end());
    bool dropped = false;
    const auto end = Clock::now() + 30s;
    while (!dropped && Clock::now() < end) {
        pollfd p{s.Fd(), POLLOUT, 0};
        poll(&p, 1, 100);
        if (p.revents & (POLLERR | POLLHUP)) {
            dropped = true;
        } else if (p.revents & POLLOUT) {
            const ssize_t n = send(s.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            dropped = n < 0 && (errno == EPIPE || errno == ECONNRESET);
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(log_.Wait("odpojen: nepřebírá odpovědi"));
    // The server goes on serving others.
    Socket other(g.ModbusPort());
    ASSERT_TRUE(other.Send(kReadInputs));
    EXPECT_EQ(other.Reply().size(), 9u + 144u);
    g.Stop();
}

TEST_F(HostileClients, BegunRequestMustBeWholeWithinItsDeadline) {
    GatewayConfig c = Config();
    c.server.frameTimeoutMs = 300;
    Gateway g(c);
    Start(g);
    // 123 registers written, one byte every 20 ms: each byte comes well within any per-byte
    // time-out, the whole request in 5 s. The server must close long before its last byte.
    Bytes pdu = {16, 0, 0, 0, 123, 246};
    pdu.resize(pdu.size() + 246, 0);
    const Bytes request = Frame(7, 1, pdu);
    Socket s(g.ModbusPort());
    ASSERT_TRUE(s.Connected());
    std::size_t sent = 0;
    bool closed = false;
    while (sent < request.size() && !closed) {
        closed = !s.Send({request[sent]}) || s.ClosedWithin(20ms);
        sent += closed ? 0 : 1;
    }
    EXPECT_TRUE(closed) << "the whole request went out, byte by byte";
    EXPECT_LT(sent, request.size());
    EXPECT_TRUE(log_.Wait("odpojen: požadavek nedokončen včas"));
    g.Stop();
}

TEST_F(HostileClients, AtTheLimitTheLongestIdleGivesWay) {
    GatewayConfig c = Config();
    c.server.maxClients = 2;
    Gateway g(c);
    Start(g);
    Socket active(g.ModbusPort());
    ASSERT_TRUE(active.Send(kReadInputs));
    ASSERT_FALSE(active.Reply().empty());
    // Half a request, never finished: it holds a place without ever having been served.
    Socket halfDone(g.ModbusPort());
    ASSERT_TRUE(halfDone.Send({0, 1, 0, 0, 0, 6, 1, 4}));
    Socket newcomer(g.ModbusPort());
    ASSERT_TRUE(newcomer.Send(kReadInputs));
    EXPECT_FALSE(newcomer.Reply().empty()) << "admitted at the limit";
    EXPECT_TRUE(halfDone.ClosedWithin(10s));
    ASSERT_TRUE(active.Send(kReadInputs));
    EXPECT_FALSE(active.Reply().empty()) << "the active client keeps its place";
    // Both places are now held by clients served a moment ago: a further one is refused.
    Socket refused(g.ModbusPort());
    EXPECT_TRUE(refused.ClosedWithin(10s));
    ASSERT_TRUE(newcomer.Send(kReadInputs));
    EXPECT_FALSE(newcomer.Reply().empty());
    g.Stop();
}

// A connection whose whole request is on its way is no idle one, even before the server has read a
// byte of it: a newcomer at the limit must not take its place, or a write would go unanswered and
// perhaps carried out all the same. The newcomer comes right behind, while the request still waits
// in the socket, as a burst of connections brings it.
TEST_F(HostileClients, AtTheLimitARequestOnItsWayKeepsItsPlace) {
    GatewayConfig c = Config();
    c.server.maxClients = 1;
    Gateway g(c);
    Start(g);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        Socket asking(g.ModbusPort());
        ASSERT_TRUE(asking.Send(kReadInputs));
        Socket newcomer(g.ModbusPort());
        EXPECT_FALSE(asking.Reply().empty()) << "the request on its way was answered";
        EXPECT_TRUE(newcomer.ClosedWithin(10s)) << "no idle place for the newcomer";
        // A frame of another protocol: the server closes the connection, and so frees the place for
        // the next round before this one ends.
        ASSERT_TRUE(asking.Send({0, 1, 0, 1, 0, 6, 1, 4, 0, 0, 0, 1}));
        EXPECT_TRUE(asking.ClosedWithin(10s));
        if (HasFailure())
            break;
    }
    g.Stop();
}

TEST_F(HostileClients, DroppedConnectionIsClosedBeforeTheLogSaysSo) {
    struct Case {
        const char* what;
        Bytes sent;
        const char* logged;
    };
    const Case cases[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 4, 0, 0, 0, 1}, "cizí protokol"},
        {"length beyond any request", {0, 1, 0, 0, 0x01, 0x00, 1, 4, 0, 0, 0, 1}, "chybná délka rámce"},
        {"half a request", {0, 1, 0, 0, 0, 6, 1, 4}, "požadavek nedokončen včas"},
        {"nothing", {}, "nečinnost"},
    };
    GatewayConfig c = Config();
    c.server.frameTimeoutMs = 200;
    c.server.idleTimeoutMs = 300;
    Gateway g(c);
    Start(g);
    for (const Case& k : cases) {
        Socket s(g.ModbusPort());
        ASSERT_TRUE(s.Connected()) << k.what;
        std::atomic<int> closedWhenLogged{-1};
        // Runs in the client's thread as it logs: the peer must already see the end of the stream.
        log_.Hook([&](const std::string& line) {
            if (line.find(std::to_string(s.LocalPort()) + " odpojen") != std::string::npos)
                closedWhenLogged = s.ClosedWithin(2s) ? 1 : 0;
        });
        if (!k.sent.empty()) {
            ASSERT_TRUE(s.Send(k.sent)) << k.what;
        }
        const auto end = Clock::now() + 10s;
        while (closedWhenLogged < 0 && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        log_.Hook({});
        EXPECT_EQ(closedWhenLogged, 1) << k.what;
        EXPECT_TRUE(log_.Wait(std::to_string(s.LocalPort()) + " odpojen: " + k.logged)) << k.what;
    }
    g.Stop();
}

TEST_F(HostileClients, AcceptedConnectionsHaveKeepalive) {
    Gateway g(Config());
    Start(g);
    Socket s(g.ModbusPort());
    ASSERT_TRUE(s.Send(kReadInputs));
    ASSERT_FALSE(s.Reply().empty());
    // The server's end of this connection, found among this process's descriptors.
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t n = sizeof local, m = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != g.ModbusPort() ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0 ||
            ntohs(peer.sin_port) != s.LocalPort())
            continue;
        int keepalive = 0;
        socklen_t size = sizeof keepalive;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
        EXPECT_EQ(keepalive, 1);
        int idle = 0;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
        EXPECT_GT(idle, 0);
        EXPECT_LE(idle, 60) << "a dead peer is found within about a minute";
        ++found;
    }
    EXPECT_EQ(found, 1);
    g.Stop();
}

TEST_F(HostileClients, BurstOfDropsIsSummedUpInTheLog) {
    GatewayConfig c = Config();
    c.server.maxClients = 1;
    Gateway g(c);
    Start(g);
    // Each connection takes the place of the one before: 49 drops of one cause.
    constexpr int kConnections = 50;
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(std::make_unique<Socket>(g.ModbusPort()));
        ASSERT_TRUE(sockets.back()->Connected());
    }
    for (int i = 0; i + 1 < kConnections; ++i)
        EXPECT_TRUE(sockets[std::size_t(i)]->ClosedWithin(10s)) << i;
    ASSERT_TRUE(sockets.back()->Send(kReadInputs));
    EXPECT_FALSE(sockets.back()->Reply().empty()) << "the last one holds the place";
    g.Stop(); // writes what is still counted
    const auto single = log_.Matching("odpojen: nečinný nejdéle");
    const auto sums = log_.Matching("^klienti odpojeni pro nová spojení: dalších");
    // One line per interval of 10 s, and a count of the rest.
    EXPECT_GE(single.size(), 1u);
    EXPECT_LE(single.size() + sums.size(), 8u);
    int counted = int(single.size());
    for (const auto& l : sums) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, std::regex("dalších (\\d+)×"))) << l;
        counted += std::stoi(m[1]);
    }
    EXPECT_EQ(counted, kConnections - 1);
}

} // namespace
