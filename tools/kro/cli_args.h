// Command line of the kro tool:
//
//   kro list   [--hub NAME] [--wait SECONDS]
//   kro info   BOX [--wait SECONDS]
//   kro record BOX --out FILE [--seconds N] [--format edf|bdf|csv] [--force] [--wait SECONDS]
//   kro stream [BOX ...] [--all] [--hub NAME] [--wait SECONDS] [--stamp-log FILE]
//   common: --verbose (library log lines on stderr), --help
//
// BOX is a box MAC as `kro list` prints it (separators ':' '-' '.' allowed,
// any letter case) or the box identifier.
#pragma once
#include <string>
#include <vector>

namespace kro_cli {

enum class Command { help, list, info, record, stream };
enum class FileFormat { edf, bdf, csv };

struct CliOptions {
    Command command = Command::help;
    bool verbose = false;
    double wait_s = 2.0;        // how long to listen for hubs / look for the box
    std::string hub;            // list: only this hub ("PCUSB": the local USB ports)
    std::string box;            // info, record: as typed
    std::string box_key;        // the same, normalised for matching
    double seconds = 0;         // record: 0 = until Ctrl-C
    std::string out;            // record: output file
    FileFormat format = FileFormat::edf;
    bool force = false;         // record: overwrite an existing file
    std::vector<std::string> boxes;      // stream: as typed
    std::vector<std::string> box_keys;   // stream: the same, normalised
    bool all = false;                    // stream: every box found
    std::string stamp_log;               // stream: file of per-block time stamps
};

// Boxes one `kro stream` publishes at most.
constexpr size_t kMaxStreamBoxes = 64;

struct ParsedArgs {
    bool ok = false;
    CliOptions opt;
    std::string error;  // when !ok: what is wrong, for the user
};

// `args` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& args);

// Upper-case text without the separators ':' '-' '.' and spaces; empty when
// the text holds anything else than letters, digits and those separators or
// is longer than an identifier can be.
std::string normalise_box_key(const std::string& text);

const char* usage_text();
const char* format_name(FileFormat f);

}  // namespace kro_cli
