#include "CtlArgs.h"

#include "data/Dekl.h"
#include "drivers/Connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace ctl {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text + ",") {
        if (c == ',') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else if (c != ' ') {
            part += c;
        }
    }
    return parts;
}

std::optional<int32_t> Integer(const std::string& text, int32_t lowest, int32_t highest) {
    int32_t v = 0;
    if (!StrToInt32(text, v) || v < lowest || v > highest) {
        return std::nullopt;
    }
    return v;
}

std::optional<uint32_t> Mask(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<int32_t> SpeedIndex(const std::string& text) {
    int32_t baud = 0;
    std::string t = Lower(text);
    if (t.size() > 2 && t.substr(t.size() - 2) == "bd") {
        t.resize(t.size() - 2);
    }
    if (!StrToInt32(t, baud) || baud <= 0) {
        return std::nullopt;
    }
    const int32_t index = BaudToSpeedIndex(static_cast<uint32_t>(baud));
    if (SpeedIndexToBaud(index) != static_cast<uint32_t>(baud)) {
        return std::nullopt;
    }
    return index;
}

std::optional<int32_t> ParityIndex(const std::string& text) {
    static const std::map<std::string, int32_t> kNames{
        {"sudá", 0}, {"suda", 0},  {"even", 0},  {"lichá", 1}, {"licha", 1},
        {"odd", 1},  {"žádná", 2}, {"zadna", 2}, {"none", 2},
    };
    const auto it = kNames.find(Lower(text));
    return it == kNames.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

std::optional<uint8_t> Protocol(const std::string& text) {
    const std::string t = Lower(text);
    if (t == "quilink" || t == "quilink-2") {
        return uint8_t{0};
    }
    if (t == "modbus" || t == "modbus-rtu" || t == "modbus rtu") {
        return uint8_t{1};
    }
    return std::nullopt;
}

std::optional<uint8_t> Kind(const std::string& text) {
    const std::string t = Lower(text);
    // The LAN converter speaks UDP, and that is how some know it.
    if (t == "udp") {
        return KindNumber(InterfaceKind::Lan);
    }
    for (const InterfaceKindFacts& facts : kInterfaceKinds) {
        if (t == facts.alias || t == Lower(facts.iniName)) {
            return KindNumber(facts.kind);
        }
    }
    if (const auto n = Integer(text, 0, kInterfaceKindCount - 1)) {
        return static_cast<uint8_t>(*n);
    }
    return std::nullopt;
}

std::optional<uint16_t> IsaBase(const std::string& text) {
    std::string t = Lower(text);
    if (!t.empty() && t.back() == 'h') {
        t.pop_back();
    }
    if (t.rfind("0x", 0) == 0) {
        t = t.substr(2);
    }
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(std::strtoul(t.c_str(), nullptr, 16));
}

const std::vector<std::string> kScanOptions{"--speeds", "--protocols", "--parities", "--probe-timeout"};
const std::vector<std::string> kWatchOptions{"--period", "--count", "--csv"};
const std::vector<std::string> kConfigSetOptions{"--protocol"};

bool Contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Bad(const std::string& option, const std::string& value, const std::string& allowed) {
    return "Neplatná hodnota volby " + option + ": \"" + value + "\" (" + allowed + ")";
}

} // namespace

const std::vector<int32_t>& CommonSpeedIndexes() {
    // 9600 is the factory speed; then the speeds installers move to, fastest first, and the slow ones.
    static const std::vector<int32_t> kOrder{4, 5, 8, 7, 6, 3, 2, 1, 0};
    return kOrder;
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
    ParseResult result;
    Command& c = result.command;
    std::vector<std::string> words;
    std::vector<std::string> used; // options given, to check they fit the subcommand
    bool help = false;

    auto fail = [&](const std::string& error) {
        result.ok = false;
        result.error = error;
        return result;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            words.push_back(a);
            continue;
        }
        std::string name = a;
        std::optional<std::string> inlineValue;
        if (const size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
        }
        if (name == "--json") {
            c.json = true;
            used.push_back(name);
            continue;
        }
        // Every other option takes a value.
        static const std::vector<std::string> kValued{
            "--ini",      "--kind",          "--com",    "--isa",    "--ip",       "--port",   "--timeout",
            "--euart",    "--address",       "--speed",  "--parity", "--protocol", "--speeds", "--protocols",
            "--parities", "--probe-timeout", "--period", "--count",  "--csv"};
        if (!Contains(kValued, name)) {
            return fail("Neznámá volba: " + name);
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail("Chybí hodnota volby " + name);
        }
        const bool settingNew = words.size() >= 2 && words[0] == "config" && words[1] == "set";
        used.push_back(settingNew && (name == "--address" || name == "--speed" || name == "--parity")
                           ? name + "=new"
                           : name);

        if (name == "--ini") {
            if (value.empty()) {
                return fail(Bad(name, value, "cesta k souboru"));
            }
            c.conn.ini = value;
        } else if (name == "--kind") {
            const auto k = Kind(value);
            if (!k) {
                return fail(Bad(name, value, "com, isa, pci, usb, lan, modbus, euart nebo 0 až 6"));
            }
            c.conn.kind = *k;
        } else if (name == "--com") {
            const auto n = Integer(value, 1, 255);
            if (!n) {
                return fail(Bad(name, value, "1 až 255"));
            }
            c.conn.comPort = static_cast<uint16_t>(*n);
        } else if (name == "--isa") {
            const auto n = IsaBase(value);
            if (!n) {
                return fail(Bad(name, value, "šestnáctkově, např. 300h"));
            }
            c.conn.isaBase = *n;
        } else if (name == "--ip") {
            if (value.empty()) {
                return fail(Bad(name, value, "IP adresa převodníku"));
            }
            c.conn.ip = value;
        } else if (name == "--port") {
            const auto n = Integer(value, 0, 65535);
            if (!n) {
                return fail(Bad(name, value, "0 až 65535"));
            }
            c.conn.udpPort = *n;
        } else if (name == "--timeout" || name == "--probe-timeout" || name == "--period") {
            const auto n = Integer(value, 1, 65535);
            if (!n) {
                return fail(Bad(name, value, "1 až 65535 ms"));
            }
            if (name == "--timeout") {
                c.conn.timeoutMs = *n;
            } else if (name == "--period") {
                c.periodMs = *n;
            } else {
                c.probeTimeoutMs = *n;
            }
        } else if (name == "--euart") {
            const auto n = Integer(value, 1, 4);
            if (!n) {
                return fail(Bad(name, value, "1 až 4"));
            }
            c.conn.euartIndex = *n - 1;
        } else if (name == "--address") {
            const auto n = Integer(value, 0, 255);
            if (!n) {
                return fail(Bad(name, value, "0 až 255"));
            }
            (settingNew ? c.newAddress : c.conn.address) = static_cast<uint8_t>(*n);
        } else if (name == "--speed") {
            const auto n = SpeedIndex(value);
            // A module keeps 2400 Bd to 115200 Bd; the connection itself may be slower.
            if (!n || (settingNew && *n < 2)) {
                return fail(Bad(name, value,
                                settingNew ? "2400, 4800, 9600, 19200, 38400, 57600 nebo 115200"
                                           : "600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 nebo 115200"));
            }
            if (settingNew) {
                c.newSpeedIndex = static_cast<uint8_t>(*n);
            } else {
                c.conn.speedIndex = *n;
            }
        } else if (name == "--parity") {
            const auto n = ParityIndex(value);
            if (!n) {
                return fail(Bad(name, value, "sudá, lichá nebo žádná"));
            }
            if (settingNew) {
                c.newParity = static_cast<uint8_t>(*n);
            } else {
                c.conn.parityIndex = *n;
            }
        } else if (name == "--protocol") {
            const auto p = Protocol(value);
            if (!p) {
                return fail(Bad(name, value, "quilink nebo modbus"));
            }
            c.newProtocol = *p;
        } else if (name == "--speeds") {
            if (Lower(value) == "all") {
                c.speedIndexes = CommonSpeedIndexes();
            } else {
                for (const std::string& part : SplitList(value)) {
                    const auto n = SpeedIndex(part);
                    if (!n) {
                        return fail(Bad(name, part, "all nebo seznam rychlostí v Bd, např. 9600,19200"));
                    }
                    c.speedIndexes.push_back(*n);
                }
            }
            if (c.speedIndexes.empty()) {
                return fail(Bad(name, value, "all nebo seznam rychlostí v Bd"));
            }
        } else if (name == "--protocols") {
            if (Lower(value) == "all") {
                c.protocols = {0, 1};
            } else {
                for (const std::string& part : SplitList(value)) {
                    const auto p = Protocol(part);
                    if (!p) {
                        return fail(Bad(name, part, "all nebo quilink,modbus"));
                    }
                    c.protocols.push_back(*p);
                }
            }
            if (c.protocols.empty()) {
                return fail(Bad(name, value, "all nebo quilink,modbus"));
            }
        } else if (name == "--parities") {
            if (Lower(value) == "all") {
                c.parityIndexes = {0, 2, 1};
            } else {
                for (const std::string& part : SplitList(value)) {
                    const auto n = ParityIndex(part);
                    if (!n) {
                        return fail(Bad(name, part, "all nebo seznam z sudá, lichá, žádná"));
                    }
                    c.parityIndexes.push_back(*n);
                }
            }
            if (c.parityIndexes.empty()) {
                return fail(Bad(name, value, "all nebo seznam parit"));
            }
        } else if (name == "--count") {
            const auto n = Integer(value, 1, 0x7FFFFFFF);
            if (!n) {
                return fail(Bad(name, value, "kladné celé číslo"));
            }
            c.count = *n;
        } else if (name == "--csv") {
            if (value.empty()) {
                return fail(Bad(name, value, "soubor, nebo - pro standardní výstup"));
            }
            c.csvPath = value;
        }
    }

    if (words.empty() || words[0] == "help") {
        if (!help && words.empty()) {
            return fail("Chybí příkaz. Nápověda: trivexctl --help");
        }
        c.verb = Verb::Help;
        c.helpTopic = words.size() > 1 ? words[1] : "";
        result.ok = true;
        return result;
    }
    const std::string& group = words[0];
    static const std::vector<std::string> kGroups{"identify", "scan",    "config", "negation",
                                                  "restart",  "counter", "watch"};
    if (!Contains(kGroups, group)) {
        return fail("Neznámý příkaz: " + group + ". Nápověda: trivexctl --help");
    }
    if (help) {
        c.verb = Verb::Help;
        c.helpTopic = group;
        result.ok = true;
        return result;
    }

    auto extra = [&](size_t expected) {
        return words.size() > expected ? "Nadbytečný argument: " + words[expected] : std::string();
    };
    auto missing = [&](const std::string& what) { return "Příkaz " + group + ": chybí " + what; };

    if (group == "identify" || group == "scan" || group == "restart") {
        if (const std::string e = extra(1); !e.empty()) {
            return fail(e);
        }
        c.verb = group == "identify" ? Verb::Identify : group == "scan" ? Verb::Scan : Verb::Restart;
    } else if (group == "config" || group == "negation") {
        if (words.size() < 2 || (words[1] != "get" && words[1] != "set")) {
            return fail(missing("get nebo set"));
        }
        const bool get = words[1] == "get";
        if (group == "config") {
            if (const std::string e = extra(2); !e.empty()) {
                return fail(e);
            }
            c.verb = get ? Verb::ConfigGet : Verb::ConfigSet;
            if (!get && !c.newAddress && !c.newSpeedIndex && !c.newParity && !c.newProtocol) {
                return fail(missing("co nastavit (--address, --speed, --protocol, --parity)"));
            }
        } else if (get) {
            if (const std::string e = extra(2); !e.empty()) {
                return fail(e);
            }
            c.verb = Verb::NegationGet;
        } else {
            if (words.size() < 3) {
                return fail(missing("maska negace (bit n = DINn), např. 0x0000FFFF"));
            }
            if (const std::string e = extra(3); !e.empty()) {
                return fail(e);
            }
            const auto m = Mask(words[2]);
            if (!m) {
                return fail("Neplatná maska negace: \"" + words[2] + "\" (0 až 0xFFFFFFFF)");
            }
            c.mask = *m;
            c.verb = Verb::NegationSet;
        }
    } else if (group == "counter") {
        static const std::map<std::string, Verb> kCounterVerbs{{"start", Verb::CounterStart},
                                                               {"stop", Verb::CounterStop},
                                                               {"clear", Verb::CounterClear},
                                                               {"preset", Verb::CounterPreset}};
        const auto it = words.size() > 1 ? kCounterVerbs.find(words[1]) : kCounterVerbs.end();
        if (it == kCounterVerbs.end()) {
            return fail(missing("start, stop, clear nebo preset"));
        }
        c.verb = it->second;
        if (words.size() < 3) {
            return fail(missing("číslo čítače 0 až 31"));
        }
        const auto n = Integer(words[2], 0, 31);
        if (!n) {
            return fail("Neplatné číslo čítače: \"" + words[2] + "\" (0 až 31)");
        }
        c.counter = *n;
        if (c.verb == Verb::CounterPreset) {
            if (words.size() < 4) {
                return fail(missing("hodnota přednastavení"));
            }
            c.presetText = words[3];
        }
        if (const std::string e = extra(c.verb == Verb::CounterPreset ? 4 : 3); !e.empty()) {
            return fail(e);
        }
    } else if (group == "watch") {
        static const std::map<std::string, Verb> kWatchVerbs{
            {"inputs", Verb::WatchInputs}, {"counters", Verb::WatchCounters}, {"status", Verb::WatchStatus}};
        const auto it = words.size() > 1 ? kWatchVerbs.find(words[1]) : kWatchVerbs.end();
        if (it == kWatchVerbs.end()) {
            return fail(missing("inputs, counters nebo status"));
        }
        if (const std::string e = extra(2); !e.empty()) {
            return fail(e);
        }
        c.verb = it->second;
    }

    // Options that belong to one subcommand only.
    const bool jsonAllowed = c.verb == Verb::Identify || c.verb == Verb::Scan || c.verb == Verb::ConfigGet ||
                             c.verb == Verb::NegationGet;
    for (const std::string& u : used) {
        const bool fits = (u == "--json")                                    ? jsonAllowed
                          : Contains(kScanOptions, u)                        ? c.verb == Verb::Scan
                          : Contains(kWatchOptions, u)                       ? group == "watch"
                          : Contains(kConfigSetOptions, u)                   ? c.verb == Verb::ConfigSet
                          : u.size() > 4 && u.substr(u.size() - 4) == "=new" ? c.verb == Verb::ConfigSet
                                                                             : true;
        if (!fits) {
            return fail("Volba " + u.substr(0, u.find('=')) + " nepatří k příkazu " + group);
        }
    }
    result.ok = true;
    return result;
}

} // namespace ctl
