#include "TrovCore/Model/QueueStore.hpp"

#include <fcntl.h>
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

// Replays the journal's lines over `job`; a line that does not read ends
// the replay (a crash can cut the last one short).
void replay(std::optional<TransferJob>& job, const std::string& journal) {
  std::map<Uuid, std::size_t> entryIndex, itemIndex;
  std::set<Uuid> removedEntries, removedItems;
  auto indexAll = [&] {
    entryIndex.clear();
    itemIndex.clear();
    for (std::size_t i = 0; i < job->entries.size(); ++i) entryIndex[job->entries[i].id] = i;
    for (std::size_t i = 0; i < job->items.size(); ++i) itemIndex[job->items[i].id] = i;
  };
  if (job) indexAll();
  std::size_t start = 0;
  for (std::size_t end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    try {
      const Json line = json::parse(std::string_view(journal).substr(start, end - start));
      if (line.contains("job")) {
        auto header = json::decode<TransferJob>(line.at("job"));
        if (job) {
          header.entries = std::move(job->entries);
          header.items = std::move(job->items);
        }
        job = std::move(header);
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
    } catch (const JsonDecodeError&) {
      break;
    }
  }
  if (!job) return;
  // Ids are never used twice, so removals can wait for the end.
  std::erase_if(job->entries, [&](const auto& e) { return removedEntries.count(e.id) > 0; });
  std::erase_if(job->items, [&](const auto& i) { return removedItems.count(i.id) > 0; });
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

std::optional<TransferJob> QueueStore::load() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const bool hasFile = fs::exists(path_, ec);
  const auto journal = readFile(journalPath());
  if (!hasFile && !journal) return std::nullopt;
  std::optional<TransferJob> job;
  std::int64_t wholeBytes = 0;
  if (hasFile) {
    errno = 0;
    const auto text = readFile(path_);
    if (!text) throw FileError("cannot read " + path_.string(), errno != 0 ? errno : EIO);
    job = json::decode<Document>(json::parse(*text)).job;
    wholeBytes = static_cast<std::int64_t>(text->size());
  }
  if (journal) replay(job, *journal);
  if (job) {
    // An item of a repeated entry stays with the first of them: which one
    // it came from cannot be told.
    renumberRepeats(job->entries, "entries");
    renumberRepeats(job->items, "items");
  }
  try {
    if (job) remember(*job);
    if (form_) {
      form_->wholeBytes = wholeBytes;
      form_->journalBytes = journal ? static_cast<std::int64_t>(journal->size()) : 0;
    }
  } catch (const JsonEncodeError&) {
    form_.reset();  // read, but not writable as it is: the next save says so
  }
  if (!job) return std::nullopt;
  return job->preparedForResume();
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
  // instead, and the records need not be held twice over.
  bool appending = !whole && !form.stale;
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
    // replaces the journal with queue.json.
    form.stale = true;
    throw FileError(
        "cannot append to " + journal.string() + ": " + std::strerror(err != 0 ? err : EIO),
        err != 0 ? err : EIO);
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
    writeFileAtomically(path_, pieces);
    form.wholeBytes = static_cast<std::int64_t>(size);
  } catch (...) {
    form.stale = true;
    throw;
  }
  // Everything in the journal is in queue.json now; replaying it again
  // would change nothing, so a crash before it goes loses nothing.
  std::error_code ignored;
  fs::remove(journalPath(), ignored);
  form.journalBytes = 0;
  form.stale = false;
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
