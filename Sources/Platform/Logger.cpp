/*
 * Turns a format and its arguments into one message and hands it to a sink. Logger::write composes
 * the text first, with private arguments replaced by a salted hash, so a sink receives finished
 * records and not the hidden values. The two sinks here, standard error and memory, each guard
 * their output with a mutex, as records may come from several threads.
 */
#include "Platform/Logger.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "Platform/Clock.hpp"
#include "Platform/DateFormat.hpp"

namespace trov {

std::string_view rawValue(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

StandardErrorLog::StandardErrorLog(const std::optional<std::string>& timeZone)
    : stamp_(std::make_unique<const DateFormatter>(logStampPattern, timeZone)) {}

// Defined here because the header just declares DateFormatter, and deleting one through unique_ptr
// needs the full type.
StandardErrorLog::~StandardErrorLog() = default;

std::string StandardErrorLog::line(Date date, std::string_view message) const {
  std::string text = stamp_->format(date);
  text += "  ";
  text += message;
  text += '\n';
  return text;
}

void StandardErrorLog::write(const LogRecord& record) {
  // Of the record, just the message is written; level, subsystem and category do not appear.
  const std::string text = line(std::chrono::system_clock::now(), record.message);
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void MemoryLog::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLog::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemoryLog::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

namespace {

// Made once a process, so a guessed value cannot be checked against a log
// kept from another run.
const std::array<unsigned char, 16>& salt() {
  static const std::array<unsigned char, 16> bytes = [] {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      // Without the random source the hash is still one-way; only the
      // protection against matching across runs is lost.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
    }
    return b;
  }();
  return bytes;
}

// SHA-256 over the 16 salt bytes and then the text, cut to the first 8 bytes, which makes 16 hex
// digits: a byte 0x3f adds "3f". When hashing fails the result is a fixed word, so the text itself
// does not slip into the log.
std::string saltedHash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, salt().data(), salt().size()) == 1 &&
            EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
            EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return "unavailable";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string LogArgument::rendered() const {
  if (!private_) return text_;
  return "<mask.hash: '" + saltedHash(text_) + "'>";
}

LogArgument publicArg(std::string_view text) {
  return LogArgument::shown(std::string(text));
}
LogArgument privateArg(std::string_view text) {
  return LogArgument::hidden(std::string(text));
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

// Goes through the format once and does not scan what it inserts, so a "{}" inside an argument
// stays as text. With the one argument x, "a {} b {}" gives "a x b {}"; arguments beyond the last
// "{}" are dropped.
std::string Logger::compose(std::string_view format, std::initializer_list<LogArgument> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next != args.end()) {
      out += (next++)->rendered();
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void Logger::write(LogLevel level, std::string_view format,
                   std::initializer_list<LogArgument> args) const {
  // Without a sink nothing is composed, so no hash is worked out either.
  if (!sink_) return;
  sink_->write({level, subsystem_, category_, compose(format, args)});
}

}  // namespace trov
