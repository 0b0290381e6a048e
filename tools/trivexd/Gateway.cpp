/*
 * Runs the whole gateway: line pollers fill the snapshot store, the Modbus TCP, HTTP and MQTT
 * front ends read from it, and a write goes back through Submit to the poller whose line holds the
 * module's slot. Modules are numbered by their place in one configuration, while a slot stays with
 * a running line across reloads; slots_ and units_ translate between the two. linesMutex_ guards
 * the swap of config_, slots_ and lines_ in a reload; the Modbus server, the HTTP server and the
 * MQTT bridge have a mutex each.
 */
#include "Gateway.h"

#include "Log.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace trivexd {

namespace {

// A line stays as it runs through a reload when its settings and its modules, in their order, are
// the same; where in the file they stand does not matter (FileLine compares equal), nor the place
// of its line in the list or how a module spelled the line's name.
bool SameLine(const GatewayConfig& a, std::size_t la, const GatewayConfig& b, std::size_t lb) {
    if (!(a.lines[la] == b.lines[lb]))
        return false;
    std::vector<ModuleConfig> ma, mb;
    for (const ModuleConfig& m : a.modules)
        if (m.lineIndex == la)
            ma.push_back(m);
    for (const ModuleConfig& m : b.modules)
        if (m.lineIndex == lb)
            mb.push_back(m);
    if (ma.size() != mb.size())
        return false;
    // Only these copies lose their line index and spelling, so a line that moved from place 2 to
    // place 0 still matches; a changed address or period does not.
    for (std::size_t i = 0; i < ma.size(); ++i) {
        ma[i].lineIndex = mb[i].lineIndex = 0;
        ma[i].line = mb[i].line = {};
        if (!(ma[i] == mb[i]))
            return false;
    }
    return true;
}

// Stops the pollers all at once: each waits for its own exchange in flight only.
void StopAll(const std::vector<LinePoller*>& pollers) {
    // One thread per poller, so the wait is that of the slowest line and not the sum over them.
    std::vector<std::thread> stopping;
    for (LinePoller* p : pollers)
        stopping.emplace_back([p] { p->Stop(); });
    for (std::thread& t : stopping)
        t.join();
}

} // namespace

struct Gateway::Line {
    // A line kept through a reload goes on pointing to the configuration it was made from, so
    // index and the poller's references belong to this config and not to the gateway's config_.
    ConfigPtr config; // the configuration the poller was made from; it holds references into it
    std::size_t index = 0;
    std::vector<std::size_t> slots; // of its modules, in their order in config
    std::unique_ptr<LinePoller> poller;
};

Gateway::Gateway(GatewayConfig config, ModbusServer::Listen listen)
    : config_(std::make_shared<const GatewayConfig>(std::move(config))), snapshots_(config_->modules.size()),
      listen_(std::move(listen)) {
    for (std::size_t m = 0; m < config_->modules.size(); ++m)
        slots_.push_back(m);
    for (std::size_t line = 0; line < config_->lines.size(); ++line)
        lines_.push_back(MakeLine(config_, line, slots_));
    PublishUnits();
    // The bridge in force, whichever it is; none while MQTT is off or being replaced.
    snapshots_.AddObserver([this](std::size_t slot, const ModuleSnapshot& s) {
        std::lock_guard lock(mqttMutex_);
        if (!mqtt_)
            return;
        // The bridge numbers modules by its own list: with mqttSlots_ {0, 3}, an update of slot 3
        // goes to its module 1, and slot 2 matches nothing.
        for (std::size_t i = 0; i < mqttSlots_.size(); ++i)
            if (mqttSlots_[i] == slot)
                mqtt_->Update(i, s);
    });
}

Gateway::~Gateway() {
    Stop();
}

// slots is indexed by module of config, and the entries of this line's modules must be filled
// before the call. The poller is built here but not started.
std::unique_ptr<Gateway::Line> Gateway::MakeLine(const ConfigPtr& config, std::size_t line,
                                                 std::vector<std::size_t>& slots) {
    auto l = std::make_unique<Line>();
    l->config = config;
    l->index = line;
    std::vector<std::size_t> modules;
    for (std::size_t m = 0; m < config->modules.size(); ++m) {
        if (config->modules[m].lineIndex == line) {
            // Both lists grow together, so entry i of l->slots is the slot of entry i of modules;
            // Reload relies on this order when it hands the slots on.
            modules.push_back(m);
            l->slots.push_back(slots[m]);
        }
    }
    l->poller = std::make_unique<LinePoller>(*config, line, std::move(modules), snapshots_, l->slots);
    return l;
}

// Must follow a change of config_ or slots_, from which the table is made. A writable module in
// slot 2 gives (2 + 1) << 1 | 1 = 7, read back as (7 >> 1) - 1 = 2 and the low bit. The added 1
// keeps slot 0 apart from an unused unit, which is 0.
void Gateway::PublishUnits() {
    std::array<uint32_t, 256> table{};
    for (std::size_t m = 0; m < config_->modules.size(); ++m) {
        const ModuleConfig& c = config_->modules[m];
        table[c.unitId] = static_cast<uint32_t>((slots_[m] + 1) << 1 | (c.writes ? 1 : 0));
    }
    for (std::size_t u = 0; u < table.size(); ++u)
        units_[u] = table[u];
}

// Publishes the server only once it listens; on failure server_ and serverConfig_ stay as they
// were. Runs on the retry thread too, hence the lock.
bool Gateway::StartServer(const ConfigPtr& config, std::string& error) {
    auto server = std::make_unique<ModbusServer>(
        *config, snapshots_, [this](WriteRequest r) { Submit(std::move(r)); },
        [this](uint8_t unitId) -> std::optional<ModbusServer::Unit> {
            const uint32_t entry = units_[unitId];
            if (entry == 0)
                return std::nullopt;
            return ModbusServer::Unit{(entry >> 1) - 1, (entry & 1) != 0};
        },
        listen_);
    if (!server->Start(error))
        return false;
    const uint16_t port = server->Port();
    {
        std::lock_guard lock(serverMutex_);
        // Stays set after the server is gone: serverConfig_ without server_ is how Reload tells a
        // server that is down from one that was never started.
        serverConfig_ = config;
        server_ = std::move(server);
    }
    Log("Modbus TCP server naslouchá na " + config->server.listen + ":" + std::to_string(port));
    return true;
}

void Gateway::StopServer() {
    // The retry thread goes first, else it could install a new server after the old one was taken
    // out.
    StopRelisten();
    std::unique_ptr<ModbusServer> server;
    {
        std::lock_guard lock(serverMutex_);
        server = std::move(server_);
    }
    if (server)
        server->Stop();
}

void Gateway::Relisten(const ConfigPtr& config, const std::string& error) {
    // An earlier retry thread must be joined first: assigning to a joinable std::thread ends the
    // program. With none running, the flag can be reset without the lock.
    StopRelisten();
    relistenStop_ = false;
    relisten_ = std::thread([this, config, error] {
        using std::chrono::milliseconds;
        // At least 1 ms, as doubling 0 would never lengthen the pause. From 1000 ms it goes 2, 4,
        // 8, 16, 32 and then 60 s; a start above 60 s stays as it is.
        milliseconds pause(std::max(config->server.relistenMs, 1u));
        const milliseconds longest = std::max(pause, milliseconds(60000));
        std::string why = error;
        std::unique_lock lock(relistenMutex_);
        for (;;) {
            const auto ms = pause.count();
            Log("Modbus TCP nenaslouchá (" + why + "); další pokus za " +
                (ms < 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s"));
            if (relistenWake_.wait_for(lock, pause, [this] { return relistenStop_; }))
                return;
            // Unlocked for the attempt, so StopRelisten can set its flag meanwhile. Its join then
            // waits for the attempt, and a server that came up just then is found in server_ by
            // StopServer.
            lock.unlock();
            const bool up = StartServer(config, why);
            lock.lock();
            if (up)
                return;
            pause = std::min(pause * 2, longest);
        }
    });
}

void Gateway::StopRelisten() {
    if (!relisten_.joinable())
        return;
    {
        // Set under the mutex so the change cannot fall between the waiter's check and its sleep
        // and be missed.
        std::lock_guard lock(relistenMutex_);
        relistenStop_ = true;
    }
    relistenWake_.notify_all();
    relisten_.join();
}

uint16_t Gateway::ModbusPort() const {
    std::lock_guard lock(serverMutex_);
    return server_ ? server_->Port() : 0;
}

bool Gateway::StartMqtt(std::string& error) {
    if (!config_->mqtt.enabled)
        return true;
    std::vector<mqtt::ModuleInfo> modules;
    for (const ModuleConfig& m : config_->modules)
        modules.push_back({m.name, m.writes});
    // The bridge counts modules by their place in config_, so its writes are translated with a
    // copy of slots_ from this moment, whatever a reload does to slots_ meanwhile.
    auto bridge = std::make_unique<mqtt::MqttBridge>(
        config_->mqtt, std::move(modules),
        [this, slots = slots_](WriteRequest r) {
            r.module = slots.at(r.module);
            Submit(std::move(r));
        },
        [](const std::string& line) { Log(line); });
    for (std::size_t m = 0; m < config_->modules.size(); ++m)
        bridge->Describe(m, config_->modules[m].entities, config_->modules[m].writes);
    if (!bridge->Start(error))
        return false;
    std::lock_guard lock(mqttMutex_);
    mqtt_ = std::move(bridge);
    mqttSlots_ = slots_;
    // Every module once, so that one that never answers is reported offline too.
    for (std::size_t m = 0; m < mqttSlots_.size(); ++m)
        mqtt_->Update(m, snapshots_.Get(mqttSlots_[m]));
    return true;
}

void Gateway::StopMqtt() {
    std::unique_ptr<mqtt::MqttBridge> bridge;
    {
        std::lock_guard lock(mqttMutex_);
        bridge = std::move(mqtt_);
        mqttSlots_.clear();
    }
    if (bridge)
        bridge->Stop();
}

bool Gateway::StartHttp(const HttpConfig& config, std::string& error) {
    if (!config.enabled)
        return true;
    // By name, under the configuration in force when the action arrives.
    auto submit = [this](const std::string& name, WriteRequest r) {
        {
            // Name, write permission and slot are read from one configuration under one lock. It
            // must be released before Submit, which takes the same non-recursive mutex.
            std::lock_guard lock(linesMutex_);
            std::size_t m = 0;
            while (m < config_->modules.size() && config_->modules[m].name != name)
                ++m;
            if (m == config_->modules.size())
                return HttpServer::Accepted::NoModule;
            if (!config_->modules[m].writes)
                return HttpServer::Accepted::NoWrites;
            r.module = slots_.at(m);
        }
        Submit(std::move(r));
        return HttpServer::Accepted::Queued;
    };
    auto http = std::make_unique<HttpServer>(
        config, [this] { return Health(); }, std::move(submit));
    if (!http->Start(error))
        return false;
    Log("HTTP (metriky a API) naslouchá na " + config.listen + ":" + std::to_string(http->Port()) +
        (config.certFile.empty() ? "" : ", HTTPS") + (config.usersFile.empty() ? "" : ", s přihlášením"));
    std::error_code ec;
    if (std::filesystem::is_directory(http->WebRoot(), ec))
        Log("HTTP: konzole ze složky " + http->WebRoot());
    else
        Log("HTTP: složka konzole " + http->WebRoot() +
            " neexistuje; metriky a API běží, stránky ne (klíč web-root)");
    std::lock_guard lock(httpMutex_);
    http_ = std::move(http);
    return true;
}

uint16_t Gateway::HttpPort() const {
    std::lock_guard lock(httpMutex_);
    return http_ ? http_->Port() : 0;
}

// Copies shared pointers and slots under the lock and builds the view after it, so that lines_ can
// change meanwhile without invalidating the figures.
HealthView Gateway::Health() const {
    ConfigPtr config;
    std::vector<std::size_t> slots;
    std::vector<std::shared_ptr<const LineHealth>> running;
    {
        std::lock_guard lock(linesMutex_);
        config = config_;
        slots = slots_;
        for (const auto& l : lines_)
            running.push_back(l->poller->Health());
    }
    HealthView view;
    for (const LineConfig& line : config->lines) {
        // Matched by name, because lines_ can leave configuration order after a reload: kept lines
        // come first, new ones at the end. A line without a running poller passes null.
        const LineHealth* health = nullptr;
        for (const auto& h : running)
            if (h->name == line.name)
                health = h.get();
        view.lines.push_back(FiguresOf(line.name, health));
    }
    for (std::size_t m = 0; m < config->modules.size(); ++m) {
        const ModuleConfig& c = config->modules[m];
        view.modules.push_back({c.name, config->lines.at(c.lineIndex).name, c.address, c.unitId, c.writes,
                                snapshots_.Get(slots.at(m))});
    }
    view.at = Clock::now();
    view.wallAt = WallClock::now();
    return view;
}

bool Gateway::Start(std::string& error) {
    if (!StartServer(config_, error))
        return false;
    if (!StartMqtt(error) || !StartHttp(config_->http, error)) {
        StopMqtt();
        StopServer();
        return false;
    }
    std::lock_guard lock(linesMutex_);
    for (auto& l : lines_)
        l->poller->Start();
    return true;
}

// Only a changed server that cannot listen ends this with false, before config_ is touched; later
// HTTP or MQTT failures are logged and the reload stands.
bool Gateway::Reload(GatewayConfig nextConfig, std::string& error) {
    const auto next = std::make_shared<const GatewayConfig>(std::move(nextConfig));
    const HttpConfig previousHttp = config_->http;
    // The server first: when the new one cannot listen, the old one comes back and nothing else
    // changes. One that is down (it lost its address on an earlier reload) tries at once.
    const bool serverChanged = !(next->server == config_->server);
    ConfigPtr previous;
    bool down = false;
    {
        std::lock_guard lock(serverMutex_);
        previous = serverConfig_;
        down = previous && !server_;
    }
    // The old server is stopped before the new one tries, since both may want the same port.
    // previous is null when no server has ever listened, and then none is started.
    if (previous && (serverChanged || down)) {
        StopServer();
        if (!StartServer(next, error)) {
            if (serverChanged) {
                std::string again;
                if (!StartServer(previous, again)) {
                    Relisten(previous, again);
                    error += "; ani dosavadní: " + again + " (Modbus TCP to zkouší znovu)";
                }
                return false;
            }
            // The address is unchanged, so there is nothing to return to: the retries go to the
            // background, the error is cleared and the reload goes on.
            Relisten(next, error);
            error.clear();
        }
    }

    // Lines kept as they run, by name; the rest stop, all at once.
    std::vector<std::size_t> slots(next->modules.size());
    std::vector<bool> keep(next->lines.size(), false);
    std::vector<std::unique_ptr<Line>> gone;
    {
        std::lock_guard lock(linesMutex_);
        std::vector<std::unique_ptr<Line>> kept;
        for (auto& l : lines_) {
            std::size_t match = next->lines.size();
            for (std::size_t n = 0; n < next->lines.size(); ++n)
                if (next->lines[n].name == l->config->lines[l->index].name &&
                    SameLine(*l->config, l->index, *next, n))
                    match = n;
            if (match == next->lines.size()) {
                gone.push_back(std::move(l));
                continue;
            }
            keep[match] = true;
            // SameLine made sure that both sides have the same modules in the same order, so the
            // slots can be dealt out in turn: if the line holds slots {0, 1} and now has modules 1
            // and 2, then slots[1] = 0 and slots[2] = 1.
            std::size_t k = 0;
            for (std::size_t m = 0; m < next->modules.size(); ++m)
                if (next->modules[m].lineIndex == match)
                    slots[m] = l->slots.at(k++);
            kept.push_back(std::move(l));
        }
        lines_ = std::move(kept);
        // Their units answer "path unavailable" until the new modules take them over.
        for (const auto& l : gone)
            for (std::size_t slot : l->slots)
                for (auto& u : units_)
                    if (u != 0 && (u >> 1) - 1 == slot)
                        u = 0;
    }
    std::vector<LinePoller*> stopping;
    for (const auto& l : gone)
        stopping.push_back(l->poller.get());
    StopAll(stopping);
    for (const auto& l : gone)
        Log("linka „" + l->config->lines[l->index].name + "“ zastavena novou konfigurací");

    std::vector<LinePoller*> starting;
    {
        std::vector<std::unique_ptr<Line>> added;
        for (std::size_t n = 0; n < next->lines.size(); ++n) {
            if (keep[n])
                continue;
            // Fresh slots, while the replaced ones are still taken; MakeLine reads them from
            // slots, so they are filled first.
            for (std::size_t m = 0; m < next->modules.size(); ++m)
                if (next->modules[m].lineIndex == n)
                    slots[m] = snapshots_.Acquire();
            added.push_back(MakeLine(next, n, slots));
            starting.push_back(added.back()->poller.get());
        }
        std::lock_guard lock(linesMutex_);
        for (auto& l : added)
            lines_.push_back(std::move(l));
        // Swapped under one lock, so Health and the HTTP writes do not pair a module of one
        // configuration with a slot of another.
        config_ = next;
        slots_ = std::move(slots);
        PublishUnits();
    }
    for (LinePoller* p : starting)
        p->Start();
    // Freed only now, so that no module of this reload takes the slot of one it replaces: a client
    // that looked a unit up just before cannot reach another module with it.
    for (const auto& l : gone)
        for (std::size_t slot : l->slots)
            snapshots_.Release(slot);
    gone.clear();

    // Restarted when it changed, or when it could not listen before.
    if (!(next->http == previousHttp) || (next->http.enabled && HttpPort() == 0)) {
        std::unique_ptr<HttpServer> old;
        {
            std::lock_guard lock(httpMutex_);
            old = std::move(http_);
        }
        if (old)
            old->Stop();
        std::string httpError;
        if (!StartHttp(next->http, httpError))
            Log(httpError);
    }

    // Restarted even when [mqtt] is unchanged, because the bridge has its own module list and a
    // copy of the slots.
    StopMqtt();
    std::string mqttError;
    if (!StartMqtt(mqttError))
        Log("MQTT: " + mqttError);
    Log("konfigurace načtena znovu: " + std::to_string(next->lines.size() - starting.size()) +
        " linek beze změny, " + std::to_string(starting.size()) + " spuštěno znovu nebo nově");
    return true;
}

void Gateway::Stop() {
    // First: its workers read the figures of the lines.
    std::unique_ptr<HttpServer> http;
    {
        std::lock_guard lock(httpMutex_);
        http = std::move(http_);
    }
    if (http)
        http->Stop();
    std::vector<LinePoller*> pollers;
    {
        std::lock_guard lock(linesMutex_);
        for (auto& l : lines_)
            pollers.push_back(l->poller.get());
    }
    StopAll(pollers);
    // After the pollers: the writes they answered Stopped still get their results.
    StopMqtt();
    StopServer();
}

void Gateway::Submit(WriteRequest request) {
    // Held across the poller's Submit, so a reload cannot remove and destroy the line in between.
    // The slot decides: one in no line's list falls through to the answer below.
    std::lock_guard lock(linesMutex_);
    for (auto& l : lines_)
        if (std::find(l->slots.begin(), l->slots.end(), request.module) != l->slots.end())
            return void(l->poller->Submit(std::move(request)));
    // A module that a reload is replacing: nothing was sent.
    if (request.done)
        request.done({WriteOutcome::Stopped, 0, "linka se spouští znovu"});
}

std::vector<std::string> Gateway::StuckLines(Clock::time_point now) const {
    std::vector<std::string> stuck;
    std::lock_guard lock(linesMutex_);
    for (const auto& l : lines_)
        if (l->poller->Stuck(now))
            stuck.push_back(l->poller->Name());
    return stuck;
}

} // namespace trivexd
