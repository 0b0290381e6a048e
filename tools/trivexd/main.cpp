// trivexd: serves the modules on the configured lines as Modbus TCP units.
#include "Config.h"
#include "Gateway.h"
#include "Log.h"
#include "Service.h"

#include "PortMap.h"
#include "platform/Text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#ifndef TRIVEXD_DEFAULT_CONFIG
// Has to be a string literal, because kUsage splices it in by literal concatenation.
#define TRIVEXD_DEFAULT_CONFIG "/etc/trivex/trivexd.ini"
#endif

namespace {

// The raw string closes before the macro and reopens after it; the parenthesis following the
// second opening is text, so the default prints as "(výchozí /etc/trivex/trivexd.ini)".
const char* const kUsage = R"(Použití: trivexd [--config SOUBOR] [--check-config]
Brána, která zpřístupňuje moduly QX-714xC na nastavených linkách jako jednotky Modbus TCP.

  --config SOUBOR   konfigurační soubor (výchozí )" TRIVEXD_DEFAULT_CONFIG R"()
  --check-config    jen zkontroluje konfigurační soubor, vypíše každou chybu s řádkem a klíčem
                    a skončí (kód 2, je-li v něm chyba); linku, jejíž sériové zařízení
                    neexistuje, jen ohlásí jako varování
  --version         verze programu
  --help            tento text

SIGTERM nebo SIGINT bránu řádně ukončí. SIGHUP znovu načte konfigurační soubor: je-li v pořádku,
spustí znovu jen linky a moduly, které se změnily; má-li chyby, vypíše je a brána běží dál beze
změny. Popis konfigurace a mapy registrů: docs/gateway.md.
)";

std::string Status(const trivexd::GatewayConfig& c) {
    return platform::CzechCount(static_cast<long long>(c.lines.size()), "linka", "linky", "linek") + ", " +
           platform::CzechCount(static_cast<long long>(c.modules.size()), "modul", "moduly", "modulů");
}

// A faulty file changes nothing: the gateway runs on as it was.
void Reload(trivexd::Gateway& gateway, const std::string& path) {
    // Each path below ends in Ready, a failed reload too, since the service manager would
    // otherwise go on waiting for it.
    trivexd::service::Reloading();
    trivexd::Log("znovu načítám konfiguraci " + path);
    // Loaded into a separate object, so that errors found halfway leave the running configuration
    // untouched.
    trivexd::GatewayConfig next;
    const std::vector<trivexd::ConfigError> errors = trivexd::LoadConfig(path, next);
    std::string error;
    if (!errors.empty()) {
        for (const auto& e : errors)
            trivexd::Log(trivexd::FormatError(path, e));
        trivexd::Log("nová konfigurace má " +
                     platform::CzechCount(static_cast<long long>(errors.size()), "chybu", "chyby", "chyb") +
                     ", brána běží dál s dosavadní");
    } else if (!gateway.Reload(std::move(next), error)) {
        trivexd::Log("novou konfiguraci nelze použít: " + error + "; brána běží dál s dosavadní");
    }
    // Taken from the gateway and not from next, which may have been rejected or moved from; the
    // status line thus shows what is in force.
    trivexd::service::Ready(Status(gateway.Config()));
}

} // namespace

int main(int argc, char** argv) {
    std::string configPath = TRIVEXD_DEFAULT_CONFIG;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("trivexd (Trivex) %s\n", TRIVEX_VERSION);
            return 0;
        }
        if (a == "--check-config") {
            // Only noted here, so that a --config later on the command line still decides which
            // file is checked.
            checkOnly = true;
        } else if (a == "--config" && i + 1 < argc) {
            // A --config as the last argument has no value, fails the test above and ends in the
            // error branch with code 2.
            configPath = argv[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            // Nine is the length of "--config=": "--config=/tmp/a.ini" leaves "/tmp/a.ini".
            configPath = a.substr(9);
        } else {
            std::fprintf(stderr, "trivexd: neznámá volba nebo chybí hodnota: %s (viz --help)\n", a.c_str());
            return 2;
        }
    }

    trivexd::GatewayConfig config;
    const std::vector<trivexd::ConfigError> errors = trivexd::LoadConfig(configPath, config);
    for (const auto& e : errors)
        std::fprintf(stderr, "trivexd: %s\n", trivexd::FormatError(configPath, e).c_str());
    if (!errors.empty())
        return 2;
    // Warnings never change the exit code. They go to stderr in a check and to the log in a normal
    // start, whereas errors have already ended the program with 2.
    const std::vector<trivexd::ConfigError> warnings = trivexd::DeviceWarnings(config, kdrv::ComDevice);
    if (checkOnly) {
        for (const auto& w : warnings)
            std::fprintf(stderr, "trivexd: varování: %s\n", trivexd::FormatError(configPath, w).c_str());
        std::printf("%s: konfigurace v pořádku (%s)\n", configPath.c_str(), Status(config).c_str());
        return 0;
    }
    for (const auto& w : warnings)
        trivexd::Log("varování: " + trivexd::FormatError(configPath, w));

    // The signals are taken by sigtimedwait below; every thread started from here on inherits the
    // mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Has to come before the gateway is created and started: a thread with one of these signals
    // unblocked could receive it, and the default action would end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away mid-reply must not end the gateway.
    std::signal(SIGPIPE, SIG_IGN);

    trivexd::Gateway gateway(std::move(config));
    std::string error;
    if (!gateway.Start(error)) {
        trivexd::Log(error);
        return 1;
    }
    // Sent only after Start has succeeded; a failed start exits with 1 and never reports
    // readiness.
    trivexd::service::Ready(Status(gateway.Config()));

    // The watchdog is fed at half its interval, and only while no poller is stuck in an exchange;
    // a stuck one gets the service restarted.
    const std::chrono::microseconds watchdog = trivexd::service::WatchdogInterval();
    // An interval of 30 s gives a tick of 15 s. With the watchdog off the hour is just a time-out
    // for the wait, after which the loop goes round again.
    const std::chrono::microseconds tick = watchdog.count() > 0 ? watchdog / 2 : std::chrono::hours(1);
    bool stuckLogged = false;
    int signal = 0;
    for (;;) {
        // Splits the tick into whole seconds and nanoseconds, as tv_nsec must stay below one
        // second: 2,500,000 µs become 2 s and 500,000,000 ns.
        const timespec wait{static_cast<time_t>(tick.count() / 1000000),
                            static_cast<long>(tick.count() % 1000000 * 1000)};
        // Returns -1 when the tick runs out or the wait is interrupted. That matches no signal
        // below, so control falls through to the watchdog check.
        signal = sigtimedwait(&signals, nullptr, &wait);
        if (signal == SIGHUP) {
            Reload(gateway, configPath);
            continue;
        }
        if (signal == SIGINT || signal == SIGTERM)
            break;
        if (watchdog.count() == 0)
            continue;
        // One stuck line is enough to withhold Alive for the whole daemon, healthy lines included.
        const std::vector<std::string> stuck = gateway.StuckLines(trivexd::Clock::now());
        if (stuck.empty()) {
            trivexd::service::Alive();
            // Rearms the message, so that a line which recovers and sticks again is logged again,
            // while one long stall is logged once and not at every tick.
            stuckLogged = false;
        } else if (!stuckLogged) {
            std::string names;
            // Two lines A and B come out as „A“, „B“.
            for (const std::string& n : stuck)
                names += (names.empty() ? "„" : ", „") + n + "“";
            trivexd::Log("linka " + names + " uvázla ve výměně, watchdog už nedostává signál");
            stuckLogged = true;
        }
    }
    // Announced before Stop, so that the service manager knows of the shutdown while the gateway
    // is still winding down.
    trivexd::service::Stopping();
    trivexd::Log("ukončuji se (signál " + std::to_string(signal) + ")");
    gateway.Stop();
    trivexd::Log("ukončeno");
    return 0;
}
