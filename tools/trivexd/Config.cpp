/*
 * Reads the gateway's settings file into a GatewayConfig and gathers the faults as a list of
 * errors, each with its line and key. Scan finds the sections and line numbers, while the values
 * come from PrivateProfile; Reader joins the two for one section at a time, and a Read function
 * for each kind of section fills its part of the configuration. A bad value is reported and
 * replaced by a fallback, so that one run can show many faults. LoadConfig then checks the
 * sections against each other, which has to wait until they are all read. The configuration is
 * filled in even when there are errors, so callers must look at the list first.
 */
#include "Config.h"

#include "MqttPayload.h"

#include "PrivateFile.h"
#include "data/InterfaceKind.h"
#include "data/Notation.h"
#include "platform/Codepage.h"
#include "platform/PrivateProfile.h"
#include "platform/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace trivexd {
namespace {

// Lines count from 1, which leaves 0 free to mean that a key is absent.
struct KeyLine {
    std::string key; // lower case
    int line;
};

// The header is also what values are looked up by, so it keeps its spelling. The keys stay in file
// order with repeats included, which is how Reader::Begin finds a key given twice.
struct Section {
    std::string header; // as written, UTF-8, for the reader
    std::string type;   // "line", "module", "server" (lower case), or what else was written
    std::string name;
    int line;
    std::vector<KeyLine> keys;
    bool closed = true; // the header ends in ']'
};

// The file's layout as the program's reader sees it: a header is a line whose first non-blank is
// '[', a key line holds '=' and starts with neither ';' nor '['. Only the line numbers come from
// here; the values come from the reader itself.
std::vector<Section> Scan(const std::string& bytes, bool utf8, std::vector<KeyLine>& outside) {
    std::vector<Section> sections;
    std::istringstream in(bytes);
    // The reader skips the mark too, so that the first header is one.
    if (bytes.rfind(platform::PrivateProfile::kUtf8Bom, 0) == 0)
        in.seekg(static_cast<std::streamoff>(platform::PrivateProfile::kUtf8Bom.size()));
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        // Counted before any line is skipped, so that blank lines and comments do not shift the
        // numbers in the messages.
        ++number;
        const std::string text(platform::Trim(utf8 ? raw : platform::Cp1250ToUtf8(raw)));
        if (text.empty() || text.front() == ';' || text.front() == '#')
            continue;
        if (text.front() == '[') {
            // For "[line A]" the bracket is at 7, so 6 characters from position 1 give "line A".
            // Without a bracket the rest of the line is the header, and closed turns false.
            const std::size_t close = text.find(']');
            const std::string header(
                platform::Trim(text.substr(1, close == std::string::npos ? close : close - 1)));
            Section s{header, {}, {}, number, {}, close != std::string::npos};
            // "line A" splits into type "line" and name "A". Without a blank the whole header is
            // the type and the name stays empty. The type is lowered for comparing, but the name
            // keeps its case.
            const std::size_t blank = header.find_first_of(" \t");
            s.type = platform::AsciiLower(header.substr(0, blank));
            if (blank != std::string::npos)
                s.name = platform::Trim(header.substr(blank));
            sections.push_back(std::move(s));
            continue;
        }
        // The first '=' ends the key, so a value may hold more of them. A line without one is
        // passed over with no error.
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        // Keys before the first header go to outside, which LoadConfig reports; the others belong
        // to the latest section.
        KeyLine k{platform::AsciiLower(platform::Trim(text.substr(0, eq))), number};
        (sections.empty() ? outside : sections.back().keys).push_back(std::move(k));
    }
    return sections;
}

// Reads the values of one section and adds its errors to the shared list. Begin must be called
// before any other method, since it sets the section they work on. The profile, the error list and
// the section are held by reference or pointer and must outlive their use here.
class Reader {
  public:
    Reader(const platform::PrivateProfile& ini, std::vector<ConfigError>& errors)
        : ini_(ini), errors_(errors) {}

    // The allowed names must be in lower case, as Scan stores the keys. An unknown key is reported
    // wherever it stands, a known one from its second appearance on.
    void Begin(const Section& s, std::set<std::string> allowed) {
        section_ = &s;
        std::set<std::string> seen;
        for (const KeyLine& k : s.keys) {
            if (!allowed.count(k.key))
                Error(k.line, k.key, "neznámý klíč");
            else if (!seen.insert(k.key).second)
                Error(k.line, k.key, "klíč je v sekci podruhé");
        }
    }

    // A key with an empty value counts as present, so callers that need a text must test for
    // emptiness themselves.
    bool Has(const std::string& key) const { return LineOf(key) != 0; }

    std::string String(const std::string& key, const std::string& fallback) const {
        return ini_.ReadString(section_->header, key, fallback);
    }

    // An integer in lowest..highest; the fallback when the key is absent.
    template <typename T> T Integer(const std::string& key, T fallback, int32_t lowest, int32_t highest) {
        // An absent key is no error here; keys that must be there go through Require first.
        if (!Has(key))
            return fallback;
        const std::string text = String(key, "");
        // The fallback is not held to the range. A timeout has the range 1 to 60000 and the
        // fallback 0, so 0 can stand for "not set" and cannot be written in the file.
        const std::optional<int32_t> v = platform::IntegerIn(text, lowest, highest);
        if (!v) {
            Error(LineOf(key), key,
                  "hodnota „" + text + "“ není celé číslo od " + std::to_string(lowest) + " do " +
                      std::to_string(highest));
            return fallback;
        }
        // The cast checks nothing, so the caller's range has to fit T: 0 to 255 for a uint8_t
        // address, for example.
        return static_cast<T>(*v);
    }

    template <typename T, typename Parse>
    T Parsed(const std::string& key, T fallback, Parse parse, const std::string& expected) {
        if (!Has(key))
            return fallback;
        const std::string text = String(key, "");
        // The parser returns an empty optional for a text it refuses; the expected forms are then
        // put in the message for the reader.
        if (const std::optional<T> v = parse(text))
            return *v;
        Error(LineOf(key), key, "neplatná hodnota „" + text + "“ (" + expected + ")");
        return fallback;
    }

    // Tests presence alone. The missing key has no line of its own, so the error points at the
    // section's header.
    void Require(const std::string& key) {
        if (!Has(key))
            Error(section_->line, key, "chybí povinný klíč");
    }

    int LineOf(const std::string& key) const {
        // Gives the first of repeated keys, and 0 when there is none, on which Has relies.
        for (const KeyLine& k : section_->keys)
            if (k.key == key)
                return k.line;
        return 0;
    }

    void Error(int line, const std::string& key, const std::string& text) {
        errors_.push_back({line, key, text});
    }

  private:
    const platform::PrivateProfile& ini_;
    std::vector<ConfigError>& errors_;
    const Section* section_ = nullptr;
};

std::optional<std::string> NumericAddressOf(const std::string& text) {
    in6_addr a6{};
    in_addr a4{};
    // inet_pton takes numeric addresses and no host names, so "localhost" is refused and nothing
    // is looked up in DNS. The text is passed on as written.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1)
        return text;
    return std::nullopt;
}

std::optional<std::string> TextOf(const std::string& text) {
    // Makes an empty value an error where Reader::Parsed uses this, since Require lets it through.
    if (text.empty())
        return std::nullopt;
    return text;
}

void ReadLine(Reader& r, const Section& s, LineConfig& line) {
    r.Begin(s, {"kind", "com", "isa", "ip", "port", "euart", "speed", "parity", "timeout", "write-timeout"});
    line.name = s.name;
    // The header's line also identifies the section: LoadConfig finds the keys again by this
    // number.
    line.iniLine = {s.line};
    r.Require("kind");
    line.kind = r.Parsed<uint8_t>("kind", 0, KindOf,
                                  "com, isa, pci, usb, lan, modbus, euart, 0 až 6 nebo název z trivex.ini");
    line.com = r.Integer<uint16_t>("com", 1, 1, 255);
    line.isa = r.Parsed<uint16_t>("isa", 0x300, IsaBaseOf, "šestnáctkově, např. 300h");
    line.udpPort = r.Integer<int32_t>("port", 5000, 1, 65535);
    // Stays 0 when the file has no com key; DeviceWarnings then points at the header instead.
    line.comLine = {r.LineOf("com")};
    // Numbered as the connection window shows the controllers: EUART1 to EUART4.
    line.euart = r.Parsed<int32_t>(
        "euart", 0,
        [](const std::string& text) {
            // Stored from zero: EUART1 in the file becomes 0 and EUART4 becomes 3.
            const std::optional<int32_t> n = platform::IntegerIn(text, 1, 4);
            return n ? std::optional<int32_t>(*n - 1) : std::nullopt;
        },
        "řadič 1 až 4, jako EUART1 až EUART4 v okně Připojení");
    line.speedIndex = r.Parsed<int32_t>("speed", 4, SpeedIndexOf,
                                        "600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 nebo 115200");
    line.parityIndex = r.Parsed<int32_t>("parity", 0, ParityIndexOf, "even, odd nebo none");
    // 0 lies outside the allowed range and so marks a timeout that the file does not set.
    line.timeoutMs = r.Integer<int32_t>("timeout", 0, 1, 60000);
    line.writeTimeoutMs = r.Integer<unsigned>("write-timeout", 2000, 10, 3600000);
    // Has to follow the reading of kind. On lines of other kinds an ip key is allowed but its
    // value is not looked at, while speed, parity and the rest are checked whatever the kind.
    if (ParameterOf(line.kind) == KindParameter::Lan) {
        r.Require("ip");
        line.ip = r.Parsed<std::string>("ip", "", TextOf, "IP adresa převodníku");
    }
}

std::set<std::string> EntityKeys() {
    // Builds the names that ReadEntities looks up, such as "din0-name" and "cnt0-scale". A new
    // entity key must be added in both places, or Begin reports it as unknown.
    std::set<std::string> keys;
    for (int k = 0; k < kCounters; ++k) {
        for (const char* leaf : {"-name", "-class"})
            keys.insert("din" + std::to_string(k) + leaf);
        for (const char* leaf : {"-name", "-unit", "-scale", "-class"})
            keys.insert("cnt" + std::to_string(k) + leaf);
    }
    return keys;
}

// The names, units and classes of the module's entities in Home Assistant.
void ReadEntities(Reader& r, mqtt::ModuleEntities& e) {
    // The target changes only when the key is there and its value is usable; otherwise the entity
    // keeps what it held.
    auto text = [&](const std::string& key, std::string& target, auto usable, const std::string& expected) {
        if (!r.Has(key))
            return;
        const std::string v = r.String(key, "");
        if (usable(v))
            target = v;
        else
            r.Error(r.LineOf(key), key, "neplatná hodnota „" + v + "“ (" + expected + ")");
    };
    const auto name = [](const std::string& v) { return mqtt::UsableEntityName(v); };
    const std::string named = "1 až 64 bajtů bez řídicích znaků";
    for (std::size_t k = 0; k < e.inputs.size(); ++k) {
        const std::string din = "din" + std::to_string(k);
        text(din + "-name", e.inputs[k].name, name, named);
        text(din + "-class", e.inputs[k].deviceClass, mqtt::KnownInputClass,
             "třída binárního senzoru Home Assistant, např. door, window, motion, problem");
    }
    for (std::size_t k = 0; k < e.counters.size(); ++k) {
        const std::string cnt = "cnt" + std::to_string(k);
        mqtt::CounterEntity& c = e.counters[k];
        text(cnt + "-name", c.name, name, named);
        text(cnt + "-unit", c.unit, name, named);
        // Has to come before the class check below, which compares the unit in its normal form.
        c.unit = mqtt::NormalUnit(c.unit);
        c.scale = r.Parsed<std::string>(cnt + "-scale", "", mqtt::ScaleOf,
                                        "kladné desetinné číslo s tečkou, např. 0.01");
        text(cnt + "-class", c.deviceClass, mqtt::KnownCounterClass, "energy, gas, water nebo volume");
        // Class and unit limit each other, so this waits until both are read. The error goes to
        // the class key and names the units that would fit.
        if (!c.deviceClass.empty() && !mqtt::UnitFitsClass(c.deviceClass, c.unit))
            r.Error(r.LineOf(cnt + "-class"), cnt + "-class",
                    "třída „" + c.deviceClass + "“ potřebuje " + cnt + "-unit " +
                        mqtt::UnitsOfClass(c.deviceClass));
    }
}

void ReadModule(Reader& r, const Section& s, ModuleConfig& m) {
    // The entity keys depend on the number of counters, so they are generated and the module's own
    // keys are added to them.
    std::set<std::string> keys = EntityKeys();
    keys.insert({"line", "address", "unit", "inputs-period", "counters-period", "status-period", "writes",
                 "offline-retry", "write-timeout", "write-queue"});
    r.Begin(s, std::move(keys));
    m.name = s.name;
    m.iniLine = {s.line};
    r.Require("line");
    r.Require("address");
    r.Require("unit");
    // Only the name is kept here. The line's section may stand further down in the file, so
    // LoadConfig turns the name into an index once all sections are read.
    m.line = r.String("line", "");
    m.address = r.Integer<uint8_t>("address", 1, 0, 255);
    // Unit id 0 is the broadcast address, which gets no reply.
    m.unitId = r.Integer<uint8_t>("unit", 1, 1, 247);
    m.inputsPeriodMs = r.Integer<unsigned>("inputs-period", 100, 10, 3600000);
    m.countersPeriodMs = r.Integer<unsigned>("counters-period", 1000, 10, 3600000);
    m.statusPeriodMs = r.Integer<unsigned>("status-period", 500, 10, 3600000);
    // Off unless the file turns it on; a value that cannot be read leaves it off too.
    m.writes = r.Parsed<bool>("writes", false, YesNoOf, "yes nebo no");
    m.offlineRetryMs = r.Integer<unsigned>("offline-retry", 5000, 100, 3600000);
    // As with a line's timeout, 0 is outside the range and means that the file gives no value.
    m.writeTimeoutMs = r.Integer<unsigned>("write-timeout", 0, 10, 3600000);
    m.writeQueue = r.Integer<unsigned>("write-queue", 16, 1, 1000);
    ReadEntities(r, m.entities);
}

void ReadServer(Reader& r, const Section& s, ServerConfig& server) {
    r.Begin(s, {"listen", "port", "max-clients", "idle-timeout"});
    // An address that is refused falls back to the loopback one, not to all interfaces.
    server.listen =
        r.Parsed<std::string>("listen", "127.0.0.1", NumericAddressOf, "číselná IPv4 nebo IPv6 adresa");
    server.port = r.Integer<uint16_t>("port", 502, 0, 65535);
    server.maxClients = r.Integer<unsigned>("max-clients", 128, 1, 10000);
    // The upper bound is one day in milliseconds: 24 × 3600 × 1000 = 86400000.
    server.idleTimeoutMs = r.Integer<unsigned>("idle-timeout", 60000, 100, 86400000);
}

void ReadHttp(Reader& r, const Section& s, HttpConfig& http) {
    r.Begin(s, {"listen", "port", "web-root", "event-streams", "users-file", "metrics-key-file", "cert-file",
                "key-file"});
    // The section itself turns the console on; there is no key for it.
    http.enabled = true;
    http.listen =
        r.Parsed<std::string>("listen", "127.0.0.1", NumericAddressOf, "číselná IPv4 nebo IPv6 adresa");
    // The value has passed NumericAddressOf or is the fallback, so a colon is enough to tell IPv6
    // from IPv4.
    if (http.listen.find(':') != std::string::npos && !HttpServesIpv6())
        r.Error(r.LineOf("listen"), "listen",
                "knihovna CivetWeb je na tomto počítači sestavena bez IPv6: nastavte IPv4 adresu, "
                "například listen = 127.0.0.1");
    http.port = r.Integer<uint16_t>("port", 8080, 0, 65535);
    // Absolute, so that the folder served never depends on where the daemon was started from.
    http.webRoot = r.Parsed<std::string>(
        "web-root", "",
        [](const std::string& t) -> std::optional<std::string> {
            if (t.empty() || t.front() != '/')
                return std::nullopt;
            return t;
        },
        "absolutní cesta ke složce");
    http.eventStreams = r.Integer<unsigned>("event-streams", 8, 1, 64);
    // The paths are taken as they are, since the checks below have their own messages for an empty
    // one.
    http.usersFile = r.String("users-file", "");
    http.certFile = r.String("cert-file", "");
    http.keyFile = r.String("key-file", "");
    if (r.Has("users-file")) {
        std::string text, why;
        if (http.usersFile.empty()) {
            r.Error(r.LineOf("users-file"), "users-file", "chybí cesta k souboru uživatelů");
        } else if (!ReadCheckedFile(http.usersFile, "soubor uživatelů", true, 1024 * 1024, text, why)) {
            r.Error(r.LineOf("users-file"), "users-file", why);
        } else {
            // The error's line must be one of the settings file, so it points at the users-file
            // key; the line within the users file goes into the text.
            for (const UsersError& e : ParseUsers(text, http.users))
                r.Error(r.LineOf("users-file"), "users-file",
                        "„" + http.usersFile + "“" + (e.line ? ", řádek " + std::to_string(e.line) : "") +
                            ": " + e.text);
        }
    }
    if (r.Has("metrics-key-file")) {
        http.metricsKeyFile = r.String("metrics-key-file", "");
        std::string text, why;
        const int at = r.LineOf("metrics-key-file");
        // The chain stops at its first fault, so the key file is not opened when there is no login
        // for it to go with.
        if (!r.Has("users-file")) {
            r.Error(at, "metrics-key-file", "klíč pro metriky má smysl jen s přihlášením (users-file)");
        } else if (http.metricsKeyFile.empty()) {
            r.Error(at, "metrics-key-file", "chybí cesta k souboru s klíčem");
        } else if (!ReadCheckedFile(http.metricsKeyFile, "soubor s klíčem pro metriky", true, 4096, text,
                                    why)) {
            r.Error(at, "metrics-key-file", why);
        } else {
            // The key is the first line alone, so the newline that an editor or a command adds is
            // not part of it. Without a newline the whole text is taken.
            http.metricsKey = text.substr(0, text.find_first_of("\r\n"));
            // As strong as a session's cookie: 128 bits of hex or base64 at least.
            const bool printable = std::all_of(http.metricsKey.begin(), http.metricsKey.end(),
                                               [](char c) { return c > ' ' && c < 0x7F; });
            if (http.metricsKey.size() < 32 || !printable)
                r.Error(at, "metrics-key-file",
                        "klíč pro metriky musí mít aspoň 32 znaků bez mezer (např. openssl rand -hex 32)");
        }
    }
    // Both keys go through the same checks, each against the other. When just one is present, that
    // one carries the error and the absent one is skipped, so the fault is reported once.
    for (const char* key : {"cert-file", "key-file"}) {
        const std::string& path = std::string(key) == "cert-file" ? http.certFile : http.keyFile;
        const char* other = std::string(key) == "cert-file" ? "key-file" : "cert-file";
        if (!r.Has(key))
            continue;
        // In order: an empty path, the missing partner, then the file itself. An empty answer from
        // TlsFileFault means that it found no fault.
        if (path.empty())
            r.Error(r.LineOf(key), key, "chybí cesta k souboru");
        else if (!r.Has(other))
            r.Error(r.LineOf(key), key,
                    std::string("HTTPS potřebuje certifikát i klíč: chybí klíč ") + other);
        else if (std::string why = TlsFileFault(path, std::string(key) == "key-file"); !why.empty())
            r.Error(r.LineOf(key), key, why);
    }
    // Anyone who reaches the port could read every module, and a password sent without TLS can be
    // read on the way: beyond this machine, both a login and HTTPS.
    if (http.listen != "127.0.0.1" && http.listen != "::1") {
        std::string missing;
        if (!r.Has("users-file"))
            missing = "users-file";
        if (!r.Has("cert-file") || !r.Has("key-file"))
            missing += std::string(missing.empty() ? "" : ", ") + "cert-file a key-file";
        if (!missing.empty())
            r.Error(r.LineOf("listen"), "listen",
                    "mimo tento počítač (jinde než na 127.0.0.1 nebo ::1) smí konzole naslouchat jen s "
                    "přihlášením a přes HTTPS: chybí " +
                        missing + "; jinak nastavte listen = 127.0.0.1" +
                        (HttpServesIpv6() ? " nebo ::1" : ""));
    }
}

} // namespace

// What a file put into a message goes to a terminal or the journal: control characters are
// written as \xNN (C1 controls of a UTF-8 file as \u00NN), so that a garbage file cannot move the
// cursor or change the terminal's state. (Windows-1250 has no C1 controls; its undefined bytes are
// read as U+FFFD.)
std::string Printable(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // letters of UTF-8 text would be taken for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // The escape character 0x1B becomes \x1B: the high four bits give 1, the low four give B.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 15];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string FormatError(const std::filesystem::path& file, const ConfigError& e) {
    std::string out = Printable(file.string());
    if (e.line > 0)
        out += ":" + std::to_string(e.line);
    out += ": ";
    if (!e.key.empty())
        out += "klíč „" + Printable(e.key) + "“: ";
    return out + Printable(e.text);
}

// An empty list means success. The configuration is reset first, so nothing of an earlier load
// remains in it, even when the file cannot be read.
std::vector<ConfigError> LoadConfig(const std::filesystem::path& file, GatewayConfig& config) {
    std::vector<ConfigError> errors;
    config = GatewayConfig{};
    {
        // The reader takes a missing file for an empty one; a gateway needs the file.
        std::ifstream probe(file, std::ios::binary);
        // On Linux a directory can be opened as a stream without an error, so it needs a test of
        // its own.
        if (!probe || std::filesystem::is_directory(file)) {
            errors.push_back({0, "", "soubor nelze přečíst"});
            return errors;
        }
    }
    platform::PrivateProfile ini(file);
    if (!ini.Load()) {
        errors.push_back({0, "", "soubor nelze přečíst"});
        return errors;
    }
    // The gateway's own file, written by hand in whatever editor: UTF-8 where it plainly is
    // (docs/gateway.md), else Windows-1250 as the program's settings file.
    const bool utf8 = platform::IsPlainlyUtf8(ini.Text());
    // Has to be set before the first value is read. Scan gets the same flag, so that its headers
    // and the reader's agree on names with accents.
    if (utf8)
        ini.SetEncoding(platform::PrivateProfile::Encoding::Utf8);
    std::vector<KeyLine> outside;
    // Must not change from here on: Reader keeps a pointer into it, and the later checks search it
    // by line number.
    const std::vector<Section> sections = Scan(ini.Text(), utf8, outside);
    for (const KeyLine& k : outside)
        errors.push_back({k.line, k.key, "klíč mimo sekci"});

    Reader r(ini, errors);
    std::map<std::string, int> seen; // lower-case header -> line
    bool haveServer = false;
    for (const Section& s : sections) {
        // Neither the header nor the keys under it can be trusted to say what was meant.
        if (!s.closed) {
            errors.push_back({s.line, "", "záhlaví sekce nekončí „]“"});
            continue;
        }
        // Case makes no difference: "[Line A]" and "[line a]" are the same section. The second one
        // is reported and not read, so the first one's values stand.
        if (const auto [it, fresh] = seen.emplace(platform::AsciiLower(s.header), s.line); !fresh) {
            errors.push_back({s.line, "",
                              "sekce [" + s.header + "] je v souboru podruhé (poprvé na řádku " +
                                  std::to_string(it->second) + ")"});
            continue;
        }
        // The name is part of the choice: a [server] with a name, or a [line] without one, ends up
        // among the unknown sections below.
        if (s.type == "server" && s.name.empty()) {
            ReadServer(r, s, config.server);
            haveServer = true;
        } else if (s.type == "http" && s.name.empty()) {
            ReadHttp(r, s, config.http);
        } else if (s.type == "line" && !s.name.empty()) {
            // The new entry is filled in place and stays in the list even if its values had
            // errors, so the checks below see it as well.
            ReadLine(r, s, config.lines.emplace_back());
        } else if (s.type == "module" && !s.name.empty()) {
            ReadModule(r, s, config.modules.emplace_back());
        } else if (s.type == "mqtt" && s.name.empty()) {
            // This section has its own parser and does not pass through Reader, so its keys are
            // handed over with their values and lines.
            std::vector<mqtt::MqttKey> keys;
            for (const KeyLine& k : s.keys)
                keys.push_back({k.key, ini.ReadString(s.header, k.key, ""), k.line});
            for (const mqtt::MqttConfigError& e : mqtt::ParseMqttSection(keys, s.line, config.mqtt))
                errors.push_back({e.line, e.key, e.text});
        } else {
            errors.push_back(
                {s.line, "",
                 "neznámá sekce [" + s.header +
                     "] (očekává se [server], [mqtt], [http], [line JMÉNO] nebo [module JMÉNO])"});
        }
    }
    (void)haveServer;

    // One program per serial device, and one line per device within the gateway: two lines on one
    // port would interleave their frames.
    std::map<std::string, const LineConfig*> devices;
    for (const LineConfig& l : config.lines) {
        // Serial lines are told apart by COM number. USB lines share one fixed name, so a second
        // one clashes with the first. Other kinds leave the name empty and are not compared.
        std::string device, key = "com";
        if (ParameterOf(l.kind) == KindParameter::ComPort)
            device = "COM" + std::to_string(l.com);
        else if (l.kind == KindNumber(InterfaceKind::Usb))
            device = "převodník UX-1410", key = "kind";
        if (device.empty())
            continue;
        const Section* s = nullptr;
        for (const Section& candidate : sections)
            if (candidate.line == l.iniLine.number)
                s = &candidate;
        // The header's line serves when the key is absent. Two COM lines without a com key both
        // get the default COM1 and clash, with no key to point at.
        int at = l.iniLine.number;
        for (const KeyLine& k : s->keys)
            if (k.key == key)
                at = k.line;
        // emplace keeps the first line that took the device, so the error falls on the later one
        // and names the earlier.
        if (const auto [it, fresh] = devices.emplace(device, &l); !fresh)
            errors.push_back({at, key,
                              device + " už používá linka „" + it->second->name + "“ (řádek " +
                                  std::to_string(it->second->iniLine.number) + ")"});
    }

    std::map<uint8_t, const ModuleConfig*> units;
    // Addresses count for each line separately, so address 5 may appear on two lines. Unit ids
    // must differ across the whole gateway.
    std::map<std::pair<std::size_t, uint8_t>, const ModuleConfig*> addresses;
    for (ModuleConfig& m : config.modules) {
        const Section* s = nullptr;
        for (const Section& candidate : sections)
            if (candidate.line == m.iniLine.number)
                s = &candidate;
        // Unlike Reader::LineOf this falls back to the header's line, so an error always has a
        // place in the file.
        auto lineOf = [&](const std::string& key) {
            for (const KeyLine& k : s->keys)
                if (k.key == key)
                    return k.line;
            return m.iniLine.number;
        };
        if (!m.line.empty()) {
            bool found = false;
            for (std::size_t i = 0; i < config.lines.size(); ++i) {
                // ASCII case does not matter, so "line = a" finds [line A]. The index is set on a
                // match alone and means nothing for a module whose line was not found.
                if (platform::SameIgnoringAsciiCase(config.lines[i].name, m.line)) {
                    m.lineIndex = i;
                    found = true;
                }
            }
            if (!found)
                errors.push_back({lineOf("line"), "line", "linka „" + m.line + "“ není v souboru popsána"});
            else if (const auto [it, fresh] = addresses.emplace(std::pair{m.lineIndex, m.address}, &m);
                     !fresh)
                errors.push_back({lineOf("address"), "address",
                                  "adresa " + std::to_string(m.address) + " je na lince „" + m.line +
                                      "“ už u modulu „" + it->second->name + "“"});
        }
        // Runs also for a module whose line is unknown. Modules without a valid unit share the
        // fallback 1, so they can be reported here as well.
        if (const auto [it, fresh] = units.emplace(m.unitId, &m); !fresh)
            errors.push_back(
                {lineOf("unit"), "unit",
                 "jednotka " + std::to_string(m.unitId) + " patří už modulu „" + it->second->name + "“"});
    }
    // Over MQTT a module's name is a topic level, and its object id the module's part of every
    // unique id in Home Assistant.
    if (config.mqtt.enabled) {
        // Compared by object id rather than by name, since different names can give the same id. A
        // name that MQTT cannot use is left out of the comparison.
        std::map<std::string, const ModuleConfig*> nodes;
        for (const ModuleConfig& m : config.modules) {
            if (!mqtt::UsableModuleName(m.name)) {
                errors.push_back({m.iniLine.number, "",
                                  "název modulu „" + m.name +
                                      "“ nelze použít v tématech MQTT (bez /, + a #, bez řídicích znaků, "
                                      "ne „gateway“)"});
                continue;
            }
            if (const auto [it, fresh] = nodes.emplace(mqtt::ObjectId(m.name), &m); !fresh)
                errors.push_back({m.iniLine.number, "",
                                  "název modulu „" + m.name + "“ dává v Home Assistant stejné id „" +
                                      it->first + "“ jako modul „" + it->second->name + "“ (řádek " +
                                      std::to_string(it->second->iniLine.number) + ")"});
        }
    }
    // Said only when nothing else is wrong: a misspelt module section has its own error, which
    // explains the empty list better.
    if (config.modules.empty() && errors.empty())
        errors.push_back({0, "", "soubor nepopisuje žádný modul ([module JMÉNO])"});
    return errors;
}

// Kept apart from LoadConfig's errors because a missing device need not stop the gateway, which
// tries to open the line again. The caller supplies the mapping from COM number to device path.
std::vector<ConfigError> DeviceWarnings(const GatewayConfig& config, const ComDeviceOf& comDevice) {
    std::vector<ConfigError> warnings;
    for (const LineConfig& l : config.lines) {
        if (ParameterOf(l.kind) != KindParameter::ComPort)
            continue;
        const std::optional<std::string> device = comDevice(l.com);
        std::error_code ec;
        // With the error code exists does not throw; a path that cannot be examined counts as
        // missing and gives a warning.
        if (device && std::filesystem::exists(*device, ec))
            continue;
        // Tells two cases apart: a COM number with a path that does not exist, and one with no
        // device at all. Without a com key the warning points at the header.
        warnings.push_back({l.comLine.number ? l.comLine.number : l.iniLine.number, "com",
                            "linka „" + l.name + "“: COM" + std::to_string(l.com) +
                                (device ? " = " + *device + " neexistuje" : " nemá zařízení") +
                                " (brána linku zkouší otevřít znovu; viz kdrvports.conf)"});
    }
    return warnings;
}

} // namespace trivexd
