#pragma once
// Captures the records of one log target for the lifetime of the object, at
// the given level; the target's level and sinks are restored afterwards.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace kb::test {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  // Called with each record as it is logged, on the logging thread: what it
  // throws leaves the log call, as a faulty sink's exception would.
  using OnRecord = std::function<void(const LogRecord&)>;

  LogCapture(const char* target, spdlog::level::level_enum level, OnRecord on_record = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> texts() const;

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace kb::test
