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
    // modules: indices into config.modules of the modules on this line.
    LinePoller(const GatewayConfig& config, std::size_t line, std::vector<std::size_t> modules,
               SnapshotStore& snapshots);
    ~LinePoller();
    LinePoller(const LinePoller&) = delete;
    LinePoller& operator=(const LinePoller&) = delete;

    void Start();
    // Answers queued writes with Stopped, finishes the exchange in flight, closes the driver.
    void Stop();

    // Requests for modules of this line only. Each gets its module's write-timeout as its deadline;
    // one beyond the module's write-queue limit is answered Busy at once.
    bool Submit(WriteRequest request);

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
    void GoOffline(State& m, uint8_t status);
    void Serve(WriteRequest& request);
    WriteResult Carry(State& m, const WriteOp& op);
    std::string Text(uint8_t status);
    ModuleLink Target(const State& m);

    const LineConfig& line_;
    std::vector<std::unique_ptr<State>> modules_;
    SnapshotStore& snapshots_;
    WriteQueue queue_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Owned by the poller's thread once it runs.
    DriverBinding binding_;
    bool opened_ = false;
    bool openFailureLogged_ = false;
    uint32_t handle_ = 0;
};

} // namespace trivexd
