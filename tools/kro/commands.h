// The kro tool's commands and its entry point. Each command returns an exit
// code (cli_io.h) and writes results to io.out, problems to io.err.
#pragma once
#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_io.h"

namespace kro_cli {

// Parses `args` (without the program name) and runs the command.
int run_cli(const std::vector<std::string>& args, const CliIo& io);

int cmd_list(const CliOptions& o, const CliIo& io);
int cmd_info(const CliOptions& o, const CliIo& io);
// Only in builds with EDFlib (KRO_HAVE_RECORD).
int cmd_record(const CliOptions& o, const CliIo& io);
// Only in builds with liblsl (KRO_HAVE_LSL).
int cmd_stream(const CliOptions& o, const CliIo& io);
}  // namespace kro_cli
