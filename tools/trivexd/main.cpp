// trivexd: serves the modules on the configured lines as Modbus TCP units.
#include "Config.h"
#include "Gateway.h"
#include "Log.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>

#ifndef TRIVEXD_DEFAULT_CONFIG
#define TRIVEXD_DEFAULT_CONFIG "/etc/trivex/trivexd.ini"
#endif

namespace {

const char* const kUsage = R"(Použití: trivexd [--config SOUBOR] [--check-config]
Brána, která zpřístupňuje moduly QX-714xC na nastavených linkách jako jednotky Modbus TCP.

  --config SOUBOR   konfigurační soubor (výchozí )" TRIVEXD_DEFAULT_CONFIG R"()
  --check-config    jen zkontroluje konfigurační soubor, vypíše každou chybu s řádkem a klíčem
                    a skončí (kód 2, je-li v něm chyba)
  --help            tento text

SIGTERM nebo SIGINT bránu řádně ukončí. Popis konfigurace a mapy registrů: docs/gateway.md.
)";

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
        if (a == "--check-config") {
            checkOnly = true;
        } else if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a.rfind("--config=", 0) == 0) {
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
    if (checkOnly) {
        std::printf("%s: konfigurace v pořádku (%zu linek, %zu modulů)\n", configPath.c_str(),
                    config.lines.size(), config.modules.size());
        return 0;
    }

    // The signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the gateway.
    std::signal(SIGPIPE, SIG_IGN);

    trivexd::Gateway gateway(std::move(config));
    std::string error;
    if (!gateway.Start(error)) {
        trivexd::Log(error);
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    trivexd::Log("ukončuji se (signál " + std::to_string(signal) + ")");
    gateway.Stop();
    trivexd::Log("ukončeno");
    return 0;
}
