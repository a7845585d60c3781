/*
 * Turns the words of the command line into a checked set of options, or into one error message for
 * the user. Parsing runs in two passes: a loop reads options in any order, collects the remaining
 * words and notes which options were given, then the first remaining word selects the command and
 * the rules for that command are applied. The second pass needs the complete set of notes, so an
 * option may stand before or after the command it belongs to. Box names are reduced to a common
 * key so that different spellings of one box compare equal.
 */
#include "cli_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kro_cli {

namespace {

constexpr double kMaxWaitS = 600;                // ten minutes
constexpr double kMaxRecordS = 7 * 24 * 3600.0;  // a week
constexpr size_t kMaxHubName = 20;

// Accepts the text only if strtod consumes all of it, so "10s" fails on the leftover "s". errno is
// cleared first because strtod sets it on a range error but never resets it. The isfinite test
// rejects "inf" and "nan", which strtod reads as valid numbers. *out is left untouched on failure.
bool parse_number(const std::string& text, double* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Only the characters of s are lower-cased, so suffix must be given in lower case: "Run.BDF"
// matches ".bdf", but nothing matches ".BDF".
bool ends_with(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    }
    return true;
}

// ok keeps its default of false, so setting the message is enough to mark the result as failed.
ParsedArgs fail(std::string msg) {
    ParsedArgs r;
    r.error = std::move(msg);
    return r;
}

}  // namespace

// For example "a1:b2-c3" becomes "A1B2C3". Text made only of separators also gives an empty key,
// which callers treat as invalid. The length limit of 17 applies after the separators are dropped.
// Letters beyond F pass, because box identifiers are accepted here as well as MACs.
std::string normalise_box_key(const std::string& text) {
    std::string key;
    for (unsigned char c : text) {
        if (c == ':' || c == '-' || c == '.' || c == ' ') continue;
        if (!std::isalnum(c)) return "";
        key.push_back(static_cast<char>(std::toupper(c)));
    }
    return key.size() <= 17 ? key : "";
}

const char* format_name(FileFormat f) {
    switch (f) {
        case FileFormat::bdf: return "bdf";
        case FileFormat::csv: return "csv";
        case FileFormat::edf:
        default: return "edf";
    }
}

const char* usage_text() {
    return "usage:\n"
           "  kro list   [--hub NAME] [--wait SECONDS]\n"
           "  kro info   BOX [--wait SECONDS]\n"
           "  kro record BOX --out FILE [--seconds N] [--format edf|bdf|csv] [--force] [--wait SECONDS]\n"
#ifdef KRO_HAVE_LSL
           "  kro stream [BOX ...] [--all] [--hub NAME] [--wait SECONDS] [--stamp-log FILE]\n"
#endif
           "\n"
           "  BOX        box MAC as 'kro list' prints it (or the box identifier)\n"
           "  --hub      only boxes behind this hub; PCUSB: this computer's USB ports\n"
#ifdef KRO_HAVE_LSL
           "  stream     publish each box on the Lab Streaming Layer until Ctrl-C\n"
           "  --all      stream: every box found (with --hub: every box of that hub)\n"
           "  --stamp-log  stream: one line per block with the library's time stamp\n"
#endif
           "  --wait     how long to listen for hubs and look for the box (default 2 s)\n"
           "  --seconds  recording length; without it, record until Ctrl-C\n"
           "  --format   file format (default from the file name, else edf)\n"
           "  --force    overwrite an existing output file\n"
           "  --verbose  show the library's log lines on stderr\n"
           "\n"
           "exit codes: 0 ok, 1 failure, 2 bad arguments, 3 no box found, 4 box busy,\n"
           "            5 head not connected, 6 cannot write the file, 130 interrupted\n";
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
    CliOptions o;
    std::vector<std::string> positional;
    bool format_given = false;
    bool help = false;
    // These flags record that an option was given, which its value can't show: "--wait 2" leaves
    // the same value as the default.
    bool seen_wait = false, seen_hub = false, seen_seconds = false, seen_out = false, seen_stamp_log = false;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_inline = false;
        if (a.rfind("--", 0) == 0) {
            // Only the first '=' splits, so "--out=a=b.edf" gives the value "a=b.edf". Short
            // options are not split, so "-o=x" ends up as an unknown option.
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                has_inline = true;
            }
        }
        // Takes the inline value if there is one, else the next argument, advancing i so that the
        // loop does not read it again. The next argument is taken as it stands, even with a
        // leading dash, so "--wait -1" reaches the range check. Returns false when the arguments
        // have run out.
        auto take_value = [&](std::string* out) -> bool {
            if (has_inline) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        auto no_value = [&]() { return !has_inline; };

        // Help is only noted here and the loop goes on, so a bad option elsewhere on the line is
        // still reported as an error.
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--verbose" || a == "-v") {
            if (!no_value()) return fail(a + " takes no value");
            o.verbose = true;
        } else if (a == "--force" || a == "-f") {
            if (!no_value()) return fail(a + " takes no value");
            o.force = true;
        } else if (a == "--wait") {
            std::string v;
            if (seen_wait) return fail("--wait given twice");
            if (!take_value(&v)) return fail("--wait needs a number of seconds");
            if (!parse_number(v, &o.wait_s) || o.wait_s < 0 || o.wait_s > kMaxWaitS)
                return fail("--wait: '" + v + "' is not a number of seconds between 0 and 600");
            seen_wait = true;
        } else if (a == "--hub") {
            if (seen_hub) return fail("--hub given twice");
            if (!take_value(&o.hub) || o.hub.empty()) return fail("--hub needs a hub name");
            if (o.hub.size() > kMaxHubName) return fail("--hub: a hub name has at most 20 characters");
            seen_hub = true;
        } else if (a == "--seconds") {
            std::string v;
            if (seen_seconds) return fail("--seconds given twice");
            if (!take_value(&v)) return fail("--seconds needs a duration in seconds");
            // Zero is refused because a value of 0 in the options means recording until Ctrl-C.
            if (!parse_number(v, &o.seconds) || o.seconds <= 0 || o.seconds > kMaxRecordS)
                return fail("--seconds: '" + v + "' is not a duration between 0 and 604800 seconds");
            seen_seconds = true;
        } else if (a == "--all") {
            if (!no_value()) return fail(a + " takes no value");
            o.all = true;
        } else if (a == "--stamp-log") {
            if (seen_stamp_log) return fail("--stamp-log given twice");
            if (!take_value(&o.stamp_log) || o.stamp_log.empty()) return fail("--stamp-log needs a file name");
            seen_stamp_log = true;
        } else if (a == "--out" || a == "-o") {
            if (seen_out) return fail("--out given twice");
            if (!take_value(&o.out) || o.out.empty()) return fail("--out needs a file name");
            seen_out = true;
        } else if (a == "--format") {
            std::string v;
            if (format_given) return fail("--format given twice");
            if (!take_value(&v)) return fail("--format needs edf, bdf or csv");
            if (v == "edf") o.format = FileFormat::edf;
            else if (v == "bdf") o.format = FileFormat::bdf;
            else if (v == "csv") o.format = FileFormat::csv;
            else return fail("--format: '" + v + "' is not one of edf, bdf, csv");
            // Lets an explicit format win over the file name's ending further down.
            format_given = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Quotes args[i] rather than a, because a has already lost any "=value" part. A lone
            // "-" does not come here; it counts as a positional word.
            return fail("unknown option '" + args[i] + "'");
        } else {
            positional.push_back(a);
        }
    }

    ParsedArgs r;
    // Help needs no command, and it also takes precedence over whatever command was given.
    if (!help && positional.empty()) return fail("no command given");
    if (help) {
        o.command = Command::help;
        r.ok = true;
        r.opt = o;
        return r;
    }
    const std::string& cmd = positional[0];
    // Tested before the command itself is checked, so an unknown command with --all gets this
    // message.
    if (cmd != "stream" && (o.all || seen_stamp_log)) return fail("--all and --stamp-log belong to 'kro stream'");
    if (cmd == "stream") {
        o.command = Command::stream;
        if (seen_seconds || seen_out || format_given || o.force)
            return fail("--seconds, --out, --format and --force belong to 'kro record'");
        for (size_t i = 1; i < positional.size(); ++i) {
            const std::string key = normalise_box_key(positional[i]);
            if (key.empty())
                return fail("'" + positional[i] +
                            "' is not a box MAC: expected 12 hexadecimal digits such as A1B2C3D4E5F6");
            // Duplicates are found by key, so "A1:B2:C3:D4:E5:F6" and "a1b2c3d4e5f6" count as the
            // same box.
            if (std::find(o.box_keys.begin(), o.box_keys.end(), key) != o.box_keys.end())
                return fail("box '" + positional[i] + "' given twice");
            // boxes and box_keys grow together: the same index in both refers to the same box.
            o.boxes.push_back(positional[i]);
            o.box_keys.push_back(key);
        }
        if (o.boxes.empty() && !o.all) return fail("stream needs box MACs (see 'kro list') or --all");
        // Together with the check above, this leaves exactly one way to choose: named boxes or
        // --all.
        if (!o.boxes.empty() && o.all) return fail("give box MACs or --all, not both");
        if (o.boxes.size() > kMaxStreamBoxes) return fail("stream publishes at most 64 boxes at once");
    } else if (cmd == "list") {
        o.command = Command::list;
        if (positional.size() > 1) return fail("list takes no box argument (got '" + positional[1] + "')");
        if (seen_seconds || seen_out || format_given || o.force)
            return fail("--seconds, --out, --format and --force belong to 'kro record'");
    } else if (cmd == "info" || cmd == "record") {
        o.command = cmd == "info" ? Command::info : Command::record;
        if (positional.size() < 2) return fail(cmd + " needs the box MAC (see 'kro list')");
        if (positional.size() > 2) return fail("unexpected argument '" + positional[2] + "'");
        if (seen_hub) return fail("--hub belongs to 'kro list' and 'kro stream'");
        o.box = positional[1];
        o.box_key = normalise_box_key(o.box);
        if (o.box_key.empty())
            return fail("'" + o.box + "' is not a box MAC: expected 12 hexadecimal digits such as A1B2C3D4E5F6");
        if (o.command == Command::info && (seen_seconds || seen_out || format_given || o.force))
            return fail("--seconds, --out, --format and --force belong to 'kro record'");
        if (o.command == Command::record) {
            if (!seen_out) return fail("record needs --out FILE");
            if (!format_given) {
                // Any other ending, or none, falls back to EDF. The name itself is not changed, so
                // "run.dat" is written as EDF under that name.
                if (ends_with(o.out, ".bdf")) o.format = FileFormat::bdf;
                else if (ends_with(o.out, ".csv")) o.format = FileFormat::csv;
                else o.format = FileFormat::edf;
            }
        }
    } else {
        return fail("unknown command '" + cmd + "' (expected list, info, record or stream)");
    }
    r.ok = true;
    r.opt = o;
    return r;
}

}  // namespace kro_cli
