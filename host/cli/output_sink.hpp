#pragma once
// Where printed text goes: a stream of the process, or a string in tests.
// Writers hand over pieces as they have them, so a large payload is written
// from where it lies instead of being copied into one big string first.

#include <cstdio>
#include <string>
#include <string_view>

namespace kb::cli {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

class FileSink final : public OutputSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  void write(std::string_view bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), file_); }

 private:
  std::FILE* file_;
};

class StringSink final : public OutputSink {
 public:
  void write(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kb::cli
