// A Mosquitto broker started for one test on a free loopback port, and the broker's own command
// line clients as subscriber and publisher, so that what the gateway sends is checked by code
// that is not ours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace mqtttest {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Runs argv (searched on PATH) to its end, at most wait; its exit status, or -1.
int Run(const std::vector<std::string>& argv, std::chrono::milliseconds wait = 10s,
        std::string* output = nullptr);

class Broker {
  public:
    // extra: further lines for the listener (TLS, password file).
    Broker(const std::filesystem::path& dir, int port, std::string extra = "");
    ~Broker();
    void Start(); // waits until the port takes connections
    void Stop();  // SIGTERM, bounded wait
    int Port() const { return port_; }
    std::string Log() const;

  private:
    std::filesystem::path dir_;
    int port_;
    std::string extra_;
    pid_t pid_ = -1;
};

// mosquitto_sub on "#", printing each message as one JSON line.
class Subscriber {
  public:
    // tls: further arguments for mosquitto_sub (--cafile ...).
    Subscriber(int port, std::vector<std::string> extra = {});
    ~Subscriber();

    // The first message seen so far or arriving within wait for which match is true.
    std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds wait = 10s);
    // The first message on topic whose payload satisfies match.
    std::optional<nlohmann::json> WaitForTopic(const std::string& topic,
                                               const std::function<bool(const std::string&)>& match = {},
                                               std::chrono::milliseconds wait = 10s);
    std::vector<nlohmann::json> Messages() const;
    void Clear();

  private:
    void Read();
    void Stop();
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> messages_;
};

// Publishes one MQTT 5 message with mosquitto_pub; empty correlation: none.
bool Publish(int port, const std::string& topic, const std::string& payload,
             const std::string& correlation = "", std::vector<std::string> extra = {});

// Waits, at most wait, for done() to hold.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = 10s);

} // namespace mqtttest
