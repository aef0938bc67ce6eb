#pragma once
// The plug-in's three log targets. Records go through spdlog's process-wide
// registry, so a host that links spdlog shares the loggers and their levels.

#include <spdlog/spdlog.h>

namespace kb::log {

inline constexpr const char* kLibTarget = "kbackend_s3";
inline constexpr const char* kClientTarget = "kbackend_s3::client";
inline constexpr const char* kConfigTarget = "kbackend_s3::config";

// Creates the three loggers unless they exist already (an existing one, e.g.
// the host's, is kept) and applies the levels of SPDLOG_LEVEL to new ones.
void install();

spdlog::logger& lib();
spdlog::logger& client();
spdlog::logger& config();

}  // namespace kb::log

// Arguments are evaluated and rendered only when the level is enabled.
#define KB_LOG(target, level, ...)                        \
  do {                                                    \
    ::spdlog::logger& kb_log_l_ = (target);               \
    if (kb_log_l_.should_log(level)) {                    \
      kb_log_l_.log(level, __VA_ARGS__);                  \
    }                                                     \
  } while (0)
#define KB_TRACE(target, ...) KB_LOG(target, ::spdlog::level::trace, __VA_ARGS__)
#define KB_DEBUG(target, ...) KB_LOG(target, ::spdlog::level::debug, __VA_ARGS__)
#define KB_INFO(target, ...) KB_LOG(target, ::spdlog::level::info, __VA_ARGS__)
#define KB_WARN(target, ...) KB_LOG(target, ::spdlog::level::warn, __VA_ARGS__)
#define KB_ERROR(target, ...) KB_LOG(target, ::spdlog::level::err, __VA_ARGS__)
