// Each live monitor open against qxsim for a while, as an operator would leave it: the program's
// share of one core, the achieved refresh period and the resident memory. Prints figures; asserts
// nothing.
//
//   monitor_load [seconds per monitor, default 30] [udp | quilink | modbus, default udp]
#include "ModuleLink.h"

#include "drivers/Kdrv410.h"

#include "monitors/OkamCNT.h"
#include "monitors/OkamDIN.h"
#include "monitors/StatReg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// Shows the window for the given time and measures from its first tick on. The window's own tick
// handler is connected first, so the stamp taken here is the end of each tick.
template <class TWindow> void Measure(const char* name, int timerMs, TData& data, int seconds) {
    TWindow window;
    window.Data = &data;
    std::vector<double> periods;
    QElapsedTimer clock;
    double last = -1;
    QObject::connect(window.Timer1, &QTimer::timeout, &window, [&] {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        if (last >= 0)
            periods.push_back(now - last);
        last = now;
    });
    window.show();
    QCoreApplication::processEvents();
    clock.start();
    const double cpu0 = CpuSeconds();
    QTimer::singleShot(seconds * 1000, &window, &QDialog::accept);
    window.exec();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = CpuSeconds() - cpu0;
    std::printf(
        "%-8s timer %3d ms  ticks %5zu  period median %7.2f ms  p95 %7.2f ms  cpu %5.2f %% of one core"
        "  rss %ld KiB\n",
        name, timerMs, periods.size() + 1, Percentile(periods, 0.5), Percentile(periods, 0.95),
        100.0 * cpu / wall, ResidentKiB());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string linkName = argc > 2 ? argv[2] : "udp";
    const e2e::LinkKind link = linkName == "quilink"  ? e2e::kQuilinkPty
                               : linkName == "modbus" ? e2e::kModbusPty
                                                      : e2e::kUdp;
    // Counters running, so that every tick reads changing values.
    e2e::ModuleLink module(link, {});
    if (module.conn->OpenCode() != 0) {
        std::fprintf(stderr, "cannot open the connection: %d\n", module.conn->OpenCode());
        return 1;
    }
    module.conn->Command(1, WriteItem, 112, {0, 255, 255, 255, 255});
    TData data;
    data.InterfaceKind = link.kind;
    data.DriverHandle = module.conn->Handle();
    data.Connected = true;
    data.ModuleAddress = 1;

    std::printf("link %s, %d s per monitor, qxsim pid %d (its own CPU time is not counted)\n", link.name,
                seconds, int(module.sim->Pid()));
    Measure<TForm11>("inputs", 100, data, seconds);
    Measure<TForm15>("status", 500, data, seconds);
    Measure<TFormOkamCNT>("counters", 100, data, seconds);
    return 0;
}
