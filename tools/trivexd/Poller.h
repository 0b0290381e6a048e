// One line: its own driver connection and thread, polling its modules round-robin at their
// periods and serving the line's write queue between two polls, one request at a time while polls
// are due. A module that stops answering is probed only every offline-retry period, so that its
// time-outs take almost no bus time.
#pragma once

#include "Config.h"
#include "Snapshot.h"
#include "WriteQueue.h"

#include "drivers/Kdrv410.h"
#include "drivers/Module.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trivexd {

class LinePoller {
  public:
    // modules: indices into config.modules of the modules on this line; slots: the snapshot (and
    // the WriteRequest::module) of each, the same indices when empty.
    LinePoller(const GatewayConfig& config, std::size_t line, std::vector<std::size_t> modules,
               SnapshotStore& snapshots, std::vector<std::size_t> slots = {});
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    void Start();
    // Answers queued writes with Stopped, finishes the exchange in flight, closes the driver.
    void Stop();

    // Requests for modules of this line only. Each gets its module's write-timeout as its deadline;
    // one beyond the module's write-queue limit is answered Busy at once.
    bool Submit(WriteRequest request);

    // The progress heartbeat the service watchdog reads: when the turn the poller is in began (a
    // poll, a probe, one write of a request, an opening of the line), or the epoch while it waits
    // for the next turn.
    Clock::time_point BusySince() const { return Clock::time_point(Clock::duration(busySince_.load())); }
    // The longest a turn takes: its exchanges, each up to its reply time-out.
    Clock::duration TurnBound() const;
    // In one turn for longer than its bound: the driver is stuck in an exchange.
    bool Stuck(Clock::time_point now) const {
        const Clock::time_point since = BusySince();
        return since != Clock::time_point{} && now - since > TurnBound();
    }
    const std::string& Name() const { return line_.name; }
    std::shared_ptr<const LineHealth> Health() const { return health_; }

  private:
    struct State;
    void Run();
    bool OpenLine(bool quiet);
    void CloseLine(bool quiet);
    // One due poll of one module, or a probe of an offline one.
    void Poll(State& m);
    void PollInputs(State& m);
    // Reads the inputs that fell due, between two exchanges of a write.
    void Between();
    bool PollDue() const;
    void Good(State& m, const std::function<void(ModuleSnapshot&)>& change);
    void Reread(State& m, const WriteOp& op);
    void Probe(State& m);
    void Failed(State& m, uint8_t status);
    // text: the status' text from the driver when empty.
    void GoOffline(State& m, uint8_t status, std::string text = {});
    void Count(uint8_t status);
    void Serve(WriteRequest& request);
    WriteResult Carry(State& m, const WriteOp& op);
    std::string Text(uint8_t status);
    ModuleLink Target(const State& m);

    const LineConfig& line_;
    std::vector<std::unique_ptr<State>> modules_;
    SnapshotStore& snapshots_;
    WriteQueue queue_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> busySince_{0};
    std::shared_ptr<LineHealth> health_;
    std::thread thread_;
    // Owned by the poller's thread once it runs.
    DriverBinding binding_;
    bool opened_ = false;
    bool openFailureLogged_ = false;
    // Why the line last failed to open: the driver's code (kDriverBadCall when it gave none) and text.
    uint8_t openStatus_ = kDriverBadCall;
    std::string openText_;
    uint32_t handle_ = 0;
    // Poll exchanges (one each), and probes and write requests (several), made so far.
    uint64_t polls_ = 0;
    uint64_t others_ = 0;
};

} // namespace trivexd
