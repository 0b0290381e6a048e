// Runs one trivexctl command over the program's own core: prepares the connection from the settings
// file and the options, opens it, and hands the command to its subcommand (CtlCommands.h).
#pragma once

#include "CtlArgs.h"

#include <iosfwd>

namespace ctl {

int Run(const Command& command, std::ostream& out, std::ostream& err);

} // namespace ctl
