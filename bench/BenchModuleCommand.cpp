// What one module command costs through the program's binding and the LAN library, against the bare
// loopback round trip underneath it, and what a whole counter-monitor tick costs.
#include "LoopbackUdp.h"
#include "SimProcess.h"

#include "drivers/Kdrv410.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t kLanKind = 4;
constexpr uint8_t kAddress = 1;
// Sizes of a request and a reply datagram of the LAN converter.
constexpr size_t kRequestBytes = 12;
constexpr size_t kReplyBytes = 11;

// main prepares both globals before the benchmarks run, because a registered benchmark function
// receives nothing but its state.
uint32_t g_handle = 0;
int g_echoPort = 0;

using testutil::Loopback;

// Answers every datagram with a reply-sized one, doing nothing else.
class EchoResponder {
  public:
    EchoResponder() : thread_([this] { Run(); }) {}
    // The flag must be set before the join, or Run would never leave its loop.
    ~EchoResponder() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return socket_.Port(); }

  private:
    void Run() {
        uint8_t buf[64] = {};
        while (!stop_) {
            // A bounded wait instead of a blocking recvfrom lets the loop look at stop_ even when
            // no datagram arrives.
            if (!socket_.Pending(50)) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(socket_.Fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
                sendto(socket_.Fd(), buf, kReplyBytes, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    testutil::LoopbackUdp socket_;
    std::atomic<bool> stop_{false};
    // Declared last on purpose: members are built in declaration order, so the socket and the stop
    // flag exist before Run uses them.
    std::thread thread_;
};

// Sends one command and reports whether its status came back as 0. The value is spread over d2 to
// d5 with the lowest byte first, while d1 stays 0: 1000 (0x3E8) gives d2 = 0xE8, d3 = 0x03, d4 =
// d5 = 0.
bool Command(uint8_t command, uint8_t parameter, uint32_t value = 0) {
    uint8_t d1 = 0, d2 = static_cast<uint8_t>(value), d3 = static_cast<uint8_t>(value >> 8),
            d4 = static_cast<uint8_t>(value >> 16), d5 = static_cast<uint8_t>(value >> 24), status = 0;
    TCellArray reply{};
    ModuleCommand(kLanKind, g_handle, kAddress, command, parameter, d1, d2, d3, d4, d5, status, reply);
    return status == 0;
}

void BM_ModuleCommand(benchmark::State& state) {
    for (auto _ : state) {
        if (!Command(ReadItem, 64)) {
            // SkipWithError does not leave the loop by itself, hence the break. The run is then
            // marked as failed and RecordingReporter keeps no time for it.
            state.SkipWithError("the module did not answer");
            break;
        }
    }
}

void BM_UdpRoundTrip(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(g_echoPort);
    // With a one-second receive limit, a lost datagram ends the benchmark with an error instead of
    // blocking it for good.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connecting the UDP socket fixes its peer, so the timed loop can use plain send and recv
    // without handling addresses.
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    uint8_t request[kRequestBytes] = {0x12, 0x34, 0xA5, 0x01, 0x00, 0x40};
    uint8_t reply[64];
    for (auto _ : state) {
        if (send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
            recv(fd, reply, sizeof reply, 0) != static_cast<ssize_t>(kReplyBytes)) {
            state.SkipWithError("the echo responder did not answer");
            break;
        }
    }
    close(fd);
}

// A tick of the counter monitor with every request pending: run-mask read, start/stop, clear,
// preset, then the 32 counters.
void BM_CounterMonitorTick(benchmark::State& state) {
    for (auto _ : state) {
        // The chain stops at the first command that fails, and ok then keeps the counter loop from
        // starting.
        bool ok = Command(ReadItem, 112) && Command(WriteItem, 112, 0x1) && Command(WriteItem, 113, 0x1) &&
                  Command(WriteItem, 80, 1000);
        for (uint8_t n = 0; ok && n < 32; ++n) {
            ok = Command(ReadItem, static_cast<uint8_t>(80 + n));
        }
        if (!ok) {
            state.SkipWithError("the module did not answer");
            break;
        }
    }
    // A tick makes 4 commands and 32 counter reads, 36 exchanges. The inverted rate is time per
    // exchange: a tick of 3.6 ms shows as 100 us. Change the factor together with the commands
    // above.
    state.counters["exchanges"] =
        benchmark::Counter(36.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Real time is measured because the calling thread spends much of an exchange waiting, which CPU
// time would leave out.
BENCHMARK(BM_ModuleCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UdpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CounterMonitorTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratio printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> realNs;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // The accumulated time is in seconds over all iterations, so 0.5 s for 10000
            // iterations is stored as 50000 ns. The key is the bare function name, without the
            // suffix that UseRealTime adds to the printed one; main looks it up that way. A later
            // run of the same function replaces the earlier value.
            if (!r.error_occurred && r.iterations > 0) {
                realNs[r.run_name.function_name] =
                    r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // One second per benchmark unless told otherwise keeps the whole run within a few seconds.
    std::vector<char*> args(argv, argv + argc);
    // args holds a pointer into this string, so it must live as long as the arguments are used.
    std::string minTime = "--benchmark_min_time=1";
    if (std::none_of(args.begin(), args.end(),
                     [](const char* a) { return std::string(a).rfind("--benchmark_min_time", 0) == 0; })) {
        args.push_back(minTime.data());
    }
    // Counted before the null pointer is added, since argv ends with a null that argc does not
    // include.
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        // Port 0 lets the system choose a free port, which is read back below for the driver's
        // parameters. The simulator and the echo responder both live to the end of the try block,
        // so they outlast every benchmark run.
        e2e::SimProcess sim(TRIVEX_QXSIM, {"--udp-port", "0", "--no-pty", "--freeze"});
        EchoResponder echo;
        g_echoPort = echo.Port();

        DriverSetLibraryFolder(TRIVEX_BIN_DIR);
        static const std::string ip = "127.0.0.1";
        TDriverParams params{};
        params.cells[1] = sim.UdpPort();
        params.cells[2] = 1000;
        params.cells[3] = 4;
        params.ipText = ip.c_str();
        if (DriverInit(kLanKind, g_handle, params) != 0 ||
            DriverSetConfig(kLanKind, g_handle, 9600, 500, 2, 0) != 0) {
            std::fprintf(stderr, "cannot open the LAN library\n");
            return 1;
        }
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // Closed only after the last benchmark, as Command uses the handle, and while the
        // simulator is still running.
        DriverDone(kLanKind, g_handle);

        const auto cmd = reporter.realNs.find("BM_ModuleCommand");
        const auto udp = reporter.realNs.find("BM_UdpRoundTrip");
        // Either name is absent when a filter left its benchmark out or its run failed; no ratio
        // is printed then. With 60000 ns and 20000 ns the line reads 3.00 (60.0 us / 20.0 us).
        if (cmd != reporter.realNs.end() && udp != reporter.realNs.end() && udp->second > 0) {
            std::printf("module command / bare UDP round trip: %.2f (%.1f us / %.1f us)\n",
                        cmd->second / udp->second, cmd->second / 1000.0, udp->second / 1000.0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
