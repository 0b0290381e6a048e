/*
 * Composes the Czech help text of trivexctl. HelpText looks the topic up in a map of subcommand
 * texts, falls back to a general page, and ends either one with the same two blocks on connection
 * options and exit codes. The texts are plain constants with no link to the parser's tables, so a
 * new option, range or subcommand there has to be written here by hand.
 */
#include "CtlArgs.h"

#include <map>

namespace ctl {

namespace {

// Follows the rows of kOptions whose scope is empty, in the same order. The ranges are those the
// user types, not the stored values: --euart is 1 to 4 here but is kept as 0 to 3. The raw string
// is printed character for character, so its indentation in the source is the layout on the
// screen.
const char* const kConnectionHelp = R"(Připojení (jinak podle trivex.ini vedle programu; volby mají přednost):
  --ini SOUBOR        nastavení připojení z jiného souboru (stejné klíče jako trivex.ini)
  --kind DRUH         rozhraní: com, isa, pci, usb, lan, modbus, euart, nebo 0 až 6,
                      nebo název z trivex.ini ("COMx", "Modbus COMx", "NX-1410" …)
  --com N             číslo portu COMx (1 až 255)
  --isa ADRESA        bázová adresa karty DX-410, šestnáctkově (300h)
  --ip ADRESA         IP adresa převodníku NX-1410
  --port N            UDP port převodníku NX-1410
  --timeout MS        čas čekání na odpověď modulu (jinak podle rychlosti, u NX-1410 UDP timeout)
  --euart N           řadič EUART karty DX-1440Q: 1 až 4 (EUART1 až EUART4 jako v okně Připojení)
  --address N         adresa modulu (0 až 255)
  --speed BD          komunikační rychlost (600 až 115200)
  --parity P          parita linky Modbus RTU: sudá, lichá, žádná (even, odd, none)
)";

// The numbers repeat the ExitCode enum in CtlArgs.h and must change together with it.
const char* const kExitHelp = R"(Návratové kódy:
  0    v pořádku
  2    chybná volba nebo hodnota, nečitelný --ini, nezapisovatelný --csv (modulu se nic neposlalo)
  3    bez připojení: ovladač se neotevřel, modul neodpovídá, hledání nic nenašlo,
       při sledování se nepovedlo žádné čtení
  4    chyba modulu: příkaz selhal nebo se přečtená hodnota liší od zapsané
  130  přerušeno klávesami Ctrl+C (sledování tak končí normálně, s kódem 0)
)";

// Keys are the first word of a command, since that is what ParseArgs stores as the topic: "config
// set --help" and "help config" both find "config", whose text therefore covers get and set
// together. The map is built on the first call and lives until the program ends, so the returned
// reference stays valid. The scan text spells out what "all" tries, in the order of
// CommonSpeedIndexes and kAllParities.
const std::map<std::string, std::string>& Topics() {
    static const std::map<std::string, std::string> kTopics{
        {"identify", R"(trivexctl [připojení] identify [--json]
Připojí se k modulu a vypíše jeho typ a verzi.
)"},
        {"scan", R"(trivexctl [připojení] scan [--speeds SEZNAM|all] [--protocols SEZNAM|all]
                               [--parities SEZNAM|all] [--probe-timeout MS] [--json]
Hledá moduly na všech adresách 0 až 255 zvoleného rozhraní.
  --speeds 9600,19200 | all     rychlosti, all = všechny, nejběžnější napřed
                                (9600, 19200, 115200, 57600, 38400, 4800, 2400, 1200, 600)
  --protocols quilink,modbus | all
                                protokoly na portu COMx (Quilink-2 i Modbus RTU)
  --parities sudá,žádná | all   parity pro Modbus RTU (all = sudá, žádná, lichá)
  --probe-timeout MS            čas čekání na odpověď jedné adresy; jinak podle rychlosti:
                                přenos dotazu a odpovědi + 20 ms obratu modulu + 10 ms rezervy
Bez těchto voleb platí rychlost, protokol a parita připojení. Každý nalezený modul vypíše hned
(adresa, rychlost, protokol, parita, typ a verze). Na terminálu ukazuje průběh, jinak píše
řádky. Ctrl+C hledání ihned ukončí a vypíše, co se do té doby našlo.
)"},
        {"config", R"(trivexctl [připojení] config get [--json]
trivexctl [připojení] config set [--address N] [--speed BD] [--protocol P] [--parity P]
Přečte, nebo zapíše komunikační nastavení modulu (registry 63, 62, 60, 59).
config set nejdřív přečte nastavení modulu, změní zadané hodnoty a zapíše všechny čtyři
registry, každý s kontrolním čtením. Volby za "config set" jsou nové hodnoty modulu:
  --address N      nová adresa 0 až 255
  --speed BD       nová rychlost 2400 až 115200
  --protocol P     quilink nebo modbus
  --parity P       sudá, lichá, žádná
Modul je začne používat až po restartu (trivexctl restart).
)"},
        {"negation", R"(trivexctl [připojení] negation get [--json]
trivexctl [připojení] negation set MASKA
Přečte, nebo zapíše negaci digitálních vstupů (registry 33, 36, 39, 42, s kontrolním čtením).
MASKA je 32bitové číslo, bit n patří vstupu DINn (např. 0x0000FFFF neguje DIN0 až DIN15).
)"},
        {"restart", R"(trivexctl [připojení] restart
Restartuje modul; modul pak používá zapsané komunikační nastavení.
)"},
        {"counter", R"(trivexctl [připojení] counter start|stop|clear N
trivexctl [připojení] counter preset N HODNOTA
Spustí, zastaví, vynuluje, nebo přednastaví čítač CNTN (N = 0 až 31). HODNOTA je celé číslo,
desítkově nebo 0x šestnáctkově; platí jeho dolních 32 bitů (-1 je 4294967295).
)"},
        {"watch", R"(trivexctl [připojení] watch inputs|counters|status [--period MS] [--count N]
                                              [--csv SOUBOR|-]
Sleduje digitální vstupy, čítače, nebo status registr: jeden řádek na každé čtení.
  --period MS    odstup čtení (jinak 100 ms, u status registru 500 ms)
  --count N      skončí po N řádcích (jinak až po Ctrl+C)
  --csv SOUBOR   zapisuje také CSV (oddělovač čárka, UTF-8; - = standardní výstup):
                 čas podle ISO 8601, hodnoty (čítače bez znaménka) a text chyby.
                 Každý řádek se zapíše hned. Nepovedené čtení je řádek s textem chyby
                 a sledování pokračuje; nepovede-li se žádné, končí s kódem 3.
)"},
    };
    return kTopics;
}

} // namespace

// An empty topic and a word without an entry both get the general page, so "help foo" is not
// reported as an error.
std::string HelpText(const std::string& topic) {
    const auto& topics = Topics();
    if (const auto it = topics.find(topic); it != topics.end()) {
        // Each block ends with its own line break, so the added one makes a blank line between
        // blocks. The sum is a new string; the map entry stays as it was.
        return it->second + "\n" + kConnectionHelp + "\n" + kExitHelp;
    }
    // Held as a std::string because two plain character pointers cannot be joined with + in the
    // return below. The command list mirrors kLeaves, with the verbs of one group gathered on a
    // line or two.
    std::string text =
        R"(trivexctl: nastavení a sledování modulů QX-7140C, QX-7145C a QX-7146C z příkazové řádky.

Použití: trivexctl [připojení] PŘÍKAZ [volby]

Příkazy:
  identify                        typ a verze modulu
  scan                            hledání modulů (adresy, rychlosti, protokoly)
  config get | set                komunikační nastavení modulu
  negation get | set MASKA        negace digitálních vstupů
  restart                         restart modulu
  counter start|stop|clear N      čítač CNTN
  counter preset N HODNOTA        přednastavení čítače
  watch inputs|counters|status    sledování hodnot, také do CSV
  help PŘÍKAZ, PŘÍKAZ --help      nápověda k příkazu
  --version                       verze programu

  --json                          výstup identify, scan, config get a negation get jako JSON

)";
    // The general page already ends with a blank line, so no separator is added before the
    // connection block, unlike in the topic branch above.
    return text + kConnectionHelp + "\n" + kExitHelp;
}

} // namespace ctl
