#pragma once

namespace kb::cli {

// Makes -v (debug) and -vv (trace) part of SPDLOG_LEVEL, which the plug-in
// reads when it installs its loggers. Per-logger settings already in the
// variable are kept.
void apply_verbosity(int verbosity);

}  // namespace kb::cli
