/*
 * Adds a recording sink to an existing spdlog logger and takes it away again on destruction. Log
 * calls append to the sink's list on their own threads, and records() copies that list under the
 * sink's mutex.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "src/log/log.hpp"

namespace kb::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(OnRecord on_record) : on_record_(std::move(on_record)) {}
  std::vector<LogRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 protected:
  // base_sink calls this with mutex_ held, so a callback that asks for records() would lock it
  // twice. The record is stored first and stays even if the callback throws.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    if (on_record_) on_record_(records_.back());
  }
  void flush_() override {}

 private:
  OnRecord on_record_;
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture(const char* target, spdlog::level::level_enum level, OnRecord on_record) {
  log::install();
  logger_ = spdlog::get(target);
  if (!logger_) throw std::runtime_error(std::string("no logger ") + target);
  sink_ = std::make_shared<Sink>(std::move(on_record));
  saved_level_ = logger_->level();
  logger_->sinks().push_back(sink_);
  logger_->set_level(level);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  // Removes only this sink, so others added in the meantime stay.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.text);
  return out;
}

}  // namespace kb::test
