#include "TrovCore/Model/QueueStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Platform/Json.hpp"
#include "Platform/Problems.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

// Below this the journal is always appended to; above it, once it is as
// large as queue.json, the next save folds it in.
constexpr std::int64_t kJournalFloor = 256 * 1024;

// The form every record is written in: compact, keys sorted, "/" escaped.
std::string written(const Json& j) {
  try {
    return json::dump(j, /*escapeSlashes=*/true);
  } catch (const Json::type_error& e) {
    // A text that is not UTF-8 (a Linux file name may be any bytes).
    throw JsonEncodeError(std::string("the queue cannot be written as JSON: ") + e.what());
  }
}

// A JSON string as written(): printable ASCII is escaped here ('"', '\\'
// and '/'); anything else (control characters, UTF-8, bytes that are not
// UTF-8) goes through the JSON library for its escapes and its refusal.
void appendText(std::string& out, std::string_view text) {
  // Written in place: at most every byte escaped, and the two quotes.
  const std::size_t start = out.size();
  out.resize(start + 2 * text.size() + 2);
  char* at = out.data() + start;
  *at++ = '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out.resize(start);
      out += written(Json(std::string(text)));
      return;
    }
    if (c == '"' || c == '\\' || c == '/') *at++ = '\\';
    *at++ = ch;
  }
  *at++ = '"';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A UUID as its JSON string: upper-case hexadecimal in 8-4-4-4-12 groups.
void appendUuid(std::string& out, const Uuid& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char text[38];
  char* at = text;
  *at++ = '"';
  const auto& bytes = id.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kHex[bytes[i] >> 4];
    *at++ = kHex[bytes[i] & 0xF];
  }
  *at++ = '"';
  out.append(text, static_cast<std::size_t>(at - text));
}

// A date as its JSON string in json::formatIso8601's form, "2026-03-01T09:30:00Z",
// without going through printf. A Date counts nanoseconds, so its year always
// has four digits (1677 to 2262).
void appendDate(std::string& out, Date date) {
  using namespace std::chrono;
  static_assert(std::is_same_v<Date::duration, nanoseconds>);
  const auto secs = floor<seconds>(date);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  const hh_mm_ss hms{secs - day};
  char text[22] = "\"0000-00-00T00:00:00Z";
  auto two = [&](std::size_t at, unsigned value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(1, static_cast<unsigned>(y / 100));
  two(3, static_cast<unsigned>(y % 100));
  two(6, static_cast<unsigned>(ymd.month()));
  two(9, static_cast<unsigned>(ymd.day()));
  two(12, static_cast<unsigned>(hms.hours().count()));
  two(15, static_cast<unsigned>(hms.minutes().count()));
  two(18, static_cast<unsigned>(hms.seconds().count()));
  out.append(text, 21);
  out += '"';
}

// Puts an item's record together as written(encodeJson(item)) would, without
// building the JSON: an item is saved at every step of its upload, and the
// library's object costs far more than the text. The text is kept from
// record to record, so a record costs no allocation until it is kept.
class RecordWriter {
 public:
  RecordWriter() : numbers_(nlohmann::detail::output_adapter<char, std::string>(text_), ' ') {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Keys in the library's order (sorted), absent optionals left out; the
  // number of the modification time is the library's. Valid until the next
  // call.
  const std::string& item(const TransferItem& item);

 private:
  std::string text_;
  // The library's own digits for a number, written into text_ (no "/" can be
  // in one to escape).
  nlohmann::detail::serializer<Json> numbers_;
};

const std::string& RecordWriter::item(const TransferItem& item) {
  std::string& out = text_;
  out.clear();
  // Each key whole with its comma, quotes and colon: `,"name":`.
  auto key = [&](std::string_view name) { out.append(name); };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    appendText(out, value);
  };
  out += item.alreadyThere ? R"({"alreadyThere":true)" : R"({"alreadyThere":false)";
  key(R"(,"attempts":)");
  appendNumber(out, item.attempts);
  if (item.chunkSize) {
    key(R"(,"chunkSize":)");
    appendNumber(out, *item.chunkSize);
  }
  key(R"(,"doneChunks":)");
  out += '[';
  for (std::size_t i = 0; i < item.doneChunks.size(); ++i) {
    if (i > 0) out += ',';
    appendNumber(out, item.doneChunks[i]);
  }
  out += ']';
  key(R"(,"entryID":)");
  appendUuid(out, item.entryID);
  if (item.error) text(R"(,"error":)", *item.error);
  if (item.finishedAt) {
    key(R"(,"finishedAt":)");
    appendDate(out, *item.finishedAt);
  }
  key(R"(,"id":)");
  appendUuid(out, item.id);
  text(R"(,"localPath":)", item.localPath);
  key(R"(,"mtime":)");
  // The library would write "null"; json::encode refuses it.
  if (!std::isfinite(item.mtime))
    throw JsonEncodeError("a non-finite number cannot be written as JSON");
  numbers_.dump(Json(item.mtime), false, false, 0);
  text(R"(,"relativePath":)", item.relativePath);
  key(R"(,"replace":)");
  out += item.replace ? "true" : "false";
  if (item.sha256) text(R"(,"sha256":)", *item.sha256);
  key(R"(,"size":)");
  appendNumber(out, item.size);
  text(R"(,"state":)", rawValue(item.state));
  if (item.uploadID) text(R"(,"uploadID":)", *item.uploadID);
  out += '}';
  return out;
}

// Keeps `text` in `record`, in the room the record has when it fits, else in
// just as much as it needs: records are kept for as long as their items, and
// a doubled room each would add up with many files queued.
void keep(std::string& record, const std::string& text) {
  if (record.capacity() >= text.size()) {
    record.assign(text);
  } else {
    record = std::string(text);
  }
}

// The job's own fields, with empty lists of entries and items.
std::string headerOf(const TransferJob& job) {
  return written(encodeJson(TransferJob{.id = job.id,
                                        .title = job.title,
                                        .destination = job.destination,
                                        .clientName = job.clientName,
                                        .createdAt = job.createdAt,
                                        .isPaused = job.isPaused,
                                        .pausedByTrov = job.pausedByTrov,
                                        .ingest = job.ingest}));
}

std::string removalLine(const char* key, const Uuid& id) {
  Json j = Json::object();
  json::put(j, key, id);
  return written(j) + "\n";
}

// Where the empty list named `key` of a header opens: at its "[".
std::size_t emptyListAt(const std::string& header, std::string_view key) {
  const std::string empty = ",\"" + std::string(key) + "\":[]";
  const auto at = header.find(empty);
  if (at == std::string::npos) throw JsonEncodeError("the queue's form has no " + empty);
  return at + empty.size() - 2;
}

template <class Record>
void upsert(std::vector<Record>& records, std::map<Uuid, std::size_t>& index, Record record) {
  const auto found = index.find(record.id);
  if (found != index.end()) {
    records[found->second] = std::move(record);
  } else {
    index.emplace(record.id, records.size());
    records.push_back(std::move(record));
  }
}

// Reads JSON text as a stream and keeps each value only once it has ended,
// so that what a cut or a fault leaves unfinished is dropped whole: a
// record is never kept with some of its fields. The document, its "job"
// and the job's "entries" and "items" are the exception: each keeps every
// value that ended inside it before the reading stopped, so a queue.json
// cut short keeps each record that came whole.
class WholeValues final : public nlohmann::json_sax<Json> {
 public:
  static WholeValues read(std::string_view text) {
    WholeValues values;
    // The library takes a NUL byte for the end of the text.
    const std::size_t nul = text.find('\0');
    const std::string_view read = text.substr(0, nul);
    values.size_ = read.size();
    Json::sax_parse(read.begin(), read.end(), &values);
    if (nul != std::string_view::npos && (!values.why || values.cutShort)) {
      values.why = "not JSON: a NUL byte";
      values.cutShort = false;
    }
    return values;
  }

  Json document;                   // as far as it came whole; null when nothing did
  std::optional<std::string> why;  // what stopped the reading before the end
  // The text ends inside a value, with nothing wrong before: what a write
  // cut short leaves.
  bool cutShort = false;

  bool null() override { return value(Json()); }
  bool boolean(bool b) override { return value(Json(b)); }
  bool number_integer(number_integer_t n) override { return value(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return value(Json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return value(Json(n)); }
  bool string(string_t& text) override { return value(Json(std::move(text))); }
  bool binary(binary_t& bytes) override { return value(Json::binary(std::move(bytes))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    open_.back().key = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    why = std::string("not JSON: ") + e.what();
    cutShort = position > size_;
    // Unfinished values go, from the first that is no stream up.
    const auto kept =
        std::find_if(open_.begin(), open_.end(), [](const Open& o) { return !o.stream; });
    open_.erase(kept, open_.end());
    while (!open_.empty()) close();
    return false;
  }

 private:
  struct Open {
    Json value;
    std::string key;  // of the value being read inside it, for an object
    bool stream = false;
  };

  bool value(Json v) {
    if (open_.empty()) {
      document = std::move(v);
    } else if (Open& in = open_.back(); in.value.is_array()) {
      in.value.push_back(std::move(v));
    } else {
      in.value[in.key] = std::move(v);
    }
    return true;
  }
  bool open(Json container) {
    const std::size_t depth = open_.size();
    const bool stream = depth == 0 ||
                        (depth == 1 && open_[0].value.is_object() && open_[0].key == "job" &&
                         container.is_object()) ||
                        (depth == 2 && open_[1].stream && container.is_array() &&
                         (open_[1].key == "entries" || open_[1].key == "items"));
    open_.push_back({std::move(container), {}, stream});
    return true;
  }
  bool close() {
    Json done = std::move(open_.back().value);
    open_.pop_back();
    return value(std::move(done));
  }

  std::vector<Open> open_;
  std::size_t size_ = 0;
};

// What a replay of the journal met besides the lines it applied.
struct Replayed {
  std::int64_t badLines = 0;
  std::int64_t firstBad = 0;  // its line number, from 1
  std::string firstWhy;
  bool torn = false;    // the last line has no end: a crash cut it short
  bool header = false;  // a line gave the job's own fields
  std::set<Uuid> removedItems;
};

// Replays the journal's lines over `job`. A line that does not read is
// skipped and the replay goes on with the next: each line holds a whole
// record or a removal, so the lines after it stand on their own.
Replayed replay(std::optional<TransferJob>& job, const std::string& journal) {
  Replayed replayed;
  std::map<Uuid, std::size_t> entryIndex, itemIndex;
  std::set<Uuid> removedEntries;
  std::set<Uuid>& removedItems = replayed.removedItems;
  auto indexAll = [&] {
    entryIndex.clear();
    itemIndex.clear();
    for (std::size_t i = 0; i < job->entries.size(); ++i) entryIndex[job->entries[i].id] = i;
    for (std::size_t i = 0; i < job->items.size(); ++i) itemIndex[job->items[i].id] = i;
  };
  if (job) indexAll();
  std::size_t start = 0;
  std::int64_t number = 0;
  auto bad = [&](const std::string& why) {
    if (replayed.badLines++ == 0) {
      replayed.firstBad = number;
      replayed.firstWhy = why;
    }
  };
  for (std::size_t end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    ++number;
    try {
      const Json line = json::parse(std::string_view(journal).substr(start, end - start));
      if (line.contains("job")) {
        auto header = json::decode<TransferJob>(line.at("job"));
        if (job) {
          header.entries = std::move(job->entries);
          header.items = std::move(job->items);
        }
        job = std::move(header);
        replayed.header = true;
        indexAll();
      } else if (!job) {
        continue;  // records of a job that is not there
      } else if (line.contains("entry")) {
        upsert(job->entries, entryIndex, json::decode<TransferEntry>(line.at("entry")));
      } else if (line.contains("item")) {
        upsert(job->items, itemIndex, json::decode<TransferItem>(line.at("item")));
      } else if (line.contains("removeEntry")) {
        removedEntries.insert(json::required<Uuid>(line, "removeEntry"));
      } else if (line.contains("removeItem")) {
        removedItems.insert(json::required<Uuid>(line, "removeItem"));
      }
    } catch (const std::exception& e) {
      bad(e.what());
    }
  }
  if (start < journal.size()) {
    // A last line without its end is what a crash leaves while a line is
    // written: a record as far as it went. Anything else there is damage.
    ++number;
    const WholeValues last = WholeValues::read(std::string_view(journal).substr(start));
    replayed.torn = !last.why || last.cutShort;
    if (!replayed.torn) bad(*last.why);
  }
  if (!job) return replayed;
  // Ids are never used twice, so removals can wait for the end.
  std::erase_if(job->entries, [&](const auto& e) { return removedEntries.count(e.id) > 0; });
  std::erase_if(job->items, [&](const auto& i) { return removedItems.count(i.id) > 0; });
  return replayed;
}

// What of queue.json's text reads, record by record.
struct Salvaged {
  std::optional<TransferJob> job;
  std::optional<std::string> why;  // the first thing that did not read
  // Item records that did not decode: by their id where it reads (the
  // journal may have written them again), else counted.
  std::vector<Uuid> itemsRefused;
  std::int64_t unnamedItemsRefused = 0;
  bool entryRefused = false;
  bool destinationRefused = false;  // only entries with their own place the files
};

Salvaged salvage(const std::string& text, Date now) {
  Salvaged s;
  auto refuse = [&](const std::string& why) {
    if (!s.why) s.why = why;
  };
  WholeValues read = WholeValues::read(text);
  if (read.why) refuse(*read.why);
  const Json& document = read.document;
  try {
    json::expectObject(document, "the document");
  } catch (const JsonDecodeError& e) {
    refuse(e.what());
    return s;
  }
  // The document's own keys, required though never used.
  try {
    json::required<std::int64_t>(document, "version");
    json::requiredDate(document, "savedAt", json::DateForm::iso8601);
  } catch (const JsonDecodeError& e) {
    refuse(e.what());
  }
  const Json* found = json::find(document, "job");
  if (!found) return s;
  const Json& job = *found;
  try {
    json::expectObject(job, "\"job\"");
  } catch (const JsonDecodeError& e) {
    refuse(e.what());
    return s;
  }
  // The job's own fields, each on its own over a new job's: one that does
  // not read keeps that value. Its lists are read below, a record at a time.
  Json header = encodeJson(TransferJob{.id = Uuid::random(), .createdAt = now});
  bool titleRead = true;
  for (const char* key : {"id", "title", "destination", "clientName", "createdAt", "isPaused",
                          "pausedByTrov", "ingest"}) {
    const auto at = job.find(key);
    std::optional<std::string> why;
    if (at == job.end()) {
      // Optional fields may be missing.
      if (std::string_view(key) != "pausedByTrov" && std::string_view(key) != "ingest")
        why = "missing key \"" + std::string(key) + "\"";
    } else {
      Json tried = header;
      tried[key] = *at;
      try {
        (void)json::decode<TransferJob>(tried);
        header = std::move(tried);
      } catch (const JsonDecodeError& e) {
        why = e.what();
      }
    }
    if (!why) continue;
    refuse("\"job\": " + *why);
    if (std::string_view(key) == "destination") s.destinationRefused = true;
    if (std::string_view(key) == "title") titleRead = false;
  }
  s.job = json::decode<TransferJob>(header);
  // Each record of a list that decodes; `refused` hears of the others.
  auto each = [&](const char* key, const char* noun, auto keep, auto refused) {
    const Json* list = json::find(job, key);
    if (!list || !list->is_array()) {
      refuse(std::string("\"job\": ") + (list ? "\"" + std::string(key) + "\": expected an array"
                                              : "missing key \"" + std::string(key) + "\""));
      return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      try {
        keep((*list)[i]);
      } catch (const std::exception& e) {
        refuse(std::string(noun) + " " + std::to_string(i + 1) + " of " +
               std::to_string(list->size()) + ": " + e.what());
        refused((*list)[i]);
      }
    }
  };
  if (const Json* items = json::find(job, "items"); items && items->is_array())
    s.job->items.reserve(items->size());
  each(
      "entries", "entry",
      [&](const Json& j) { s.job->entries.push_back(json::decode<TransferEntry>(j)); },
      [&](const Json&) { s.entryRefused = true; });
  each(
      "items", "item",
      [&](const Json& j) { s.job->items.push_back(json::decode<TransferItem>(j)); },
      [&](const Json& j) {
        try {
          s.itemsRefused.push_back(json::required<Uuid>(json::expectObject(j, "an item"), "id"));
        } catch (const JsonDecodeError&) {
          ++s.unnamedItemsRefused;
        }
      });
  // Named as a new job is, after what it holds first.
  if (!titleRead && !s.job->entries.empty()) s.job->title = s.job->entries.front().name;
  return s;
}

// A file name of the moment for files set aside: 20250303T094512Z.
std::string stampOf(Date date) {
  std::string stamp;
  for (const char c : json::formatIso8601(date)) {
    if (c != '-' && c != ':') stamp += c;
  }
  return stamp;
}

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) out += (out.empty() ? "" : " and ") + path.string();
  return out;
}

// Records that share an id with an earlier one (a file put together by
// hand, or by something other than this store) keep their place under a
// fresh id, so the next save, which keeps one record per id, drops none.
template <class Record>
void renumberRepeats(std::vector<Record>& records, std::string_view plural) {
  std::set<Uuid> seen;
  for (auto& record : records) {
    if (seen.insert(record.id).second) continue;
    const Uuid fresh = Uuid::random();
    reportProblem("queue", "The saved queue held two " + std::string(plural) + " with the id " +
                               record.id.uuidString() + "; the second is kept as " +
                               fresh.uuidString() + ".");
    record.id = fresh;
    seen.insert(fresh);
  }
}

}  // namespace

// The saved job in its written form, one text per record.
struct QueueStore::Form {
  std::string header;  // empty: no job
  std::vector<Uuid> entryOrder;
  // Hashed: a whole write looks up every record in the order it keeps, and
  // each save every record it changes.
  std::unordered_map<Uuid, std::string> entries;
  std::vector<Uuid> itemOrder;
  std::unordered_map<Uuid, std::string> items;
  std::int64_t wholeBytes = 0;    // of queue.json as last written
  std::int64_t journalBytes = 0;  // appended since
  bool stale = false;             // the files lag behind: write whole next
  // Where a save puts its journal lines together, and the pieces of a
  // whole write. Kept from save to save: made afresh each time they cost
  // the saver more in new pages (and the copies of their growth) than its
  // records did.
  std::string buffer;
  std::vector<std::string_view> pieces;
  RecordWriter writer;
};

QueueStore::QueueStore(fs::path path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}

QueueStore::~QueueStore() = default;

fs::path QueueStore::defaultPath(const Folders& folders) {
  AppIdentity::carryOverFolder(folders.dataHome);
  return folders.applicationSupport(AppIdentity::folderName()) / "queue.json";
}

fs::path QueueStore::journalPath() const {
  return fs::path(path_).replace_filename("queue.journal");
}

// What read() found: the job, and what did not read.
struct QueueStore::Reading {
  std::optional<TransferJob> job;
  std::int64_t wholeBytes = 0;               // of queue.json
  std::int64_t journalBytes = 0;             // of the journal
  bool notAFile = false;                     // queue.json is a folder (or anything but a file)
  std::optional<std::string> queueDamage;    // why queue.json does not read whole
  std::int64_t itemsRefused = 0;             // of queue.json, with their entries'
  bool journalThere = false;                 // anything at the journal's path
  std::optional<std::string> journalDamage;  // why the journal does not read whole
  bool journalTorn = false;                  // its last line was cut short
};

QueueStore::Reading QueueStore::read(bool strict) {
  Reading r;
  std::error_code ec;
  const auto status = fs::status(path_, ec);
  std::optional<Salvaged> salvaged;
  if (!fs::status_known(status)) {
    // Not even looked at (its folder may not be searched): it may be a saved
    // queue all the same, and is not to be written over.
    if (strict) throw FileError("cannot read " + path_.string() + ": " + ec.message(), ec.value());
    r.queueDamage = "cannot read " + path_.string() + ": " + ec.message();
  } else if (fs::exists(status) && !fs::is_regular_file(status)) {
    if (strict) throw FileError("cannot read " + path_.string(), EISDIR);
    r.notAFile = true;
  } else if (fs::exists(status)) {
    errno = 0;
    const auto text = readFile(path_);
    const int err = errno != 0 ? errno : EIO;
    if (!text && strict) throw FileError("cannot read " + path_.string(), err);
    if (!text) {
      r.queueDamage = "cannot read " + path_.string() + ": " + std::strerror(err);
    } else if (strict) {
      r.job = json::decode<Document>(json::parse(*text)).job;
    } else {
      salvaged = salvage(*text, clock_.now());
      r.job = std::move(salvaged->job);
      r.queueDamage = salvaged->why;
    }
    if (text) r.wholeBytes = static_cast<std::int64_t>(text->size());
  }

  const fs::path journalPath = this->journalPath();
  const auto journalStatus = fs::status(journalPath, ec);
  r.journalThere = journalStatus.type() != fs::file_type::not_found;
  std::optional<std::string> journal;
  if (!fs::status_known(journalStatus)) {
    r.journalDamage = "cannot read " + journalPath.string() + ": " + ec.message();
  } else if (r.journalThere && !fs::is_regular_file(journalStatus)) {
    r.journalDamage = journalPath.string() + " is a folder, not a file";
  } else if (r.journalThere) {
    errno = 0;
    journal = readFile(journalPath);
    const int err = errno != 0 ? errno : EIO;
    if (!journal)
      r.journalDamage = "cannot read " + journalPath.string() + ": " + std::strerror(err);
  }
  Replayed replayed;
  if (journal) {
    r.journalBytes = static_cast<std::int64_t>(journal->size());
    replayed = replay(r.job, *journal);
    r.journalTorn = replayed.torn;
    if (replayed.badLines > 0) {
      std::string why = "line " + std::to_string(replayed.firstBad) + " of " +
                        journalPath.filename().string() + ": " + replayed.firstWhy;
      if (replayed.badLines > 1)
        why += ", and " + std::to_string(replayed.badLines - 1) + " more lines that do not read";
      r.journalDamage = why;
    }
  }
  if (r.job && salvaged) {
    // An item the journal wrote again, or removed, is not missing.
    r.itemsRefused = salvaged->unnamedItemsRefused;
    if (!salvaged->itemsRefused.empty()) {
      std::set<Uuid> kept;
      for (const auto& item : r.job->items) kept.insert(item.id);
      for (const auto& id : salvaged->itemsRefused)
        r.itemsRefused += kept.count(id) == 0 && replayed.removedItems.count(id) == 0;
    }
    // Where an item goes in the trov depends on its entry, and on the
    // job's destination unless the entry has its own.
    const bool placeless = salvaged->destinationRefused && !replayed.header;
    if (placeless)
      std::erase_if(r.job->entries, [](const auto& entry) { return !entry.destination; });
    if (salvaged->entryRefused || placeless) {
      std::set<Uuid> entries;
      for (const auto& entry : r.job->entries) entries.insert(entry.id);
      r.itemsRefused += static_cast<std::int64_t>(std::erase_if(
          r.job->items, [&](const auto& item) { return entries.count(item.entryID) == 0; }));
    }
    // Nothing left to send: nothing is kept.
    if (r.queueDamage && r.job->entries.empty() && r.job->items.empty()) r.job.reset();
  }
  if (r.job) {
    // An item of a repeated entry stays with the first of them: which one
    // it came from cannot be told.
    renumberRepeats(r.job->entries, "entries");
    renumberRepeats(r.job->items, "items");
  }
  return r;
}

std::optional<TransferJob> QueueStore::load() {
  std::lock_guard lock(mutex_);
  Reading r = read(/*strict=*/true);
  try {
    if (r.job) remember(*r.job);
    if (form_) {
      form_->wholeBytes = r.wholeBytes;
      form_->journalBytes = r.journalBytes;
      // A line is to be appended after a whole one, never to the piece a
      // crash left or to damage: the next save writes everything.
      form_->stale = form_->stale || r.journalTorn || r.journalDamage;
    }
  } catch (const JsonEncodeError&) {
    form_.reset();  // read, but not writable as it is: the next save says so
  }
  if (!r.job) return std::nullopt;
  return r.job->preparedForResume();
}

QueueStore::Recovery QueueStore::recover() {
  std::lock_guard lock(mutex_);
  Recovery out;
  Reading r = read(/*strict=*/false);
  const fs::path journal = journalPath();
  if (r.journalTorn)
    out.lines.push_back("The last line of " + journal.string() +
                        " was cut short by a crash and is skipped");
  form_.reset();
  damaged_.clear();
  setAside_.clear();
  try {
    if (r.job) remember(*r.job);
  } catch (const JsonEncodeError&) {
    form_.reset();  // read, but not writable as it is: the next save says so
  }
  if (form_) {
    form_->wholeBytes = r.wholeBytes;
    form_->journalBytes = r.journalBytes;
    form_->stale = r.journalTorn;
  }
  if (r.notAFile) out.failure = Failure{path_.string() + " is a folder, not a file", EISDIR};

  if (r.queueDamage || r.journalDamage) {
    stamp_ = stampOf(clock_.now());
    // A journal's lines belong to the queue.json they were written over.
    if (r.queueDamage) damaged_.push_back({path_});
    if (r.queueDamage ? r.journalThere : true) damaged_.push_back({journal});
    // What is kept goes in first; the damaged files stay where they are
    // until it is written, so a start that cannot write finds them again.
    std::optional<std::string> unmoved;
    try {
      if (r.job && !r.notAFile) {
        if (!form_) throw JsonEncodeError("what was kept cannot be written as JSON");
        writeWhole();
      } else if (!r.notAFile) {
        setAsideDamaged(/*mayMove=*/true);
        dropDamaged(/*replaced=*/false);
      }
    } catch (const FileError& e) {
      out.failure = Failure{e.what(), e.code()};
      unmoved = e.what();
    } catch (const std::exception& e) {
      out.failure = Failure{e.what(), 0};
      unmoved = e.what();
    }
    out.setAside = std::exchange(setAside_, {});
    for (const auto& d : damaged_) out.leftInPlace.push_back(d.path);

    std::string why;
    for (const auto& part : {r.queueDamage, r.journalDamage}) {
      if (part) why += (why.empty() ? "" : "; ") + *part;
    }
    std::string line = std::string("The saved queue could not be read") + (r.job ? " whole" : "") +
                       " (" + why + ")";
    if (r.queueDamage && r.job) {
      line += "; kept " + Format::count(static_cast<std::int64_t>(r.job->items.size()), "file");
      if (r.itemsRefused > 0)
        line += " (" + Format::count(r.itemsRefused, "file") + " did not read)";
    }
    if (!out.setAside.empty()) line += "; it was set aside as " + joined(out.setAside);
    if (unmoved) {
      line += "; " + *unmoved +
              (r.job ? ", so it stays where it is until what was kept can be saved"
                     : ", so nothing is saved until it can be");
    }
    out.lines.push_back(line);
  }
  if (r.job) out.job = r.job->preparedForResume();
  return out;
}

std::vector<fs::path> QueueStore::takeSetAside() {
  std::lock_guard lock(mutex_);
  return std::exchange(setAside_, {});
}

std::optional<fs::path> QueueStore::setAside(const fs::path& damaged, bool mayMove) {
  struct stat found {};
  if (::lstat(damaged.c_str(), &found) != 0) return damaged;  // gone meanwhile: nothing to keep
  const std::string base = damaged.filename().string() + ".damaged-";
  const fs::path folder = damaged.parent_path().empty() ? fs::path(".") : damaged.parent_path();
  std::error_code ec;
  if (S_ISREG(found.st_mode) && found.st_nlink > 1) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      struct stat other {};
      if (entry.path().filename().string().rfind(base, 0) == 0 &&
          ::lstat(entry.path().c_str(), &other) == 0 && other.st_dev == found.st_dev &&
          other.st_ino == found.st_ino)
        return entry.path();
    }
  }
  fs::path to = folder / (base + stamp_);
  for (int n = 2; fs::exists(fs::symlink_status(to, ec)); ++n)
    to.replace_filename(base + stamp_ + "-" + std::to_string(n));
  // A second name: at every moment the damaged bytes are in their place or
  // beside it, whatever stops the process.
  if (S_ISREG(found.st_mode) && ::link(damaged.c_str(), to.c_str()) == 0) return to;
  if (!mayMove) return std::nullopt;
  if (::rename(damaged.c_str(), to.c_str()) != 0) {
    const int err = errno;
    throw FileError("cannot set " + damaged.string() + " aside as " + to.filename().string() +
                        ": " + std::strerror(err),
                    err);
  }
  return to;
}

void QueueStore::setAsideDamaged(bool mayMove) {
  for (auto& d : damaged_) {
    if (!d.aside) d.aside = setAside(d.path, mayMove);
  }
}

void QueueStore::dropDamaged(bool replaced) {
  std::erase_if(damaged_, [&](const Damaged& d) {
    if (!d.aside) return false;
    // A name the same file has beside itself; moved, or gone meanwhile,
    // there is nothing left to take away.
    if (*d.aside != d.path && !(replaced && d.path == path_) && ::unlink(d.path.c_str()) != 0 &&
        errno != ENOENT && errno != EISDIR) {
      return false;
    }
    if (*d.aside != d.path) setAside_.push_back(*d.aside);
    return true;
  });
}

void QueueStore::mustBeWritable() {
  std::error_code ec;
  const auto status = fs::status(path_, ec);
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw FileError(path_.string() + " is a folder, not a file", EISDIR);
}

bool QueueStore::Failure::diskFull() const {
  return code == ENOSPC || code == EDQUOT;
}

void QueueStore::remember(const TransferJob& job) {
  auto form = std::make_unique<Form>();
  form->header = headerOf(job);
  for (const auto& entry : job.entries) {
    if (form->entries.emplace(entry.id, written(encodeJson(entry))).second)
      form->entryOrder.push_back(entry.id);
  }
  form->items.reserve(job.items.size());
  for (const auto& item : job.items) {
    auto [at, added] = form->items.try_emplace(item.id);
    if (!added) continue;
    keep(at->second, form->writer.item(item));
    form->itemOrder.push_back(item.id);
  }
  form_ = std::move(form);
}

void QueueStore::clear() {
  mustBeWritable();
  setAsideDamaged(/*mayMove=*/true);
  dropDamaged(/*replaced=*/false);
  form_ = std::make_unique<Form>();
  std::error_code ec;
  fs::remove(journalPath(), ec);  // first: a journal never outlives its queue.json
  if (!fs::exists(fs::symlink_status(path_, ec))) return;
  if (!fs::remove(path_, ec) && ec)
    throw FileError("cannot remove " + path_.string() + ": " + ec.message(), ec.value());
}

void QueueStore::save(const std::optional<TransferJob>& job) {
  std::lock_guard lock(mutex_);
  if (!job) return clear();
  mustBeWritable();
  auto keep = std::move(form_);
  try {
    remember(*job);
    writeWhole();
  } catch (...) {
    if (keep) keep->stale = true;
    form_ = std::move(keep);
    throw;
  }
}

void QueueStore::save(const Changes& changes, bool whole) {
  std::lock_guard lock(mutex_);
  if (changes.cleared) return clear();
  try {
    mustBeWritable();
  } catch (...) {
    if (form_) form_->stale = true;
    throw;
  }
  if (changes.fresh || !form_) {
    if (!changes.fresh && !changes.header)
      throw JsonEncodeError("the queue has changes but no job to put them in");
    form_ = std::make_unique<Form>();
    form_->items.reserve(changes.items.size());
    whole = true;
  }
  Form& form = *form_;
  // Journal lines are made only while they may be appended: once the
  // journal would grow as large as queue.json, everything is written whole
  // instead, and the records need not be held twice over. Nothing is
  // appended to a damaged journal, nor beside a damaged queue.json.
  bool appending = !whole && !form.stale && damaged_.empty();
  std::string& lines = form.buffer;
  lines.clear();
  const std::int64_t room = std::max(kJournalFloor, form.wholeBytes) - form.journalBytes;
  auto fits = [&] {
    if (static_cast<std::int64_t>(lines.size()) <= room) return;
    appending = false;
    lines.clear();
  };
  auto add = [&](const std::string& text) {
    if (!appending) return;
    lines += text;
    fits();
  };
  // `{"item":<record>}` and a line break.
  auto line = [&](const char* key, const std::string& record) {
    if (!appending) return;
    lines.append("{\"").append(key).append("\":").append(record).append("}\n");
    fits();
  };
  try {
    if (changes.header) {
      form.header = headerOf(*changes.header);
      line("job", form.header);
    }
    if (form.header.empty()) return;  // nothing to keep without a job
    for (const auto& entry : changes.entries) {
      std::string text = written(encodeJson(entry));
      line("entry", text);
      auto [at, added] = form.entries.insert_or_assign(entry.id, std::move(text));
      if (added) form.entryOrder.push_back(entry.id);
    }
    for (const auto& item : changes.items) {
      const std::string& text = form.writer.item(item);
      line("item", text);
      auto [at, added] = form.items.try_emplace(item.id);
      keep(at->second, text);
      if (added) form.itemOrder.push_back(item.id);
    }
    if (!changes.removedEntries.empty()) {
      const std::set<Uuid> gone(changes.removedEntries.begin(), changes.removedEntries.end());
      for (const auto& id : gone) {
        if (form.entries.erase(id) && appending) add(removalLine("removeEntry", id));
      }
      std::erase_if(form.entryOrder, [&](const Uuid& id) { return gone.count(id) > 0; });
    }
    if (!changes.removedItems.empty()) {
      const std::set<Uuid> gone(changes.removedItems.begin(), changes.removedItems.end());
      for (const auto& id : gone) {
        if (form.items.erase(id) && appending) add(removalLine("removeItem", id));
      }
      std::erase_if(form.itemOrder, [&](const Uuid& id) { return gone.count(id) > 0; });
    }
  } catch (...) {
    form.stale = true;
    throw;
  }

  if (!appending) return writeWhole();
  const auto grown = form.journalBytes + static_cast<std::int64_t>(lines.size());
  if (lines.empty()) return;
  if (path_.has_parent_path()) createFolder(path_.parent_path());
  const fs::path journal = journalPath();
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < lines.size();) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    // A line may have gone half out; the whole write that comes next
    // replaces the journal with queue.json. Unless the disk is full, that is
    // now: a journal that cannot be appended to (a folder in its place)
    // need not keep the queue from being saved.
    form.stale = true;
    const Failure failure{
        "cannot append to " + journal.string() + ": " + std::strerror(err != 0 ? err : EIO),
        err != 0 ? err : EIO};
    if (failure.diskFull()) throw FileError(failure.what, failure.code);
    return writeWhole();
  }
  form.journalBytes = grown;
}

void QueueStore::writeWhole() {
  Form& form = *form_;
  try {
    // The document goes out in pieces, the kept records among them: put
    // together in one text it would be megabytes of new pages each time.
    const std::string_view header = form.header;
    const std::size_t entriesAt = emptyListAt(form.header, "entries");
    const std::size_t itemsAt = emptyListAt(form.header, "items");
    const bool entriesFirst = entriesAt < itemsAt;
    const std::string rest =
        written(encodeJson(Document{.version = 1, .job = std::nullopt, .savedAt = clock_.now()}));
    std::vector<std::string_view>& pieces = form.pieces;
    pieces.clear();
    pieces.reserve(2 * (form.entryOrder.size() + form.itemOrder.size()) + 8);
    pieces.push_back("{\"job\":");
    std::size_t from = 0;
    auto list = [&](std::size_t at, const std::vector<Uuid>& order,
                    const std::unordered_map<Uuid, std::string>& records) {
      pieces.push_back(header.substr(from, at + 1 - from));  // up to and with the "["
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) pieces.push_back(",");
        pieces.push_back(records.at(order[i]));
      }
      from = at + 1;
    };
    if (entriesFirst) {
      list(entriesAt, form.entryOrder, form.entries);
      list(itemsAt, form.itemOrder, form.items);
    } else {
      list(itemsAt, form.itemOrder, form.items);
      list(entriesAt, form.entryOrder, form.entries);
    }
    pieces.push_back(header.substr(from));
    pieces.push_back(",");
    pieces.push_back(std::string_view(rest).substr(1));
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    if (path_.has_parent_path()) createFolder(path_.parent_path());
    // A damaged queue.json goes aside only now, as what is kept is whole
    // and about to take its place; a journal only if it keeps its own
    // name meanwhile, since until the new queue.json is in place its lines
    // are not.
    writeFileAtomically(path_, pieces, std::nullopt, Lasting::throughCrash, [&] {
      for (auto& d : damaged_) {
        if (!d.aside) d.aside = setAside(d.path, /*mayMove=*/d.path == path_);
      }
    });
    form.wholeBytes = static_cast<std::int64_t>(size);
    setAsideDamaged(/*mayMove=*/true);
    dropDamaged(/*replaced=*/true);
  } catch (...) {
    form.stale = true;
    throw;
  }
  form.stale = false;
  // Everything in the journal is in queue.json now; replaying it again
  // would change nothing, so a crash before it goes loses nothing.
  std::error_code ignored;
  fs::remove(journalPath(), ignored);
  form.journalBytes = 0;
}

Json encodeJson(const QueueStore::Document& document) {
  Json j = Json::object();
  json::put(j, "version", document.version);
  json::put(j, "job", document.job);
  json::putDate(j, "savedAt", document.savedAt, json::DateForm::iso8601);
  return j;
}

QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>) {
  return {
      .version = json::required<std::int64_t>(j, "version"),
      .job = json::optional<TransferJob>(j, "job"),
      .savedAt = json::requiredDate(j, "savedAt", json::DateForm::iso8601),
  };
}

}  // namespace trov
