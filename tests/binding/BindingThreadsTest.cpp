// Lines on threads of their own, each with its own binding of the real LAN library (one of them the
// default binding), run the connection, the monitors' reads and the counter tick at once, while
// further bindings are opened and closed beside them.
#include "LoopbackPeers.h"
#include "data/Dekl.h"
#include "drivers/Connection.h"
#include "drivers/Kdrv410.h"
#include "drivers/MonitorExchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testutil::UdpPeer;

namespace {

// Lets a counter tick run straight through: it always agrees to go on, never asks for a stop, and
// its pauses return at once.
class QuietHost : public CounterHost {
  public:
    void ShowStatus(const std::string&) override {}
    bool LetMessagesRun() override { return true; }
    void ShowStartStop(bool) override {}
    void ShowCounter(int, uint32_t) override {}
    bool StopRequested() override { return false; }
    void Pause(unsigned) override {}
};

// Kind 4 selects the LAN library. Only the port differs between lines, so the port alone decides
// which peer a line reaches.
ConnectionChoice LanChoice(uint16_t port) {
    ConnectionChoice c;
    c.kind = 4;
    c.address = 1;
    c.ipAddress = "127.0.0.1";
    c.udpPort = port;
    c.udpTimeout = 1000;
    return c;
}

// Shared by the line threads and the main thread. Only the first problem is kept; later ones are
// dropped.
class Problems {
  public:
    void Add(const std::string& what) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (first_.empty()) {
            first_ = what;
        }
    }
    // Returns a copy made under the lock, so the caller holds no reference to a string another
    // thread may be writing.
    std::string First() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    std::mutex mutex_;
    std::string first_;
};

TEST(BindingThreads, EachLineReadsItsOwnModuleWhileOthersComeAndGo) {
    DriverSetLibraryFolder(TRIVEX_BIN_DIR);
    constexpr int kLines = 3;
    constexpr int kRounds = 15;
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 0; i < kLines; ++i) {
        // The marker comes back in D5 of every reply: the module's own mark.
        peers.push_back(
            std::make_unique<UdpPeer>(std::chrono::milliseconds{}, false, static_cast<uint8_t>(0xA1 + i)));
    }
    DriverBinding own[kLines - 1];
    Problems problems;

    std::vector<std::thread> threads;
    for (int line = 0; line < kLines; ++line) {
        // The line number is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, line] {
            const std::string name = "line " + std::to_string(line) + ": ";
            const uint32_t mark = uint32_t{0xA1u + static_cast<uint32_t>(line)} << 24;
            DriverBinding* binding = line == 0 ? nullptr : &own[line - 1];
            TData data;
            std::string text;
            const ConnectionOutcome opened = OpenConnection(
                data, LanChoice(peers[static_cast<size_t>(line)]->Port()), text, nullptr, binding);
            if (opened != ConnectionOutcome::Opened) {
                problems.Add(name + "not opened: " + text);
                return;
            }
            const ModuleLink target = TargetOf(data, data.ModuleAddress, binding);
            QuietHost host;
            for (int round = 0; round < kRounds; ++round) {
                const WordRead inputs = ReadInputWord(target);
                if (!inputs.ok() || (inputs.value & 0xFF000000u) != mark) {
                    problems.Add(name + "inputs " + std::to_string(inputs.value) + ", status " +
                                 std::to_string(inputs.status));
                    break;
                }
                CounterTick tick;
                const TickResult r = RunCounterTick(&data, data.ModuleAddress, tick, host, binding);
                if (r.outcome != SequenceOutcome::Done) {
                    problems.Add(name + "tick status " + std::to_string(r.status));
                    break;
                }
                for (int n = 0; n < kCounterCount; ++n) {
                    if ((r.values[static_cast<size_t>(n)] & 0xFF000000u) != mark) {
                        problems.Add(name + "counter " + std::to_string(n) + " of another module");
                    }
                }
            }
            // Also reached when a round broke off, so a connection that was opened is closed after
            // a failure too.
            CloseConnection(data, binding);
            if (data.Connected) {
                problems.Add(name + "still connected");
            }
        });
    }

    // Bindings of the same library opened, used and closed beside the lines, on this thread.
    UdpPeer churnPeer(std::chrono::milliseconds{}, false, 0x5C);
    // Lives outside the loop because params keeps only a pointer to its characters.
    const std::string ip = "127.0.0.1";
    int churned = 0;
    // Ends early once any thread has recorded a problem, which leaves churned below 40.
    for (; churned < 40 && problems.First().empty(); ++churned) {
        DriverBinding b;
        TDriverParams params{};
        params.cells[1] = churnPeer.Port();
        params.cells[2] = 1000;
        params.cells[3] = 4;
        params.ipText = ip.c_str();
        uint32_t h = 0;
        if (b.Init(4, h, params) != 0) {
            problems.Add("churn: not opened");
            break;
        }
        const ExchangeResult r = b.Command(h, 1, ReadItem, 64);
        if (r.status != 0 || r.d[4] != 0x5C) {
            problems.Add("churn: reply " + std::to_string(r.d[4]) + ", status " + std::to_string(r.status));
        }
        // Closed explicitly, since destroying a binding releases its library without closing the
        // driver.
        if (b.Done(h) != 0) {
            problems.Add("churn: not closed");
        }
    }
    // Every thread must be joined before the test returns: they use its locals, and destroying a
    // joinable std::thread ends the program. The request counts are final only after this.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(problems.First(), "");
    EXPECT_EQ(churned, 40);
    // With 32 counters this is 3 + 15 * 34 = 513 requests for each peer. The match is exact, so a
    // request sent twice or to another line's peer fails the test as well.
    for (const auto& peer : peers) {
        // Identification, then per round the inputs, the run mask and the 32 counters.
        EXPECT_EQ(peer->Requests(), 3 + kRounds * (1 + 1 + kCounterCount));
    }
}

} // namespace
