#include "src/log/log.hpp"

#include <memory>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kb::log {
namespace {

std::shared_ptr<spdlog::logger> get_or_create(const char* name) {
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  try {
    return spdlog::stderr_color_mt(name);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first: keep that one.
    if (auto existing = spdlog::get(name)) return existing;
    return std::make_shared<spdlog::logger>(name);
  }
}

struct Loggers {
  Loggers() {
    if (!spdlog::get(kLibTarget) || !spdlog::get(kClientTarget) || !spdlog::get(kConfigTarget)) {
      // Levels from SPDLOG_LEVEL, e.g. "kbackend_s3=debug,kbackend_s3::client=trace".
      // New loggers pick them up on registration; existing ones keep theirs.
      spdlog::cfg::load_env_levels();
    }
    lib = get_or_create(kLibTarget);
    client = get_or_create(kClientTarget);
    config = get_or_create(kConfigTarget);
  }
  std::shared_ptr<spdlog::logger> lib, client, config;
};

// One-time set-up; read-only afterwards.
Loggers& loggers() {
  static Loggers l;
  return l;
}

}  // namespace

void install() { (void)loggers(); }
spdlog::logger& lib() { return *loggers().lib; }
spdlog::logger& client() { return *loggers().client; }
spdlog::logger& config() { return *loggers().config; }

}  // namespace kb::log
