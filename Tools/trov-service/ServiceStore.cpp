/*
 * Keeps the service's tree of files and what goes with it (tags, shares, jobs, ingests, the change
 * feed) as records in one SQLite database, with the files' bytes in folders beside it. Opening
 * creates, carries over or upgrades the database, finishes interrupted moves and takes up
 * unfinished uploads before requests are served. A request method checks its input, then works
 * inside one read or write on the database and refuses by throwing a ServiceError. Item changes
 * also add rows to the feed, which clients page through by sequence number. Renames, moves and
 * bins share one path that keeps records and disk in step.
 */
#include "ServiceStore.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include "CheckPool.hpp"
#include "Database.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "StoreInternals.hpp"
#include "SyncedFile.hpp"

namespace fs = std::filesystem;

namespace trov::service {

using namespace detail;

namespace {

// The records. Paths are the trov's own ("Jobs/cut.mov", "" for the top);
// `used` in meta follows the sizes of the items through the triggers.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE items(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  parent INTEGER,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime REAL NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  area TEXT,
  read_only INTEGER NOT NULL DEFAULT 0);
CREATE INDEX items_by_parent ON items(parent, name);
CREATE TRIGGER items_added AFTER INSERT ON items BEGIN
  UPDATE meta SET value = value + NEW.size WHERE key = 'used'; END;
CREATE TRIGGER items_removed AFTER DELETE ON items BEGIN
  UPDATE meta SET value = value - OLD.size WHERE key = 'used'; END;
CREATE TRIGGER items_resized AFTER UPDATE OF size ON items BEGIN
  UPDATE meta SET value = value - OLD.size + NEW.size WHERE key = 'used'; END;
CREATE TABLE tags(name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE item_tags(item_id INTEGER NOT NULL, tag TEXT NOT NULL,
  PRIMARY KEY(item_id, tag)) WITHOUT ROWID;
CREATE TABLE changes(seq INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, path TEXT NOT NULL,
  gone INTEGER NOT NULL, at REAL NOT NULL);
CREATE INDEX changes_by_time ON changes(at);
CREATE TABLE uploads(id TEXT PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL,
  sha256 TEXT NOT NULL, mtime REAL NOT NULL, replace INTEGER NOT NULL, ingest_id INTEGER,
  source TEXT, chunk_size INTEGER NOT NULL, state TEXT NOT NULL, error TEXT NOT NULL DEFAULT '',
  chunk_base TEXT, existing_id INTEGER) WITHOUT ROWID;
CREATE INDEX uploads_open ON uploads(path, sha256, size) WHERE state = 'open';
CREATE INDEX uploads_checking ON uploads(state) WHERE state = 'checking';
CREATE TABLE chunks(upload_id TEXT NOT NULL, idx INTEGER NOT NULL,
  PRIMARY KEY(upload_id, idx)) WITHOUT ROWID;
CREATE TABLE devices(token_hash TEXT PRIMARY KEY, device_name TEXT NOT NULL,
  account TEXT NOT NULL DEFAULT 'admin', revoked INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE codes(code_hash TEXT PRIMARY KEY, account TEXT NOT NULL,
  expires_at REAL NOT NULL) WITHOUT ROWID;
CREATE TABLE sign_ins(nonce_hash TEXT PRIMARY KEY, device_name TEXT NOT NULL,
  state TEXT NOT NULL, account TEXT NOT NULL, expires_at REAL NOT NULL) WITHOUT ROWID;
CREATE TABLE bin(seq INTEGER PRIMARY KEY, id INTEGER NOT NULL, original_path TEXT NOT NULL,
  bin_folder TEXT NOT NULL, is_dir INTEGER NOT NULL, size INTEGER NOT NULL,
  sha256 TEXT NOT NULL, deleted_by TEXT NOT NULL);
CREATE INDEX bin_by_path ON bin(original_path);
CREATE TABLE shares(id INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE jobs_applied(job_id INTEGER NOT NULL, path TEXT NOT NULL);
CREATE TABLE ingests(id INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE pending_moves(from_path TEXT NOT NULL, to_path TEXT NOT NULL);
INSERT INTO meta VALUES ('next_id', 1), ('next_bin', 1), ('next_share', 1),
  ('next_ingest', 1), ('next_diagnostics', 1), ('used', 0);
)sql";

// 1: the top of the trov had the id 1. 2: it has the id 0.
constexpr int kSchemaVersion = 2;

// The fixed list behind jobs(), which searches it, and applyJob(), which answers 404 for an id
// that is not in it. The search looks at ref, title and artist; client and date are only passed
// on.
const Json kJobs = Json::array({
    {{"id", 101},
     {"ref", "EF-101"},
     {"title", "Harbour Lights"},
     {"client", "Example Films"},
     {"artist", "Ana Ruiz"},
     {"date", "2024-03-01"}},
    {{"id", 102},
     {"ref", "EF-102"},
     {"title", "Night Market"},
     {"client", "Example Films"},
     {"artist", "Tom Okafor"},
     {"date", "2024-04-12"}},
    {{"id", 203},
     {"ref", "EF-203"},
     {"title", "River Stories"},
     {"client", "Example Films"},
     {"artist", "Ana Ruiz"},
     {"date", "2024-06-30"}},
});

// The items at `path` and below it, in path order.
constexpr const char* kSubtree =
    "SELECT id, path FROM items WHERE path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0') "
    "ORDER BY path";

}  // namespace

// Made here but not thrown, so that a caller writes "throw trovFull()" and each refusal for lack
// of room has the same status and words.
ServiceError trovFull() {
  return ServiceError(413, "The trov is full: there is no room for this file.");
}

// The cast gives null for an exception that is not a std::system_error, so such a failure counts
// as "not full" whatever its message says.
bool isDiskFull(const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  return system && SyncedFile::isDiskFull(system->code().value());
}

// Takes the length from the view, so zero bytes within the data are hashed like the rest. The
// whole input has to be in memory.
std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hexDigest();
}

// clock_ is chosen from options_, not from the parameter, which has been moved from by then.
// Members are initialised in the order they are declared, so options_ has to stay declared ahead
// of clock_.
ServiceStore::ServiceStore(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock::shared()) {
  // Checked before open() touches the disk, so a bad option leaves no half-made data folder
  // behind.
  if (options_.chunkSize < 1) throw std::invalid_argument("chunk size must be at least 1");
  open();
}

// Defined in this file because deleting the Database and the CheckPool needs their full types,
// which the includes above bring in.
ServiceStore::~ServiceStore() = default;

// Seconds since the clock's epoch, with fractions. The times of feed entries and of newly made
// folders come from here, so a clock given in the options governs them too.
double ServiceStore::now() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// The argument counts random bytes, not characters: each becomes two hex digits, so newHexId(12)
// gives a text of 24. RAND_bytes reports success with 1 alone; anything else throws, so an id is
// not built from a buffer that was not filled.
std::string ServiceStore::newHexId(std::size_t bytes) const {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return hex(buffer.data(), bytes);
}

// ---------------------------------------------------------------- opening

void ServiceStore::open() {
  const fs::path& data = options_.dataFolder;
  // The database file lies in the data folder, so the folders come first. Those already there are
  // left as they are.
  for (auto sub : {"files", "uploads", "bin", "tmp", "diagnostics", "ingests"})
    fs::create_directories(data / sub);
  // The records hold token hashes: the file is the service's own. Made
  // before SQLite opens it, whose journal files then take the same mode.
  fs::path file = data / "trov.db";
  // Without O_TRUNC or O_EXCL, a database that already exists is opened and closed unchanged; the
  // mode given matters only when the file is new.
  UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));  // closed at once
  db_ = std::make_unique<Database>(file);

  fs::path oldState = data / "state.json";
  db_->write([&](Connection& c) {
    // SQLite reports user_version 0 for a file in which it was not set, so 0 means a database
    // without tables yet. That one gets the schema, then either the contents of state.json or the
    // starting folders. Another number that is not the current one goes to migrate().
    int version = static_cast<int>(c.integer("PRAGMA user_version").value_or(0));
    if (version == kSchemaVersion) return;
    if (version == 0) {
      c.script(kSchema);
      if (auto text = readFile(oldState))
        carryOver(c, Json::parse(*text));
      else
        seed(c);
    } else {
      migrate(c, version);
    }
    c.script("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  });
  // Carried over once: set aside, so a later start reads the database only.
  if (fs::exists(oldState)) {
    // Stands outside the version check on purpose. If the service stops after the write above but
    // before this rename, the next start finds the current version, skips carryOver() and still
    // sets the file aside here.
    fs::rename(oldState, data / "state.json.carried-over");
    if (options_.note) options_.note("carried state.json over into trov.db");
  }

  // Comes before the check pool exists, so that the tree on disk agrees with the records before
  // background work starts.
  finishMoves();
  // Assemblies under way when the service stopped start again; chunks of
  // uploads nobody knows any more go, and so do those of uploads already
  // done or failed (a stop between the outcome's commit and the clean-up).
  std::error_code ignored;
  // Nothing in tmp outlives a run. A file that cannot be removed does not stop the start, since
  // the error goes into a code nobody reads; the next start tries again.
  for (const auto& entry : fs::directory_iterator(data / "tmp")) fs::remove_all(entry, ignored);
  std::vector<std::string> checking;
  db_->read([&](Connection& c) {
    for (const auto& entry : fs::directory_iterator(data / "uploads")) {
      std::string id = entry.path().filename().string();
      // The chunk size is the one stored with the upload, not the one in the options, which may
      // have changed since; the place of each chunk depends on it. No value comes back for an
      // unknown id and for an upload in another state alike, and both lose their folder.
      auto chunkSize = c.integer(
          "SELECT chunk_size FROM uploads WHERE id = ?1 AND state IN ('open', 'checking')", id);
      if (chunkSize)
        adoptChunkFiles(id, *chunkSize);
      else
        fs::remove_all(entry, ignored);
    }
    auto rows = c.query("SELECT id FROM uploads WHERE state = 'checking'");
    while (rows.step()) checking.push_back(rows.text(0));
  });
  // Made after the database is open and the old chunks are adopted, because its work calls back
  // into this object through check(). The ids were gathered in the read above and are handed over
  // only now that the read is over and the pool is there.
  checks_ =
      std::make_unique<CheckPool>(options_.checkers, [this](const std::string& id) { check(id); });
  for (const auto& id : checking) checks_->submit(id);
}

// Each step is guarded by the version it leads to, so an old database passes through every step it
// lacks, in order. A new step goes below the others, together with a higher kSchemaVersion; open()
// records the new number afterwards.
void ServiceStore::migrate(Connection& c, int from) {
  if (from > kSchemaVersion)
    throw std::runtime_error("trov.db was written by a newer service (version " +
                             std::to_string(from) + ")");
  if (from < 2) {
    // From version 1, the row with the empty path goes from id 1 to kRootId, and the rows whose
    // parent was 1 follow it. Ids are unique, so a parent of 1 can only have meant the top.
    // Without the second update the top would list no children.
    c.run("UPDATE items SET id = ?1 WHERE path = ''", kRootId);
    c.run("UPDATE items SET parent = ?1 WHERE parent = 1", kRootId);
  }
}

// Fills a new database. The top goes in by hand with the fixed id kRootId and no parent, because
// ensureFolders() takes it for granted and makes only what lies below it.
void ServiceStore::seed(Connection& c) {
  c.run("INSERT INTO items(id, path, parent, name, is_dir, mtime) VALUES (?1, '', NULL, '', 1, ?2)",
        kRootId, now());
  for (auto [name, area] : {std::pair<const char*, const char*>{"Jobs", nullptr},
                            {"Clients", nullptr},
                            {"Archive", "archive"},
                            {"Cold Store", "fridge"},
                            {"Handbook", nullptr}}) {
    // ensureFolders() makes the folder on disk, its row and its feed entry. The counter starts at
    // 1, so "Jobs" gets the id 1, "Clients" 2, and so on to "Handbook" with 5.
    std::int64_t id = ensureFolders(c, *TrovPath::parse(name));
    if (area) c.run("UPDATE items SET area = ?1 WHERE id = ?2", area, id);
  }
  // Only an admin changes what is in the handbook.
  c.run("UPDATE items SET read_only = 1 WHERE path = 'Handbook'");
  for (const char* tag : {"Draft", "Final", "Review"})
    c.run("INSERT INTO tags(name) VALUES (?1)", tag);
}

// The state a service before the database kept in state.json.
void ServiceStore::carryOver(Connection& c, const Json& j) {
  // The "used" counter is left out of this list: it starts at 0, and the insert trigger adds the
  // size of each item as the items go in below. Setting it here as well would count them twice.
  for (const char* counter :
       {"next_id", "next_bin", "next_share", "next_ingest", "next_diagnostics"})
    c.run("UPDATE meta SET value = ?1 WHERE key = ?2", j.at(counter).get<std::int64_t>(), counter);
  // A first pass gathers the ids by path, so that the second can name an item's parent even when
  // the parent stands later in the list.
  std::map<std::string, std::int64_t> ids;
  for (const auto& i : j.at("items")) ids[i.at("path")] = i.at("id");
  for (const auto& i : j.at("items")) {
    const std::string path = i.at("path");
    auto parsed = requirePath(path);
    std::optional<std::int64_t> parent;
    // The top keeps no parent, an item directly in it gets kRootId, and a deeper one gets its
    // folder's old id: "Jobs/cut.mov" takes the id found for "Jobs". A folder missing from the
    // list makes at() throw, which ends the carrying over.
    if (!path.empty()) parent = parsed.parent().isTop() ? kRootId : ids.at(parsed.parent().text());
    // Whatever id the top had in the old state, it becomes kRootId; other items keep theirs, so
    // ids that clients hold still fit.
    std::int64_t id = path.empty() ? kRootId : i.at("id").get<std::int64_t>();
    std::optional<std::string> area;
    if (i.contains("area")) area = i.at("area").get<std::string>();
    c.run(
        "INSERT INTO items(id, path, parent, name, is_dir, size, mtime, sha256, area) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, path, parent, parsed.name(), i.at("is_dir").get<bool>(),
        i.at("size").get<std::int64_t>(), i.at("mtime").get<double>(),
        i.at("sha256").get<std::string>(), area);
    for (const auto& t : i.at("tags"))
      c.run("INSERT OR IGNORE INTO item_tags VALUES (?1, ?2)", id, t.get<std::string>());
  }
  for (const auto& u : j.at("uploads")) {
    // This Upload serves only to work out the number of chunks and the length of each; the row
    // itself takes most of its values straight from the JSON.
    Upload upload;
    upload.id = u.at("id");
    upload.size = u.at("size");
    upload.chunkSize = u.at("chunk_size");
    std::optional<std::int64_t> ingest;
    if (u.contains("ingest_id")) ingest = u.at("ingest_id").get<std::int64_t>();
    std::optional<std::string> source, chunkBase;
    if (u.contains("source")) source = u.at("source").get<std::string>();
    if (u.contains("chunk_base")) chunkBase = u.at("chunk_base").get<std::string>();
    c.run(
        "INSERT INTO uploads(id, path, size, sha256, mtime, replace, ingest_id, source, "
        "chunk_size, state, error, chunk_base) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12)",
        upload.id, u.at("path").get<std::string>(), upload.size, u.at("sha256").get<std::string>(),
        u.at("mtime").get<double>(), u.at("replace").get<bool>(), ingest, source, upload.chunkSize,
        u.at("state").get<std::string>(), u.at("error").get<std::string>(), chunkBase);
    // The chunks it held were files of the planned length.
    std::error_code ec;
    // Looks at the chunk files while they still lie apart; open() calls adoptChunkFiles(), which
    // removes them, only later. A file that is missing sets the error code, and one of another
    // length fails the comparison, so neither gets a row and the upload still counts that chunk as
    // lacking.
    for (std::int64_t i = 0; i < upload.chunkCount(); ++i) {
      auto size = fs::file_size(chunkFolder(upload.id) / std::to_string(i), ec);
      if (!ec && static_cast<std::int64_t>(size) == upload.chunkLength(i))
        c.run("INSERT INTO chunks VALUES (?1, ?2)", upload.id, i);
    }
  }
  // The old records name no account here, so the column's default, 'admin', applies. Of two
  // entries with the same token hash the first is kept.
  for (const auto& d : j.at("devices"))
    c.run("INSERT OR IGNORE INTO devices(token_hash, device_name, revoked) VALUES (?1, ?2, ?3)",
          d.at("token_hash").get<std::string>(), d.at("device_name").get<std::string>(),
          d.at("revoked").get<bool>());
  // No seq is given, so SQLite numbers the rows in the order of the list. binned() takes the
  // highest seq for a path, which makes the later entry the one it reports.
  for (const auto& b : j.at("bin"))
    c.run(
        "INSERT INTO bin(id, original_path, bin_folder, is_dir, size, sha256, deleted_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        b.at("id").get<std::int64_t>(), b.at("original_path").get<std::string>(),
        b.at("bin_folder").get<std::string>(), b.at("is_dir").get<bool>(),
        b.at("size").get<std::int64_t>(), b.at("sha256").get<std::string>(),
        b.at("deleted_by").get<std::string>());
  // The old feed kept no times: its changes count as older than any moment.
  for (const auto& ch : j.at("changes"))
    c.run("INSERT INTO changes(seq, item_id, path, gone, at) VALUES (?1, ?2, ?3, ?4, 0)",
          ch.at("seq").get<std::int64_t>(), ch.at("id").get<std::int64_t>(),
          ch.at("path").get<std::string>(), ch.at("gone").get<bool>());
  // The whole entry is stored as JSON text; its id is repeated in a column of its own so that it
  // can serve as the key.
  for (const auto& s : j.at("shares"))
    c.run("INSERT INTO shares(id, body) VALUES (?1, ?2)", s.at("share_id").get<std::int64_t>(),
          s.dump());
  // Keys of a JSON object are texts, so the job's id is turned back into a number. The value holds
  // the job's paths, and each gets a row.
  for (const auto& [id, paths] : j.at("jobs_applied").items())
    for (const auto& p : paths)
      c.run("INSERT INTO jobs_applied VALUES (?1, ?2)", std::stoll(id), p.get<std::string>());
  for (const auto& t : j.at("tags"))
    c.run("INSERT OR IGNORE INTO tags(name) VALUES (?1)", t.get<std::string>());
  for (const auto& [id, ingest] : j.at("ingests").items())
    c.run("INSERT INTO ingests(id, body) VALUES (?1, ?2)", std::stoll(id), ingest.dump());
}

// Raises the counter and hands out the number it had before, in one statement: a stored 1 becomes
// 2 and the caller gets 1. The counter has to be one of the rows the schema puts into meta,
// because the result is used without a check.
std::int64_t ServiceStore::nextNumber(Connection& c, const char* counter) {
  return *c.integer("UPDATE meta SET value = value + 1 WHERE key = ?1 RETURNING value - 1",
                    counter);
}

// ---------------------------------------------------------------- tree helpers

fs::path ServiceStore::diskPath(const std::string& trovPath) const {
  // trovPath has been through TrovPath::parse, so it cannot climb out.
  return trovPath.empty() ? filesFolder() : filesFolder() / fs::path(trovPath);
}

// The folder's name is the upload's id exactly, and open() relies on that when it reads the names
// back as ids.
fs::path ServiceStore::chunkFolder(const std::string& uploadId) const {
  return options_.dataFolder / "uploads" / uploadId;
}

// One file holds all chunks of an upload, each at its index times the upload's chunk size.
fs::path ServiceStore::bytesFile(const std::string& uploadId) const {
  return chunkFolder(uploadId) / "bytes";
}

// Chunks kept a file each, as an older service kept them, go into the
// upload's bytes at their places (each file removed once they are synced
// there), so that an upload under way goes on where it was.
void ServiceStore::adoptChunkFiles(const std::string& uploadId, std::int64_t chunkSize) {
  // A chunk's file name is its index: with a chunk size of 1000, the file "3" is written at offset
  // 3000 of the upload's bytes. If the service stops half-way, the files still there are written
  // again to the same places at the next start.
  for (const auto& entry : fs::directory_iterator(chunkFolder(uploadId))) {
    const std::string name = entry.path().filename().string();
    // The file the chunks go into lies in the same folder; without this line it would be taken for
    // a leftover and removed below.
    if (name == "bytes") continue;
    // A name that is not a number gives no index, hence no chunk, and the file is simply removed.
    const auto index = parseInt(name);
    const auto chunk = index ? readFile(entry.path()) : std::nullopt;
    if (chunk) {
      SyncedFile out(bytesFile(uploadId), *index * chunkSize);
      out.write(chunk->data(), chunk->size());
      // The chunk's own file may go only after finish() has succeeded; until then it is the copy
      // to rely on. Throwing here leaves it in place.
      if (!out.finish())
        throw std::runtime_error("cannot keep chunk " + name + " of upload " + uploadId);
    }
    fs::remove(entry.path());  // a chunk adopted, or one never finished
  }
}

// Reads by position, so the order here has to match kItemColumns, which the queries handing rows
// to this method select. The third value may be null, as it is for the top.
ServiceStore::Item ServiceStore::readItem(const Statement& row) {
  return Item{row.integer(0),      row.text(1),    row.optionalInteger(2),
              row.integer(3) != 0, row.integer(4), row.real(5),
              row.text(6)};
}

// Paths are unique in the table, so there is one row at most. This form takes a connection, so it
// can run inside a read or write already under way; the public one below opens its own.
std::optional<ServiceStore::Item> ServiceStore::itemAt(Connection& c, const TrovPath& path) const {
  auto row =
      c.query(std::string("SELECT ") + kItemColumns + " FROM items WHERE path = ?1", path.text());
  if (!row.step()) return std::nullopt;
  return readItem(row);
}

std::optional<ServiceStore::Item> ServiceStore::itemById(Connection& c, std::int64_t id) const {
  auto row = c.query(std::string("SELECT ") + kItemColumns + " FROM items WHERE id = ?1", id);
  if (!row.step()) return std::nullopt;
  return readItem(row);
}

// The name is taken from the path. The path is parsed without a check because only paths that
// passed the parser are stored. The top has no parent, and its answer leaves the key out instead
// of giving null.
Json ServiceStore::itemJson(const Item& item) {
  auto path = *TrovPath::parse(item.path);
  Json j = {{"id", item.id},         {"path", item.path},
            {"name", path.name()},   {"is_dir", item.isDir},
            {"size", item.size},     {"mtime", item.mtime},
            {"sha256", item.sha256}, {"kind", item.isDir ? "folder" : "file"}};
  if (item.parent) j["parent"] = *item.parent;
  return j;
}

// Walks down from the top and makes what is missing, each new row taking the folder before it as
// its parent. For "Jobs/2024/Raw" with only "Jobs" there, two folders are made and the id of "Raw"
// comes back; for the top itself the loop does not run and kRootId comes back.
std::int64_t ServiceStore::ensureFolders(Connection& c, const TrovPath& path) {
  TrovPath at;
  std::int64_t current = kRootId;
  for (const auto& part : path.components()) {
    at = at.child(part);
    if (auto existing = itemAt(c, at)) {
      if (!existing->isDir)
        throw ServiceError(409, conflictBody("A file is in the way: " + at.text()));
      current = existing->id;
      continue;
    }
    // A folder already on disk is no error here, so one left without a row is simply taken over.
    fs::create_directories(diskPath(at.text()));
    std::int64_t id = nextNumber(c, "next_id");
    c.run("INSERT INTO items(id, path, parent, name, is_dir, mtime) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
          id, at.text(), current, part, now());
    noteChange(c, id, at.text(), false);
    current = id;
  }
  return current;
}

// Gives no seq: SQLite picks the next one above the highest, and changes() depends on that order.
// Call it in the same write that alters the item, as the callers here do, so that the feed and the
// records do not part.
void ServiceStore::noteChange(Connection& c, std::int64_t id, const std::string& path, bool gone) {
  c.run("INSERT INTO changes(item_id, path, gone, at) VALUES (?1, ?2, ?3, ?4)", id, path, gone,
        now());
}

// Reads the running total that the triggers on items keep up to date, instead of adding up the
// sizes at each call.
std::int64_t ServiceStore::usedBytes(Connection& c) const {
  return c.integer("SELECT value FROM meta WHERE key = 'used'").value_or(0);
}

// Checks each folder on the way down as well as the path itself, so a mark on "Handbook" also
// covers "Handbook/a/b.txt". A part that does not exist counts as writable, which lets the check
// run on a target before it is made. The top's own row is not looked at.
void ServiceStore::requireWritable(Connection& c, const TrovPath& path, std::int64_t level) const {
  if (level >= level::admin) return;
  TrovPath at;
  for (const auto& part : path.components()) {
    at = at.child(part);
    if (c.integer("SELECT read_only FROM items WHERE path = ?1", at.text()).value_or(0))
      throw ServiceError(403, "This folder is read-only for you: " + at.text());
  }
}

// Only names about to come into being are refused. A folder that already ends in a space or a full
// stop can still be worked in.
void ServiceStore::requireGoodNewNames(Connection& c, const TrovPath& path) const {
  TrovPath at;
  for (const auto& part : path.components()) {
    at = at.child(part);
    if ((part.back() == ' ' || part.back() == '.') && !itemAt(c, at))
      throw ServiceError(400, "Names can't end in a space or a full stop: \"" + part + "\"");
  }
}

// The bytes about to be replaced count as free, and filling the quota exactly is allowed. With a
// quota of 100, 90 used and 20 replaced, a file of 30 just fits (100), while one of 31 is refused.
void ServiceStore::requireRoom(Connection& c, std::int64_t size, std::int64_t replacing) const {
  if (usedBytes(c) - replacing + size > options_.quota) throw trovFull();
}

// A rename, move or bin: the records change and name the move on disk in
// one commit, the move on disk follows, and a second commit clears the
// note. A crash in between finds the note at the next start and finishes
// the move, so the files always end where the records say.
void ServiceStore::moveOnDisk(const DiskChange& change) {
  // Held until the note is cleared, so one move runs at a time. The clearing statement empties the
  // whole table and would otherwise wipe the note of another move still under way.
  auto turn = db_->exclusive();
  std::pair<fs::path, fs::path> move;
  db_->write([&](Connection& c) {
    move = change(c);
    if (!move.first.empty())
      c.run("INSERT INTO pending_moves VALUES (?1, ?2)", move.first.string(), move.second.string());
  });
  // An empty source is how a change says that nothing moves on disk, as when an item is renamed to
  // the name it has. No note was written then, so there is none to clear.
  if (move.first.empty()) return;
  fs::path from = options_.dataFolder / move.first, to = options_.dataFolder / move.second;
  try {
    // The target's folder may not exist yet: each binned item goes into a new one.
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    // Both folders are synced before the note goes. Clearing it earlier could leave neither a
    // lasting move nor a record that one was due. Within a single folder one sync is enough.
    syncFolder(to.parent_path());
    if (from.parent_path() != to.parent_path()) syncFolder(from.parent_path());
  } catch (...) {
    db_->write([](Connection& c) { c.run("DELETE FROM pending_moves"); });
    throw;
  }
  db_->write([](Connection& c) { c.run("DELETE FROM pending_moves"); });
}

void ServiceStore::finishMoves() {
  std::vector<std::pair<std::string, std::string>> moves;
  db_->read([&](Connection& c) {
    auto rows = c.query("SELECT from_path, to_path FROM pending_moves");
    while (rows.step()) moves.emplace_back(rows.text(0), rows.text(1));
  });
  if (moves.empty()) return;
  for (const auto& [from, to] : moves) {
    fs::path source = options_.dataFolder / from, target = options_.dataFolder / to;
    // A source still there with no target means the service stopped before the rename. Once the
    // rename is done the source is gone, so nothing is left to do but drop the note. The noted
    // paths are relative to the data folder.
    if (fs::exists(source) && !fs::exists(target)) {
      fs::create_directories(target.parent_path());
      fs::rename(source, target);
    }
  }
  db_->write([](Connection& c) { c.run("DELETE FROM pending_moves"); });
}

// ---------------------------------------------------------------- tree

Json ServiceStore::folders(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  return db_->read([&](Connection& c) {
    auto folder = itemAt(c, path);
    if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + pathText);
    Json list = Json::array();
    auto rows = c.query(
        "SELECT name, area FROM items WHERE parent = ?1 AND is_dir = 1 ORDER BY name", folder->id);
    while (rows.step()) {
      // A folder without an area is listed as a plain text, one with an area as an object: "Jobs"
      // next to {"name": "Archive", "area": "archive"}. Readers have to expect both in one list.
      if (rows.isNull(1))
        list.push_back(rows.text(0));
      else
        list.push_back({{"name", rows.text(0)}, {"area", rows.text(1)}});
    }
    return Json{{"folders", list}};
  });
}

// Reports through `status` whether the folder was made (201) or was there already (200). Folders
// missing on the way are made too. The right to write is checked first, so a read-only place is
// refused even when the folder exists.
Json ServiceStore::createFolder(const std::string& pathText, int& status, std::int64_t level) {
  TrovPath path = requirePath(pathText);
  if (path.isTop()) throw ServiceError(400, "Name the folder to make.");
  return db_->write([&](Connection& c) {
    requireWritable(c, path, level);
    requireGoodNewNames(c, path);
    if (auto existing = itemAt(c, path)) {
      if (!existing->isDir) throw ServiceError(409, conflictBody("A file has this name."));
      status = 200;
      return Json{{"path", path.text()}};
    }
    ensureFolders(c, path);
    status = 201;
    return Json{{"path", path.text()}};
  });
}

Json ServiceStore::item(std::int64_t id) const {
  return db_->read([&](Connection& c) {
    auto item = itemById(c, id);
    if (!item) throw ServiceError(404, "No such item: " + std::to_string(id));
    return itemJson(*item);
  });
}

Json ServiceStore::itemAt(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  return db_->read([&](Connection& c) {
    auto item = itemAt(c, path);
    if (!item) throw ServiceError(404, "No such item: " + pathText);
    return itemJson(*item);
  });
}

Json ServiceStore::child(std::int64_t parent, const std::string& name) const {
  return db_->read([&](Connection& c) {
    auto folder = itemById(c, parent);
    if (!folder || !folder->isDir) throw ServiceError(404, Json{{"error", "No such folder."}});
    // A name that could not be stored cannot be found either, so it gets the same 404 as a missing
    // item. It is checked before it is joined to the folder's path.
    if (!TrovPath::isValidName(name)) throw ServiceError(404, Json{{"error", "No such item."}});
    auto item = itemAt(c, TrovPath::parse(folder->path)->child(name));
    if (!item) throw ServiceError(404, Json{{"error", "No such item."}});
    return itemJson(*item);
  });
}

// The cursor is simply the number of rows to skip, as text. A limit below 1 becomes 200 and one
// above 1000 becomes 1000.
Json ServiceStore::children(std::int64_t id, std::int64_t limit, const std::string& cursor,
                            bool ahead) const {
  if (limit < 1) limit = 200;
  limit = std::min<std::int64_t>(limit, 1000);
  std::int64_t offset = 0;
  if (!cursor.empty()) {
    auto parsed = parseInt(cursor);
    if (!parsed || *parsed < 0) throw ServiceError(400, "That cursor is not one of ours.");
    offset = *parsed;
  }
  return db_->read([&](Connection& c) {
    auto page = [&](std::int64_t folder, std::int64_t from, std::vector<Item>* shown) {
      Json items = Json::array();
      // Asks for one row more than the page holds; its arrival shows that there is more, and it is
      // not put in the answer. With a limit of 2 and three children, the third row sets `more` and
      // the cursor becomes "2", from which the next page starts with that same row.
      auto rows = c.query(std::string("SELECT ") + kItemColumns +
                              " FROM items WHERE parent = ?1 ORDER BY name LIMIT ?2 OFFSET ?3",
                          folder, limit + 1, from);
      std::int64_t n = 0;
      bool more = false;
      while (rows.step()) {
        if (n++ == limit) {
          more = true;
          break;
        }
        Item kid = readItem(rows);
        items.push_back(itemJson(kid));
        if (shown) shown->push_back(std::move(kid));
      }
      Json answer = {{"items", items}, {"more", more}};
      if (more) answer["cursor"] = std::to_string(from + limit);
      return answer;
    };
    auto folder = itemById(c, id);
    if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + std::to_string(id));
    std::vector<Item> shown;
    Json answer = page(folder->id, offset, &shown);
    if (ahead) {
      Json pages = Json::object();
      // Adds the first page of each folder just shown, with the same limit and keyed by its id as
      // text. It goes one level deep, and files are left out.
      for (const Item& kid : shown)
        if (kid.isDir) pages[std::to_string(kid.id)] = page(kid.id, 0, nullptr);
      answer["ahead"] = pages;
    }
    return answer;
  });
}

namespace {

// Where a position in the feed stands: after the change of that number.
// A position is empty (the start of the feed), a cursor this service gave
// (the number of the last change seen), or a moment and a count, as a
// client that lost its place writes it ("1700000000.000000|0": the changes
// made at that moment or later, after the first `count` of them).
std::int64_t positionAfter(Connection& c, const std::string& since, std::int64_t end) {
  auto notOurs = [] { return ServiceError(400, "That cursor is not one of ours."); };
  if (since.empty()) return 0;
  auto bar = since.find('|');
  if (bar == std::string::npos) {
    auto parsed = parseInt(since);
    // A position past the end was never given: a client holding it would
    // skip the changes made until the feed got there.
    if (!parsed || *parsed < 0 || *parsed > end) throw notOurs();
    return *parsed;
  }
  // from_chars also reads "inf" and "nan", hence the test for a finite value. The number has to
  // end exactly at the bar, so stray characters before it are refused.
  double moment = 0;
  auto [stop, ec] = std::from_chars(since.data(), since.data() + bar, moment);
  auto count = parseInt(std::string_view(since).substr(bar + 1));
  if (ec != std::errc() || stop != since.data() + bar || !std::isfinite(moment) || moment < 0 ||
      !count || *count < 0)
    throw notOurs();
  // With changes 5, 6 and 7 made at 10, 20 and 30, "20|1" skips 6 and finds 7; the result is 6, so
  // the feed goes on with 7. When nothing is left after skipping, the position is the end of the
  // feed.
  auto first = c.integer("SELECT seq FROM changes WHERE at >= ?1 ORDER BY seq LIMIT 1 OFFSET ?2",
                         moment, *count);
  return first ? *first - 1 : end;
}

}  // namespace

Json ServiceStore::changes(std::int64_t under, std::int64_t limit,
                           const std::optional<std::string>& since) const {
  // The limit counts different items, not rows of the feed, so a page may take in more changes
  // than that.
  if (limit < 1) limit = 500;
  return db_->read([&](Connection& c) {
    auto folder = itemById(c, under);
    if (!folder || !folder->isDir)
      throw ServiceError(404, "No such folder: " + std::to_string(under));
    std::int64_t end = c.integer("SELECT MAX(seq) FROM changes").value_or(0);
    // Asked without a position: the current one, so that what follows is
    // what changes from now on.
    if (!since)
      return Json{{"changed", Json::array()},
                  {"gone", Json::array()},
                  {"cursor", std::to_string(end)},
                  {"more", false}};
    std::int64_t from = positionAfter(c, *since, end);
    auto folderPath = *TrovPath::parse(folder->path);
    // Keeps the last state of each item, so one that changed ten times is told once. `order`
    // remembers which item came first, since the map sorts by id.
    std::map<std::int64_t, bool> latest;  // id -> gone
    std::vector<std::int64_t> order;
    std::int64_t cursor = from;
    bool more = false;
    auto rows =
        c.query("SELECT seq, item_id, path, gone FROM changes WHERE seq > ?1 ORDER BY seq", from);
    while (rows.step()) {
      std::int64_t seq = rows.integer(0), id = rows.integer(1);
      auto p = TrovPath::parse(rows.text(2));
      // Changes elsewhere, or to the folder itself, are left out but still move the cursor, so the
      // next call does not read them again.
      if (!p || !folderPath.contains(*p) || *p == folderPath) {
        cursor = seq;
        continue;
      }
      if (!latest.contains(id)) {
        // Stops only at an item not yet listed, and leaves the cursor before its row. With a limit
        // of 1 and rows 1 and 2 for A and 3 for B, the page holds A with cursor 2 and `more` set,
        // and the next page starts with B.
        if (static_cast<std::int64_t>(order.size()) >= limit) {
          more = true;
          break;
        }
        order.push_back(id);
      }
      latest[id] = rows.integer(3) != 0;
      cursor = seq;
    }
    Json changed = Json::array();
    Json gone = Json::array();
    for (auto id : order) {
      // The answer shows the item as it is now, which may be newer than the cursor. An item
      // deleted after the rows read here is reported as gone already, since there is nothing left
      // to show. One moved within the folder has a "gone" row followed by a "there" row and so
      // ends up as changed.
      auto item = itemById(c, id);
      if (latest[id] || !item)
        gone.push_back(id);
      else
        changed.push_back(itemJson(*item));
    }
    return Json{
        {"changed", changed}, {"gone", gone}, {"cursor", std::to_string(cursor)}, {"more", more}};
  });
}

Json ServiceStore::binned(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  return db_->read([&](Connection& c) {
    // A path can be binned more than once, when something new took the name in between; the
    // highest seq is the latest.
    auto row = c.query(
        "SELECT id, is_dir, size, sha256, original_path, deleted_by FROM bin "
        "WHERE original_path = ?1 ORDER BY seq DESC LIMIT 1",
        path.text());
    if (!row.step()) return Json{{"binned", false}};
    return Json{
        {"binned", true},           {"id", row.integer(0)},  {"is_dir", row.integer(1) != 0},
        {"size", row.integer(2)},   {"sha256", row.text(3)}, {"original_path", row.text(4)},
        {"deleted_by", row.text(5)}};
  });
}

// Gives only the place of the file on disk, worked out from the records; whether the bytes are
// there is not checked here.
fs::path ServiceStore::fileForDownload(std::int64_t id) const {
  return db_->read([&](Connection& c) {
    auto item = itemById(c, id);
    if (!item) throw ServiceError(404, "No such item: " + std::to_string(id));
    if (item->isDir) throw ServiceError(400, "That is a folder.");
    return diskPath(item->path);
  });
}

void ServiceStore::repath(Connection& c, const Item& item, const TrovPath& target) {
  if (itemAt(c, target))
    throw ServiceError(409, conflictBody("Something of that name is already there."));
  auto parent = itemAt(c, target.parent());
  std::vector<std::pair<std::int64_t, std::string>> moved;
  {
    // The rows are collected and the statement closed before anything is altered, because the
    // updates below change the very paths this query walks.
    auto rows = c.query(kSubtree, item.path);
    while (rows.step()) moved.emplace_back(rows.integer(0), rows.text(1));
  }
  // Refused whole when a path below would pass what a path may be.
  for (const auto& [id, old] : moved) requirePath(target.text() + old.substr(item.path.size()));
  for (const auto& [id, old] : moved) {
    // Swaps the front of the path and keeps the rest: moving "Jobs/a" to "Clients/b" turns
    // "Jobs/a/x.mov" into "Clients/b/x.mov". For the item itself the rest is empty.
    std::string now = target.text() + old.substr(item.path.size());
    noteChange(c, id, old, true);  // gone from where it was, for feeds of the old folder
    c.run("UPDATE items SET path = ?1 WHERE id = ?2", now, id);
    noteChange(c, id, now, false);
  }
  // Only the item itself gets a new parent and name. Those below it refer to their folders by id,
  // and ids do not change in a move. The target's folder has to exist by now: a rename stays in
  // its folder, and move() looks the folder up first.
  c.run("UPDATE items SET parent = ?1, name = ?2 WHERE id = ?3", parent->id, target.name(),
        item.id);
}

// The common part of rename() and move(). `where` works out the target inside the same write that
// changes the records, so what it checks there still holds when they change. Both the old and the
// new place have to be writable.
Json ServiceStore::relocate(const std::string& pathText, std::int64_t level,
                            const Destination& where) {
  TrovPath path = requirePath(pathText);
  Json answer;
  moveOnDisk([&](Connection& c) -> std::pair<fs::path, fs::path> {
    auto item = itemAt(c, path);
    if (!item || path.isTop()) throw ServiceError(404, "No such item: " + pathText);
    TrovPath target = where(c, path);
    requireWritable(c, path, level);
    requireWritable(c, target, level);
    answer = {{"path", target.text()}};
    // An item that stays where it is counts as done. Going on would have repath() find the item
    // itself at the target and refuse.
    if (target == path) return {};
    repath(c, *item, target);
    return {fs::path("files") / path.text(), fs::path("files") / target.text()};
  });
  return answer;
}

// The item stays in its folder: the target is its parent's path with the new name, so a name is
// all that can change.
Json ServiceStore::rename(const std::string& pathText, const std::string& newName,
                          std::int64_t level) {
  if (!TrovPath::isValidName(newName))
    throw ServiceError(400, "That name cannot be used: " + newName);
  return relocate(pathText, level, [&](Connection& c, const TrovPath& path) {
    TrovPath target = path.parent().child(newName);
    if (target != path) requireGoodNewNames(c, target);
    return target;
  });
}

Json ServiceStore::move(const std::string& pathText, const std::string& toFolder,
                        std::int64_t level) {
  TrovPath folderPath = requirePath(toFolder);
  return relocate(pathText, level, [&](Connection& c, const TrovPath& path) {
    auto folder = itemAt(c, folderPath);
    if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + toFolder);
    // contains() is true for the path itself too, so moving "Jobs" into "Jobs" is refused just as
    // moving it into "Jobs/2024" is.
    if (path.contains(folderPath)) throw ServiceError(400, "A folder cannot go inside itself.");
    return folderPath.child(path.name());
  });
}

Json ServiceStore::bin(const std::string& pathText, const std::string& deletedBy,
                       std::int64_t level) {
  TrovPath path = requirePath(pathText);
  moveOnDisk([&](Connection& c) -> std::pair<fs::path, fs::path> {
    auto item = itemAt(c, path);
    if (!item || path.isTop()) throw ServiceError(404, "No such item: " + pathText);
    requireWritable(c, path, level);
    // Each binned item gets a numbered folder of its own, so items of the same name do not
    // collide: "files/Jobs/cut.mov" goes to "bin/7/cut.mov" when the counter stands at 7.
    std::string binFolder = std::to_string(nextNumber(c, "next_bin"));
    std::vector<std::pair<std::int64_t, std::string>> removed;
    {
      auto rows = c.query(kSubtree, item->path);
      while (rows.step()) removed.emplace_back(rows.integer(0), rows.text(1));
    }
    for (const auto& [id, p] : removed) {
      noteChange(c, id, p, true);
      // The delete trigger takes the item's size off the used total, so what lies in the bin no
      // longer counts towards the quota.
      c.run("DELETE FROM items WHERE id = ?1", id);
      c.run("DELETE FROM item_tags WHERE item_id = ?1", id);
    }
    // One row stands for the item that was binned; what lay below it goes along on disk but gets
    // no row here.
    c.run(
        "INSERT INTO bin(id, original_path, bin_folder, is_dir, size, sha256, deleted_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        item->id, path.text(), binFolder, item->isDir, item->size, item->sha256, deletedBy);
    return {fs::path("files") / path.text(), fs::path("bin") / binFolder / path.name()};
  });
  return {{"bin_path", "Bin/" + path.name()}};
}

// ---------------------------------------------------------------- tags, shares, jobs

Json ServiceStore::tags() const {
  return db_->read([&](Connection& c) {
    Json list = Json::array();
    auto rows = c.query("SELECT name FROM tags ORDER BY name");
    while (rows.step()) list.push_back({{"name", rows.text(0)}});
    return Json{{"tags", list}};
  });
}

Json ServiceStore::tagFiles(const std::vector<std::string>& paths,
                            const std::vector<std::string>& tags, bool create, std::int64_t level) {
  return db_->write([&](Connection& c) {
    // All paths are looked up and checked before the first tag is set, so one missing or read-only
    // item refuses the request before anything is tagged.
    std::vector<std::int64_t> targets;
    for (const auto& p : paths) {
      auto path = TrovPath::parse(p);
      auto item = path ? itemAt(c, *path) : std::nullopt;
      if (!item) throw ServiceError(404, "No such item: " + p);
      requireWritable(c, *path, level);
      targets.push_back(item->id);
    }
    std::int64_t applied = 0;
    for (const auto& tag : tags) {
      if (tag.empty()) continue;
      if (!c.integer("SELECT 1 FROM tags WHERE name = ?1", tag)) {
        // A tag nobody has made yet is passed over without an error unless the caller asked for
        // new ones to be made.
        if (!create) continue;
        c.run("INSERT INTO tags(name) VALUES (?1)", tag);
      }
      for (auto id : targets) {
        c.run("INSERT OR IGNORE INTO item_tags VALUES (?1, ?2)", id, tag);
        // An insert that was ignored changes no row, so only new pairs are counted: tagging two
        // files of which one has the tag already adds 1.
        applied += c.changes();
      }
    }
    return Json{{"applied", applied}};
  });
}

Json ServiceStore::createShare(const Json& body, const std::string& shareBase) {
  if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
    throw ServiceError(400, "Say what to share.");
  std::vector<std::string> paths;
  for (const auto& p : body["paths"]) {
    if (!p.is_string()) throw ServiceError(400, "Paths are texts.");
    paths.push_back(p.get<std::string>());
  }
  if (paths.empty()) throw ServiceError(400, "Choose something to share.");
  std::string mode = body.value("mode", std::string());
  if (mode != "link" && mode != "domain") throw ServiceError(400, "Unknown share mode: " + mode);
  std::optional<std::string> expiry;
  if (body.contains("expiry")) {
    if (!body["expiry"].is_string()) throw ServiceError(400, "Unknown expiry.");
    expiry = body["expiry"].get<std::string>();
  }
  // For each accepted expiry, the words shown to people and the length in days from which the
  // exact end is worked out.
  static const std::map<std::string, std::pair<std::string, int>> kExpiries = {
      {"24h", {"in 24 hours", 1}},
      {"7d", {"in 7 days", 7}},
      {"30d", {"in 30 days", 30}},
      {"90d", {"in 90 days", 90}}};
  if (expiry && !kExpiries.contains(*expiry)) throw ServiceError(400, "Unknown expiry: " + *expiry);
  if (body.contains("message") && !body["message"].is_string())
    throw ServiceError(400, "The message is a text.");
  return db_->write([&](Connection& c) {
    for (const auto& p : paths) {
      auto path = TrovPath::parse(p);
      if (!path || !itemAt(c, *path)) throw ServiceError(404, "No such item: " + p);
    }
    std::int64_t id = nextNumber(c, "next_share");
    std::string title = TrovPath::parse(paths.front())->name();
    // Three paths starting with "Jobs/cut.mov" give the title "cut.mov and 2 more".
    if (paths.size() > 1) title += " and " + std::to_string(paths.size() - 1) + " more";
    Json share = {{"url", shareBase + "s/" + newHexId(12)},
                  {"title", title},
                  {"audience", mode == "domain" ? std::string("Everyone at ") + kClientName
                                                : std::string("Anyone with the link")},
                  {"share_id", id}};
    if (expiry) {
      auto [words, days] = kExpiries.at(*expiry);
      share["expires"] = words;
      auto end = std::chrono::system_clock::now() + std::chrono::hours(24 * days);
      auto t = std::chrono::system_clock::to_time_t(end);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      share["expires_at"] = text;
    }
    // The record keeps the paths and the message as well; the answer to the client goes without
    // them.
    Json stored = share;
    stored["paths"] = paths;
    stored["message"] = body.value("message", std::string());
    c.run("INSERT INTO shares(id, body) VALUES (?1, ?2)", id, stored.dump());
    return share;
  });
}

Json ServiceStore::jobs(const std::string& query) const {
  std::string q = lower(query);
  Json list = Json::array();
  for (const auto& job : kJobs) {
    // The fields are joined by spaces into one text, so a query may run across them: "lights ana"
    // finds "EF-101 Harbour Lights Ana Ruiz". An empty query gives every job.
    std::string haystack =
        lower(job["ref"].get<std::string>() + " " + job["title"].get<std::string>() + " " +
              job["artist"].get<std::string>());
    if (q.empty() || haystack.find(q) != std::string::npos) list.push_back(job);
  }
  return {{"jobs", list}};
}

Json ServiceStore::applyJob(const std::vector<std::string>& paths, std::int64_t jobId,
                            std::int64_t level) {
  bool known =
      std::any_of(kJobs.begin(), kJobs.end(), [&](const Json& job) { return job["id"] == jobId; });
  if (!known) throw ServiceError(404, "No such job: " + std::to_string(jobId));
  return db_->write([&](Connection& c) {
    // All paths are checked before the first row goes in. The table has no key, so a path given
    // twice gets two rows and counts twice in the answer.
    for (const auto& p : paths) {
      auto path = TrovPath::parse(p);
      if (!path || !itemAt(c, *path)) throw ServiceError(404, "No such item: " + p);
      requireWritable(c, *path, level);
    }
    for (const auto& p : paths) c.run("INSERT INTO jobs_applied VALUES (?1, ?2)", jobId, p);
    return Json{{"n", paths.size()}};
  });
}

// ---------------------------------------------------------------- ingest, diagnostics

Json ServiceStore::ingestBegin(const Json& body) {
  // One refusal for every way the body can be wrong. at() throws for a missing key and get() for a
  // wrong type, and the catch below turns both into this answer.
  auto bad = [] {
    return ServiceError(400, "An ingest needs drive, destination, files, bytes and email_me.");
  };
  if (!body.is_object()) throw bad();
  try {
    auto drive = body.at("drive").get<std::string>();
    auto destination = body.at("destination").get<std::string>();
    auto files = wholeNumber(body.at("files"));
    // Bytes that are not a whole number become -1, so the single test for a negative count below
    // refuses both cases.
    auto bytes = wholeNumber(body.at("bytes")).value_or(-1);
    auto emailMe = body.at("email_me").get<bool>();
    // Only the form of the path is checked; the folder need not exist yet.
    requirePath(destination);
    if (!files || *files < 0 || bytes < 0) throw bad();
    return db_->write([&](Connection& c) {
      std::int64_t id = nextNumber(c, "next_ingest");
      // Held at 0 when more is used than the quota allows, so a client is not told of negative
      // room. The ingest is recorded even when it does not fit; `fits` only tells the client.
      std::int64_t free = std::max<std::int64_t>(0, options_.quota - usedBytes(c));
      Json ingest = {{"drive", drive}, {"destination", destination}, {"files", *files},
                     {"bytes", bytes}, {"email_me", emailMe},        {"finished", false}};
      c.run("INSERT INTO ingests(id, body) VALUES (?1, ?2)", id, ingest.dump());
      return Json{{"ingest_id", id}, {"fits", bytes <= free}, {"free", free}};
    });
  } catch (const nlohmann::json::exception&) {
    throw bad();
  }
}

void ServiceStore::ingestFinish(std::int64_t id, const Json& body) {
  if (!body.is_object() || !body.contains("skipped") || !body["skipped"].is_array() ||
      !body.contains("left_out") || !body["left_out"].is_array() || !body.contains("not_sent") ||
      !body["not_sent"].is_array())
    throw ServiceError(400, "An ingest report needs skipped, left_out and not_sent.");
  db_->write([&](Connection& c) {
    auto row = c.query("SELECT body FROM ingests WHERE id = ?1", id);
    if (!row.step()) throw ServiceError(404, "No such ingest: " + std::to_string(id));
    Json ingest = Json::parse(row.text(0));
    ingest["finished"] = true;
    ingest["report"] = body;
    // The report also goes out as an indented file named after the ingest's id, readable by the
    // service's own user alone. A second report for the same ingest replaces both the file and the
    // stored one.
    writeFileAtomically(options_.dataFolder / "ingests" / (std::to_string(id) + ".json"),
                        ingest.dump(1), 0600);
    c.run("UPDATE ingests SET body = ?1 WHERE id = ?2", ingest.dump(), id);
  });
}

void ServiceStore::saveDiagnostics(const Json& body) {
  if (!body.is_object()) throw ServiceError(400, "A diagnostics report is a JSON object.");
  // The report gets no row; the write is there for the counter, which gives each file its own
  // number: "1.json", then "2.json".
  db_->write([&](Connection& c) {
    std::int64_t n = nextNumber(c, "next_diagnostics");
    writeFileAtomically(options_.dataFolder / "diagnostics" / (std::to_string(n) + ".json"),
                        body.dump(1), 0600);
  });
}

}  // namespace trov::service
