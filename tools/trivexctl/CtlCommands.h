// The subcommands, each run by the dispatcher (Ctl.h) once the connection is prepared; they share the
// helpers of CtlShared.h and nothing of the dispatcher.
#pragma once

#include "CtlArgs.h"

#include "data/Dekl.h"
#include "drivers/Connection.h"

#include <iosfwd>

namespace ctl {

// The connection is open.
int RunIdentify(const Command& command, const TData& data, std::ostream& out);
// counter start/stop/clear/preset; the connection is open.
int RunCounter(const Command& command, TData& data, std::ostream& out, std::ostream& err);
// Nothing has been sent yet: a scan opens the driver itself, once for each speed and protocol.
int RunScan(const Command& command, TData& data, const ConnectionChoice& base, std::ostream& out,
            std::ostream& err);
// The connection is open.
int RunWatch(const Command& command, TData& data, std::ostream& out, std::ostream& err);
// config get/set, negation get/set, restart; the connection is open.
int RunSettings(const Command& command, TData& data, std::ostream& out, std::ostream& err);

} // namespace ctl
