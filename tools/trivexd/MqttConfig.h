// The [mqtt] section of trivexd.ini. The password never stands in this file: it is read from a
// file of its own that only its owner may read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trivexd::mqtt {

struct MqttConfig {
    bool enabled = false; // a host is configured
    std::string host;
    int port = 1883;
    std::string clientId; // empty: DefaultClientId()
    // What owns this gateway's retained topics across restarts and client-id changes, and keeps its
    // entities apart from another gateway's in Home Assistant; empty: from the machine id.
    std::string gatewayId;
    std::string prefix = "trivex";
    std::string username;
    std::string passwordFile;
    std::string password; // read from passwordFile; never logged
    std::string caFile;   // TLS when set
    std::string certFile;
    std::string keyFile;
    int keepAliveS = 30;
    int qos = 1;
    int heartbeatS = 60;    // inputs are republished at least this often; 0: only on change
    int reconnectMaxS = 30; // back-off ceiling
    std::string discoveryPrefix = "homeassistant"; // empty: no discovery documents
};

struct MqttKey {
    std::string key; // lower case
    std::string value;
    int line = 0;
};

struct MqttConfigError {
    int line = 0;
    std::string key;
    std::string text; // Czech
};

// Reads the section's keys; section line is used for errors about missing keys. Reads the password
// file too, so that a bad one is a configuration error.
std::vector<MqttConfigError> ParseMqttSection(const std::vector<MqttKey>& keys, int sectionLine,
                                              MqttConfig& out);

// "trivexd-" and 12 hex digits of a digest keyed with the machine id, the same on every start and
// different on machines cloned from one image once each has its own id; "trivexd-<host name>"
// without a usable machine id.
std::string DefaultClientId(const std::string& machineIdFile = "/etc/machine-id");

// The first line of the file. False with a Czech reason when it cannot be read, is not a regular
// file, or its permissions let the group or others read or write it.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

} // namespace trivexd::mqtt
