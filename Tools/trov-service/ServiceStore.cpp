#include "ServiceStore.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>

#include "Platform/Files.hpp"

namespace trov::service {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hex(const unsigned char* bytes, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool isSha256Hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TrovPath requirePath(const std::string& text) {
  auto path = TrovPath::parse(text);
  if (!path) throw ServiceError(400, "That is not a usable path in the trov: " + text);
  return *path;
}

Json conflictBody(const std::string& message) {
  return Json{{"error", message}, {"conflict", true}};
}

// Streams a file's bytes through SHA-256, optionally copying them on.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return hex(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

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

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hexDigest();
}

ServiceStore::ServiceStore(Options options) : options_(std::move(options)) {
  if (options_.chunkSize < 1) throw std::invalid_argument("chunk size must be at least 1");
  for (auto sub : {"files", "uploads", "bin", "tmp", "diagnostics", "ingests"})
    fs::create_directories(options_.dataFolder / sub);
  {
    std::lock_guard lock(mutex_);
    load();
    for (auto& [id, upload] : uploads_)
      if (upload.state == "checking") toCheck_.push_back(id);
  }
  checker_ = std::thread([this] { checker(); });
  saver_ = std::thread([this] { saver(); });
}

ServiceStore::~ServiceStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  checksChanged_.notify_all();
  checker_.join();
  {
    std::lock_guard lock(mutex_);
    saverStopping_ = true;
  }
  saveWanted_.notify_all();
  saver_.join();  // writes what is still unsaved
}

std::string ServiceStore::newHexId(std::size_t bytes) const {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return hex(buffer.data(), bytes);
}

// ---------------------------------------------------------------- persistence

void ServiceStore::seed() {
  items_.clear();
  byPath_.clear();
  Item root;
  root.id = 1;
  root.isDir = true;
  root.mtime = nowSeconds();
  addItem(root);
  nextId_ = 2;
  for (auto [name, area] : {std::pair<const char*, const char*>{"Jobs", nullptr},
                            {"Clients", nullptr},
                            {"Archive", "archive"},
                            {"Cold Store", "fridge"}}) {
    Item& folder = ensureFolders(*TrovPath::parse(name));
    if (area) folder.area = area;
  }
  tagNames_ = {"Draft", "Final", "Review"};
}

void ServiceStore::load() {
  auto text = readFile(options_.dataFolder / "state.json");
  if (!text) {
    seed();
    save();
    return;
  }
  Json j = Json::parse(*text);
  nextId_ = j.at("next_id");
  nextSeq_ = j.at("next_seq");
  nextBin_ = j.at("next_bin");
  nextShare_ = j.at("next_share");
  nextIngest_ = j.at("next_ingest");
  nextDiagnostics_ = j.at("next_diagnostics");
  for (const auto& i : j.at("items")) {
    Item item;
    item.id = i.at("id");
    item.path = i.at("path");
    item.isDir = i.at("is_dir");
    item.size = i.at("size");
    item.mtime = i.at("mtime");
    item.sha256 = i.at("sha256");
    if (i.contains("area")) item.area = i.at("area").get<std::string>();
    for (const auto& t : i.at("tags")) item.tags.insert(t.get<std::string>());
    byPath_[item.path] = item.id;
    items_[item.id] = std::move(item);
  }
  for (const auto& u : j.at("uploads")) {
    Upload upload;
    upload.id = u.at("id");
    upload.path = u.at("path");
    upload.size = u.at("size");
    upload.sha256 = u.at("sha256");
    upload.mtime = u.at("mtime");
    upload.replace = u.at("replace");
    upload.chunkSize = u.at("chunk_size");
    upload.state = u.at("state");
    upload.error = u.at("error");
    if (u.contains("ingest_id")) upload.ingestId = u.at("ingest_id").get<std::int64_t>();
    if (u.contains("source")) upload.source = u.at("source").get<std::string>();
    if (u.contains("chunk_base")) upload.chunkBase = u.at("chunk_base").get<std::string>();
    uploads_[upload.id] = std::move(upload);
  }
  for (const auto& d : j.at("devices"))
    devices_.push_back(Device{d.at("token_hash"), d.at("device_name"), d.at("revoked")});
  for (const auto& b : j.at("bin"))
    bin_.push_back(BinEntry{b.at("id"), b.at("original_path"), b.at("bin_folder"), b.at("is_dir"),
                            b.at("size"), b.at("sha256"), b.at("deleted_by")});
  for (const auto& c : j.at("changes"))
    changes_.push_back(Change{c.at("seq"), c.at("id"), c.at("path"), c.at("gone")});
  for (const auto& s : j.at("shares")) shares_.push_back(s);
  for (const auto& [id, paths] : j.at("jobs_applied").items()) jobsApplied_[std::stoll(id)] = paths;
  for (const auto& t : j.at("tags")) tagNames_.insert(t.get<std::string>());
  for (const auto& [id, ingest] : j.at("ingests").items()) ingests_[std::stoll(id)] = ingest;
}

void ServiceStore::save() const {
  dirty_ = true;
  saveWanted_.notify_all();
}

// Writes the state a moment after it changed, so a burst of changes (many
// files landing) costs one write rather than one each.
void ServiceStore::saver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    saveWanted_.wait(lock, [&] { return dirty_ || saverStopping_; });
    if (!dirty_) return;
    if (!saverStopping_)
      saveWanted_.wait_for(lock, std::chrono::milliseconds(100), [&] { return saverStopping_; });
    std::string text = snapshot().dump(1);
    dirty_ = false;
    lock.unlock();
    // The device tokens are kept only as hashes, but the file is still the
    // service's own: nobody else needs to read it.
    writeFileAtomically(options_.dataFolder / "state.json", text, 0600);
    lock.lock();
  }
}

Json ServiceStore::snapshot() const {
  Json j;
  j["next_id"] = nextId_;
  j["next_seq"] = nextSeq_;
  j["next_bin"] = nextBin_;
  j["next_share"] = nextShare_;
  j["next_ingest"] = nextIngest_;
  j["next_diagnostics"] = nextDiagnostics_;
  j["items"] = Json::array();
  for (const auto& [id, item] : items_) {
    Json i = {{"id", item.id},     {"path", item.path},   {"is_dir", item.isDir},
              {"size", item.size}, {"mtime", item.mtime}, {"sha256", item.sha256},
              {"tags", item.tags}};
    if (item.area) i["area"] = *item.area;
    j["items"].push_back(std::move(i));
  }
  j["uploads"] = Json::array();
  for (const auto& [id, u] : uploads_) {
    Json o = {{"id", u.id},
              {"path", u.path},
              {"size", u.size},
              {"sha256", u.sha256},
              {"mtime", u.mtime},
              {"replace", u.replace},
              {"chunk_size", u.chunkSize},
              {"state", u.state},
              {"error", u.error}};
    if (u.ingestId) o["ingest_id"] = *u.ingestId;
    if (u.source) o["source"] = *u.source;
    if (u.chunkBase) o["chunk_base"] = *u.chunkBase;
    j["uploads"].push_back(std::move(o));
  }
  j["devices"] = Json::array();
  for (const auto& d : devices_)
    j["devices"].push_back(
        {{"token_hash", d.tokenHash}, {"device_name", d.deviceName}, {"revoked", d.revoked}});
  j["bin"] = Json::array();
  for (const auto& b : bin_)
    j["bin"].push_back({{"id", b.id},
                        {"original_path", b.originalPath},
                        {"bin_folder", b.binFolder},
                        {"is_dir", b.isDir},
                        {"size", b.size},
                        {"sha256", b.sha256},
                        {"deleted_by", b.deletedBy}});
  j["changes"] = Json::array();
  for (const auto& c : changes_)
    j["changes"].push_back({{"seq", c.seq}, {"id", c.id}, {"path", c.path}, {"gone", c.gone}});
  j["shares"] = shares_;
  j["jobs_applied"] = Json::object();
  for (const auto& [id, paths] : jobsApplied_) j["jobs_applied"][std::to_string(id)] = paths;
  j["tags"] = tagNames_;
  j["ingests"] = Json::object();
  for (const auto& [id, ingest] : ingests_) j["ingests"][std::to_string(id)] = ingest;
  return j;
}

// ---------------------------------------------------------------- tree helpers

fs::path ServiceStore::diskPath(const std::string& trovPath) const {
  // trovPath has been through TrovPath::parse, so it cannot climb out.
  return trovPath.empty() ? filesFolder() : filesFolder() / fs::path(trovPath);
}

fs::path ServiceStore::chunkFolder(const std::string& uploadId) const {
  return options_.dataFolder / "uploads" / uploadId;
}

const ServiceStore::Item* ServiceStore::itemAtLocked(const TrovPath& path) const {
  auto it = byPath_.find(path.text());
  return it == byPath_.end() ? nullptr : &items_.at(it->second);
}

const ServiceStore::Item* ServiceStore::itemLocked(std::int64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

Json ServiceStore::itemJson(const Item& item) const {
  auto path = *TrovPath::parse(item.path);
  Json j = {{"id", item.id},         {"path", item.path},
            {"name", path.name()},   {"is_dir", item.isDir},
            {"size", item.size},     {"mtime", item.mtime},
            {"sha256", item.sha256}, {"kind", item.isDir ? "folder" : "file"}};
  if (!path.isTop()) {
    if (const Item* parent = itemAtLocked(path.parent())) j["parent"] = parent->id;
  }
  return j;
}

ServiceStore::Item& ServiceStore::addItem(Item item) {
  if (item.id == 0) item.id = nextId_++;
  byPath_[item.path] = item.id;
  auto& stored = items_[item.id] = std::move(item);
  if (stored.id != 1) noteChange(stored, false);
  return stored;
}

ServiceStore::Item& ServiceStore::ensureFolders(const TrovPath& path) {
  TrovPath at;
  Item* current = &items_.at(1);
  for (const auto& part : path.components()) {
    at = at.child(part);
    auto it = byPath_.find(at.text());
    if (it != byPath_.end()) {
      current = &items_.at(it->second);
      if (!current->isDir)
        throw ServiceError(409, conflictBody("A file is in the way: " + at.text()));
      continue;
    }
    fs::create_directories(diskPath(at.text()));
    Item folder;
    folder.path = at.text();
    folder.isDir = true;
    folder.mtime = nowSeconds();
    current = &addItem(folder);
  }
  return *current;
}

void ServiceStore::noteChange(const Item& item, bool gone) {
  changes_.push_back(Change{nextSeq_++, item.id, item.path, gone});
}

void ServiceStore::removeSubtree(const TrovPath& path, std::vector<Item>& removed) {
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    auto p = *TrovPath::parse(it->first);
    if (path.contains(p)) {
      Item item = items_.at(it->second);
      noteChange(item, true);
      items_.erase(it->second);
      it = byPath_.erase(it);
      removed.push_back(std::move(item));
    } else {
      ++it;
    }
  }
}

void ServiceStore::repath(const TrovPath& from, const TrovPath& to) {
  std::vector<std::pair<std::string, std::int64_t>> moved;
  for (const auto& [p, id] : byPath_)
    if (from.contains(*TrovPath::parse(p))) moved.emplace_back(p, id);
  for (const auto& [p, id] : moved) {
    Item& item = items_.at(id);
    noteChange(item, true);  // gone from where it was, for feeds of the old folder
    byPath_.erase(p);
    item.path = to.text() + p.substr(from.text().size());
    byPath_[item.path] = id;
    noteChange(item, false);
  }
}

std::int64_t ServiceStore::usedBytes() const {
  std::int64_t used = 0;
  for (const auto& [id, item] : items_) used += item.size;
  return used;
}

// ---------------------------------------------------------------- devices

std::string ServiceStore::issueCode() {
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::vector<unsigned char> random(8);
  if (RAND_bytes(random.data(), 8) != 1) throw std::runtime_error("no random bytes");
  std::string code;
  for (unsigned char r : random) code.push_back(alphabet[r % 32]);
  std::lock_guard lock(mutex_);
  codes_[code] = nowSeconds() + 3600;
  return code;
}

std::string ServiceStore::issueToken(const std::string& deviceName) {
  std::string token = "trov_" + newHexId(24);
  std::lock_guard lock(mutex_);
  devices_.push_back(Device{sha256Hex(token), deviceName, false});
  save();
  return token;
}

std::optional<Device> ServiceStore::deviceForToken(const std::string& token) const {
  std::string hash = sha256Hex(token);
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.tokenHash == hash && !d.revoked) return d;
  return std::nullopt;
}

void ServiceStore::revokeAll() {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) d.revoked = true;
  save();
}

Json ServiceStore::claim(const std::string& code, const std::string& deviceName) {
  {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(code);
    if (it == codes_.end() || it->second < nowSeconds())
      throw ServiceError(400, "That code is not valid. Get a new one from the portal.");
    codes_.erase(it);  // a code signs in one device only
  }
  std::string token = issueToken(deviceName);
  if (options_.note) options_.note("signed in \"" + deviceName + "\" with a code");
  return {{"token", token},
          {"client_name", options_.account.client},
          {"email", options_.account.email}};
}

Json ServiceStore::beginSignIn(const std::string& deviceName, const std::string& approveBase) {
  std::string nonce = newHexId(16);
  std::string url = approveBase + "device/" + nonce;
  {
    std::lock_guard lock(mutex_);
    signIns_[nonce] = SignIn{deviceName, "pending", nowSeconds() + 600, std::nullopt};
  }
  if (options_.note) options_.note("browser sign-in for \"" + deviceName + "\": open " + url);
  return {{"nonce", nonce}, {"url", url}, {"expires_in", 600.0}};
}

Json ServiceStore::poll(const std::string& nonce) {
  std::lock_guard lock(mutex_);
  auto it = signIns_.find(nonce);
  if (it == signIns_.end()) throw ServiceError(404, "No such sign-in.");
  SignIn& s = it->second;
  if (s.state == "connected" && s.token) {
    Json answer = {{"state", "connected"},
                   {"token", *s.token},
                   {"client_name", options_.account.client},
                   {"client", options_.account.client},
                   {"email", options_.account.email},
                   {"device_name", s.deviceName}};
    signIns_.erase(it);  // the token is handed out once and not kept
    return answer;
  }
  if (s.expiresAt < nowSeconds()) throw ServiceError(410, "This sign-in has expired.");
  return {{"state", s.state}};
}

bool ServiceStore::decideSignIn(const std::string& nonce, bool approve) {
  std::string deviceName;
  {
    std::lock_guard lock(mutex_);
    auto it = signIns_.find(nonce);
    if (it == signIns_.end() || it->second.state != "pending" ||
        it->second.expiresAt < nowSeconds())
      return false;
    if (!approve) {
      it->second.state = "refused";
      return true;
    }
    deviceName = it->second.deviceName;
  }
  std::string token = issueToken(deviceName);
  std::lock_guard lock(mutex_);
  auto it = signIns_.find(nonce);
  if (it == signIns_.end()) return false;
  it->second.state = "connected";
  it->second.token = token;
  return true;
}

std::optional<std::string> ServiceStore::signInDevice(const std::string& nonce) const {
  std::lock_guard lock(mutex_);
  auto it = signIns_.find(nonce);
  if (it == signIns_.end()) return std::nullopt;
  return it->second.deviceName;
}

Json ServiceStore::whoami(const Device& device) const {
  std::lock_guard lock(mutex_);
  const Account& a = options_.account;
  return {{"email", a.email},
          {"client", a.client},
          {"level", a.level},
          {"level_label", a.levelLabel},
          {"device_name", device.deviceName},
          {"job_numbers", a.jobNumbers},
          {"space", {{"used", usedBytes()}, {"plan", a.plan}}}};
}

// ---------------------------------------------------------------- tree

Json ServiceStore::folders(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  std::lock_guard lock(mutex_);
  const Item* folder = itemAtLocked(path);
  if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + pathText);
  Json list = Json::array();
  for (const auto& [p, id] : byPath_) {
    if (p.empty()) continue;
    auto child = *TrovPath::parse(p);
    const Item& item = items_.at(id);
    if (child.parent() != path || !item.isDir) continue;
    if (item.area)
      list.push_back({{"name", child.name()}, {"area", *item.area}});
    else
      list.push_back(child.name());
  }
  return {{"folders", list}};
}

Json ServiceStore::createFolder(const std::string& pathText, int& status) {
  TrovPath path = requirePath(pathText);
  if (path.isTop()) throw ServiceError(400, "Name the folder to make.");
  std::lock_guard lock(mutex_);
  if (const Item* existing = itemAtLocked(path)) {
    if (!existing->isDir) throw ServiceError(409, conflictBody("A file has this name."));
    status = 200;
    return {{"path", path.text()}};
  }
  ensureFolders(path);
  save();
  status = 201;
  return {{"path", path.text()}};
}

Json ServiceStore::item(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  const Item* item = itemLocked(id);
  if (!item) throw ServiceError(404, "No such item: " + std::to_string(id));
  return itemJson(*item);
}

Json ServiceStore::itemAt(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  std::lock_guard lock(mutex_);
  const Item* item = itemAtLocked(path);
  if (!item) throw ServiceError(404, "No such item: " + pathText);
  return itemJson(*item);
}

Json ServiceStore::child(std::int64_t parent, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const Item* folder = itemLocked(parent);
  if (!folder || !folder->isDir) throw ServiceError(404, Json{{"error", "No such folder."}});
  if (!TrovPath::isValidName(name)) throw ServiceError(404, Json{{"error", "No such item."}});
  const Item* item = itemAtLocked(TrovPath::parse(folder->path)->child(name));
  if (!item) throw ServiceError(404, Json{{"error", "No such item."}});
  return itemJson(*item);
}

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
  std::lock_guard lock(mutex_);
  auto page = [&](const Item& folder, std::int64_t from) {
    auto path = *TrovPath::parse(folder.path);
    std::vector<const Item*> kids;
    for (const auto& [p, childId] : byPath_) {
      if (p.empty()) continue;
      if (TrovPath::parse(p)->parent() == path) kids.push_back(&items_.at(childId));
    }
    Json items = Json::array();
    std::vector<const Item*> shown;
    for (std::int64_t i = from; i < static_cast<std::int64_t>(kids.size()) && i < from + limit;
         ++i) {
      items.push_back(itemJson(*kids[i]));
      shown.push_back(kids[i]);
    }
    bool more = from + limit < static_cast<std::int64_t>(kids.size());
    Json answer = {{"items", items}, {"more", more}};
    if (more) answer["cursor"] = std::to_string(from + limit);
    return std::pair{answer, shown};
  };
  const Item* folder = itemLocked(id);
  if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + std::to_string(id));
  auto [answer, shown] = page(*folder, offset);
  if (ahead) {
    Json pages = Json::object();
    for (const Item* kid : shown)
      if (kid->isDir) pages[std::to_string(kid->id)] = page(*kid, 0).first;
    answer["ahead"] = pages;
  }
  return answer;
}

Json ServiceStore::changes(std::int64_t under, std::int64_t limit,
                           const std::optional<std::string>& since) const {
  if (limit < 1) limit = 500;
  std::int64_t from = 0;
  if (since && !since->empty()) {
    auto parsed = parseInt(*since);
    if (!parsed || *parsed < 0) throw ServiceError(400, "That cursor is not one of ours.");
    from = *parsed;
  }
  std::lock_guard lock(mutex_);
  const Item* folder = itemLocked(under);
  if (!folder || !folder->isDir)
    throw ServiceError(404, "No such folder: " + std::to_string(under));
  auto folderPath = *TrovPath::parse(folder->path);
  std::map<std::int64_t, bool> latest;  // id -> gone
  std::vector<std::int64_t> order;
  std::int64_t cursor = from;
  bool more = false;
  for (const auto& c : changes_) {
    if (c.seq <= from) continue;
    auto p = TrovPath::parse(c.path);
    if (!p || !folderPath.contains(*p) || *p == folderPath) {
      cursor = c.seq;
      continue;
    }
    if (!latest.contains(c.id)) {
      if (static_cast<std::int64_t>(order.size()) >= limit) {
        more = true;
        break;
      }
      order.push_back(c.id);
    }
    latest[c.id] = c.gone;
    cursor = c.seq;
  }
  Json changed = Json::array();
  Json gone = Json::array();
  for (auto id : order) {
    const Item* item = itemLocked(id);
    if (latest[id] || !item)
      gone.push_back(id);
    else
      changed.push_back(itemJson(*item));
  }
  return {{"changed", changed}, {"gone", gone}, {"cursor", std::to_string(cursor)}, {"more", more}};
}

Json ServiceStore::binned(const std::string& pathText) const {
  TrovPath path = requirePath(pathText);
  std::lock_guard lock(mutex_);
  for (auto it = bin_.rbegin(); it != bin_.rend(); ++it) {
    if (it->originalPath != path.text()) continue;
    return {{"binned", true},
            {"id", it->id},
            {"is_dir", it->isDir},
            {"size", it->size},
            {"sha256", it->sha256},
            {"original_path", it->originalPath},
            {"deleted_by", it->deletedBy}};
  }
  return {{"binned", false}};
}

fs::path ServiceStore::fileForDownload(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  const Item* item = itemLocked(id);
  if (!item) throw ServiceError(404, "No such item: " + std::to_string(id));
  if (item->isDir) throw ServiceError(400, "That is a folder.");
  return diskPath(item->path);
}

Json ServiceStore::relocate(const TrovPath& path, const TrovPath& target) {
  if (target == path) return {{"path", target.text()}};
  if (itemAtLocked(target))
    throw ServiceError(409, conflictBody("Something of that name is already there."));
  fs::rename(diskPath(path.text()), diskPath(target.text()));
  repath(path, target);
  save();
  return {{"path", target.text()}};
}

Json ServiceStore::rename(const std::string& pathText, const std::string& newName) {
  TrovPath path = requirePath(pathText);
  if (!TrovPath::isValidName(newName))
    throw ServiceError(400, "That name cannot be used: " + newName);
  std::lock_guard lock(mutex_);
  const Item* item = itemAtLocked(path);
  if (!item || path.isTop()) throw ServiceError(404, "No such item: " + pathText);
  TrovPath target = path.parent().child(newName);
  return relocate(path, target);
}

Json ServiceStore::move(const std::string& pathText, const std::string& toFolder) {
  TrovPath path = requirePath(pathText);
  TrovPath folderPath = requirePath(toFolder);
  std::lock_guard lock(mutex_);
  const Item* item = itemAtLocked(path);
  if (!item || path.isTop()) throw ServiceError(404, "No such item: " + pathText);
  const Item* folder = itemAtLocked(folderPath);
  if (!folder || !folder->isDir) throw ServiceError(404, "No such folder: " + toFolder);
  if (path.contains(folderPath)) throw ServiceError(400, "A folder cannot go inside itself.");
  TrovPath target = folderPath.child(path.name());
  return relocate(path, target);
}

Json ServiceStore::bin(const std::string& pathText, const std::string& deletedBy) {
  TrovPath path = requirePath(pathText);
  std::lock_guard lock(mutex_);
  const Item* item = itemAtLocked(path);
  if (!item || path.isTop()) throw ServiceError(404, "No such item: " + pathText);
  BinEntry entry{item->id,     path.text(), std::to_string(nextBin_++), item->isDir, item->size,
                 item->sha256, deletedBy};
  fs::path binFolder = options_.dataFolder / "bin" / entry.binFolder;
  fs::create_directories(binFolder);
  fs::rename(diskPath(path.text()), binFolder / path.name());
  std::vector<Item> removed;
  removeSubtree(path, removed);
  bin_.push_back(entry);
  save();
  return {{"bin_path", "Bin/" + path.name()}};
}

// ---------------------------------------------------------------- tags, shares, jobs

Json ServiceStore::tags() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& name : tagNames_) list.push_back({{"name", name}});
  return {{"tags", list}};
}

Json ServiceStore::tagFiles(const std::vector<std::string>& paths,
                            const std::vector<std::string>& tags, bool create) {
  std::lock_guard lock(mutex_);
  std::vector<Item*> targets;
  for (const auto& p : paths) {
    auto path = TrovPath::parse(p);
    const Item* item = path ? itemAtLocked(*path) : nullptr;
    if (!item) throw ServiceError(404, "No such item: " + p);
    targets.push_back(&items_.at(item->id));
  }
  std::int64_t applied = 0;
  for (const auto& tag : tags) {
    if (tag.empty()) continue;
    if (!tagNames_.contains(tag)) {
      if (!create) continue;
      tagNames_.insert(tag);
    }
    for (Item* item : targets)
      if (item->tags.insert(tag).second) ++applied;
  }
  save();
  return {{"applied", applied}};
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
  static const std::map<std::string, std::pair<std::string, int>> kExpiries = {
      {"24h", {"in 24 hours", 1}},
      {"7d", {"in 7 days", 7}},
      {"30d", {"in 30 days", 30}},
      {"90d", {"in 90 days", 90}}};
  if (expiry && !kExpiries.contains(*expiry)) throw ServiceError(400, "Unknown expiry: " + *expiry);
  if (body.contains("message") && !body["message"].is_string())
    throw ServiceError(400, "The message is a text.");
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    auto path = TrovPath::parse(p);
    if (!path || !itemAtLocked(*path)) throw ServiceError(404, "No such item: " + p);
  }
  std::int64_t id = nextShare_++;
  std::string title = TrovPath::parse(paths.front())->name();
  if (paths.size() > 1) title += " and " + std::to_string(paths.size() - 1) + " more";
  Json share = {{"url", shareBase + "s/" + newHexId(12)},
                {"title", title},
                {"audience", mode == "domain" ? "Everyone at " + options_.account.client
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
  Json stored = share;
  stored["paths"] = paths;
  stored["message"] = body.value("message", std::string());
  shares_.push_back(stored);
  save();
  return share;
}

Json ServiceStore::jobs(const std::string& query) const {
  std::string q = lower(query);
  Json list = Json::array();
  for (const auto& job : kJobs) {
    std::string haystack =
        lower(job["ref"].get<std::string>() + " " + job["title"].get<std::string>() + " " +
              job["artist"].get<std::string>());
    if (q.empty() || haystack.find(q) != std::string::npos) list.push_back(job);
  }
  return {{"jobs", list}};
}

Json ServiceStore::applyJob(const std::vector<std::string>& paths, std::int64_t jobId) {
  bool known =
      std::any_of(kJobs.begin(), kJobs.end(), [&](const Json& job) { return job["id"] == jobId; });
  if (!known) throw ServiceError(404, "No such job: " + std::to_string(jobId));
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    auto path = TrovPath::parse(p);
    if (!path || !itemAtLocked(*path)) throw ServiceError(404, "No such item: " + p);
  }
  auto& filed = jobsApplied_[jobId];
  if (!filed.is_array()) filed = Json::array();
  for (const auto& p : paths) filed.push_back(p);
  save();
  return {{"n", paths.size()}};
}

// ---------------------------------------------------------------- uploads

Upload& ServiceStore::uploadLocked(const std::string& uploadId) {
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end()) throw ServiceError(404, "The trov does not know this upload.");
  return it->second;
}

std::optional<Upload> ServiceStore::upload(const std::string& uploadId) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::int64_t> ServiceStore::chunksHeld(const Upload& upload) const {
  std::vector<std::int64_t> held;
  std::error_code ec;
  for (std::int64_t i = 0; i < upload.chunkCount(); ++i) {
    auto size = fs::file_size(chunkFolder(upload.id) / std::to_string(i), ec);
    if (!ec && static_cast<std::int64_t>(size) == upload.chunkLength(i)) held.push_back(i);
  }
  return held;
}

Json ServiceStore::beginUpload(const BeginRequest& request,
                               const std::optional<std::string>& chunkBase, int& status) {
  TrovPath path = requirePath(request.path);
  if (path.isTop()) throw ServiceError(400, "Name the file to upload.");
  if (request.size < 0) throw ServiceError(400, "The size cannot be negative.");
  if (!isSha256Hex(request.sha256))
    throw ServiceError(400, "The sha256 must be 64 lower-case hexadecimal digits.");
  if (!std::isfinite(request.mtime)) throw ServiceError(400, "The mtime must be a number.");
  std::lock_guard lock(mutex_);
  TrovPath at;
  for (const auto& part : path.parent().components()) {
    at = at.child(part);
    const Item* ancestor = itemAtLocked(at);
    if (ancestor && !ancestor->isDir)
      throw ServiceError(409, conflictBody("A file is in the way: " + at.text()));
  }
  std::optional<std::int64_t> existingId;
  if (const Item* existing = itemAtLocked(path)) {
    if (existing->isDir) throw ServiceError(409, conflictBody("A folder has this name."));
    if (existing->sha256 == request.sha256 && existing->size == request.size) {
      status = 200;
      return {{"exists", true}};
    }
    if (!request.replace) {
      Json body = conflictBody("A different file has this name.");
      body["size"] = existing->size;
      body["mtime"] = existing->mtime;
      throw ServiceError(409, body);
    }
    existingId = existing->id;
  }
  Upload* upload = nullptr;
  for (auto& [id, u] : uploads_) {
    if (u.state == "open" && u.path == path.text() && u.sha256 == request.sha256 &&
        u.size == request.size) {
      upload = &u;
      break;
    }
  }
  if (!upload) {
    Upload fresh;
    fresh.id = newHexId(16);
    fresh.path = path.text();
    fresh.size = request.size;
    fresh.sha256 = request.sha256;
    fresh.chunkSize = options_.chunkSize;
    upload = &(uploads_[fresh.id] = fresh);
  }
  upload->mtime = request.mtime;
  upload->replace = request.replace;
  upload->ingestId = request.ingestId;
  upload->source = request.source;
  upload->existingId = existingId;
  upload->chunkBase = chunkBase ? std::optional(*chunkBase + upload->id) : std::nullopt;
  save();
  status = 200;
  Json answer = {
      {"upload_id", upload->id}, {"chunk_size", upload->chunkSize}, {"have", chunksHeld(*upload)}};
  if (upload->chunkBase) answer["chunk_url"] = *upload->chunkBase;
  return answer;
}

ServiceStore::ChunkSlot ServiceStore::chunkSlot(const std::string& uploadId, std::int64_t index) {
  std::lock_guard lock(mutex_);
  Upload& upload = uploadLocked(uploadId);
  if (upload.state != "open") throw ServiceError(409, "This upload is already finished.");
  if (index < 0 || index >= upload.chunkCount())
    throw ServiceError(400, "This upload has no chunk " + std::to_string(index) + ".");
  fs::create_directories(chunkFolder(uploadId));
  return ChunkSlot{chunkFolder(uploadId) / (std::to_string(index) + ".part-" + newHexId(6)),
                   upload.chunkLength(index)};
}

void ServiceStore::commitChunk(const std::string& uploadId, std::int64_t index,
                               const ChunkSlot& slot) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end() || it->second.state != "open") {
    std::error_code ignored;
    fs::remove(slot.temporary, ignored);
    throw ServiceError(it == uploads_.end() ? 404 : 409, "This upload is no longer open.");
  }
  fs::rename(slot.temporary, chunkFolder(uploadId) / std::to_string(index));
}

Json ServiceStore::finishUpload(const std::string& uploadId) {
  std::lock_guard lock(mutex_);
  Upload& upload = uploadLocked(uploadId);
  if (upload.state != "open") return Json::object();  // finishing twice changes nothing
  auto held = chunksHeld(upload);
  if (static_cast<std::int64_t>(held.size()) != upload.chunkCount()) {
    std::string missing;
    for (std::int64_t i = 0, h = 0; i < upload.chunkCount(); ++i) {
      if (h < static_cast<std::int64_t>(held.size()) && held[h] == i) {
        ++h;
        continue;
      }
      missing += (missing.empty() ? "" : ", ") + std::to_string(i);
    }
    throw ServiceError(409, "Chunks are missing: " + missing + ".");
  }
  upload.state = "checking";
  save();
  toCheck_.push_back(uploadId);
  checksChanged_.notify_all();
  return Json::object();
}

Json ServiceStore::uploadStatus(const std::string& uploadId) const {
  std::unique_lock lock(mutex_);
  auto it = uploads_.find(uploadId);
  checksChanged_.wait_for(lock, options_.statusWait, [&] {
    it = uploads_.find(uploadId);
    return stopping_ || it == uploads_.end() || it->second.state != "checking";
  });
  if (it == uploads_.end()) throw ServiceError(404, "The trov does not know this upload.");
  const Upload& u = it->second;
  std::int64_t received = 0;
  if (u.state == "done") {
    received = u.size;
  } else {
    for (auto i : chunksHeld(u)) received += u.chunkLength(i);
  }
  Json answer = {{"state", u.state}, {"received", received}, {"total", u.size}};
  if (!u.error.empty()) answer["error"] = u.error;
  return answer;
}

void ServiceStore::cancelUpload(const std::string& uploadId) {
  if (!forgetUpload(uploadId)) throw ServiceError(404, "The trov does not know this upload.");
}

bool ServiceStore::forgetUpload(const std::string& uploadId) {
  std::lock_guard lock(mutex_);
  if (!uploads_.erase(uploadId)) return false;
  std::error_code ignored;
  fs::remove_all(chunkFolder(uploadId), ignored);
  save();
  return true;
}

void ServiceStore::waitForChecks() {
  std::unique_lock lock(mutex_);
  checksChanged_.wait(lock, [&] { return toCheck_.empty() && checking_ == 0; });
}

void ServiceStore::checker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    checksChanged_.wait(lock, [&] { return stopping_ || !toCheck_.empty(); });
    if (stopping_) return;
    std::string id = toCheck_.front();
    toCheck_.pop_front();
    ++checking_;
    lock.unlock();
    try {
      check(id);
    } catch (const std::exception& e) {
      std::lock_guard relock(mutex_);
      if (auto it = uploads_.find(id); it != uploads_.end()) {
        it->second.state = "failed";
        it->second.error = std::string("The trov could not put the file together: ") + e.what();
        save();
      }
    }
    lock.lock();
    --checking_;
    checksChanged_.notify_all();
  }
}

// Puts the chunks together outside the lock, checks the hash, and lands the
// file (or fails the upload) under it.
void ServiceStore::check(const std::string& uploadId) {
  Upload upload;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return;
    upload = it->second;
  }
  fs::path assembled = options_.dataFolder / "tmp" / (uploadId + ".assembling");
  Sha256 sha;
  std::int64_t total = 0;
  std::string failure;
  {
    std::ofstream out(assembled, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t i = 0; i < upload.chunkCount() && failure.empty(); ++i) {
      std::ifstream in(chunkFolder(uploadId) / std::to_string(i), std::ios::binary);
      if (!in) {
        failure = "Chunk " + std::to_string(i) + " went missing.";
        break;
      }
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto n = in.gcount();
        if (n <= 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        out.write(buffer.data(), n);
        total += n;
      }
    }
    out.flush();
    if (!out && failure.empty()) failure = "The trov could not write the file.";
  }
  std::string digest = sha.hexDigest();
  if (failure.empty() && (total != upload.size || digest != upload.sha256))
    failure = "The file that landed does not match its SHA-256.";

  std::lock_guard lock(mutex_);
  std::error_code ignored;
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end()) {  // cancelled while being checked
    fs::remove(assembled, ignored);
    return;
  }
  Upload& live = it->second;
  TrovPath path = *TrovPath::parse(live.path);
  try {
    if (failure.empty()) {
      const Item* existing = itemAtLocked(path);
      if (existing && existing->isDir) failure = "A folder has this name.";
      if (existing && !existing->isDir && existing->sha256 != live.sha256 &&
          existing->id != live.existingId)
        failure = "A different file landed at this path meanwhile.";
    }
    if (failure.empty()) {
      ensureFolders(path.parent());
      fs::path target = diskPath(path.text());
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(live.mtime));
      times[0].tv_nsec = times[1].tv_nsec =
          static_cast<long>((live.mtime - std::floor(live.mtime)) * 1e9);
      ::utimensat(AT_FDCWD, assembled.c_str(), times, 0);
      fs::rename(assembled, target);
      Item item;
      item.path = path.text();
      item.size = live.size;
      item.mtime = live.mtime;
      item.sha256 = live.sha256;
      if (const Item* existing = itemAtLocked(path)) {
        item.id = existing->id;
        item.tags = existing->tags;
      }
      addItem(std::move(item));
      live.state = "done";
      live.error.clear();
    }
  } catch (const ServiceError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    live.state = "failed";
    live.error = failure;
    fs::remove(assembled, ignored);
  }
  fs::remove_all(chunkFolder(uploadId), ignored);
  save();
}

// ---------------------------------------------------------------- ingest, diagnostics

Json ServiceStore::ingestBegin(const Json& body) {
  auto bad = [] {
    return ServiceError(400, "An ingest needs drive, destination, files, bytes and email_me.");
  };
  if (!body.is_object()) throw bad();
  try {
    auto drive = body.at("drive").get<std::string>();
    auto destination = body.at("destination").get<std::string>();
    auto files = body.at("files").get<std::int64_t>();
    auto bytes = body.at("bytes").get<std::int64_t>();
    auto emailMe = body.at("email_me").get<bool>();
    requirePath(destination);
    if (files < 0 || bytes < 0) throw bad();
    std::lock_guard lock(mutex_);
    std::int64_t id = nextIngest_++;
    std::int64_t free = std::max<std::int64_t>(0, options_.account.plan - usedBytes());
    ingests_[id] = {{"drive", drive}, {"destination", destination}, {"files", files},
                    {"bytes", bytes}, {"email_me", emailMe},        {"finished", false}};
    save();
    return {{"ingest_id", id}, {"fits", bytes <= free}, {"free", free}};
  } catch (const nlohmann::json::exception&) {
    throw bad();
  }
}

void ServiceStore::ingestFinish(std::int64_t id, const Json& body) {
  if (!body.is_object() || !body.contains("skipped") || !body["skipped"].is_array() ||
      !body.contains("left_out") || !body["left_out"].is_array() || !body.contains("not_sent") ||
      !body["not_sent"].is_array())
    throw ServiceError(400, "An ingest report needs skipped, left_out and not_sent.");
  std::lock_guard lock(mutex_);
  auto it = ingests_.find(id);
  if (it == ingests_.end()) throw ServiceError(404, "No such ingest: " + std::to_string(id));
  it->second["finished"] = true;
  it->second["report"] = body;
  writeFileAtomically(options_.dataFolder / "ingests" / (std::to_string(id) + ".json"),
                      it->second.dump(1), 0600);
  save();
}

void ServiceStore::saveDiagnostics(const Json& body) {
  if (!body.is_object()) throw ServiceError(400, "A diagnostics report is a JSON object.");
  std::lock_guard lock(mutex_);
  std::int64_t n = nextDiagnostics_++;
  writeFileAtomically(options_.dataFolder / "diagnostics" / (std::to_string(n) + ".json"),
                      body.dump(1), 0600);
  save();
}

}  // namespace trov::service
