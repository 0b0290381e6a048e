// The parts of the gateway benchmark (bench/gateway_bench.sh) that need to be fast or close to the
// terminal: a bare libmodbus server, a Modbus TCP load of concurrent clients, and a bus hub that
// joins several simulated modules' pseudo-terminals into one line and counts its bytes.
//
//   bench_gateway bare                      serve a static mapping on 127.0.0.1 (prints "port N")
//   bench_gateway load PORT UNIT CLIENTS SECONDS
//   bench_gateway hub LINK WARMUP_S SECONDS MODULE_PTY...
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
volatile std::sig_atomic_t hubStop = 0;

// The gateway's input-register table: inputs, 32 counters in pairs, status, diagnostics.
constexpr int kInputRegisters = 76;
constexpr int kCounterFirst = 2;
constexpr int kCounterWords = 64;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_gateway: %s\n", what.c_str());
    std::exit(1);
}

// One thread per client, as the gateway serves them, so that the two differ only in where the
// reply comes from.
int Bare() {
    std::signal(SIGPIPE, SIG_IGN);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 0, kInputRegisters);
    for (int i = 0; i < kInputRegisters; ++i)
        mapping->tab_input_registers[i] = static_cast<uint16_t>(i * 257);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 256) != 0)
        Fail("bind");
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread([fd, mapping] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
            modbus_set_socket(ctx, fd);
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(ctx, query);
                if (n > 0)
                    modbus_reply(ctx, query, n, mapping);
                else if (n < 0)
                    break;
            }
            close(fd);
            modbus_free(ctx);
        }).detach();
    }
}

// Closed loop: each client sends its next request as soon as it has the reply.
int Load(int port, int unit, int clients, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<std::vector<float>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> errors(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            modbus_set_slave(ctx, unit);
            modbus_set_response_timeout(ctx, 5, 0);
            const bool connected = modbus_connect(ctx) == 0;
            ++ready;
            while (!go)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(200000);
            uint16_t words[kCounterWords];
            while (connected && !stop) {
                const auto t0 = Clock::now();
                const int n = modbus_read_input_registers(ctx, kCounterFirst, kCounterWords, words);
                const auto t1 = Clock::now();
                if (n != kCounterWords) {
                    ++errors[static_cast<std::size_t>(c)];
                    continue;
                }
                mine.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
            }
            if (!connected)
                errors[static_cast<std::size_t>(c)] = -1;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    while (ready < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads)
        t.join();
    std::vector<float> all;
    long failed = 0;
    int unconnected = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[static_cast<std::size_t>(c)].begin(),
                   latencies[static_cast<std::size_t>(c)].end());
        if (errors[static_cast<std::size_t>(c)] < 0)
            ++unconnected;
        else
            failed += errors[static_cast<std::size_t>(c)];
    }
    if (all.empty())
        Fail("no request answered");
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf("requests %zu rate %.0f p50_us %.0f p99_us %.0f failed %ld unconnected %d\n", all.size(),
                all.size() / elapsed, pct(0.50), pct(0.99), failed, unconnected);
    return failed == 0 && unconnected == 0 ? 0 : 1;
}

void Raw(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        Fail("tcgetattr");
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
}

// The bus: what the gateway writes reaches every module, what a module writes reaches the
// gateway. Prints the bytes each way that passed in the measured window and the window's length,
// and goes on carrying them until it is stopped, so that the gateway never sees the line vanish.
int Hub(const char* link, double warmup, double seconds, const std::vector<const char*>& modules) {
    std::vector<int> fds;
    for (const char* m : modules) {
        const int fd = open(m, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            Fail(std::string("open ") + m);
        // The simulated modules' speed in force (9600 Bd, 8N1).
        Raw(fd, B9600);
        fds.push_back(fd);
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        Fail("posix_openpt");
    // Held open so that the line stays up between the gateway's opens.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Raw(slave, B9600);
    unlink(link);
    if (symlink(ptsname(master), link) != 0)
        Fail("symlink");
    std::printf("ready\n");
    std::fflush(stdout);

    const auto begin =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long requestBytes = 0, replyBytes = 0;
    bool reported = false;
    // Whose turn the line is: the gap from a reply's last byte to the next request's first is the
    // master's (the gateway's and its driver's), from a request's last byte to its reply the module's.
    Clock::time_point lastReply{}, firstOfRequest{};
    bool replyLast = false;
    double masterGaps = 0, moduleTimes = 0;
    long masterCount = 0, moduleCount = 0;
    std::vector<pollfd> p;
    p.push_back({master, POLLIN, 0});
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    uint8_t buf[512];
    std::signal(SIGTERM, [](int) { hubStop = 1; });
    while (!hubStop) {
        if (!reported && Clock::now() >= end) {
            std::printf("window_s %.3f request_bytes %ld reply_bytes %ld master_gap_ms %.3f module_ms %.3f\n",
                        seconds, requestBytes, replyBytes, masterCount ? masterGaps / masterCount : 0.0,
                        moduleCount ? moduleTimes / moduleCount : 0.0);
            std::fflush(stdout);
            reported = true;
        }
        if (poll(p.data(), p.size(), 50) < 0) {
            if (errno != EINTR)
                Fail("poll");
            continue;
        }
        const auto now = Clock::now();
        const bool counting = now >= begin && now < end;
        if (p[0].revents & POLLIN) {
            const ssize_t n = read(master, buf, sizeof buf);
            for (int fd : fds)
                if (n > 0 && write(fd, buf, static_cast<std::size_t>(n)) < 0)
                    Fail("write to a module");
            if (n > 0 && counting) {
                requestBytes += n;
                if (replyLast) {
                    masterGaps += std::chrono::duration<double, std::milli>(now - lastReply).count();
                    ++masterCount;
                }
            }
            if (n > 0) {
                if (replyLast)
                    firstOfRequest = now;
                replyLast = false;
            }
        }
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0 && write(master, buf, static_cast<std::size_t>(n)) < 0)
                Fail("write to the gateway");
            if (n > 0 && counting) {
                replyBytes += n;
                if (!replyLast) {
                    moduleTimes += std::chrono::duration<double, std::milli>(now - firstOfRequest).count();
                    ++moduleCount;
                }
            }
            if (n > 0) {
                lastReply = now;
                replyLast = true;
            }
        }
    }
    unlink(link);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bare" && argc == 2)
        return Bare();
    if (mode == "load" && argc == 6)
        return Load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    if (mode == "hub" && argc >= 6)
        return Hub(argv[2], std::atof(argv[3]), std::atof(argv[4]),
                   std::vector<const char*>(argv + 5, argv + argc));
    std::fprintf(
        stderr,
        "usage: bench_gateway bare | load PORT UNIT CLIENTS SECONDS | hub LINK WARMUP_S SECONDS PTY...\n");
    return 2;
}
