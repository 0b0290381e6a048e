// trivexd: serves the modules on the configured lines as Modbus TCP units.
#include "Config.h"
#include "Gateway.h"
#include "Log.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <pthread.h>

#ifndef TRIVEXD_DEFAULT_CONFIG
#define TRIVEXD_DEFAULT_CONFIG "/etc/trivex/trivexd.ini"
#endif

int main(int argc, char** argv) {
    CLI::App app{"trivexd – brána, která zpřístupňuje moduly QX-714xC jako jednotky Modbus TCP"};
    std::string configPath = TRIVEXD_DEFAULT_CONFIG;
    bool checkOnly = false;
    app.add_option("--config", configPath, "konfigurační soubor (výchozí " TRIVEXD_DEFAULT_CONFIG ")");
    app.add_flag("--check-config", checkOnly, "jen zkontroluje konfiguraci a skončí");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    trivexd::GatewayConfig config;
    const std::vector<trivexd::ConfigError> errors = trivexd::LoadConfig(configPath, config);
    for (const auto& e : errors)
        std::fprintf(stderr, "trivexd: %s\n", trivexd::FormatError(configPath, e).c_str());
    if (!errors.empty())
        return 2;
    if (checkOnly) {
        std::printf("%s: konfigurace v pořádku (%zu linek, %zu modulů)\n", configPath.c_str(), config.lines.size(),
                    config.modules.size());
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
