/*
 * Keeps secrets under a service and account, once in a JSON file and once in memory. In the file
 * store every operation reads the whole file into a list and searches it. The changing operations
 * hand a small edit to one shared routine, which makes the folder, takes the lock, loads, edits
 * and writes back, in that order. Failures come back as status numbers, and an edit that reports
 * one leaves the file as it was. The memory store guards its map, its forced answers and its call
 * counter with a single mutex.
 */
#include "Platform/SecretStore.hpp"

#include <system_error>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"

namespace fs = std::filesystem;

namespace trov {

std::optional<std::string> SecretStore::message(SecretStatus status) {
  switch (status) {
    case secretStatus::success:
      return "No error.";
    case secretStatus::io:
      return "The keychain file could not be read or written.";
    case secretStatus::param:
      return "One of the values given to the keychain was not valid.";
    case secretStatus::duplicateItem:
      return "The item already exists in the keychain.";
    case secretStatus::itemNotFound:
      return "The item could not be found in the keychain.";
    case secretStatus::interactionNotAllowed:
      return "The keychain is locked.";
    case secretStatus::decode:
      return "The keychain item could not be decoded.";
    default:
      // A status without a sentence here gives nothing, so the caller has to supply wording of its
      // own.
      return std::nullopt;
  }
}

// ---- file store ------------------------------------------------------------

namespace {

struct StoredItem {
  std::string service;
  std::string account;
  std::string label;
  std::string data;  // raw bytes; hex in the file, as they need not be text
};

// Two digits per byte, high half first: the byte 0xAF gives 10 and 15, so "af". Reading the bytes
// as unsigned char matters, because a negative char would index before the digit table.
std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Both letter cases are accepted, though toHex() writes only lower case. The -1 lies outside 0 to
// 15, so it cannot be mistaken for a digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes toHex(): "4f" gives 4 * 16 + 15 = 79, the single byte 'O'. The length check comes first
// because the loop reads hex[i + 1] without testing the end. Empty text gives empty data.
std::string fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) json::fail("odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) json::fail("not a hex digit");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The four key names must stay the same as in decodeJson(), or files already written can no longer
// be loaded.
Json encodeJson(const StoredItem& item) {
  Json j = Json::object();
  json::put(j, "service", item.service);
  json::put(j, "account", item.account);
  json::put(j, "label", item.label);
  json::put(j, "data", toHex(item.data));
  return j;
}

// The unused tag argument selects this overload by result type, as overloads cannot differ in
// return type alone. All four fields are asked for as required, and the braces fill StoredItem in
// the order its members are declared.
StoredItem decodeJson(const Json& j, std::type_identity<StoredItem>) {
  return {json::required<std::string>(j, "service"), json::required<std::string>(j, "account"),
          json::required<std::string>(j, "label"), fromHex(json::required<std::string>(j, "data"))};
}

// The items mean something only when the status is success; the failing paths of load() leave them
// empty.
struct Loaded {
  SecretStatus status = secretStatus::success;
  std::vector<StoredItem> items;
};

// A missing file is an empty store; a file that cannot be read or decoded
// is an error, never silently emptied.
Loaded load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // exists() answers false both for a missing file and for a failed check, and only the error
    // code tells them apart. Taking a failed check for an empty store would let the next add()
    // replace the real items with a single one.
    return ec ? Loaded{secretStatus::io, {}} : Loaded{};
  }
  const auto text = readFile(file);
  if (!text) return {secretStatus::io, {}};
  try {
    const Json j = json::parse(*text);
    return {secretStatus::success, json::required<std::vector<StoredItem>>(j, "items")};
  } catch (const JsonDecodeError&) {
    return {secretStatus::io, {}};
  }
}

// Compares both parts of the key, exactly and byte for byte. add() refuses a pair that is already
// there, so the first match is enough. The iterator points into the caller's vector and is good
// only until that vector changes.
std::vector<StoredItem>::iterator findItem(std::vector<StoredItem>& items, std::string_view service,
                                           std::string_view account) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->service == service && it->account == account) return it;
  }
  return items.end();
}

}  // namespace

// Both paths are built from folder_, not from the parameter, which has been moved from by then.
// This relies on folder_ being declared before file_ and lock_ in the class, since members are
// initialised in declaration order.
FileSecretStore::FileSecretStore(fs::path folder)
    : folder_(std::move(folder)), file_(folder_ / "items.json"), lock_(folder_ / ".items.lock") {}

fs::path FileSecretStore::defaultFolder(const fs::path& dataHome) {
  return dataHome / "trov-keychain";
}

SecretStore::Copied FileSecretStore::copy(std::string_view service, std::string_view account) {
  // The file is only ever replaced whole, so reading needs no lock.
  Loaded loaded = load(file_);
  if (loaded.status != secretStatus::success) return {loaded.status, std::nullopt};
  auto it = findItem(loaded.items, service, account);
  if (it == loaded.items.end()) return {secretStatus::itemNotFound, std::nullopt};
  // The loaded list is local to this call, so the data can be moved out of it instead of copied.
  return {secretStatus::success, std::move(it->data)};
}

namespace {

// Runs one change of the whole file under the store's lock.
template <class Change>
SecretStatus changeFile(const fs::path& folder, const fs::path& file, const fs::path& lockPath,
                        Change&& change) {
  // The folder comes first because the lock file lies inside it. Loading has to happen after the
  // lock is taken: if two processes both loaded first, the later write would drop the item the
  // earlier one had just added. The lock is a local object, so it is held through the write and on
  // each early return.
  try {
    createFolder(folder, 0700);
    FileLock lock = FileLock::acquire(lockPath, 0600);
    Loaded loaded = load(file);
    if (loaded.status != secretStatus::success) return loaded.status;
    const SecretStatus status = change(loaded.items);
    // A refused change, such as a duplicate or a missing item, ends here, before anything is
    // written.
    if (status != secretStatus::success) return status;
    Json j = Json::object();
    json::put(j, "items", loaded.items);
    writeFileAtomically(file, json::dump(j), 0600);
    return secretStatus::success;
  } catch (const FileError&) {
    // A FileError from making the folder, taking the lock or writing reaches callers as a plain io
    // status.
    return secretStatus::io;
  }
}

}  // namespace

SecretStatus FileSecretStore::update(std::string_view service, std::string_view account,
                                     std::string_view data) {
  return changeFile(folder_, file_, lock_, [&](std::vector<StoredItem>& items) {
    auto it = findItem(items, service, account);
    if (it == items.end()) return secretStatus::itemNotFound;
    // Only the data is assigned, so the label given to add() survives an update.
    it->data = std::string(data);
    return secretStatus::success;
  });
}

SecretStatus FileSecretStore::add(std::string_view service, std::string_view account,
                                  std::string_view label, std::string_view data) {
  return changeFile(folder_, file_, lock_, [&](std::vector<StoredItem>& items) {
    if (findItem(items, service, account) != items.end()) return secretStatus::duplicateItem;
    items.push_back(
        {std::string(service), std::string(account), std::string(label), std::string(data)});
    return secretStatus::success;
  });
}

SecretStatus FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::error_code ec;
  // Removing from a store that was never written answers at once, without creating the folder and
  // the lock file just to find nothing. If the check itself fails, the call goes on to
  // changeFile(), whose own load decides the status.
  if (!fs::exists(file_, ec) && !ec) return secretStatus::itemNotFound;
  return changeFile(folder_, file_, lock_, [&](std::vector<StoredItem>& items) {
    auto it = findItem(items, service, account);
    if (it == items.end()) return secretStatus::itemNotFound;
    items.erase(it);
    return secretStatus::success;
  });
}

// ---- memory store ----------------------------------------------------------

std::optional<SecretStatus> MemorySecretStore::forced(Op op) const {
  // The caller must already hold mutex_; locking it again here would deadlock, as std::mutex is
  // not recursive. The lock wins over a status set with answer(), and that status applies again
  // once the store is unlocked.
  if (locked_) return secretStatus::interactionNotAllowed;
  auto it = forced_.find(op);
  if (it == forced_.end()) return std::nullopt;
  return it->second;
}

SecretStore::Copied MemorySecretStore::copy(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  // Counted before the forced answer is looked up, so refused calls count as well. The other three
  // store operations do the same, while helpers such as put() and data() leave the counter alone.
  ++calls_;
  if (auto status = forced(Op::copy)) return {*status, std::nullopt};
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return {secretStatus::itemNotFound, std::nullopt};
  return {secretStatus::success, it->second.data};
}

SecretStatus MemorySecretStore::update(std::string_view service, std::string_view account,
                                       std::string_view data) {
  std::lock_guard guard(mutex_);
  ++calls_;
  if (auto status = forced(Op::update)) return *status;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return secretStatus::itemNotFound;
  it->second.data = std::string(data);
  return secretStatus::success;
}

SecretStatus MemorySecretStore::add(std::string_view service, std::string_view account,
                                    std::string_view label, std::string_view data) {
  std::lock_guard guard(mutex_);
  ++calls_;
  if (auto status = forced(Op::add)) return *status;
  // try_emplace() leaves an existing item untouched and reports false, which makes the duplicate
  // check and the insertion one step.
  const bool inserted = items_
                            .try_emplace({std::string(service), std::string(account)},
                                         Item{std::string(label), std::string(data)})
                            .second;
  return inserted ? secretStatus::success : secretStatus::duplicateItem;
}

SecretStatus MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  ++calls_;
  if (auto status = forced(Op::remove)) return *status;
  // erase() returns how many items went, 0 or 1 for a map, and that decides the status.
  return items_.erase({std::string(service), std::string(account)}) ? secretStatus::success
                                                                    : secretStatus::itemNotFound;
}

// Replaces label and data together when the item exists, and works even while the store is locked
// or told to fail.
void MemorySecretStore::put(std::string_view service, std::string_view account,
                            std::string_view data, std::string_view label) {
  std::lock_guard guard(mutex_);
  items_[{std::string(service), std::string(account)}] =
      Item{std::string(label), std::string(data)};
}

std::optional<std::string> MemorySecretStore::data(std::string_view service,
                                                   std::string_view account) const {
  std::lock_guard guard(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::string> MemorySecretStore::label(std::string_view service,
                                                    std::string_view account) const {
  std::lock_guard guard(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second.label;
}

void MemorySecretStore::setLabel(std::string_view service, std::string_view account,
                                 std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it != items_.end()) it->second.label = std::string(label);
}

void MemorySecretStore::answer(Op op, SecretStatus status) {
  std::lock_guard guard(mutex_);
  // Success is not stored as a forced answer: it would make copy() report success with no data.
  // Erasing the entry lets the operation run on the real items again.
  if (status == secretStatus::success) {
    forced_.erase(op);
  } else {
    forced_[op] = status;
  }
}

void MemorySecretStore::setLocked(bool locked) {
  std::lock_guard guard(mutex_);
  locked_ = locked;
}

int MemorySecretStore::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace trov
