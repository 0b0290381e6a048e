// The gateway in this process, its pollers on two loopback UDP lines to qxsim, under load from
// several libmodbus clients at once (reads, writes, an absent module), and its stop with writes
// still arriving. Run under ThreadSanitizer as well.
#include "Gateway.h"
#include "Log.h"
#include "RegisterMap.h"

#include "SimProcess.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trivexd::Clock;
using trivexd::Gateway;
using trivexd::GatewayConfig;
using trivexd::ModuleConfig;
using trivexd::WriteKind;
using trivexd::WriteOp;
using trivexd::WriteOutcome;
using trivexd::WriteRequest;
using trivexd::WriteResult;

class QuietLog {
  public:
    QuietLog() {
        trivexd::SetLogSink([](const std::string&) {});
    }
    ~QuietLog() { trivexd::SetLogSink({}); }
};

trivexd::LineConfig UdpLine(const std::string& name, int port, int timeoutMs) {
    trivexd::LineConfig l;
    l.name = name;
    l.kind = 4;
    l.ip = "127.0.0.1";
    l.udpPort = port;
    l.timeoutMs = timeoutMs;
    return l;
}

trivexd::ModuleConfig Module(const std::string& name, std::size_t line, uint8_t address, uint8_t unit) {
    trivexd::ModuleConfig m;
    m.name = name;
    m.lineIndex = line;
    m.address = address;
    m.unitId = unit;
    m.writes = true;
    m.inputsPeriodMs = 20;
    m.countersPeriodMs = 200;
    m.statusPeriodMs = 100;
    m.offlineRetryMs = 200;
    return m;
}

bool WaitOnline(Gateway& g, std::size_t module, std::chrono::milliseconds wait = 5s) {
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
        if (g.Snapshots().Get(module).online)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The whole reply to a plain GET on loopback; empty when the server cannot be reached.
std::string HttpGet(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

struct Client {
    explicit Client(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx, 5, 0);
        connected = modbus_connect(ctx) == 0;
    }
    ~Client() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t* ctx;
    bool connected = false;
};

class GatewayThreaded : public ::testing::Test {
  protected:
    static constexpr int kProbeMs = 2000;
    QuietLog quiet_;
    e2e::SimProcess simA_{TRIVEX_QXSIM, {"--udp-port", "0", "--no-pty"}};
    e2e::SimProcess simB_{TRIVEX_QXSIM, {"--udp-port", "0", "--no-pty", "--model", "QX-7145C"}};

    GatewayConfig Config() {
        GatewayConfig c;
        c.server.port = 0;
        // The absent module holds line a for kProbeMs at every probe, most of the time.
        c.lines = {UdpLine("a", simA_.UdpPort(), kProbeMs), UdpLine("b", simB_.UdpPort(), 300)};
        c.modules = {Module("m1", 0, 1, 1), Module("absent", 0, 9, 2), Module("m2", 1, 1, 3)};
        c.modules[1].offlineRetryMs = 1000;
        return c;
    }
};

TEST_F(GatewayThreaded, ManyClientsReadAndWriteWhileAModuleTimesOut) {
    Gateway g(Config());
    std::atomic<int> changes{0};
    g.Snapshots().AddObserver([&](std::size_t, const trivexd::ModuleSnapshot&) { ++changes; });
    std::string error;
    ASSERT_TRUE(g.Start(error)) << error;
    ASSERT_TRUE(WaitOnline(g, 0));
    ASSERT_TRUE(WaitOnline(g, 2));
    const int port = g.ModbusPort();

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> worstUs{0};
    std::atomic<int> reads{0};
    std::atomic<int> writesDone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            Client c(port);
            if (!c.connected) {
                ++failures;
                return;
            }
            uint16_t regs[72];
            const int unit = i % 2 ? 1 : 3;
            modbus_set_slave(c.ctx, unit);
            while (!stop) {
                const auto t = Clock::now();
                if (modbus_read_input_registers(c.ctx, 0, 72, regs) != 72 ||
                    regs[trivexd::map::kIrOnline] != 1)
                    ++failures;
                const long us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
                long seen = worstUs;
                while (us > seen && !worstUs.compare_exchange_weak(seen, us)) {
                }
                ++reads;
                // The absent module answers with its own exception, at once.
                modbus_set_slave(c.ctx, 2);
                if (modbus_read_input_registers(c.ctx, 0, 2, regs) != -1 || errno != EMBXGTAR)
                    ++failures;
                modbus_set_slave(c.ctx, unit);
            }
        });
    }
    // Two writers, one per line, each presetting its own counter and checking what reads back.
    for (int unit : {1, 3}) {
        threads.emplace_back([&, unit] {
            Client c(port);
            if (!c.connected) {
                ++failures;
                return;
            }
            modbus_set_slave(c.ctx, unit);
            for (uint16_t v = 1; v <= 8; ++v) {
                const uint16_t preset[2] = {0, v};
                if (modbus_write_registers(c.ctx, trivexd::map::kHrPresets + 8, 2, preset) != 2) {
                    ++failures;
                    continue;
                }
                uint16_t back[2] = {};
                if (modbus_read_input_registers(c.ctx, trivexd::map::kIrCounters + 8, 2, back) != 2 ||
                    back[1] != v)
                    ++failures;
            }
            ++writesDone;
        });
    }
    // At least 1.5 s and until the load has done its work, however slowly a loaded machine runs it;
    // the cap is for a gateway that stalls.
    const auto started = Clock::now();
    while (Clock::now() - started < 30s &&
           (Clock::now() - started < 1500ms || reads <= 100 || changes <= 20 || writesDone < 2))
        std::this_thread::sleep_for(10ms);
    stop = true;
    for (auto& t : threads)
        t.join();
    g.Stop();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 100);
    // No read waited for one of the absent module's probes: one that did would wait for the rest of
    // a probe of 2 s, one from the snapshot takes microseconds but for what a loaded machine adds.
    EXPECT_LT(worstUs, kProbeMs * 1000 / 2);
    EXPECT_GT(changes, 20);
}

TEST_F(GatewayThreaded, StopAnswersEveryWriteExactlyOnce) {
    GatewayConfig c = Config();
    // Room for every write the writers submit, so that each ends done or stopped.
    for (ModuleConfig& m : c.modules) {
        m.writeQueue = 1000;
        m.writeTimeoutMs = 600000;
    }
    Gateway g(c);
    std::string error;
    ASSERT_TRUE(g.Start(error)) << error;
    ASSERT_TRUE(WaitOnline(g, 0));
    ASSERT_TRUE(WaitOnline(g, 2));

    std::atomic<int> submitted{0};
    std::atomic<int> answered{0};
    std::atomic<int> twice{0};
    std::atomic<bool> halt{false};
    std::vector<std::thread> writers;
    for (std::size_t module : {0u, 2u}) {
        writers.emplace_back([&, module] {
            while (!halt) {
                auto once = std::make_shared<std::atomic<bool>>(false);
                ++submitted;
                g.Submit(WriteRequest{
                    module,
                    {WriteOp{WriteKind::Preset, 0, 5, 1}, WriteOp{WriteKind::Negation, 0, 0, 0}},
                    [&, once](const WriteResult& r) {
                        if (once->exchange(true))
                            ++twice;
                        if (r.outcome != WriteOutcome::Done && r.outcome != WriteOutcome::Stopped)
                            ++twice;
                        ++answered;
                    }});
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    g.Stop(); // writers go on submitting into the stopped gateway for a while
    std::this_thread::sleep_for(50ms);
    halt = true;
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(answered, submitted);
    EXPECT_EQ(twice, 0);

    WriteResult after;
    g.Submit(WriteRequest{
        0, {WriteOp{WriteKind::StatusClear, 0, 0, 0}}, [&](const WriteResult& r) { after = r; }});
    EXPECT_EQ(after.outcome, WriteOutcome::Stopped) << "answered at once once stopped";
}

// A reload restarts only what changed: line a loses a module and its other module moves to
// another unit id; line b goes on polling through it, none of its writes stopped, and its Modbus
// client served on the same connection throughout.
TEST_F(GatewayThreaded, ReloadRestartsOnlyTheLinesThatChanged) {
    std::mutex logMutex;
    std::vector<std::string> log;
    trivexd::SetLogSink([&](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
    });
    GatewayConfig config = Config();
    config.http.enabled = true;
    config.http.port = 0;
    Gateway g(config);
    std::string error;
    ASSERT_TRUE(g.Start(error)) << error;
    ASSERT_TRUE(WaitOnline(g, 0));
    ASSERT_TRUE(WaitOnline(g, 2));
    const uint16_t httpPort = g.HttpPort();
    ASSERT_NE(httpPort, 0);
    const uint64_t bExchanges = g.Health().lines.at(1).exchanges;
    EXPECT_GT(bExchanges, 0u);
    Client c(g.ModbusPort());
    ASSERT_TRUE(c.connected);
    // The diagnostic registers answer whether the module is online or not: what a unit id reaches
    // is judged, not how the peers fare on a loaded machine.
    uint16_t regs[4];
    const auto read = [&](int unit) {
        modbus_set_slave(c.ctx, unit);
        return modbus_read_input_registers(c.ctx, trivexd::map::kIrOnline, 4, regs);
    };
    ASSERT_EQ(read(3), 4);

    const std::size_t m2 = g.Slot(2);
    std::atomic<bool> halt{false};
    // A line that restarts answers its writes Stopped; a time-out of a starved peer is no sign of it.
    std::atomic<int> done{0}, stopped{0};
    std::thread writer([&] {
        while (!halt) {
            std::promise<WriteResult> answer;
            g.Submit(WriteRequest{m2, {WriteOp{WriteKind::Preset, 0, 7, 2}}, [&](const WriteResult& r) {
                                      answer.set_value(r);
                                  }});
            const WriteOutcome outcome = answer.get_future().get().outcome;
            done += outcome == WriteOutcome::Done ? 1 : 0;
            stopped += outcome == WriteOutcome::Stopped ? 1 : 0;
        }
    });
    // The figures are read, over HTTP too, while the lines change under them.
    std::atomic<int> views{0}, scrapes{0};
    std::thread viewer([&] {
        while (!halt) {
            const trivexd::HealthView v = g.Health();
            if (v.lines.size() == 2 && (v.modules.size() == 3 || v.modules.size() == 2))
                ++views;
            if (HttpGet(httpPort, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
                ++scrapes;
        }
    });
    std::this_thread::sleep_for(100ms);

    GatewayConfig next = config;
    next.modules.erase(next.modules.begin() + 1);
    next.modules[0].unitId = 5;
    const auto logged = [&] {
        std::lock_guard lock(logMutex);
        return log.size();
    };
    const std::size_t from = logged();
    ASSERT_TRUE(g.Reload(next, error)) << error;
    EXPECT_EQ(g.Slot(1), m2) << "the unchanged module keeps its snapshot";
    ASSERT_TRUE(WaitOnline(g, g.Slot(0)));
    std::this_thread::sleep_for(100ms);
    halt = true;
    writer.join();
    viewer.join();
    const std::size_t to = logged();
    EXPECT_GT(done, 0);
    EXPECT_GT(views, 0);
    EXPECT_GT(scrapes, 0);
    EXPECT_EQ(g.HttpPort(), httpPort) << "an unchanged [http] is not restarted";
    const trivexd::HealthView after = g.Health();
    ASSERT_EQ(after.modules.size(), 2u);
    EXPECT_EQ(after.modules[0].name, "m1");
    EXPECT_EQ(after.modules[1].name, "m2");
    EXPECT_EQ(after.modules[1].unitId, 3);
    EXPECT_EQ(after.lines.at(1).name, "b");
    EXPECT_GT(after.lines.at(1).exchanges, bExchanges) << "the line that went on keeps counting";
    EXPECT_EQ(stopped, 0) << "no write to line b was stopped";

    // The same connection: unit 3 as before, unit 1 gone (0x0A), unit 5 the restarted module.
    EXPECT_EQ(read(3), 4);
    EXPECT_EQ(read(1), -1);
    EXPECT_EQ(errno, EMBXGPATH);
    EXPECT_EQ(read(5), 4);
    g.Stop();
    trivexd::SetLogSink([](const std::string&) {});

    bool aStopped = false;
    for (std::size_t i = from; i < to; ++i) {
        const std::string& line = log[i];
        EXPECT_EQ(line.find("„b“"), std::string::npos) << "line b untouched by the reload: " << line;
        aStopped = aStopped || line.find("linka „a“ zastavena") != std::string::npos;
    }
    EXPECT_TRUE(aStopped);
}

// A [server] that cannot listen, nor where it listened before: the gateway stays up, the next reloads
// neither crash nor give up, and Modbus TCP comes back, by its own retries or at the next reload.
TEST_F(GatewayThreaded, ReloadWhereNoAddressListensKeepsTryingUntilTheServerIsBack) {
    struct Case {
        const char* how;
        unsigned relistenMs;
        bool reloadBringsItBack;
    };
    for (const Case& c : {Case{"by its retries", 50, false}, Case{"at the next reload", 600000, true}}) {
        SCOPED_TRACE(c.how);
        std::mutex logMutex;
        std::vector<std::string> log;
        trivexd::SetLogSink([&](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        });
        std::atomic<bool> refuse{false};
        GatewayConfig config = Config();
        config.server.relistenMs = c.relistenMs;
        Gateway g(config, [&](const trivexd::ServerConfig& server, std::string& error) {
            if (!refuse)
                return trivexd::ListenTcp(server, error);
            error = "nelze naslouchat: zkouška";
            return -1;
        });
        std::string error;
        ASSERT_TRUE(g.Start(error)) << error;
        ASSERT_NE(g.ModbusPort(), 0);

        refuse = true;
        GatewayConfig moved = config;
        moved.server.maxClients = 7;
        EXPECT_FALSE(g.Reload(moved, error));
        EXPECT_EQ(g.ModbusPort(), 0);
        // The server is down now: a second changed [server], and an unchanged one, are refused or
        // taken without a crash, and the lines go on.
        moved.server.maxClients = 8;
        EXPECT_FALSE(g.Reload(moved, error));
        EXPECT_TRUE(g.Reload(config, error)) << error;
        EXPECT_EQ(g.ModbusPort(), 0);
        {
            std::lock_guard lock(logMutex);
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
                return l.find("Modbus TCP nenaslouchá") != std::string::npos &&
                       l.find("další pokus za") != std::string::npos;
            }));
        }

        refuse = false;
        if (c.reloadBringsItBack) {
            EXPECT_TRUE(g.Reload(config, error)) << error;
            EXPECT_NE(g.ModbusPort(), 0);
        } else {
            const auto end = Clock::now() + 5s;
            while (g.ModbusPort() == 0 && Clock::now() < end)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(g.ModbusPort(), 0);
        ASSERT_TRUE(WaitOnline(g, g.Slot(2)));
        Client client(g.ModbusPort());
        ASSERT_TRUE(client.connected);
        modbus_set_slave(client.ctx, 3);
        uint16_t regs[4];
        EXPECT_EQ(modbus_read_input_registers(client.ctx, trivexd::map::kIrOnline, 4, regs), 4);
        g.Stop();
        trivexd::SetLogSink([](const std::string&) {});
    }
}

// Where a section or key stands in the file does not matter: a reload of a file whose text only
// moved keeps the serial line polling as it was (its module keeps its snapshot, the line its figures).
TEST(GatewayReload, ALineWhoseSectionOnlyMovedInTheFileRunsOn) {
    QuietLog quiet;
    const std::string line = "[line serial]\nkind = com\ncom = 250\nspeed = 19200\n\n";
    const std::string module = "[module m]\nline = serial\naddress = 1\nunit = 1\n\n";
    const std::string server = "[server]\nlisten = 127.0.0.1\nport = 0\n\n";
    struct Case {
        const char* how;
        std::string text;
    };
    const std::string before = server + line + module;
    const Case cases[] = {
        {"a comment at the top", "; a comment\n" + before},
        {"a key moved within the section",
         server + "[line serial]\nkind = com\n; a comment\nspeed = 19200\ncom = 250\n\n" + module},
        {"the sections in another order", module + line + server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        testutil::TempDir dir;
        dir.Write("a.ini", before);
        dir.Write("b.ini", c.text);
        GatewayConfig a, b;
        ASSERT_TRUE(trivexd::LoadConfig(dir / "a.ini", a).empty());
        ASSERT_TRUE(trivexd::LoadConfig(dir / "b.ini", b).empty());
        Gateway g(a);
        std::string error;
        ASSERT_TRUE(g.Start(error)) << error;
        const std::size_t slot = g.Slot(0);
        const Clock::time_point since = g.Snapshots().Get(slot).stateSince;
        ASSERT_NE(since, Clock::time_point{});
        ASSERT_TRUE(g.Reload(b, error)) << error;
        EXPECT_EQ(g.Slot(0), slot) << "the module keeps its snapshot";
        EXPECT_EQ(g.Snapshots().Get(g.Slot(0)).stateSince, since) << "offline since its poller started";
        g.Stop();
    }
}

TEST(WriteQueue, CloseAnswersWhatIsQueuedAndWhatComesAfter) {
    trivexd::WriteQueue q;
    std::vector<WriteOutcome> outcomes;
    auto record = [&](const WriteResult& r) { outcomes.push_back(r.outcome); };
    EXPECT_TRUE(q.Push({0, {}, record}));
    EXPECT_TRUE(q.Push({1, {}, record}));
    EXPECT_TRUE(outcomes.empty());
    q.Close();
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Stopped, WriteOutcome::Stopped}));
    EXPECT_FALSE(q.Push({2, {}, record}));
    EXPECT_EQ(outcomes.size(), 3u);
    WriteRequest r;
    EXPECT_FALSE(q.TryPop(r));
    // A waiting poller wakes at once on a closed queue.
    const auto t = Clock::now();
    q.WaitUntil(Clock::now() + 5s);
    EXPECT_LT(Clock::now() - t, 1s);
}

} // namespace
