/*
 * Reads the keys of the MQTT section into an MqttConfig and gathers the faults with their line
 * numbers instead of stopping at the first. ParseMqttSection checks the keys one by one, then the
 * rules that span several keys, and then the password and TLS files, whose paths are known by that
 * point. DefaultClientId stands apart from the parsing: it derives a stable name from the machine
 * id through KeyedId, or falls back to the host name.
 */
#include "MqttConfig.h"

#include "PrivateFile.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace trivexd::mqtt {

namespace {

// Further levels are appended after a slash, so an empty level is refused anywhere: "a/b" passes,
// "/a", "a/" and "a//b" do not. A leading '$' is left to the callers, which report it with a
// message of its own.
bool ValidPrefix(const std::string& p) {
    if (p.empty() || p.front() == '/' || p.back() == '/' || p.find("//") != std::string::npos)
        return false;
    return p.find_first_of("+#") == std::string::npos && p.find('\0') == std::string::npos;
}

// Topics beginning with '$' are the broker's own (MQTT 5.0, 4.7.2): it refuses a client's publish there.
const char* const kDollar = "předpona nesmí začínat znakem $ (taková témata patří brokeru)";

// "trivexd-" and 12 hex digits of an HMAC-SHA256 keyed with the machine id over the use's own
// name, as systemd derives application-specific ids; empty when the digest fails.
std::string KeyedId(std::string_view key, std::string_view use) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(use.data()),
              use.size(), digest, &len))
        return {};
    std::string out = "trivexd-";
    char hex[3];
    // Six of the 32 digest bytes give the 12 digits. The %02x keeps a leading zero, so byte 5
    // becomes "05" and the length stays the same.
    for (unsigned i = 0; i < 6 && i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

} // namespace

std::string DefaultClientId(const std::string& machineIdFile) {
    // The machine id itself is not to be shown to the network (machine-id(5)): a digest keyed
    // with it, as systemd derives application-specific ids.
    std::string id;
    // The e flag closes the descriptor on exec, so a child process does not inherit it.
    if (FILE* f = std::fopen(machineIdFile.c_str(), "re")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f))
            id = buf;
        std::fclose(f);
    }
    // fgets keeps the newline, which would make a valid id 33 characters long and fail the length
    // check below.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) {
        // The label is part of the digest: changing it gives each machine a new default id.
        // MqttBridge also uses that id as the gateway id when none is set, so the manifest topic
        // would move with it.
        std::string out = KeyedId(id, "trivexd-mqtt-client-id");
        if (!out.empty())
            return out;
    }
    // The buffer is zeroed and its last byte is withheld from gethostname, so even a truncated
    // name ends in a terminator.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "trivexd-localhost";
    return std::string("trivexd-") + host;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::string text;
    if (!ReadCheckedFile(path, "soubor s heslem", true, 64 * 1024, text, error))
        return false;
    // Cutting at the first CR or LF keeps an editor's trailing newline out of the password,
    // whichever line ending it wrote. Without a line end the whole text counts; a file that starts
    // with a blank line counts as empty.
    password = text.substr(0, text.find_first_of("\r\n"));
    if (password.empty()) {
        error = "soubor s heslem „" + path + "“ je prázdný";
        return false;
    }
    return true;
}

// Resets out to the defaults first, so nothing from an earlier parse survives. Text values are
// stored even when they are reported as faulty, so out is fit for use only when the returned list
// is empty.
std::vector<MqttConfigError> ParseMqttSection(const std::vector<MqttKey>& keys, int sectionLine,
                                              MqttConfig& out) {
    std::vector<MqttConfigError> errors;
    out = MqttConfig{};
    static const std::set<std::string> allowed = {
        "host",          "port",      "client-id",     "prefix",           "username",
        "password-file", "ca-file",   "cert-file",     "key-file",         "keepalive",
        "qos",           "heartbeat", "reconnect-max", "discovery-prefix", "gateway-id"};
    std::set<std::string> seen;
    auto error = [&](int line, const std::string& key, std::string text) {
        errors.push_back({line, key, std::move(text)});
    };
    // A value that is no integer or is out of range leaves the target at its default and adds an
    // error.
    auto integer = [&](const MqttKey& k, int lowest, int highest, int& target) {
        if (const auto v = platform::IntegerIn(k.value, lowest, highest))
            target = *v;
        else
            error(k.line, k.key,
                  "hodnota „" + k.value + "“ není celé číslo od " + std::to_string(lowest) + " do " +
                      std::to_string(highest));
    };
    const MqttKey* passwordKey = nullptr;
    for (const MqttKey& k : keys) {
        // Tested before the list of allowed keys, which would report it merely as unknown. The
        // message does not quote the value, so the password does not spread through the error
        // text.
        if (k.key == "password") {
            error(k.line, k.key,
                  "heslo do tohoto souboru nepatří; uložte ho do souboru s právy 0600 a uveďte klíč "
                  "password-file");
            continue;
        }
        if (!allowed.count(k.key)) {
            error(k.line, k.key, "neznámý klíč");
            continue;
        }
        // The first occurrence wins: a repeated key is reported and its value ignored.
        if (!seen.insert(k.key).second) {
            error(k.line, k.key, "klíč je v sekci podruhé");
            continue;
        }
        if (k.key == "host") {
            out.host = k.value;
            if (k.value.empty())
                error(k.line, k.key, "chybí adresa brokeru");
        } else if (k.key == "port") {
            integer(k, 1, 65535, out.port);
        } else if (k.key == "client-id") {
            // An empty value is accepted here and later means the default id, whereas an empty
            // gateway-id is an error once the key is present.
            out.clientId = k.value;
            if (k.value.size() > 64)
                error(k.line, k.key, "identifikátor klienta smí mít nejvýš 64 znaků");
        } else if (k.key == "gateway-id") {
            out.gatewayId = k.value;
            // A topic level and the first part of every unique id: Home Assistant's object id letters.
            if (k.value.empty() || k.value.size() > 64 ||
                k.value.find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos)
                error(k.line, k.key, "identifikátor brány: 1 až 64 znaků z písmen a–z, A–Z, číslic, _ a -");
        } else if (k.key == "prefix") {
            out.prefix = k.value;
            if (!ValidPrefix(k.value))
                error(k.line, k.key,
                      "předpona témat nesmí být prázdná, obsahovat + ani # ani začínat či končit lomítkem");
            else if (k.value.front() == '$')
                error(k.line, k.key, kDollar);
        } else if (k.key == "username") {
            out.username = k.value;
        } else if (k.key == "password-file") {
            out.passwordFile = k.value;
            // Remembers that the key was present, so an empty path can be told from a missing key
            // after the loop. The pointer stays valid because keys is not modified.
            passwordKey = &k;
        } else if (k.key == "ca-file") {
            out.caFile = k.value;
        } else if (k.key == "cert-file") {
            out.certFile = k.value;
        } else if (k.key == "key-file") {
            out.keyFile = k.value;
        } else if (k.key == "keepalive") {
            integer(k, 5, 3600, out.keepAliveS);
        } else if (k.key == "qos") {
            integer(k, 0, 2, out.qos);
        } else if (k.key == "heartbeat") {
            integer(k, 0, 86400, out.heartbeatS);
        } else if (k.key == "reconnect-max") {
            integer(k, 1, 3600, out.reconnectMaxS);
        } else if (k.key == "discovery-prefix") {
            out.discoveryPrefix = k.value;
            // Empty is allowed, unlike for prefix, because it turns discovery off. The emptiness
            // test also has to come before front(), which must not be called on an empty string.
            if (!k.value.empty() && !ValidPrefix(k.value))
                error(k.line, k.key, "předpona nesmí obsahovat + ani # ani začínat či končit lomítkem");
            else if (!k.value.empty() && k.value.front() == '$')
                error(k.line, k.key, kDollar);
        }
    }
    // A host key with an empty value is already in seen, so it gets only the error from the loop
    // and not a second one here.
    if (!seen.count("host"))
        error(sectionLine, "host", "chybí povinný klíč");
    out.enabled = !out.host.empty();
    // Finds the first occurrence, the one whose value was kept; a key that is absent is reported
    // at the section's line.
    auto keyLine = [&](const std::string& key) {
        for (const MqttKey& k : keys)
            if (k.key == key)
                return k.line;
        return sectionLine;
    };
    if (!out.passwordFile.empty() && out.username.empty())
        error(keyLine("password-file"), "password-file", "heslo bez uživatelského jména (klíč username)");
    if (passwordKey) {
        std::string why;
        if (out.passwordFile.empty())
            error(passwordKey->line, "password-file", "chybí cesta k souboru s heslem");
        else if (!ReadPasswordFile(out.passwordFile, out.password, why))
            error(passwordKey->line, "password-file", why);
    }
    if ((!out.certFile.empty() || !out.keyFile.empty()) && out.caFile.empty())
        error(keyLine(out.certFile.empty() ? "key-file" : "cert-file"),
              out.certFile.empty() ? "key-file" : "cert-file", "certifikát klienta jen s TLS (klíč ca-file)");
    if (out.certFile.empty() != out.keyFile.empty())
        error(keyLine(out.certFile.empty() ? "key-file" : "cert-file"),
              out.certFile.empty() ? "cert-file" : "key-file",
              "certifikát klienta a jeho klíč patří k sobě (cert-file i key-file)");
    // Runs even when the TLS rules above have failed, so a bad path shows up in the same pass.
    // Only key-file passes true to the check.
    for (const char* key : {"ca-file", "cert-file", "key-file"}) {
        const std::string& path = std::string(key) == "ca-file"     ? out.caFile
                                  : std::string(key) == "cert-file" ? out.certFile
                                                                    : out.keyFile;
        if (path.empty())
            continue;
        if (std::string why = TlsFileFault(path, std::string(key) == "key-file"); !why.empty())
            error(keyLine(key), key, why);
    }
    return errors;
}

} // namespace trivexd::mqtt
