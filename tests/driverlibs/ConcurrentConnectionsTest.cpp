// Several connections of the real libraries used from different threads at once, one thread per
// connection, as a gateway uses them: every reply reaches the call that asked for it, a slow line
// holds up no other, and lines opened and closed meanwhile disturb none of the others.
#include "DriverLib.h"
#include "LoopbackPeers.h"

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
using testutil::PtyPeer;
using testutil::UdpPeer;

namespace {

// What Done answers for a handle that has already been closed. The last test gets the same 1 from
// Send on a closed line.
constexpr int32_t kNotInitialised = 1;

// What every peer answers: D1 is the request's parameter, D2..D5 are its D1..D4. A reply that
// reached the wrong call shows in the values.
struct Expected {
    uint8_t parameter;
    // All five bytes are sent, but the peer echoes only the first four, so Exchange compares
    // data[0] to data[3] and leaves data[4] out.
    std::array<uint8_t, 5> data;
};

enum class Line { Lan, Quilink, Modbus };

// One connection of one library, driven by one thread.
class Connection {
  public:
    Connection(const DriverLib& lib, Line line) : lib_(lib), line_(line) {}

    // LAN: the converter's port; serial: the COM number of the mapping file.
    int32_t Open(int32_t port, int32_t timeoutMs) {
        // Init writes the new handle here, and a failed Init must not leave the number of an
        // earlier line behind.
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
        // A refused Init leaves no line to configure, so its code goes straight back to the
        // caller.
        if (rc != 0) {
            return rc;
        }
        // The Modbus library's SetConfig takes one argument more, the parity, so it needs its own
        // function type; calling it through the other type would pass too few arguments.
        if (line_ == Line::Modbus) {
            return lib_.Entry<KdrvSetConfigParityFn>("SetConfig")(handle_, 115200, timeoutMs, 2, 1);
        }
        return lib_.Entry<KdrvSetConfigFn>("SetConfig")(handle_, 115200, timeoutMs, 2);
    }

    // Done gets the address of handle_ and sets it to 0 on success, so a caller that wants to try
    // the old number again must copy handle() first.
    int32_t Close() { return lib_.Entry<KdrvDoneFn>("Done")(&handle_); }

    // One exchange; empty when the reply is the one this request asked for, else what went wrong.
    std::string Exchange(const Expected& e, int32_t* result = nullptr) {
        // Filled with -1, which no byte value from 0 to 255 equals, so a cell the library left
        // unwritten cannot pass for a correct echo.
        std::vector<int32_t> reply(KDRV_BUFFER_CELLS, -1);
        int32_t status = -1;
        int32_t rc = 0;
        int32_t first = -1;
        std::array<int32_t, 4> d{};
        if (line_ == Line::Modbus) {
            // Seven leading cells and the five data bytes make the 12 cells passed to Send. The
            // parameter is in cell 6 of the request but comes back as D1 in cell 7 of the reply,
            // with D2 to D5 in cells 8 to 11.
            std::vector<int32_t> request = {1, 69, 0, 8, 1, 0, e.parameter};
            request.insert(request.end(), e.data.begin(), e.data.end());
            int32_t count = 0;
            rc = lib_.Entry<KdrvSendModbusFn>("Send")(handle_, request.data(), 12, reply.data(), &count,
                                                      &status);
            first = reply[7];
            d = {reply[8], reply[9], reply[10], reply[11]};
        } else {
            // Here the parameter is in cell 2 and the data in cells 3 to 7. D1 comes back through
            // its own argument, so D2 to D5 start at reply cell 0.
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
        // Both the result and the status must be 0. The last test compares this text literally, so
        // a change of wording here has to be made there too.
        if (rc != 0 || status != 0) {
            problem << "result " << rc << " status " << status;
        } else if (first != e.parameter ||
                   d != std::array<int32_t, 4>{e.data[0], e.data[1], e.data[2], e.data[3]}) {
            // Only D1 is printed. If it equals the parameter, the difference lies in D2 to D5,
            // which means a reply to another iteration of the same thread.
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
    // For thread 2 and i = 300 the parameter is 2 and the data are 44 (300 - 256), 1 (300 >> 8),
    // 118 (374 - 256), 211 (the complement of 44) and 0. The first two bytes together repeat only
    // after 65536 iterations.
    return {static_cast<uint8_t>(thread),
            {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(thread * 37 + i),
             static_cast<uint8_t>(~i), 0}};
}

// The first problem a thread met, kept for the test's own thread to report.
class Problems {
  public:
    // Called from several threads at once, hence the lock. Later problems are dropped, as they are
    // often only consequences of the first.
    void Add(const std::string& where, const std::string& what) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (first_.empty()) {
            first_ = where + ": " + what;
        }
    }
    // Returns a copy made under the lock, because the churn loop asks while other threads may
    // still be adding.
    std::string First() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    std::mutex mutex_;
    std::string first_;
};

// Gives each test two pseudo-terminal peers per serial protocol and one loaded instance of each
// library. All connections of a kind share that instance, and so its handle table.
class Concurrent : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            quilinkPeers_.push_back(std::make_unique<PtyPeer>(false));
            modbusPeers_.push_back(std::make_unique<PtyPeer>(true));
        }
        // Maps COM11 and COM12 to the Quilink peers and COM21 and COM22 to the Modbus peers. Both
        // serial libraries are loaded from the same folder and so share this one file.
        std::string map;
        for (int i = 0; i < 2; ++i) {
            map += "COM" + std::to_string(11 + i) + "=" + quilinkPeers_[static_cast<size_t>(i)]->SlaveName() +
                   "\n";
            map += "COM" + std::to_string(21 + i) + "=" + modbusPeers_[static_cast<size_t>(i)]->SlaveName() +
                   "\n";
        }
        // Written before the libraries are loaded from this folder, so the mapping is in place
        // before any Init.
        dir_.Write("kdrvports.conf", map);
        serial_ = std::make_unique<DriverLib>("KSER410", dir_.Path());
        modbus_ = std::make_unique<DriverLib>("KMSER410", dir_.Path());
        // A fatal failure in SetUp keeps the test body from running, so the tests can call entry
        // points without checking for a missing library.
        ASSERT_TRUE(lan_.Loaded() && serial_->Loaded() && modbus_->Loaded());
    }

    // Members are destroyed in reverse order: the libraries are unloaded first, then the peers go,
    // and the folder holding the library copies goes last.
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
    // Filled completely before the first thread starts and only read afterwards, so the threads
    // use it without a lock. It holds eight jobs: four LAN, two Quilink and two Modbus.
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
        // The index is captured by value, because the loop changes t while the threads run.
        // Everything else is captured by reference and must outlive the join below.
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
                    // Leaves only the exchange loop, so the line is still closed after a failure.
                    break;
                }
            }
            if (const int32_t rc = c.Close(); rc != 0) {
                problems.Add(name, "close gave " + std::to_string(rc));
            }
        });
    }
    // Joined before the checks, so that the problems and the peers' counts are final.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(problems.First(), "");
    // The counts must match exactly: a request sent twice, lost, or delivered to another line's
    // peer would show here even if each reply looked right.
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
    // Counts the steady lines whose Open has returned, successfully or not. Counting failures as
    // well keeps the churn from waiting forever for a line that never opened.
    std::atomic<int> open{0};

    // Lines that stay open and exchange until the churn ends.
    struct Steady {
        const DriverLib* lib;
        Line line;
        int32_t port;
    };
    // The steady lines take COM11 and COM21 and the churn takes COM12 and COM22, so no two lines
    // share a port or a peer.
    const Steady steady[] = {{&lan_, Line::Lan, lanPeerA.Port()},
                             {&lan_, Line::Lan, lanPeerB.Port()},
                             {serial_.get(), Line::Quilink, 11},
                             {modbus_.get(), Line::Modbus, 21}};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::size(steady); ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "steady line " + std::to_string(t);
            Connection c(*steady[t].lib, steady[t].line);
            const int32_t rc = c.Open(steady[t].port, 1000);
            ++open;
            if (rc != 0) {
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
    while (open < static_cast<int>(std::size(steady))) {
        std::this_thread::yield();
    }
    // The remainder picks the library, LAN in round 0, Quilink in round 1 and Modbus in round 2,
    // so each gets 20 of the 60 rounds. A problem on any thread ends the loop early.
    for (int round = 0; round < 60 && problems.First().empty(); ++round) {
        const Churn& ch = churn[round % 3];
        const std::string name = "churn round " + std::to_string(round);
        Connection c(*ch.lib, ch.line);
        if (const int32_t rc = c.Open(ch.port, 1000); rc != 0) {
            problems.Add(name, "open gave " + std::to_string(rc));
            // Leaves the loop rather than the test: the steady threads still have to be told to
            // stop and be joined, and destroying a joinable std::thread ends the program.
            break;
        }
        const int32_t handle = c.handle();
        if (const std::string p = c.Exchange(Pattern(9, round)); !p.empty()) {
            problems.Add(name, p);
        }
        if (const int32_t rc = c.Close(); rc != 0) {
            problems.Add(name, "close gave " + std::to_string(rc));
        }
        // No other thread opens a line at this point, so the number cannot have been given out
        // again, and Done must refuse it without touching a steady line.
        int32_t stale = handle;
        if (const int32_t rc = ch.lib->Entry<KdrvDoneFn>("Done")(&stale); rc != kNotInitialised) {
            problems.Add(name, "closing again gave " + std::to_string(rc));
        }
    }
    // Must come before the joins, since the steady threads loop until this is false.
    churning = false;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(problems.First(), "");
    // Without at least one completed steady exchange the test would pass having shown nothing.
    EXPECT_GT(exchanges.load(), 0);
}

// Waits until flag is set, for at most a generous while; false if it never was.
bool WaitFor(const std::atomic<bool>& flag) {
    // 2000 sleeps of 5 ms give about 10 seconds. The flag is read again after the loop, so one set
    // during the last sleep still counts.
    for (int i = 0; i < 2000 && !flag; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return flag;
}

TEST_F(Concurrent, ALineWaitingForItsReplyHoldsUpNoOtherLine) {
    UdpPeer silentPeer({}, true);
    UdpPeer livePeer;
    Connection waiting(lan_, Line::Lan);
    // The 2500 ms time-out is the window in which all the work on the other lines has to finish.
    ASSERT_EQ(waiting.Open(silentPeer.Port(), 2500), 0);
    Connection live(lan_, Line::Lan);
    ASSERT_EQ(live.Open(livePeer.Port(), 1000), 0);

    std::atomic<bool> sent{false};
    std::atomic<bool> returned{false};
    int32_t waitingResult = -1;
    std::thread t([&] {
        // Shows only that the thread is running. That the request has left is taken from the
        // peer's count below.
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
    // Checked before the join, after which it would be true in any case. If calls shared one lock,
    // the live line's first exchange would have waited out the silent line's time-out.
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
    // Copied before the thread starts, so this thread need not touch the connection while the
    // exchange runs.
    const int32_t handle = c.handle();
    // Replaced by the exchange's result, so an exchange that never ran cannot look like a success,
    // which is the empty string.
    std::string problem = "not run";
    std::thread t([&] { problem = c.Exchange(Pattern(3, 3)); });
    for (int i = 0; i < 200 && slowPeer.Requests() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The request has arrived and its answer is held back for 150 ms, so the Done below meets a
    // call still in progress.
    ASSERT_EQ(slowPeer.Requests(), 1);
    int32_t h = handle;
    EXPECT_EQ(lan_.Entry<KdrvDoneFn>("Done")(&h), 0);
    t.join();
    // The line was closed only after the call had its reply.
    EXPECT_EQ(problem, "");
    EXPECT_EQ(h, 0);
    // Done cleared only the local h. The connection still holds the old number, so this exchange
    // reaches the library with a closed handle and is refused with 1.
    EXPECT_EQ(c.Exchange(Pattern(3, 4)), "result 1 status 1");
}

} // namespace
