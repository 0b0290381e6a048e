/*
 * Turns the argument list into a Command or a Czech error text. Two tables drive it: kOptions says
 * where an option may stand and how its text is converted, kLeaves names the subcommands; Tree
 * builds the subcommands in CLI11 and ParseArgs attaches the options. CLI11 collects the option
 * values as strings. After that ParseArgs converts them, looks at leftovers, then settles version,
 * help and the chosen subcommand, whose words ReadWords checks. The first failure ends the work,
 * so this order decides which error the user sees.
 */
#include "CtlArgs.h"

#include "data/Notation.h"
#include "platform/Text.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace ctl {

namespace {

// The comma added to the end flushes the last part without extra code after the loop. Empty parts
// are dropped and blanks skipped, so "9600, 19200," gives "9600" and "19200", while "," gives an
// empty list.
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

// Base 0 lets strtoull detect the notation: 0x10 is 16, 010 is octal 8 and 10 is ten. A leading
// sign is refused because strtoull would accept "-1" and wrap it to a huge value.
std::optional<uint32_t> Mask(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    // strtoull reports overflow through errno and does not reset it on success, so an old value
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // An unparsed tail fails, as in "12z". The value is held in at least 64 bits, so 0x100000000
    // is seen as too large instead of being cut to 0.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint8_t> Protocol(const std::string& text) {
    const std::string t = platform::AsciiLower(text);
    if (t == "quilink" || t == "quilink-2") {
        return uint8_t{0};
    }
    if (t == "modbus" || t == "modbus-rtu" || t == "modbus rtu") {
        return uint8_t{1};
    }
    return std::nullopt;
}

// A list option: "all", or values separated by commas. The text that failed, or nothing.
template <typename T, typename Parse>
std::optional<std::string> List(const std::string& value, const std::vector<T>& all, Parse parse,
                                std::vector<T>& out) {
    // For "all" the list is copied in its own order and the parsing below is skipped. An empty out
    // is the sign to parse, so the list passed as all must have entries.
    out = platform::AsciiLower(value) == "all" ? all : std::vector<T>{};
    if (out.empty()) {
        for (const std::string& part : SplitList(value)) {
            const auto v = parse(part);
            if (!v) {
                return part;
            }
            out.push_back(static_cast<T>(*v));
        }
    }
    // Input without any value, such as ",", leaves out empty; the whole text is then reported as
    // the one that failed.
    return out.empty() ? std::optional<std::string>(value) : std::nullopt;
}

// A failed conversion leaves the target as it was and hands back the user's text. Target may be
// narrower than Value, so the range given to the conversion, such as 0 to 255 for an address, has
// to fit the target's type.
template <typename Target, typename Value>
std::optional<std::string> Set(Target& target, const std::optional<Value>& v, const std::string& text) {
    if (!v) {
        return text;
    }
    target = *v;
    return std::nullopt;
}

// An empty string becomes no value, so Set reports an empty path or IP address instead of storing
// it.
std::optional<std::string> Text(const std::string& v) {
    return v.empty() ? std::nullopt : std::optional(v);
}

using Apply = std::optional<std::string> (*)(Command&, const std::string&);

// One option: the subcommand it follows ("" the connection: anywhere), the values it takes (for the
// error text), and how its text becomes part of the command (the text that failed, or nothing).
struct OptionSpec {
    const char* name;
    const char* scope;
    const char* allowed;
    Apply apply;
};

// "--com 300" gives: Neplatná hodnota volby --com: "300" (1 až 255). For a list option the quoted
// value is the single entry that failed.
std::string Bad(const std::string& option, const std::string& value, const std::string& allowed) {
    return "Neplatná hodnota volby " + option + ": \"" + value + "\" (" + allowed + ")";
}

// Even, none, odd: the order stored for "--parities all", which the scan help also states.
const std::vector<int32_t> kAllParities{0, 2, 1};

// A row's position ties it to raw[i] and given[i] in ParseArgs, and of two bad values the earlier
// row is reported. --address, --speed and --parity stand here twice: after "config set" CLI11
// finds that subcommand's own option first, elsewhere the connection's. So "--address 1 config set
// --address 7" talks to module 1 and makes 7 its new address.
const OptionSpec kOptions[] = {
    {"--ini", "", "cesta k souboru",
     [](Command& c, const std::string& v) { return Set(c.conn.ini, Text(v), v); }},
    {"--kind", "", "com, isa, pci, usb, lan, modbus, euart nebo 0 až 6",
     [](Command& c, const std::string& v) { return Set(c.conn.kind, KindOf(v), v); }},
    {"--com", "", "1 až 255",
     [](Command& c, const std::string& v) { return Set(c.conn.comPort, platform::IntegerIn(v, 1, 255), v); }},
    {"--isa", "", "šestnáctkově, např. 300h",
     [](Command& c, const std::string& v) { return Set(c.conn.isaBase, IsaBaseOf(v), v); }},
    {"--ip", "", "IP adresa převodníku",
     [](Command& c, const std::string& v) { return Set(c.conn.ip, Text(v), v); }},
    {"--port", "", "0 až 65535",
     [](Command& c, const std::string& v) {
         return Set(c.conn.udpPort, platform::IntegerIn(v, 0, 65535), v);
     }},
    {"--timeout", "", "1 až 65535 ms",
     [](Command& c, const std::string& v) {
         return Set(c.conn.timeoutMs, platform::IntegerIn(v, 1, 65535), v);
     }},
    {"--euart", "", "1 až 4",
     [](Command& c, const std::string& v) {
         const auto n = platform::IntegerIn(v, 1, 4);
         // Users count from 1, the stored index from 0: "--euart 1" becomes 0 and "--euart 4"
         // becomes 3.
         return Set(c.conn.euartIndex, n ? std::optional(*n - 1) : std::nullopt, v);
     }},
    {"--address", "", "0 až 255",
     [](Command& c, const std::string& v) { return Set(c.conn.address, platform::IntegerIn(v, 0, 255), v); }},
    {"--speed", "", "600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 nebo 115200",
     [](Command& c, const std::string& v) { return Set(c.conn.speedIndex, SpeedIndexOf(v), v); }},
    {"--parity", "", "sudá, lichá nebo žádná",
     [](Command& c, const std::string& v) { return Set(c.conn.parityIndex, ParityIndexOf(v), v); }},
    // After "config set" these are the module's new settings; a module keeps 2400 Bd to 115200 Bd.
    {"--address", "config set", "0 až 255",
     [](Command& c, const std::string& v) { return Set(c.newAddress, platform::IntegerIn(v, 0, 255), v); }},
    {"--speed", "config set", "2400, 4800, 9600, 19200, 38400, 57600 nebo 115200",
     [](Command& c, const std::string& v) {
         const auto n = SpeedIndexOf(v);
         // Index 2 is 2400 Bd, so 600 and 1200, indexes 0 and 1, become a missing value that Set
         // reports.
         return Set(c.newSpeedIndex, n && *n >= 2 ? n : std::nullopt, v);
     }},
    {"--parity", "config set", "sudá, lichá nebo žádná",
     [](Command& c, const std::string& v) { return Set(c.newParity, ParityIndexOf(v), v); }},
    {"--protocol", "config set", "quilink nebo modbus",
     [](Command& c, const std::string& v) { return Set(c.newProtocol, Protocol(v), v); }},
    {"--speeds", "scan", "all nebo seznam rychlostí v Bd, např. 9600,19200",
     [](Command& c, const std::string& v) {
         return List(v, CommonSpeedIndexes(), SpeedIndexOf, c.speedIndexes);
     }},
    {"--protocols", "scan", "all nebo quilink,modbus",
     [](Command& c, const std::string& v) {
         return List(v, {0, 1}, Protocol, c.protocols);
     }},
    {"--parities", "scan", "all nebo seznam z sudá, lichá, žádná",
     [](Command& c, const std::string& v) { return List(v, kAllParities, ParityIndexOf, c.parityIndexes); }},
    {"--probe-timeout", "scan", "1 až 65535 ms",
     [](Command& c, const std::string& v) {
         return Set(c.probeTimeoutMs, platform::IntegerIn(v, 1, 65535), v);
     }},
    {"--period", "watch", "1 až 65535 ms",
     [](Command& c, const std::string& v) { return Set(c.periodMs, platform::IntegerIn(v, 1, 65535), v); }},
    {"--count", "watch", "kladné celé číslo",
     [](Command& c, const std::string& v) { return Set(c.count, platform::IntegerIn(v, 1, 0x7FFFFFFF), v); }},
    {"--csv", "watch", "soubor, nebo - pro standardní výstup",
     [](Command& c, const std::string& v) { return Set(c.csvPath, Text(v), v); }},
};

} // namespace

// Entries are speed indexes, not bauds: 0 is 600, 4 is 9600 and 8 is 115200. The scan help prints
// the same order and has to follow a change here.
const std::vector<int32_t>& CommonSpeedIndexes() {
    // 9600 is the factory speed; then the speeds installers move to, fastest first, and the slow ones.
    static const std::vector<int32_t> kOrder{4, 5, 8, 7, 6, 3, 2, 1, 0};
    return kOrder;
}

namespace {

// One subcommand: its first word, the word after it ("" none), the words it takes after that.
struct Leaf {
    const char* group;
    const char* name;
    Verb verb;
    size_t words;
    bool json; // prints JSON with --json
};

// Rows of one group must stay next to each other: Tree compares a row with the one before it, and
// a group that came back later would be added twice, which CLI11 refuses. A new group with second
// words also needs an entry in kMissingChoice.
const Leaf kLeaves[] = {
    {"identify", "", Verb::Identify, 0, true},
    {"scan", "", Verb::Scan, 0, true},
    {"restart", "", Verb::Restart, 0, false},
    {"config", "get", Verb::ConfigGet, 0, true},
    {"config", "set", Verb::ConfigSet, 0, false},
    {"negation", "get", Verb::NegationGet, 0, true},
    {"negation", "set", Verb::NegationSet, 1, false},
    {"counter", "start", Verb::CounterStart, 1, false},
    {"counter", "stop", Verb::CounterStop, 1, false},
    {"counter", "clear", Verb::CounterClear, 1, false},
    {"counter", "preset", Verb::CounterPreset, 2, false},
    {"watch", "inputs", Verb::WatchInputs, 0, false},
    {"watch", "counters", Verb::WatchCounters, 0, false},
    {"watch", "status", Verb::WatchStatus, 0, false},
};

// Read with at(), which throws for an unknown key.
const std::map<std::string, std::string> kMissingChoice{{"config", "get nebo set"},
                                                        {"negation", "get nebo set"},
                                                        {"counter", "start, stop, clear nebo preset"},
                                                        {"watch", "inputs, counters nebo status"}};

// The subcommands as CLI11 sees them. Options a subcommand does not know fall through to the one
// above it, so the connection options stand before the subcommand or after it; what nobody knows
// is left over for a Czech text.
struct Tree {
    CLI::App app;
    CLI::App* help = nullptr;
    std::vector<std::pair<const Leaf*, CLI::App*>> leaves;
    // Filled by the topic of help or by the words of the chosen leaf. CLI11 keeps a reference to
    // it, so a Tree must stay in place until parsing ends.
    std::vector<std::string> words;

    static CLI::App* Sub(CLI::App& parent, const std::string& name) {
        CLI::App* sub = parent.add_subcommand(name);
        // Fallthrough hands an unknown argument up to the parent, and allow_extras lets the root
        // keep what it cannot place instead of throwing. With at most one subcommand per level,
        // the scan in "help scan" stays a topic. set_help_flag without a name removes CLI11's own
        // help, which would end the parse with an exception.
        sub->fallthrough()->allow_extras()->require_subcommand(0, 1)->set_help_flag();
        return sub;
    }
    Tree() {
        app.allow_extras()->require_subcommand(0, 1)->set_help_flag();
        // Subcommands copy these defaults when they are created, so this has to come before the
        // first Sub call. With TakeLast, "--com 3 --com 5" means 5 instead of an error.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        help = Sub(app, "help");
        help->add_option("topic", words);
        for (const Leaf& leaf : kLeaves) {
            // A row of the same group as the last one reuses that group, reached as the last
            // leaf's parent: "config set" finds config through "config get".
            CLI::App* group = leaves.empty() || leaves.back().first->group != std::string(leaf.group)
                                  ? Sub(app, leaf.group)
                                  : leaves.back().second->get_parent();
            CLI::App* sub = *leaf.name ? Sub(*group, leaf.name) : group;
            if (leaf.words > 0) {
                sub->add_option("words", words);
            }
            leaves.emplace_back(&leaf, sub);
        }
    }
    // "" the program, "scan", "config set".
    CLI::App* At(const std::string& path) {
        // Without a blank, substr returns the whole path; "config set" is looked up as config,
        // then set. CLI11 throws for an unknown name, so each scope in kOptions must match a
        // subcommand built from kLeaves.
        const size_t blank = path.find(' ');
        CLI::App* group = path.empty() ? &app : app.get_subcommand(path.substr(0, blank));
        return blank == std::string::npos ? group : group->get_subcommand(path.substr(blank + 1));
    }
    // Null without a subcommand, for help, and for a group that lacks its second word.
    const Leaf* Chosen() const {
        for (const auto& [leaf, sub] : leaves) {
            if (sub->parsed()) {
                return leaf;
            }
        }
        return nullptr;
    }
    std::string GroupGiven() const {
        const auto subs = app.get_subcommands();
        return subs.empty() ? "" : subs.front()->get_name();
    }
};

// Picks the text for the first leftover argument. Among plain words, "foo" alone is an unknown
// command, "config foo" lacks get or set, and "scan foo" has a word too many.
std::string ExtraText(const std::string& extra, const Tree& tree) {
    const Leaf* leaf = tree.Chosen();
    const std::string group = tree.GroupGiven();
    if (extra.empty() || extra[0] != '-') {
        return leaf            ? "Nadbytečný argument: " + extra
               : group.empty() ? "Neznámý příkaz: " + extra + ". Nápověda: trivexctl --help"
                               : "Příkaz " + group + ": chybí " + kMissingChoice.at(group);
    }
    const std::string name = extra.substr(0, extra.find('='));
    for (const OptionSpec& o : kOptions) {
        if (name == o.name) {
            const std::string scope = o.scope;
            // rfind at position 0 tests whether scope starts with group. "identify --period 5"
            // says the option does not belong to identify, while "config get --protocol modbus"
            // points to config set, since both share the group config.
            return leaf && scope.rfind(group, 0) != 0 ? "Volba " + name + " nepatří k příkazu " + group
                                                      : "Volba " + name + " patří za příkaz " + scope;
        }
    }
    return "Neznámá volba: " + name;
}

// The words after the subcommand; "" when they are right.
std::string ReadWords(Command& c, const Leaf& leaf, const std::vector<std::string>& words) {
    const std::string missing = "Příkaz " + std::string(leaf.group) + ": chybí ";
    // The positional option takes a list of any length, so the limit is enforced here: "counter
    // start 3 4" reports 4.
    if (words.size() > leaf.words) {
        return "Nadbytečný argument: " + words[leaf.words];
    }
    // The new settings arrive as options, not words, so the word count cannot reveal an empty
    // request.
    if (leaf.verb == Verb::ConfigSet && !c.newAddress && !c.newSpeedIndex && !c.newParity && !c.newProtocol) {
        return missing + "co nastavit (--address, --speed, --protocol, --parity)";
    }
    if (leaf.verb == Verb::NegationSet) {
        if (words.empty()) {
            return missing + "maska negace (bit n = DINn), např. 0x0000FFFF";
        }
        const auto m = Mask(words[0]);
        c.mask = m.value_or(0);
        return m ? "" : "Neplatná maska negace: \"" + words[0] + "\" (0 až 0xFFFFFFFF)";
    }
    if (leaf.words == 0) {
        return "";
    }
    if (words.empty()) {
        return missing + "číslo čítače 0 až 31";
    }
    const auto n = platform::IntegerIn(words[0], 0, 31);
    if (!n) {
        return "Neplatné číslo čítače: \"" + words[0] + "\" (0 až 31)";
    }
    c.counter = *n;
    if (leaf.verb == Verb::CounterPreset) {
        if (words.size() < 2) {
            return missing + "hodnota přednastavení";
        }
        c.presetText = words[1];
    }
    return "";
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
    ParseResult result;
    Command& c = result.command;
    Tree tree;
    // Sized once for the whole table because add_option keeps a reference to each string; growing
    // the vector later would leave those references dangling.
    std::vector<std::string> raw(std::size(kOptions));
    std::vector<CLI::Option*> given;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        given.push_back(tree.At(kOptions[i].scope)->add_option(kOptions[i].name, raw[i]));
    }
    bool help = false;
    bool version = false;
    // Fallthrough makes these root flags work after a subcommand too: "scan --help" equals "--help
    // scan".
    tree.app.add_flag("--help,-h", help);
    tree.app.add_flag("--version", version);
    tree.app.add_flag("--json", c.json);

    auto fail = [&](const std::string& error) {
        result.error = error;
        return result;
    };
    // CLI11 consumes this vector from the back, so the arguments are handed over in reverse.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        tree.app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // The message starts with the option's name and a colon, so the cut leaves, for example,
        // --com. ArgumentMismatch is itself a ParseError, so its handler must come first.
        const std::string what = e.what();
        return fail("Chybí hodnota volby " + what.substr(0, what.find(':')));
    } catch (const CLI::ParseError& e) {
        return fail(std::string("Neplatný příkaz: ") + e.what());
    }

    for (size_t i = 0; i < std::size(kOptions); ++i) {
        if (given[i]->count() > 0) {
            if (const auto bad = kOptions[i].apply(c, raw[i])) {
                return fail(Bad(kOptions[i].name, *bad, kOptions[i].allowed));
            }
        }
    }
    // Checked ahead of version and help, so "--help --foo" reports --foo.
    if (const std::vector<std::string> extras = tree.app.remaining(); !extras.empty()) {
        return fail(ExtraText(extras.front(), tree));
    }
    const Leaf* leaf = tree.Chosen();
    const std::string group = tree.GroupGiven();
    if (version && !help && !tree.help->parsed()) {
        c.verb = Verb::Version;
        result.ok = true;
        return result;
    }
    // Comes before the checks for a complete command, so "config --help" works without get or set.
    // "help scan" takes its topic from the words, "scan --help" from the group, and a bare --help
    // yields the empty topic.
    if (help || tree.help->parsed()) {
        c.verb = Verb::Help;
        c.helpTopic = tree.help->parsed() ? (tree.words.empty() ? "" : tree.words.front()) : group;
        result.ok = true;
        return result;
    }
    if (group.empty()) {
        return fail("Chybí příkaz. Nápověda: trivexctl --help");
    }
    if (!leaf) {
        return fail("Příkaz " + group + ": chybí " + kMissingChoice.at(group));
    }
    c.verb = leaf->verb;
    if (const std::string e = ReadWords(c, *leaf, tree.words); !e.empty()) {
        return fail(e);
    }
    // The root accepts --json with any subcommand, so whether it fits can be judged only once the
    // leaf is known.
    if (c.json && !leaf->json) {
        return fail("Volba --json nepatří k příkazu " + group);
    }
    result.ok = true;
    return result;
}

} // namespace ctl
