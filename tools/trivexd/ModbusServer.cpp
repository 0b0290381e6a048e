#include "ModbusServer.h"

#include "Log.h"
#include "RegisterMap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trivexd {
namespace {

constexpr std::size_t kHeader = 7; // MBAP header; the unit id is its last byte
constexpr std::size_t kMaxAdu = 260;
// Bounds what the kernel holds for a client that does not read (and so how much it takes before
// the send deadline starts to run); a reply is at most 260 bytes.
constexpr int kSendBuffer = 64 * 1024;
// A peer that vanished without a word is found within 30 + 3 x 10 s while its connection waits.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;

std::string PeerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "?";
    char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + serv;
}

struct MappingDeleter {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};
struct ContextDeleter {
    void operator()(modbus_t* c) const { modbus_free(c); }
};

int MsUntil(Clock::time_point t, Clock::time_point now) {
    if (t <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

void SetOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// Sends the PDU with the request's transaction id and unit id: the replies that libmodbus does not
// build (identification) and exceptions, which it would build only from checks of its own.
bool SendPdu(int fd, const uint8_t* query, std::span<const uint8_t> pdu) {
    std::array<uint8_t, kMaxAdu> out{};
    const std::size_t length = pdu.size() + 1;
    out[0] = query[0];
    out[1] = query[1];
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    out[6] = query[6];
    std::copy(pdu.begin(), pdu.end(), out.begin() + kHeader);
    const std::size_t total = kHeader + pdu.size();
    return send(fd, out.data(), total, MSG_NOSIGNAL) == static_cast<ssize_t>(total);
}

// Whether a request is on its way in the socket: a whole one waiting to be read, or any bytes for a
// connection that already holds part of one. Half a request alone is no reason to keep a place.
bool RequestWaiting(int fd, uint32_t held) {
    if (fd < 0)
        return false;
    std::array<uint8_t, kMaxAdu> peek{};
    const ssize_t n = recv(fd, peek.data(), held > 0 ? 1 : peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return false;
    if (held > 0)
        return true;
    const auto size = static_cast<ssize_t>(6 + (peek[4] << 8 | peek[5]));
    return n >= 6 && n >= size;
}

} // namespace

struct ModbusServer::Client {
    int fd = -1; // -1 once closed; changed and used by other threads under clientsMutex_ only
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> evicted{false};
    std::atomic<bool> busy{false}; // a request is being answered (a write may wait for its line)
    // Bytes are being taken in and looked at: a request may be whole in the buffer, not yet busy.
    std::atomic<bool> taking{false};
    std::atomic<uint32_t> held{0};   // bytes of a request taken in and not yet answered
    std::atomic<bool> served{false}; // at least one request answered
    std::atomic<Clock::rep> idleSince{0};

    Clock::time_point IdleSince() const { return Clock::time_point(Clock::duration(idleSince.load())); }
    void Active(Clock::time_point t) { idleSince = t.time_since_epoch().count(); }
};

ModbusServer::ModbusServer(const GatewayConfig& config, SnapshotStore& snapshots, Submit submit,
                           FindUnit find, Listen listen)
    : config_(config), snapshots_(snapshots), submit_(std::move(submit)), find_(std::move(find)),
      listen_(std::move(listen)) {
    if (!find_)
        find_ = [&config](uint8_t unitId) -> std::optional<Unit> {
            for (std::size_t i = 0; i < config.modules.size(); ++i)
                if (config.modules[i].unitId == unitId)
                    return Unit{i, config.modules[i].writes};
            return std::nullopt;
        };
}

ModbusServer::~ModbusServer() {
    Stop();
}

int ListenTcp(const ServerConfig& server, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(server.port);
    if (const int rc = getaddrinfo(server.listen.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "neplatná adresa pro naslouchání „" + server.listen + "“";
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        error = "nelze naslouchat na " + server.listen + ":" + port + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

bool ModbusServer::Start(std::string& error) {
    listenFd_ = listen_ ? listen_(config_.server, error) : ListenTcp(config_.server, error);
    if (listenFd_ < 0)
        return false;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ModbusServer::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void ModbusServer::Stop() {
    if (stop_.exchange(true))
        return;
    if (wakeFd_ >= 0)
        Wake();
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::lock_guard lock(clientsMutex_);
        for (auto& c : clients_)
            if (c->fd >= 0)
                shutdown(c->fd, SHUT_RDWR);
    }
    Reap(true);
    summary_.Flush(true);
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

std::size_t ModbusServer::Clients() const {
    std::lock_guard lock(clientsMutex_);
    std::size_t n = 0;
    for (const auto& c : clients_)
        n += c->finished || c->evicted ? 0 : 1;
    return n;
}

void ModbusServer::Reap(bool all) {
    std::list<std::unique_ptr<Client>> done;
    {
        std::lock_guard lock(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done)
        if (c->thread.joinable())
            c->thread.join();
}

void ModbusServer::AcceptLoop() {
    // After the process or the system ran out of descriptors, accepting pauses (the listener would
    // stay readable and the loop spin) and resumes after a back-off that doubles up to a second.
    unsigned backoffMs = 0;
    Clock::time_point pausedUntil{};
    while (!stop_) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = summary_.Flush();
        const bool paused = now < pausedUntil;
        if (paused)
            next = std::min(next, pausedUntil);
        const int timeout = next == Clock::time_point::max() ? -1 : MsUntil(next, now);
        pollfd fds[2] = {{paused ? -1 : listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] auto r = read(wakeFd_, &n, sizeof n);
        }
        Reap(false);
        if (stop_ || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (backoffMs == 0)
                    Log(std::string("nelze přijmout spojení: ") + std::strerror(errno) +
                        "; další pokusy s odstupem (limit otevřených souborů, viz LimitNOFILE)");
                backoffMs = backoffMs ? std::min(2 * backoffMs, 1000u) : 50;
                pausedUntil = Clock::now() + std::chrono::milliseconds(backoffMs);
            }
            continue;
        }
        if (backoffMs) {
            Log("spojení se opět přijímají");
            backoffMs = 0;
        }
        Admit(fd);
    }
}

void ModbusServer::Admit(int fd) {
    const std::string peer = PeerName(fd);
    const Clock::time_point now = Clock::now();
    const auto evictAfter = std::chrono::milliseconds(config_.server.evictIdleMs);
    std::lock_guard lock(clientsMutex_);
    const auto isLive = [](const auto& c) { return !c->finished && !c->evicted; };
    const auto live = static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), isLive));
    // Looked for only at the limit: the look asks the kernel about each candidate's socket.
    Client* idlest = nullptr;
    for (const auto& c : clients_) {
        if (live < config_.server.maxClients)
            break;
        // A connection gives way only when it has had its chance: it never finished a request, or
        // none for a while. One that waits for its write keeps its place.
        if (!isLive(c) || c->busy || c->taking || (c->served && now - c->IdleSince() < evictAfter) ||
            (idlest && c->IdleSince() >= idlest->IdleSince()) || RequestWaiting(c->fd, c->held))
            continue;
        idlest = c.get();
    }
    const std::string limit = std::to_string(config_.server.maxClients);
    if (live >= config_.server.maxClients) {
        if (!idlest) {
            close(fd);
            summary_.Note("klienti odmítnuti",
                          "klient " + peer + " odmítnut: dosažen limit " + limit + " spojení, žádné nečinné");
            return;
        }
        idlest->evicted = true;
        if (idlest->fd >= 0)
            shutdown(idlest->fd, SHUT_RDWR);
        summary_.Note("klienti odpojeni pro nová spojení", "klient " + idlest->peer +
                                                               " odpojen: nečinný nejdéle, na limitu " +
                                                               limit + " spojení přijat " + peer);
    }
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    SetOption(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
    // Each reply is one send(): a client that leaves no room for it within the deadline is dropped.
    const unsigned send = config_.server.sendTimeoutMs;
    const timeval sendTimeout{static_cast<time_t>(send / 1000), static_cast<suseconds_t>(send % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->peer = peer;
    client->Active(now);
    Client& c = *client;
    clients_.push_back(std::move(client));
    c.thread = std::thread([this, &c] {
        const std::string cause = Serve(c);
        Drop(c, cause);
    });
}

void ModbusServer::Drop(Client& client, const std::string& cause) {
    {
        std::lock_guard lock(clientsMutex_);
        close(client.fd);
        client.fd = -1;
        // Its place is free as soon as its socket is gone.
        client.finished = true;
    }
    // Logged once the peer has been told, so that what a log line says has happened.
    if (!cause.empty() && !client.evicted)
        summary_.Note("klienti odpojeni (" + cause + ")", "klient " + client.peer + " odpojen: " + cause);
    Wake();
}

// Requests are framed here by the MBAP length rather than by libmodbus, which reads as much as the
// function code it knows asks for: a request of a function it does not know would be left half
// read, and nothing after it could be answered. Reading here also lets a request have one deadline
// for all its bytes. libmodbus builds the replies of the standard reads and writes.
std::string ModbusServer::Serve(Client& client) {
    // The context only answers on the accepted socket; it never connects anywhere.
    std::unique_ptr<modbus_t, ContextDeleter> ctx(modbus_new_tcp("127.0.0.1", 502));
    std::unique_ptr<modbus_mapping_t, MappingDeleter> mapping(
        modbus_mapping_new(map::kCoils, map::kDiscreteInputs, map::kHoldingRegisters, map::kInputRegisters));
    if (!ctx || !mapping)
        return "nedostatek paměti";
    const int fd = client.fd;
    modbus_set_socket(ctx.get(), fd);
    const auto idle = std::chrono::milliseconds(config_.server.idleTimeoutMs);
    const auto frameTime = std::chrono::milliseconds(config_.server.frameTimeoutMs);
    std::array<uint8_t, 2 * kMaxAdu> in{};
    std::size_t have = 0;
    Clock::time_point begun{};
    while (!stop_) {
        if (have >= kHeader) {
            const uint16_t protocol = static_cast<uint16_t>(in[2] << 8 | in[3]);
            const std::size_t length = static_cast<std::size_t>(in[4] << 8 | in[5]);
            // Protocol id 0 is Modbus; anything else, or a length that no request has, is not a frame
            // of ours, and what follows cannot be trusted to line up.
            if (protocol != 0)
                return "cizí protokol";
            if (length < 2 || length > kMaxAdu - 6)
                return "chybná délka rámce";
            const std::size_t size = 6 + length;
            if (have >= size) {
                // Decided under the lock that admission holds: a connection given away by now
                // answers nothing, so no write runs unanswered.
                {
                    std::lock_guard lock(clientsMutex_);
                    if (client.evicted)
                        return "";
                    client.busy = true;
                }
                const bool sent = Answer(fd, ctx.get(), mapping.get(), in.data(), size);
                client.busy = false;
                // A reply cut short by the send deadline leaves errno at EAGAIN, or at libmodbus's own
                // code for a short send.
                if (!sent)
                    return errno == EPIPE || errno == ECONNRESET ? "" : "nepřebírá odpovědi";
                client.served = true;
                const Clock::time_point now = Clock::now();
                client.Active(now);
                std::memmove(in.data(), in.data() + size, have - size);
                have -= size;
                client.held = static_cast<uint32_t>(have);
                begun = now;
                continue;
            }
        }
        client.taking = false;
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = have == 0 ? client.IdleSince() + idle : begun + frameTime;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, MsUntil(deadline, now));
        if (ready < 0 && errno != EINTR)
            return "";
        if (ready == 0 && Clock::now() >= deadline)
            return have == 0 ? "nečinnost" : "požadavek nedokončen včas";
        if (ready <= 0)
            continue;
        client.taking = true;
        const ssize_t n = recv(fd, in.data() + have, in.size() - have, MSG_DONTWAIT);
        if (n == 0)
            return "";
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return "";
        }
        if (have == 0)
            begun = Clock::now();
        have += static_cast<std::size_t>(n);
        client.held = static_cast<uint32_t>(have);
    }
    return "";
}

// One whole request: false when its reply could not be sent (errno tells why).
bool ModbusServer::Answer(int fd, modbus_t* ctx, modbus_mapping_t* mapping, const uint8_t* query,
                          std::size_t size) {
    const uint8_t unit = query[6];
    map::Request request;
    map::ParsePdu({query + kHeader, size - kHeader}, request);
    const auto exception = [&](uint8_t code) {
        const uint8_t pdu[] = {static_cast<uint8_t>(request.function | 0x80), code};
        return SendPdu(fd, query, pdu);
    };
    const std::optional<Unit> found = find_(unit);
    if (!found)
        return exception(map::kPathUnavailable);
    const std::size_t module = found->module;
    const ModuleSnapshot snapshot = snapshots_.Get(module);
    const map::Decision d = map::Decide(request, found->writes, snapshot.online);
    if (d.exception)
        return exception(d.exception);
    if (d.identify) {
        const std::vector<uint8_t> pdu = map::IdentityPdu(request, snapshot, unit);
        return pdu.empty() ? exception(map::kTargetFailed) : SendPdu(fd, query, pdu);
    }
    if (d.write && !d.ops.empty()) {
        std::promise<WriteResult> promise;
        std::future<WriteResult> result = promise.get_future();
        submit_(WriteRequest{module, d.ops, [&promise](const WriteResult& r) { promise.set_value(r); }});
        // Every request is answered exactly once, Stopped at the latest when the gateway stops.
        if (const WriteOutcome o = result.get().outcome; o != WriteOutcome::Done)
            return exception(map::WriteException(o));
    }
    if (!d.write) {
        map::Tables tables;
        map::Fill(snapshot, Clock::now(), tables);
        switch (request.function) {
        case 1:
            std::copy(tables.coils.begin(), tables.coils.end(), mapping->tab_bits);
            break;
        case 2:
            std::copy(tables.discreteInputs.begin(), tables.discreteInputs.end(), mapping->tab_input_bits);
            break;
        case 3:
            std::copy(tables.holdingRegisters.begin(), tables.holdingRegisters.end(), mapping->tab_registers);
            break;
        default:
            std::copy(tables.inputRegisters.begin(), tables.inputRegisters.end(),
                      mapping->tab_input_registers);
        }
    }
    // For a write the mapping only lets libmodbus build the standard echo of the request.
    return modbus_reply(ctx, query, static_cast<int>(size), mapping) > 0;
}

} // namespace trivexd
