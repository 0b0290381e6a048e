// Several connections of the real libraries used from different threads at once, one thread per
// connection, as a gateway uses them: every reply reaches the call that asked for it, a slow line
// holds up no other, and lines opened and closed meanwhile disturb none of the others.
#include "DriverLib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using drvtest::DriverLib;
using drvtest::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int32_t kNotInitialised = 1;

// What every peer answers: D1 is the request's parameter, D2..D5 are its D1..D4. A reply that
// reached the wrong call shows in the values.
struct Expected {
    uint8_t parameter;
    std::array<uint8_t, 5> data;
};

// Runs answer on every request that a peer reads, on a thread of its own, until destroyed.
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
    explicit UdpPeer(std::chrono::milliseconds delay = {}, bool silent = false) {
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
        Bytes out = {in[0], in[1], 0x5A, in[3], 0, in[5], in[6], in[7], in[8], in[9]};
        uint8_t sum = 0;
        for (size_t i = 2; i < out.size(); ++i) {
            sum = static_cast<uint8_t>(sum + out[i]);
        }
        out.push_back(static_cast<uint8_t>(-sum));
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    int fd_ = -1;
};

uint16_t Crc16(const Bytes& bytes) {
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
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slaveName_ = ptsname(master_);
        // Held open so that the line stays up and raw between the library's connections.
        slave_ = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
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

enum class Line { Lan, Quilink, Modbus };

// One connection of one library, driven by one thread.
class Connection {
  public:
    Connection(const DriverLib& lib, Line line) : lib_(lib), line_(line) {}

    // LAN: the converter's port; serial: the COM number of the mapping file.
    int32_t Open(int32_t port, int32_t timeoutMs) {
        handle_ = 0;
        int32_t rc = 0;
        if (line_ == Line::Lan) {
            KdrvBlock block{};
            block.cells[1] = port;
            block.cells[2] = timeoutMs;
            block.cells[3] = 4;
            block.ipText = "127.0.0.1";
            rc = lib_.Entry<KdrvInitBlockFn>("Init")(&handle_, &block);
        } else {
            rc = lib_.Entry<KdrvInitValueFn>("Init")(&handle_, port);
        }
        if (rc != 0) {
            return rc;
        }
        if (line_ == Line::Modbus) {
            return lib_.Entry<KdrvSetConfigParityFn>("SetConfig")(handle_, 115200, timeoutMs, 2, 1);
        }
        return lib_.Entry<KdrvSetConfigFn>("SetConfig")(handle_, 115200, timeoutMs, 2);
    }

    int32_t Close() { return lib_.Entry<KdrvDoneFn>("Done")(&handle_); }

    // One exchange; empty when the reply is the one this request asked for, else what went wrong.
    std::string Exchange(const Expected& e, int32_t* result = nullptr) {
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -1);
        int32_t status = -1;
        int32_t rc = 0;
        int32_t first = -1;
        std::array<int32_t, 4> d{};
        if (line_ == Line::Modbus) {
            std::vector<int32_t> request = {1, 69, 0, 8, 1, 0, e.parameter};
            request.insert(request.end(), e.data.begin(), e.data.end());
            int32_t count = 0;
            rc = lib_.Entry<KdrvSendModbusFn>("Send")(handle_, request.data(), 12, reply.data(), &count, &status);
            first = reply[7];
            d = {reply[8], reply[9], reply[10], reply[11]};
        } else {
            std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0);
            request[0] = 1;
            request[2] = e.parameter;
            std::copy(e.data.begin(), e.data.end(), request.begin() + 3);
            rc = lib_.Entry<KdrvSendFn>("Send")(handle_, request.data(), reply.data(), &first, &status);
            d = {reply[0], reply[1], reply[2], reply[3]};
        }
        if (result) {
            *result = rc;
        }
        std::ostringstream problem;
        if (rc != 0 || status != 0) {
            problem << "result " << rc << " status " << status;
        } else if (first != e.parameter || d != std::array<int32_t, 4>{e.data[0], e.data[1], e.data[2], e.data[3]}) {
            problem << "reply of another request: D1 " << first << " for parameter " << int(e.parameter);
        }
        return problem.str();
    }

    int32_t handle() const { return handle_; }

  private:
    const DriverLib& lib_;
    Line line_;
    int32_t handle_ = 0;
};

// A pattern unique to the thread and the iteration.
Expected Pattern(int thread, int i) {
    return {static_cast<uint8_t>(thread), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                           static_cast<uint8_t>(thread * 37 + i), static_cast<uint8_t>(~i), 0}};
}

// The first problem a thread met, kept for the test's own thread to report.
class Problems {
  public:
    void Add(const std::string& where, const std::string& what) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (first_.empty()) {
            first_ = where + ": " + what;
        }
    }
    std::string First() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    std::mutex mutex_;
    std::string first_;
};

class Concurrent : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            quilinkPeers_.push_back(std::make_unique<PtyPeer>(false));
            modbusPeers_.push_back(std::make_unique<PtyPeer>(true));
        }
        std::string map;
        for (int i = 0; i < 2; ++i) {
            map += "COM" + std::to_string(11 + i) + "=" + quilinkPeers_[static_cast<size_t>(i)]->SlaveName() + "\n";
            map += "COM" + std::to_string(21 + i) + "=" + modbusPeers_[static_cast<size_t>(i)]->SlaveName() + "\n";
        }
        dir_.Write("kdrvports.conf", map);
        serial_ = std::make_unique<DriverLib>("KSER410", dir_.Path());
        modbus_ = std::make_unique<DriverLib>("KMSER410", dir_.Path());
        ASSERT_TRUE(lan_.Loaded() && serial_->Loaded() && modbus_->Loaded());
    }

    TempDir dir_;
    std::vector<std::unique_ptr<PtyPeer>> quilinkPeers_;
    std::vector<std::unique_ptr<PtyPeer>> modbusPeers_;
    DriverLib lan_{"KNX1410"};
    std::unique_ptr<DriverLib> serial_;
    std::unique_ptr<DriverLib> modbus_;
};

TEST_F(Concurrent, EveryLineOnItsOwnThreadGetsItsOwnReplies) {
    constexpr int kLanLines = 4;
    constexpr int kLanExchanges = 300;
    constexpr int kSerialExchanges = 60;
    std::vector<std::unique_ptr<UdpPeer>> udpPeers;
    for (int i = 0; i < kLanLines; ++i) {
        udpPeers.push_back(std::make_unique<UdpPeer>());
    }
    struct Job {
        const DriverLib* lib;
        Line line;
        int32_t port;
        int exchanges;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < kLanLines; ++i) {
        jobs.push_back({&lan_, Line::Lan, udpPeers[static_cast<size_t>(i)]->Port(), kLanExchanges});
    }
    for (int i = 0; i < 2; ++i) {
        jobs.push_back({serial_.get(), Line::Quilink, 11 + i, kSerialExchanges});
        jobs.push_back({modbus_.get(), Line::Modbus, 21 + i, kSerialExchanges});
    }

    Problems problems;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < jobs.size(); ++t) {
        threads.emplace_back([&, t] {
            const Job& job = jobs[t];
            const std::string name = "line " + std::to_string(t);
            Connection c(*job.lib, job.line);
            if (const int32_t rc = c.Open(job.port, 1000); rc != 0) {
                problems.Add(name, "open gave " + std::to_string(rc));
                ++opened; // no line waits for this one
                return;
            }
            // Every line is open before any exchanges: all handles are in the tables at once.
            ++opened;
            while (opened < static_cast<int>(jobs.size())) {
                std::this_thread::yield();
            }
            for (int i = 0; i < job.exchanges; ++i) {
                if (const std::string p = c.Exchange(Pattern(static_cast<int>(t), i)); !p.empty()) {
                    problems.Add(name + " exchange " + std::to_string(i), p);
                    break;
                }
            }
            if (const int32_t rc = c.Close(); rc != 0) {
                problems.Add(name, "close gave " + std::to_string(rc));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(problems.First(), "");
    for (const auto& peer : udpPeers) {
        EXPECT_EQ(peer->Requests(), kLanExchanges);
    }
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(quilinkPeers_[i]->Requests(), kSerialExchanges);
        EXPECT_EQ(modbusPeers_[i]->Requests(), kSerialExchanges);
    }
}

TEST_F(Concurrent, LinesOpenedAndClosedMeanwhileDisturbNoOther) {
    UdpPeer lanPeerA;
    UdpPeer lanPeerB;
    UdpPeer churnPeer;
    std::atomic<bool> churning{true};
    Problems problems;
    std::atomic<int> exchanges{0};

    // Lines that stay open and exchange until the churn ends.
    struct Steady {
        const DriverLib* lib;
        Line line;
        int32_t port;
    };
    const Steady steady[] = {{&lan_, Line::Lan, lanPeerA.Port()},
                             {&lan_, Line::Lan, lanPeerB.Port()},
                             {serial_.get(), Line::Quilink, 11},
                             {modbus_.get(), Line::Modbus, 21}};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::size(steady); ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "steady line " + std::to_string(t);
            Connection c(*steady[t].lib, steady[t].line);
            if (const int32_t rc = c.Open(steady[t].port, 1000); rc != 0) {
                problems.Add(name, "open gave " + std::to_string(rc));
                return;
            }
            for (int i = 0; churning; ++i) {
                if (const std::string p = c.Exchange(Pattern(static_cast<int>(t), i)); !p.empty()) {
                    problems.Add(name + " exchange " + std::to_string(i), p);
                    break;
                }
                ++exchanges;
            }
            if (const int32_t rc = c.Close(); rc != 0) {
                problems.Add(name, "close gave " + std::to_string(rc));
            }
        });
    }

    // Opens, uses and closes lines of all three libraries over and over, and tries each closed
    // handle once more.
    struct Churn {
        const DriverLib* lib;
        Line line;
        int32_t port;
    };
    const Churn churn[] = {{&lan_, Line::Lan, churnPeer.Port()},
                           {serial_.get(), Line::Quilink, 12},
                           {modbus_.get(), Line::Modbus, 22}};
    for (int round = 0; round < 60 && problems.First().empty(); ++round) {
        const Churn& ch = churn[round % 3];
        const std::string name = "churn round " + std::to_string(round);
        Connection c(*ch.lib, ch.line);
        if (const int32_t rc = c.Open(ch.port, 1000); rc != 0) {
            problems.Add(name, "open gave " + std::to_string(rc));
            break;
        }
        const int32_t handle = c.handle();
        if (const std::string p = c.Exchange(Pattern(9, round)); !p.empty()) {
            problems.Add(name, p);
        }
        if (const int32_t rc = c.Close(); rc != 0) {
            problems.Add(name, "close gave " + std::to_string(rc));
        }
        int32_t stale = handle;
        if (const int32_t rc = ch.lib->Entry<KdrvDoneFn>("Done")(&stale); rc != kNotInitialised) {
            problems.Add(name, "closing again gave " + std::to_string(rc));
        }
    }
    churning = false;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(problems.First(), "");
    EXPECT_GT(exchanges.load(), 0);
}

// Waits until flag is set, for at most a generous while; false if it never was.
bool WaitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return flag;
}

TEST_F(Concurrent, ALineWaitingForItsReplyHoldsUpNoOtherLine) {
    UdpPeer silentPeer({}, true);
    UdpPeer livePeer;
    Connection waiting(lan_, Line::Lan);
    ASSERT_EQ(waiting.Open(silentPeer.Port(), 1500), 0);
    Connection live(lan_, Line::Lan);
    ASSERT_EQ(live.Open(livePeer.Port(), 1000), 0);

    std::atomic<bool> sent{false};
    std::atomic<bool> returned{false};
    int32_t waitingResult = -1;
    std::thread t([&] {
        sent = true;
        waiting.Exchange(Pattern(1, 1), &waitingResult);
        returned = true;
    });
    ASSERT_TRUE(WaitFor(sent));
    // The waiting line's request is on its way before the other line starts.
    for (int i = 0; i < 200 && silentPeer.Requests() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(silentPeer.Requests(), 1);
    // The other line, and opening and closing a third, all go through while the first still waits.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(live.Exchange(Pattern(2, i)), "") << "exchange " << i;
    }
    Connection third(lan_, Line::Lan);
    ASSERT_EQ(third.Open(livePeer.Port(), 1000), 0);
    EXPECT_EQ(third.Close(), 0);
    EXPECT_FALSE(returned) << "the other line's exchanges waited for the silent line";
    t.join();
    EXPECT_EQ(waitingResult, 50); // no reply
    EXPECT_EQ(waiting.Close(), 0);
    EXPECT_EQ(live.Close(), 0);
}

TEST_F(Concurrent, ClosingALineWaitsForTheCallInProgressOnIt) {
    UdpPeer slowPeer(std::chrono::milliseconds(150));
    Connection c(lan_, Line::Lan);
    ASSERT_EQ(c.Open(slowPeer.Port(), 1000), 0);
    const int32_t handle = c.handle();
    std::string problem = "not run";
    std::thread t([&] { problem = c.Exchange(Pattern(3, 3)); });
    for (int i = 0; i < 200 && slowPeer.Requests() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(slowPeer.Requests(), 1);
    int32_t h = handle;
    EXPECT_EQ(lan_.Entry<KdrvDoneFn>("Done")(&h), 0);
    t.join();
    // The line was closed only after the call had its reply.
    EXPECT_EQ(problem, "");
    EXPECT_EQ(h, 0);
    EXPECT_EQ(c.Exchange(Pattern(3, 4)), "result 1 status 1");
}

} // namespace
