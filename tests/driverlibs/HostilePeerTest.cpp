// The serial and UDP libraries against peers that flood, trickle, put noise before a good reply,
// stop reading or go away. Whatever the peer does, a call returns within its own time-out plus
// scheduling slack, and thousands of calls leave no descriptor behind. Peers live on
// pseudo-terminals and on 127.0.0.1 only.
#include "DriverLib.h"
#include "LoopbackUdp.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

// The libraries' send() resolves to this one, which the test program exports: while
// g_sendFailsWith is set, every send fails as a socket does after an ICMP "port unreachable" or a
// signal, however often it is tried again.
std::atomic<int> g_sendFailsWith{0};
std::atomic<long> g_failedSends{0};

extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    if (const int e = g_sendFailsWith.load()) {
        ++g_failedSends;
        errno = e;
        return -1;
    }
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return real(fd, data, size, flags);
}

using drvtest::DriverLib;
using drvtest::FromHex;
using drvtest::TempDir;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using testutil::BoundLoopbackSocket;
using testutil::PortOf;

constexpr int32_t kTimeoutMs = 300;
// What a call may take beyond its time-out here: wide enough for a loaded two-core machine and the
// sanitizers. The figures measured are printed with each case.
constexpr int64_t kSlackMs = 250;
constexpr int kCallsPerCase = 4;

int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A call's time less the time its thread spent ready to run but waiting for a processor (the
// kernel's scheduler statistics): what the library took, not what a loaded machine added.
class CallTime {
  public:
    CallTime() : start_(Clock::now()), waitedNs_(RunQueueNs()) {}
    Clock::time_point Start() const { return start_; }
    int64_t Ms() const { return ElapsedMs(start_) - (RunQueueNs() - waitedNs_) / 1000000; }

  private:
    static int64_t RunQueueNs() {
        std::ifstream f("/proc/thread-self/schedstat");
        long long running = 0, waiting = 0;
        f >> running >> waiting;
        return waiting;
    }
    Clock::time_point start_;
    int64_t waitedNs_;
};

void Report(const std::string& what, int64_t worstMs, int32_t timeoutMs) {
    std::printf("[ timing   ] %s: worst call %lld ms (less its waits for a processor), time-out %d ms, over "
                "by %lld ms\n",
                what.c_str(), static_cast<long long>(worstMs), timeoutMs,
                static_cast<long long>(worstMs - timeoutMs));
    testing::Test::RecordProperty("worst_call_ms", static_cast<int>(worstMs));
}

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// ---- the line -------------------------------------------------------------------------------------

// The module end of a pseudo-terminal, run by a behaviour on a thread of its own. The test keeps the
// library's end open too, so that the line stays up between connections and is raw from the start.
class HostileLine {
  public:
    using Behaviour = std::function<void(HostileLine&)>;

    HostileLine() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        slaveName_ = ptsname(master_);
        slave_ = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    ~HostileLine() {
        Stop();
        CloseModuleEnd();
        close(slave_);
    }

    const std::string& SlaveName() const { return slaveName_; }
    void Start(Behaviour b) {
        thread_ = std::thread([this, b = std::move(b)] { b(*this); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Stopped() const { return stop_; }

    // Writes what the line takes now; a full line drops the rest, as a flooding peer does not care.
    void Write(const Bytes& bytes) {
        if (master_ < 0) {
            return;
        }
        const ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            std::lock_guard lock(writesMutex_);
            writes_.push_back(Clock::now());
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 2);
        }
    }
    // When the peer put bytes on the line between from and to: a peer starved on a loaded machine
    // sends less than its behaviour says, and a call is judged by what it was sent.
    std::vector<Clock::time_point> WritesBetween(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(writesMutex_);
        std::vector<Clock::time_point> out;
        std::copy_if(writes_.begin(), writes_.end(), std::back_inserter(out),
                     [&](Clock::time_point t) { return t >= from && t <= to; });
        return out;
    }
    // Requests that have come in since the last call, as raw bytes.
    Bytes ReadRequests(int waitMs) {
        Bytes got;
        pollfd p{master_, POLLIN, 0};
        if (master_ >= 0 && poll(&p, 1, waitMs) > 0) {
            uint8_t buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                got.assign(buf, buf + n);
            }
        }
        return got;
    }
    // A module that stopped reading: the line towards it fills up until nothing more goes in, but
    // for room bytes that the module end takes away again.
    void FillTowardsModule(size_t room = 0) {
        const Bytes junk(4096, 0x00);
        while (write(slave_, junk.data(), junk.size()) > 0) {
        }
        uint8_t sink[64];
        for (size_t taken = 0; taken < room && master_ >= 0;) {
            const ssize_t n = read(master_, sink, std::min(sizeof sink, room - taken));
            if (n <= 0) {
                break;
            }
            taken += static_cast<size_t>(n);
        }
    }
    void CloseModuleEnd() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex writesMutex_;
    std::vector<Clock::time_point> writes_;
};

Bytes Pattern(const Bytes& unit, size_t size) {
    Bytes out;
    while (out.size() < size) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.resize(size);
    return out;
}

HostileLine::Behaviour Flood(Bytes unit) {
    return [unit = std::move(unit)](HostileLine& line) {
        const Bytes chunk = Pattern(unit, 256);
        while (!line.Stopped()) {
            line.Write(chunk);
            line.ReadRequests(0);
        }
    };
}

HostileLine::Behaviour RandomFlood() {
    return [](HostileLine& line) {
        std::mt19937 random(1410);
        Bytes chunk(256);
        while (!line.Stopped()) {
            std::generate(chunk.begin(), chunk.end(), [&] { return static_cast<uint8_t>(random()); });
            line.Write(chunk);
            line.ReadRequests(0);
        }
    };
}

// One byte at a time, never silent for longer than the interval.
HostileLine::Behaviour Trickle(std::chrono::microseconds interval, uint8_t byte) {
    return [interval, byte](HostileLine& line) {
        while (!line.Stopped()) {
            line.Write({byte});
            line.ReadRequests(0);
            std::this_thread::sleep_for(interval);
        }
    };
}

// Answers every request with noise in front of a good reply.
HostileLine::Behaviour ReplyAfterNoise(Bytes noise, Bytes reply) {
    return [out = [&] {
        Bytes b = noise;
        b.insert(b.end(), reply.begin(), reply.end());
        return b;
    }()](HostileLine& line) {
        while (!line.Stopped()) {
            if (!line.ReadRequests(20).empty()) {
                line.Write(out);
            }
        }
    };
}

struct LineCase {
    const char* name;
    const char* prefix; // KSER410 or KMSER410
    std::function<HostileLine::Behaviour()> behaviour;
    std::vector<int32_t> codes; // what each call may end in, the peer doing what its behaviour says;
                                // with 0 among them the peer answers each request
    bool fillTowardsModule = false;
    bool closeModuleEnd = false;
    size_t room = 0; // with fillTowardsModule: bytes the full line still takes
};

const Bytes kQuilinkReply = FromHex("5A 05 00 66 3F 3F 05 05 B3");
const Bytes kModbusReply = FromHex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");

const LineCase kLineCases[] = {
    // A line that never falls silent gets no request (52); one that pauses gets the request, and then
    // the damage is reported (51, 52; random bytes may even make a frame of another module, 53).
    {"QuilinkRandomFlood", "KSER410", RandomFlood, {51, 52, 53}},
    {"QuilinkFloodWithoutStartBytes", "KSER410", [] { return Flood({0x13}); }, {52}},
    {"QuilinkFloodOfStartBytes", "KSER410", [] { return Flood({0x5A}); }, {51, 52}},
    {"QuilinkFloodOfDamagedReplies",
     "KSER410",
     [] { return Flood(FromHex("5A 05 00 66 3F 3F 05 05 B4")); },
     {51, 52}},
    {"QuilinkTrickleNeverSilent",
     "KSER410",
     [] { return Trickle(std::chrono::microseconds(200), 0x13); },
     {52}},
    {"QuilinkTrickleEvery10ms", "KSER410", [] { return Trickle(milliseconds(10), 0x13); }, {52}},
    {"QuilinkNoiseBeforeAGoodReply",
     "KSER410",
     [] { return ReplyAfterNoise(FromHex("5A 00"), kQuilinkReply); },
     {0}},
    // A module that stopped reading may still take a request or not; either way nothing answers.
    {"QuilinkModuleStopsReading", "KSER410", [] { return HostileLine::Behaviour{}; }, {26, 50}, true},
    {"QuilinkModuleGone", "KSER410", [] { return HostileLine::Behaviour{}; }, {26, 50}, false, true},
    // A module that never reads, with room on the line for part of a request: the write is taken
    // in part and then waits, within the call's one time budget.
    {"QuilinkModuleNeverReadsPartOfARequestFits",
     "KSER410",
     [] { return HostileLine::Behaviour{}; },
     {26, 50},
     true,
     false,
     4},
    {"QuilinkModuleNeverReadsARequestFits",
     "KSER410",
     [] { return HostileLine::Behaviour{}; },
     {26, 50},
     true,
     false,
     64},
    {"ModbusRandomFlood", "KMSER410", RandomFlood, {51, 52, 53, 56}},
    {"ModbusFloodOfNoise", "KMSER410", [] { return Flood({0x13}); }, {52}},
    {"ModbusFloodOfLongCounts", "KMSER410", [] { return Flood(FromHex("01 45 00 FA")); }, {51, 52}},
    {"ModbusTrickleNeverSilent",
     "KMSER410",
     [] { return Trickle(std::chrono::microseconds(200), 0x13); },
     {52}},
    {"ModbusNoiseBeforeAGoodReply",
     "KMSER410",
     [] { return ReplyAfterNoise(FromHex("FF"), kModbusReply); },
     {0}},
    {"ModbusFalseLongCountBeforeAGoodReply",
     "KMSER410",
     [] { return ReplyAfterNoise(FromHex("01 45 00 20"), kModbusReply); },
     {0}},
    {"ModbusModuleStopsReading", "KMSER410", [] { return HostileLine::Behaviour{}; }, {26, 50}, true},
    {"ModbusModuleGone", "KMSER410", [] { return HostileLine::Behaviour{}; }, {26, 50}, false, true},
    {"ModbusModuleNeverReadsPartOfARequestFits",
     "KMSER410",
     [] { return HostileLine::Behaviour{}; },
     {26, 50},
     true,
     false,
     7},
    {"ModbusModuleNeverReadsARequestFits",
     "KMSER410",
     [] { return HostileLine::Behaviour{}; },
     {26, 50},
     true,
     false,
     64},
};

// The longest time without a byte from the peer between from and to.
template <class TimePoint, class Writes>
auto LongestPause(TimePoint from, TimePoint to, const Writes& writes) {
    decltype(to - from) longest{};
    for (const auto& w : writes) {
        longest = std::max(longest, w - from);
        from = w;
    }
    return std::max(longest, to - from);
}

class HostileLineTest : public testing::TestWithParam<LineCase> {
  protected:
    bool Modbus() const { return std::string(GetParam().prefix) == "KMSER410"; }

    int32_t Send(std::vector<int32_t>& reply) {
        int32_t status = -1;
        int32_t rc;
        if (Modbus()) {
            const std::vector<int32_t> request = {5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0};
            int32_t count = 0;
            rc = lib_->Entry<KdrvSendModbusFn>("Send")(handle_, request.data(), 12, reply.data(), &count,
                                                       &status);
        } else {
            std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0);
            const int32_t cells[] = {5, 102, 0, 0, 63, 63, 0, 0};
            std::copy(std::begin(cells), std::end(cells), request.begin());
            int32_t first = 0;
            rc = lib_->Entry<KdrvSendFn>("Send")(handle_, request.data(), reply.data(), &first, &status);
        }
        EXPECT_EQ(status, rc);
        return rc;
    }

    HostileLine line_;
    TempDir dir_;
    std::unique_ptr<DriverLib> lib_;
    int32_t handle_ = 0;
};

TEST_P(HostileLineTest, EveryCallEndsWithinItsTimeout) {
    const LineCase& c = GetParam();
    dir_.Write("kdrvports.conf", "COM3 = " + line_.SlaveName() + "\n");
    lib_ = std::make_unique<DriverLib>(c.prefix, dir_.Path());
    ASSERT_EQ(lib_->Entry<KdrvInitValueFn>("Init")(&handle_, 3), 0);
    const auto setConfig = [&] {
        return Modbus() ? lib_->Entry<KdrvSetConfigParityFn>("SetConfig")(handle_, 9600, kTimeoutMs, 2, 0)
                        : lib_->Entry<KdrvSetConfigFn>("SetConfig")(handle_, 9600, kTimeoutMs, 2);
    };
    ASSERT_EQ(setConfig(), 0);
    if (auto b = c.behaviour()) {
        line_.Start(std::move(b));
    }
    if (c.fillTowardsModule) {
        line_.FillTowardsModule(c.room);
    }
    if (c.closeModuleEnd) {
        line_.CloseModuleEnd();
    }
    // The silence a library waits for before its request: 2 ms for Quilink-2, 3.5 characters of 11
    // bits at 9600 Bd for Modbus RTU.
    const auto silence = Modbus() ? std::chrono::microseconds(4010) : std::chrono::microseconds(2000);
    const bool answers = std::find(c.codes.begin(), c.codes.end(), 0) != c.codes.end();
    int64_t worst = 0;
    for (int i = 0; i < kCallsPerCase; ++i) {
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -5);
        const CallTime call;
        const auto start = call.Start();
        const int32_t rc = Send(reply);
        const auto end = Clock::now();
        worst = std::max(worst, call.Ms());
        // A time-out is the right answer also when the peer, starved, sent nothing a call could
        // take: no answer before the call's deadline, or a line left quiet from its last byte for long
        // enough that a request went out and nothing followed it. Bytes come too late for a call that
        // was itself kept off the processor when its deadline passed by as long as it returned late.
        const auto deadline = start + milliseconds(kTimeoutMs);
        const auto late = end > deadline ? end - deadline : Clock::duration{};
        const auto heard = std::min(end, deadline) - late;
        const auto writes = line_.WritesBetween(start, heard);
        // A line quiet for the silence at any moment before the deadline let the request out, also
        // when the call returned late or the starved peer paused in the middle of its bytes; what
        // followed is no reply.
        const auto untilDeadline = line_.WritesBetween(start, std::min(end, deadline));
        const auto pause = LongestPause(start, std::min(end, deadline), untilDeadline);
        const bool quiet =
            answers ? writes.empty()
                    : pause >= silence || heard - (writes.empty() ? start : writes.back()) >= silence;
        std::vector<int32_t> codes = c.codes;
        if (quiet && rc == 50 && std::find(codes.begin(), codes.end(), 50) == codes.end()) {
            codes.push_back(50);
            std::printf("[ peer     ] call %d: time-out after the peer went quiet (%zu writes)\n", i,
                        writes.size());
        }
        const auto lastMs = [&] {
            return writes.empty() ? -1.0
                                  : std::chrono::duration<double, std::milli>(writes.back() - start).count();
        };
        EXPECT_NE(std::find(codes.begin(), codes.end(), rc), codes.end())
            << "call " << i << ": " << rc << "; the peer's bytes before " << (heard - start) / milliseconds(1)
            << " ms: " << writes.size() << " writes, the last at " << lastMs() << " ms, the longest pause "
            << std::chrono::duration<double, std::milli>(pause).count() << " ms";
        if (rc == 0) {
            EXPECT_EQ(reply[Modbus() ? 8 : 0], 0x3F);
        }
    }
    // Every other entry point answers at once, whatever the line does; a line that has gone refuses
    // its settings.
    const CallTime call;
    const int32_t configured = setConfig();
    EXPECT_TRUE(configured == 0 || (c.closeModuleEnd && configured == 25)) << configured;
    int32_t speed = 0, timeout = 0, fourth = 0, parity = 0;
    EXPECT_EQ(Modbus() ? lib_->Entry<KdrvGetConfigParityFn>("GetConfig")(handle_, &speed, &timeout, &fourth,
                                                                         &parity)
                       : lib_->Entry<KdrvGetConfigFn>("GetConfig")(handle_, &speed, &timeout, &fourth),
              0);
    EXPECT_EQ(lib_->Entry<KdrvDoneFn>("Done")(&handle_), 0);
    worst = std::max(worst, call.Ms());
    line_.Stop();
    Report(c.name, worst, kTimeoutMs);
    EXPECT_LE(worst, kTimeoutMs + kSlackMs);
}

INSTANTIATE_TEST_SUITE_P(Peer, HostileLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the mapping file -----------------------------------------------------------------------------

struct MapFileCase {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::string& mapping)> make;
    bool mapped; // whether COM251 reaches the pseudo-terminal
};

const MapFileCase kMapFileCases[] = {
    {"RegularFile", [](const auto& f, const auto& m) { std::ofstream(f) << m; }, true},
    {"LinkToARegularFile",
     [](const auto& f, const auto& m) {
         std::ofstream(f.string() + ".real") << m;
         std::filesystem::create_symlink(f.string() + ".real", f);
     },
     true},
    {"LargestAccepted",
     [](const auto& f, const auto& m) {
         std::ofstream(f) << m << std::string(64 * 1024 - m.size() - 1, '#') << '\n';
     },
     true},
    {"TooLarge",
     [](const auto& f, const auto& m) { std::ofstream(f) << m << std::string(64 * 1024, '#') << '\n'; },
     false},
    {"Fifo", [](const auto& f, const auto&) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, false},
    {"Folder", [](const auto& f, const auto&) { std::filesystem::create_directory(f); }, false},
};

class MapFileTest : public testing::TestWithParam<MapFileCase> {};

TEST_P(MapFileTest, OnlyABoundedRegularFileIsRead) {
    if (access("/dev/ttyS250", F_OK) == 0) {
        GTEST_SKIP() << "this machine has a /dev/ttyS250";
    }
    HostileLine line;
    TempDir dir;
    const auto file = dir.Path() / "kdrvports.conf";
    GetParam().make(file, "COM251 = " + line.SlaveName() + "\n");
    DriverLib lib("KSER410", dir.Path());
    int32_t handle = 0;
    auto init =
        std::async(std::launch::async, [&] { return lib.Entry<KdrvInitValueFn>("Init")(&handle, 251); });
    if (init.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "_Init blocks on the mapping file";
        // Lets a reader blocked on the FIFO go, so that the test can end.
        close(open(file.c_str(), O_WRONLY | O_NONBLOCK));
    }
    const int32_t rc = init.get();
    // Without a usable mapping COM251 is /dev/ttyS250, which does not exist here.
    EXPECT_EQ(rc, GetParam().mapped ? 0 : 21);
    if (rc == 0) {
        EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MapFileTest, testing::ValuesIn(kMapFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the converter --------------------------------------------------------------------------------

Bytes GoodDatagram(const Bytes& request) {
    Bytes d = {request[0], request[1], 0x5A, request[3], 0, request[4], 0x11, 0x22, 0x33, 0x44};
    uint8_t sum = 0;
    for (size_t i = 2; i < d.size(); ++i) {
        sum = static_cast<uint8_t>(sum + d[i]);
    }
    d.push_back(static_cast<uint8_t>(-sum));
    return d;
}

// A converter that, once it knows the library's address, sends what its behaviour makes: without
// pause for a flood, or as the answer to each request.
class HostileConverter {
  public:
    // request: the last request seen (empty before the first); sends go to the library.
    using Behaviour = std::function<void(const Bytes& request, const std::function<void(const Bytes&)>& send,
                                         std::mt19937& random)>;

    HostileConverter(Behaviour b, bool flood)
        : fd_(BoundLoopbackSocket()), behaviour_(std::move(b)), flood_(flood) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HostileConverter() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    uint16_t Port() const { return port_; }
    // Whether a datagram made from a request seen after from went out before to.
    bool AnsweredBetween(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(sentMutex_);
        return std::any_of(sent_.begin(), sent_.end(),
                           [&](const auto& s) { return s.first >= from && s.second <= to; });
    }

  private:
    void Run() {
        std::mt19937 random(1410);
        Bytes request;
        sockaddr_in client{};
        bool known = false;
        Clock::time_point requestSeen{};
        const auto send = [&](const Bytes& d) {
            if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                       sizeof client) > 0) {
                std::lock_guard lock(sentMutex_);
                sent_.push_back({requestSeen, Clock::now()});
            }
        };
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, flood_ && known ? 0 : 20) > 0) {
                Bytes buf(2048);
                socklen_t len = sizeof client;
                const ssize_t n =
                    recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
                if (n > 0) {
                    requestSeen = Clock::now();
                    buf.resize(static_cast<size_t>(n));
                    request = buf;
                    known = true;
                    if (!flood_) {
                        behaviour_(request, send, random);
                    }
                }
            }
            if (flood_ && known) {
                behaviour_(request, send, random);
            }
        }
    }

    int fd_;
    uint16_t port_ = PortOf(fd_);
    Behaviour behaviour_;
    bool flood_;
    std::atomic<bool> stop_{false};
    std::mutex sentMutex_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sent_; // request seen, datagram sent
    std::thread thread_;
};

struct UdpCase {
    const char* name;
    HostileConverter::Behaviour behaviour;
    bool flood;
    std::vector<int32_t> codes;
};

void RandomDatagram(const Bytes&, const std::function<void(const Bytes&)>& send, std::mt19937& random) {
    Bytes d(random() % 40);
    std::generate(d.begin(), d.end(), [&] { return static_cast<uint8_t>(random()); });
    send(d);
}

const UdpCase kUdpCases[] = {
    {"RandomDatagramFlood", RandomDatagram, true, {50, 51, 52, 53}},
    {"OversizedDatagramFlood",
     [](const Bytes& r, const auto& send, std::mt19937&) {
         Bytes d = GoodDatagram(r);
         d.resize(60000, 0);
         send(d);
     },
     true,
     {52}},
    {"FloodOfDamagedRepliesToTheRequestInFlight",
     [](const Bytes& r, const auto& send, std::mt19937&) {
         Bytes d = GoodDatagram(r);
         d.back() ^= 1;
         send(d);
     },
     true,
     {51}},
    {"RandomDatagramsBeforeAGoodReply",
     [](const Bytes& r, const auto& send, std::mt19937& random) {
         for (int i = 0; i < 50; ++i) {
             RandomDatagram(r, send, random);
         }
         Bytes big(9000, 0x5A);
         send(big);
         send(GoodDatagram(r));
     },
     false,
     {0}},
};

class HostileConverterTest : public testing::TestWithParam<UdpCase> {};

int32_t UdpSend(const DriverLib& lib, int32_t handle, std::vector<int32_t>& reply) {
    std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0);
    request[0] = 1;
    request[2] = 64;
    int32_t first = 0, status = -1;
    const int32_t rc = lib.Entry<KdrvSendFn>("Send")(handle, request.data(), reply.data(), &first, &status);
    EXPECT_EQ(status, rc);
    return rc;
}

int32_t UdpInit(const DriverLib& lib, uint16_t port, int32_t timeout, int32_t* handle) {
    KdrvBlock block{};
    block.cells[1] = port;
    block.cells[2] = timeout;
    block.cells[3] = 4;
    block.ipText = "127.0.0.1";
    return lib.Entry<KdrvInitBlockFn>("Init")(handle, &block);
}

TEST_P(HostileConverterTest, EveryCallEndsWithinItsTimeout) {
    HostileConverter peer(GetParam().behaviour, GetParam().flood);
    DriverLib lib("KNX1410");
    int32_t handle = 0;
    ASSERT_EQ(UdpInit(lib, peer.Port(), kTimeoutMs, &handle), 0);
    int64_t worst = 0;
    for (int i = 0; i < kCallsPerCase; ++i) {
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -5);
        const CallTime call;
        const auto start = call.Start();
        const int32_t rc = UdpSend(lib, handle, reply);
        worst = std::max(worst, call.Ms());
        // A converter starved on a loaded machine that sent nothing for this request leaves the
        // call nothing but its time-out.
        std::vector<int32_t> codes = GetParam().codes;
        if (rc == 50 && !peer.AnsweredBetween(start, Clock::now()) &&
            std::find(codes.begin(), codes.end(), 50) == codes.end()) {
            codes.push_back(50);
            std::printf("[ peer     ] call %d: time-out, the converter sent nothing for it\n", i);
        }
        EXPECT_NE(std::find(codes.begin(), codes.end(), rc), codes.end()) << "call " << i << ": " << rc;
        if (rc == 0) {
            EXPECT_EQ(reply[0], 0x11);
        }
    }
    const CallTime call;
    EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
    worst = std::max(worst, call.Ms());
    Report(GetParam().name, worst, kTimeoutMs);
    EXPECT_LE(worst, kTimeoutMs + kSlackMs);
}

INSTANTIATE_TEST_SUITE_P(Peer, HostileConverterTest, testing::ValuesIn(kUdpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A send refused again and again (a stream of "port unreachable" reports, or signals) is tried
// again only while the call's time budget lasts.
TEST(HostileConverter, SendThatKeepsFailingEndsWithinTheTimeout) {
    HostileConverter peer([](const Bytes& r, const auto& send, std::mt19937&) { send(GoodDatagram(r)); },
                          false);
    DriverLib lib("KNX1410");
    int32_t handle = 0;
    ASSERT_EQ(UdpInit(lib, peer.Port(), kTimeoutMs, &handle), 0);
    int64_t worst = 0;
    for (const int error : {ECONNREFUSED, EINTR}) {
        g_sendFailsWith = error;
        g_failedSends = 0;
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -5);
        const CallTime call;
        const int32_t rc = UdpSend(lib, handle, reply);
        g_sendFailsWith = 0;
        worst = std::max(worst, call.Ms());
        EXPECT_EQ(rc, 35) << error;
        EXPECT_GT(g_failedSends.load(), 1) << "the refused send was tried again";
    }
    // The same connection works again once sends go through.
    std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -5);
    EXPECT_EQ(UdpSend(lib, handle, reply), 0);
    EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
    Report("SendThatKeepsFailing", worst, kTimeoutMs);
    EXPECT_LE(worst, kTimeoutMs + kSlackMs);
}

TEST(HostileConverter, ConverterThatWentAwayIsSilence) {
    int port = 0;
    {
        HostileConverter gone([](const Bytes&, const auto&, std::mt19937&) {}, false);
        port = gone.Port();
    }
    DriverLib lib("KNX1410");
    int32_t handle = 0;
    ASSERT_EQ(UdpInit(lib, static_cast<uint16_t>(port), kTimeoutMs, &handle), 0);
    int64_t worst = 0;
    for (int i = 0; i < kCallsPerCase; ++i) {
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -5);
        const CallTime call;
        EXPECT_EQ(UdpSend(lib, handle, reply), 50);
        worst = std::max(worst, call.Ms());
    }
    EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
    Report("ConverterThatWentAway", worst, kTimeoutMs);
    EXPECT_LE(worst, kTimeoutMs + kSlackMs);
}

// ---- descriptors ----------------------------------------------------------------------------------

TEST(Descriptors, ThousandsOfCallsLeaveNoneBehind) {
    constexpr int kRounds = 1000;
    HostileLine line;
    line.Start(Trickle(milliseconds(1), 0x5A));
    HostileConverter peer(RandomDatagram, true);
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
    dir.Write("kdrvports.conf", "COM3 = " + line.SlaveName() + "\nCOM4 = " + (dir.Path() / "fifo").string() +
                                    "\nCOM5 = " + (dir.Path() / "missing").string() + "\n");
    DriverLib serial("KSER410", dir.Path());
    DriverLib lan("KNX1410");
    const size_t before = OpenDescriptors();
    for (int i = 0; i < kRounds; ++i) {
        int32_t handle = 0;
        ASSERT_EQ(serial.Entry<KdrvInitValueFn>("Init")(&handle, 3), 0);
        ASSERT_EQ(serial.Entry<KdrvSetConfigFn>("SetConfig")(handle, 115200, 1, 2), 0);
        std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0), reply(KDRV_BUFFER_CELLS, 0);
        int32_t first = 0, status = 0;
        EXPECT_NE(serial.Entry<KdrvSendFn>("Send")(handle, request.data(), reply.data(), &first, &status), 0);
        ASSERT_EQ(serial.Entry<KdrvDoneFn>("Done")(&handle), 0);
        EXPECT_EQ(serial.Entry<KdrvInitValueFn>("Init")(&handle, 4), 22);
        EXPECT_EQ(serial.Entry<KdrvInitValueFn>("Init")(&handle, 5), 21);

        ASSERT_EQ(UdpInit(lan, peer.Port(), 1, &handle), 0);
        EXPECT_NE(UdpSend(lan, handle, reply), 0);
        ASSERT_EQ(lan.Entry<KdrvDoneFn>("Done")(&handle), 0);
    }
    line.Stop();
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
