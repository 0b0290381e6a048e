// KNX1410 against a fake LAN converter on 127.0.0.1.
#include "DriverLib.h"
#include "LoopbackUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using drvtest::DriverLib;
using drvtest::FromHex;
using drvtest::Hex;
using Bytes = std::vector<uint8_t>;

namespace {

using testutil::BoundLoopbackSocket;
using testutil::PortOf;

// Handed to Init as cells[2]. The elapsed-time checks below accept 295 to 699 ms around it.
constexpr int32_t kTimeoutMs = 300;

// A datagram to send back, built from the request datagram; fromOtherPort sends it from a second socket.
struct Answer {
    // Called on the converter's thread while its mutex is held, so a build function that called
    // Script, Requests or SendToClient would deadlock.
    std::function<Bytes(const Bytes& request)> build;
    bool fromOtherPort = false;
};

// The reply datagram: transaction id, start, address, status, D1..D5, check.
Bytes Reply(uint8_t txHigh, uint8_t txLow, uint8_t address, uint8_t status, const Bytes& data,
            int checkError = 0) {
    Bytes datagram = {txHigh, txLow, 0x5A, address, status};
    for (uint8_t b : data) {
        datagram.push_back(b);
    }
    // The transaction id stays outside the check, as the loop starts at index 2. Negating the sum
    // makes the bytes from the start byte through the check add up to 0 modulo 256. For 5A 01 00
    // C8 51 58 2D 37 the sum is 0x230, kept as 0x30, so the check is 0xD0. A checkError of 1
    // breaks that rule.
    uint8_t sum = 0;
    for (size_t i = 2; i < datagram.size(); ++i) {
        sum = static_cast<uint8_t>(sum + datagram[i]);
    }
    datagram.push_back(static_cast<uint8_t>(-sum + checkError));
    return datagram;
}

// Echoes the request's address, and its byte 4 as D1, so the request must hold at least five
// bytes. The values 11 22 33 44 let a test see that this answer was the one accepted.
Bytes GoodReply(const Bytes& request) {
    return Reply(request[0], request[1], request[3], 0, {request[4], 0x11, 0x22, 0x33, 0x44});
}

class FakeConverter {
  public:
    // Both sockets are bound before the thread starts, so Port() works as soon as the constructor
    // returns and Run finds the other members already constructed.
    FakeConverter() : fd_(BoundLoopbackSocket()), other_(BoundLoopbackSocket()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeConverter() {
        // The order matters. Run notices stop_ after at most one 20 ms poll, and the sockets close
        // after the join so that the thread cannot poll a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    uint16_t Port() const { return PortOf(fd_); }

    // Replaces the whole list. Answers are not used up: the same ones go out, in order, for each
    // later request until the next call.
    void Script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    // Run holds the mutex from recording a request until its answers are sent, so a caller that
    // already has its reply finds the request here. The result is a copy and can be examined while
    // the thread keeps running.
    std::vector<Bytes> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Straight to the library's socket, outside any exchange.
    void SendToClient(const Bytes& datagram) {
        // client_ is the sender of the latest request, so one request must have arrived before
        // this is called.
        std::lock_guard lock(mutex_);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
               sizeof client_);
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_ even when no datagram comes.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            Bytes buf(2048);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                continue;
            }
            // Cut to the received length; otherwise the recorded request would keep its 2048 bytes
            // and the comparison with the expected hex text would fail.
            buf.resize(static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            client_ = from;
            requests_.push_back(buf);
            for (const Answer& a : answers_) {
                const Bytes out = a.build(buf);
                sendto(a.fromOtherPort ? other_ : fd_, out.data(), out.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        }
    }

    int fd_;
    int other_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<Bytes> requests_;
    sockaddr_in client_{};
    std::thread thread_;
};

struct Exchange {
    int32_t result = -1;
    int32_t status = -1;
    int32_t firstByte = -1;
    // A cell that still holds -5 after Send was not written by the library. The -1 values above
    // serve the same purpose.
    std::vector<int32_t> reply = std::vector<int32_t>(KDRV_BUFFER_CELLS, -5);
    std::chrono::milliseconds elapsed{};
};

class LanTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.Loaded());
        ASSERT_EQ(Init("127.0.0.1", peer_.Port(), kTimeoutMs, 4, &handle_), 0);
        ASSERT_NE(handle_, 0);
    }
    void TearDown() override {
        // After a failed Init there may be no handle, and then there is nothing to release.
        if (handle_ != 0) {
            EXPECT_EQ(lib_.Entry<KdrvDoneFn>("Done")(&handle_), 0);
            EXPECT_EQ(handle_, 0);
        }
    }

    int32_t Init(const char* ip, int32_t port, int32_t timeout, int32_t version, int32_t* handle) {
        KdrvBlock block{};
        block.cells[1] = port;
        block.cells[2] = timeout;
        block.cells[3] = version;
        block.ipText = ip;
        return lib_.Entry<KdrvInitBlockFn>("Init")(handle, &block);
    }

    Exchange Send(const std::vector<int32_t>& request) {
        Exchange e;
        // A request may be shorter than the buffer, in which case the remaining cells stay 0. It
        // must not be longer than KDRV_BUFFER_CELLS, because the copy below has no bound of its
        // own.
        std::vector<int32_t> cells(KDRV_BUFFER_CELLS, 0);
        std::copy(request.begin(), request.end(), cells.begin());
        const auto start = std::chrono::steady_clock::now();
        e.result =
            lib_.Entry<KdrvSendFn>("Send")(handle_, cells.data(), e.reply.data(), &e.firstByte, &e.status);
        e.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return e;
    }

    DriverLib lib_{"KNX1410"};
    FakeConverter peer_;
    int32_t handle_ = 0;
};

TEST_F(LanTest, ExchangesTheDocumentedDatagrams) {
    peer_.Script({{[](const Bytes& r) { return Reply(r[0], r[1], 1, 0, {0xC8, 0x51, 0x58, 0x2D, 0x37}); }}});
    const Exchange e = Send({1, 200, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.firstByte, 0xC8);
    // D1 lands in firstByte and D2..D5 in the first four reply cells. The fifth must keep its -5.
    EXPECT_EQ(std::vector<int32_t>(e.reply.begin(), e.reply.begin() + 5),
              (std::vector<int32_t>{'Q', 'X', '-', '7', -5}));
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The two id bytes are skipped because the library chooses them. The check covers the rest: A5
    // + 01 + C8 is 0x16E, kept as 0x6E, and 0x100 - 0x6E is 0x92.
    EXPECT_EQ(Hex(Bytes(requests[0].begin() + 2, requests[0].end())), "A5 01 C8 00 00 00 00 00 00 92");
    // The check byte of the documented reply, not recomputed by this test.
    EXPECT_EQ(Hex(Reply(0x12, 0x34, 1, 0, {0xC8, 0x51, 0x58, 0x2D, 0x37})),
              "12 34 5A 01 00 C8 51 58 2D 37 D0");
}

struct Misbehaviour {
    const char* name;
    std::vector<Answer> answers;
    // Expected both as the return value of Send and in its status output.
    int32_t expected;
};

// The low id byte is one too high and wraps from FF to 00, so it cannot match. The 9s would show
// in the reply cells if the datagram were accepted.
Answer WrongTxId() {
    return {[](const Bytes& r) {
        return Reply(r[0], static_cast<uint8_t>(r[1] + 1), r[3], 0, {r[4], 9, 9, 9, 9});
    }};
}
// Id, address and check are right, so the source port is the one thing that gives it away.
Answer Spoofed() {
    return {[](const Bytes& r) { return Reply(r[0], r[1], r[3], 0, {r[4], 9, 9, 9, 9}); }, true};
}
Answer BadCheck() {
    return {[](const Bytes& r) { return Reply(r[0], r[1], r[3], 0, {r[4], 9, 9, 9, 9}, 1); }};
}
Answer Good() {
    return {GoodReply};
}

std::vector<Answer> Times(int n, const Answer& a) {
    return std::vector<Answer>(static_cast<size_t>(n), a);
}

// A bad check, a wrong id or a wrong port does not end the wait: a good reply that follows still
// gives 0. With no good reply, 51 reports a bad check, 52 a bad form, and 50 that nothing matched
// in id and port.
const Misbehaviour kMisbehaviours[] = {
    {"Silence", {}, 50},
    {"FloodOfWrongTransactionIds", Times(50, WrongTxId()), 50},
    {"WrongTransactionIdThenGood", {WrongTxId(), Good()}, 0},
    {"SpoofedFromAnotherPort", {Spoofed()}, 50},
    {"SpoofedThenGood", {Spoofed(), Good()}, 0},
    {"BadCheck", {BadCheck()}, 51},
    {"BadCheckThenGood", {BadCheck(), Good()}, 0},
    {"TooShort", {{[](const Bytes& r) { return Bytes{r[0], r[1], 0x5A, r[3], 0, r[4]}; }}}, 52},
    {"TooLong",
     {{[](const Bytes& r) {
         Bytes b = GoodReply(r);
         // A zero byte leaves the sum at 0, so the length is the only fault.
         b.push_back(0);
         return b;
     }}},
     52},
    {"RequestStartByte",
     {{[](const Bytes& r) {
         Bytes b = GoodReply(r);
         b[2] = 0xA5;
         // The start byte rose by 0x4B, so the check drops by 0x4B and the sum stays 0. That
         // leaves the start byte as the only fault.
         b.back() = static_cast<uint8_t>(b.back() - (0xA5 - 0x5A));
         return b;
     }}},
     52},
    {"OtherModuleAddress",
     {{[](const Bytes& r) {
         return Reply(r[0], r[1], 9, 0, {r[4], 1, 2, 3, 4});
     }}},
     53},
    {"ModuleStatusUnknownItem",
     {{[](const Bytes& r) {
         return Reply(r[0], r[1], r[3], 2, {r[4], 0, 0, 0, 0});
     }}},
     72},
    {"ModuleStatusBeyondTheKnown",
     {{[](const Bytes& r) {
         // Status 200 ends in the general code 70, while status 2 above has its own code, 72.
         return Reply(r[0], r[1], r[3], 200, {0, 0, 0, 0, 0});
     }}},
     70},
};

class LanMisbehaviourTest : public LanTest, public testing::WithParamInterface<Misbehaviour> {};

TEST_P(LanMisbehaviourTest, OnlyTheReplyToTheRequestInFlightCounts) {
    peer_.Script(GetParam().answers);
    const Exchange e = Send({1, 0, 64, 0, 0, 0, 0, 0});
    EXPECT_EQ(e.result, GetParam().expected);
    EXPECT_EQ(e.status, GetParam().expected);
    if (GetParam().expected == 0) {
        EXPECT_EQ(e.firstByte, 0);
        EXPECT_EQ(std::vector<int32_t>(e.reply.begin(), e.reply.begin() + 4),
                  (std::vector<int32_t>{0x11, 0x22, 0x33, 0x44}));
    } else {
        // Unlike the reply cells, firstByte is written on failure too: it goes from -1 to 0.
        EXPECT_EQ(e.firstByte, 0);
        EXPECT_EQ(e.reply[0], -5) << "a failed exchange leaves the reply cells alone";
    }
    // Never past the time-out by more than scheduling noise, however many datagrams arrive.
    EXPECT_LT(e.elapsed.count(), kTimeoutMs + 400);
    // These codes are settled when the time runs out, so Send must last at least 295 ms. Code 53
    // and the module status codes have no lower bound here.
    if (GetParam().expected >= 50 && GetParam().expected <= 52) {
        EXPECT_GE(e.elapsed.count(), kTimeoutMs - 5) << "dropped datagrams must not end the wait early";
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, LanMisbehaviourTest, testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanTest, StaleDatagramsAreDroppedBeforeTheNextRequest) {
    peer_.Script({Good()});
    // This exchange also tells the converter where the library's socket is, which SendToClient
    // needs.
    ASSERT_EQ(Send({1, 0, 64, 0, 0, 0, 0, 0}).result, 0);
    const Bytes first = peer_.Requests().at(0);
    // A late duplicate that even carries the next transaction id: only a drain before sending drops it.
    for (int delta = 0; delta < 3; ++delta) {
        // Covers the id just used and the next two. Adding before splitting carries into the high
        // byte, so 12FF + 1 gives 1300, and the cast wraps FFFF to 0000.
        const auto tx = static_cast<uint16_t>((first[0] << 8 | first[1]) + delta);
        peer_.SendToClient(
            Reply(static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(tx), 1, 0, {0, 7, 7, 7, 7}));
    }
    const Exchange e = Send({1, 0, 64, 0, 0, 0, 0, 0});
    ASSERT_EQ(e.result, 0);
    // A stale datagram taken for the reply would put 7 here.
    EXPECT_EQ(e.reply[0], 0x11);
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(Hex(Bytes(requests[0].begin(), requests[0].begin() + 2)),
              Hex(Bytes(requests[1].begin(), requests[1].begin() + 2)))
        << "every request takes a new transaction id";
}

TEST_F(LanTest, SetConfigTakesAnySpeedAndKeepsTheBlockTimeout) {
    // The 50 passed as time-out is not taken over, while the speed and the fourth value come back
    // as set.
    EXPECT_EQ(lib_.Entry<KdrvSetConfigFn>("SetConfig")(handle_, 12345, 50, 2), 0);
    int32_t speed = 0, timeout = 0, fourth = 0;
    ASSERT_EQ(lib_.Entry<KdrvGetConfigFn>("GetConfig")(handle_, &speed, &timeout, &fourth), 0);
    EXPECT_EQ(speed, 12345);
    EXPECT_EQ(timeout, kTimeoutMs);
    EXPECT_EQ(fourth, 2);
}

struct InitCase {
    const char* name;
    const char* ip;
    int32_t port;
    int32_t timeout;
    int32_t version;
    int32_t expected;
};

// Each failing row spoils one field, so the code identifies it: 30 for the address text, 31 for
// the port, 32 for the time-out and 33 for the IP version.
const InitCase kInitCases[] = {
    {"Loopback", "127.0.0.1", 5000, 1000, 4, 0},
    {"NoText", nullptr, 5000, 1000, 4, 30},
    {"Empty", "", 5000, 1000, 4, 30},
    {"HostName", "localhost", 5000, 1000, 4, 30},
    {"ThreeParts", "127.0.1", 5000, 1000, 4, 30},
    {"OctetTooLarge", "127.0.0.256", 5000, 1000, 4, 30},
    {"TrailingBlank", "127.0.0.1 ", 5000, 1000, 4, 30},
    {"Ipv6", "::1", 5000, 1000, 4, 30},
    {"VeryLongText", "127.0.0.1111111111111111111111111111111111111111", 5000, 1000, 4, 30},
    {"PortZero", "127.0.0.1", 0, 1000, 4, 31},
    {"PortTooLarge", "127.0.0.1", 65536, 1000, 4, 31},
    {"TimeoutZero", "127.0.0.1", 5000, 0, 4, 32},
    {"IpVersion6", "127.0.0.1", 5000, 1000, 6, 33},
};

class LanInitTest : public testing::TestWithParam<InitCase> {};

TEST_P(LanInitTest, ChecksTheBlock) {
    DriverLib lib("KNX1410");
    KdrvBlock block{};
    block.cells[1] = GetParam().port;
    block.cells[2] = GetParam().timeout;
    block.cells[3] = GetParam().version;
    block.ipText = GetParam().ip;
    // Starts nonzero so that a 0 after a refused Init shows that the library cleared it.
    int32_t handle = 55;
    EXPECT_EQ(lib.Entry<KdrvInitBlockFn>("Init")(&handle, &block), GetParam().expected);
    if (GetParam().expected == 0) {
        EXPECT_NE(handle, 0);
        EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
    } else {
        EXPECT_EQ(handle, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, LanInitTest, testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
