#include "ModbusServer.h"

#include "Log.h"
#include "RegisterMap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trivexd {
namespace {

constexpr int kHeader = 7; // MBAP header; the unit id is its last byte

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

} // namespace

struct ModbusServer::Client {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
};

ModbusServer::ModbusServer(const GatewayConfig& config, SnapshotStore& snapshots, Submit submit)
    : config_(config), snapshots_(snapshots), submit_(std::move(submit)) {}

ModbusServer::~ModbusServer() {
    Stop();
}

bool ModbusServer::Start(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.server.port);
    if (const int rc = getaddrinfo(config_.server.listen.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "neplatná adresa pro naslouchání „" + config_.server.listen + "“";
        return false;
    }
    listenFd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listenFd_ >= 0)
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 ||
        listen(listenFd_, 128) != 0) {
        error = "nelze naslouchat na " + config_.server.listen + ":" + port + ": " + std::strerror(errno);
        freeaddrinfo(found);
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ModbusServer::Stop() {
    if (stop_.exchange(true))
        return;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    }
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::lock_guard lock(clientsMutex_);
        for (auto& c : clients_)
            shutdown(c->fd, SHUT_RDWR);
    }
    Reap(true);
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
        n += c->finished ? 0 : 1;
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
    for (auto& c : done) {
        if (c->thread.joinable())
            c->thread.join();
        close(c->fd);
    }
}

void ModbusServer::AcceptLoop() {
    while (!stop_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Also wakes now and then to reap the threads of clients that left.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        Reap(false);
        if (stop_ || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string peer = PeerName(fd);
        if (Clients() >= config_.server.maxClients) {
            Log("klient " + peer + " odmítnut: dosažen limit " + std::to_string(config_.server.maxClients) +
                " spojení");
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = peer;
        Client& c = *client;
        std::lock_guard lock(clientsMutex_);
        clients_.push_back(std::move(client));
        c.thread = std::thread([this, &c] {
            Serve(c);
            c.finished = true;
        });
    }
}

void ModbusServer::Serve(Client& client) {
    // The context only frames and answers on the accepted socket; it never connects anywhere.
    std::unique_ptr<modbus_t, ContextDeleter> ctx(modbus_new_tcp("127.0.0.1", 502));
    std::unique_ptr<modbus_mapping_t, MappingDeleter> mapping(
        modbus_mapping_new(map::kCoils, map::kDiscreteInputs, map::kHoldingRegisters, map::kInputRegisters));
    if (!ctx || !mapping)
        return;
    modbus_set_socket(ctx.get(), client.fd);
    const unsigned idle = config_.server.idleTimeoutMs;
    modbus_set_indication_timeout(ctx.get(), idle / 1000, (idle % 1000) * 1000);
    // The rest of a frame that has begun comes at once or never.
    modbus_set_byte_timeout(ctx.get(), 0, 500000);
    map::Tables tables;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
        const int length = modbus_receive(ctx.get(), query);
        if (length == 0)
            continue;
        if (length < 0) {
            if (errno == ETIMEDOUT)
                Log("klient " + client.peer + " odpojen: nečinnost");
            else if (errno == EMBBADDATA || errno == EMBXILFUN || errno == EMBBADCRC || errno == EMBBADSLAVE)
                Log("klient " + client.peer + " odpojen: chybný rámec");
            return;
        }
        // Protocol id 0 is Modbus; anything else is not a frame of ours, and what follows cannot be
        // trusted to line up.
        const uint16_t protocol = static_cast<uint16_t>(query[2] << 8 | query[3]);
        const uint16_t mbapLength = static_cast<uint16_t>(query[4] << 8 | query[5]);
        map::Request request;
        if (length < kHeader + 1 || protocol != 0 || mbapLength != length - 6 ||
            !map::ParsePdu({query + kHeader, static_cast<std::size_t>(length - kHeader)}, request)) {
            Log("klient " + client.peer + " odpojen: chybný rámec");
            return;
        }
        const uint8_t unit = query[6];
        std::size_t module = snapshots_.Size();
        for (std::size_t i = 0; i < config_.modules.size(); ++i)
            if (config_.modules[i].unitId == unit)
                module = i;
        if (module == snapshots_.Size()) {
            modbus_reply_exception(ctx.get(), query, map::kPathUnavailable);
            continue;
        }
        const ModuleSnapshot snapshot = snapshots_.Get(module);
        const map::Decision d = map::Decide(request, config_.modules[module].writes, snapshot.online);
        if (d.exception) {
            modbus_reply_exception(ctx.get(), query, d.exception);
            continue;
        }
        if (d.write && !d.ops.empty()) {
            std::promise<WriteResult> promise;
            std::future<WriteResult> result = promise.get_future();
            submit_(WriteRequest{module, d.ops, [&promise](const WriteResult& r) { promise.set_value(r); }});
            // Every request is answered exactly once, Stopped at the latest when the gateway stops.
            if (const WriteOutcome o = result.get().outcome; o != WriteOutcome::Done) {
                modbus_reply_exception(ctx.get(), query, map::WriteException(o));
                continue;
            }
        }
        if (!d.write) {
            map::Fill(snapshot, Clock::now(), tables);
            std::copy(tables.discreteInputs.begin(), tables.discreteInputs.end(), mapping->tab_input_bits);
            std::copy(tables.coils.begin(), tables.coils.end(), mapping->tab_bits);
            std::copy(tables.inputRegisters.begin(), tables.inputRegisters.end(),
                      mapping->tab_input_registers);
            std::copy(tables.holdingRegisters.begin(), tables.holdingRegisters.end(), mapping->tab_registers);
        }
        // For a write the mapping only lets libmodbus build the standard echo of the request.
        modbus_reply(ctx.get(), query, length, mapping.get());
    }
}

} // namespace trivexd
