/*
 * Signs a bundle's folder tree and later tells whether the tree still matches. A walk turns files,
 * folders and links into text lines with their mode and their content hash or link target, and the
 * sorted lines make up a manifest. sign() stores that manifest and the team's signature of it
 * inside the bundle, notarize() signs the same bytes with a second key, and check() verifies both
 * signatures before it walks the tree again and compares the lines. sign() has to come before
 * notarize(), which needs the manifest and whose result a new sign() removes.
 */
#include "Platform/CodeSignature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/Ed25519.hpp"
#include "Platform/Files.hpp"
#include "Platform/Text.hpp"
#include "Platform/UniqueFd.hpp"

namespace fs = std::filesystem;

namespace trov::CodeSignature {

namespace {

// parseManifest() wants exactly this first line, so changing it makes manifests already written
// read as damaged.
constexpr std::string_view kHeader = "trov-manifest 1";
constexpr std::string_view kManifest = "manifest";
constexpr std::string_view kTeamSignature = "manifest.sig";
constexpr std::string_view kNotarySignature = "notary.sig";
// Far above what the largest bundle's manifest or an Ed25519 signature
// needs; what is larger is not read.
constexpr std::size_t kMostManifest = 64 << 20;
constexpr std::size_t kMostSignature = 4096;

// Escapes what would break the manifest's format: a space separates fields, a line feed ends a
// line and '%' starts an escape. "a b%" becomes "a%20b%25". Bytes from 0x7f up are escaped too, so
// the result is plain ASCII; decoded() turns it back.
std::string encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Reads in blocks of 1 MiB, so memory use does not grow with the file, and looks at the stop token
// before each read. Throws Cancelled on a stop, filesystem_error when the file cannot be opened or
// read, and runtime_error when the digest fails.
std::string sha256Of(const fs::path& file, const std::stop_token& stop) {
  // O_NONBLOCK and the check after: what was a file when the tree was
  // walked must not have become a FIFO to wait on.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throwErrno("cannot open", file);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // fstat() sets no errno when it succeeds on something other than a regular file, so
    // throwErrno() needs a value put there first.
    errno = EINVAL;
    throwErrno("is not a file", file);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<unsigned char> block(1 << 20);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  while (ok) {
    if (stop.stop_requested()) throw Cancelled();
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read", file);
    }
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return Ed25519::toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// One entry of a tree as its manifest line says it, or why it cannot be one.
struct Entry {
  std::string path;     // relative, as it stands
  std::string line;     // the whole manifest line, without its line feed
  std::string problem;  // not empty when the entry cannot be signed
};

// By encoded path, in byte order, as the manifest lists them.
using Tree = std::map<std::string, Entry>;

// Builds lines such as "a%20b file 0644 12 <hash>" or "Contents folder 0755". A link that leaves
// the bundle or an entry of another kind comes back with its problem set rather than as an
// exception, so manifestOf() can refuse it and check() can report it in path order.
Entry describe(const fs::path& path, const std::string& relative, const struct stat& info,
               const std::stop_token& stop) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  const std::string head = encoded(relative) + " ";
  if (S_ISREG(info.st_mode)) {
    return {relative,
            head + "file " + mode + " " + std::to_string(info.st_size) + " " + sha256Of(path, stop),
            {}};
  }
  if (S_ISDIR(info.st_mode)) return {relative, head + "folder " + mode, {}};
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throwErrno("cannot read the link", path);
    // readlink() adds no terminator; its count is the real length.
    target.resize(static_cast<std::size_t>(n));
    Entry entry{relative, head + "link " + mode + " " + encoded(target), {}};
    if (!linkStaysInside(relative, target)) {
      entry.problem = quotedForLog(relative) + " points outside the bundle";
    }
    return entry;
  }
  return {relative, head + "other", quotedForLog(relative) + " is not a file, folder or link"};
}

// Every entry below `bundle`, links reported and never followed, leaving
// out the signature's own folder.
void walk(const fs::path& bundle, const std::string& relative, Tree& tree,
          const std::stop_token& stop) {
  const fs::path folder = relative.empty() ? bundle : bundle / relative;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) throwErrno("cannot list", folder);
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) throwErrno("cannot list", folder);
  for (const auto& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    // The manifest cannot list itself or the signatures made over it. Only this exact path is left
    // out, so a parent folder still gets its own line; signatureFolderProblem() looks after what
    // is inside.
    if (path == folderName) continue;
    struct stat info {};
    if (::lstat((bundle / path).c_str(), &info) != 0) throwErrno("cannot look at", bundle / path);
    // The map sorts by whole path, not folder by folder: "a-b" comes between "a" and "a/c",
    // because '-' is below '/'.
    tree[encoded(path)] = describe(bundle / path, path, info, stop);
    if (S_ISDIR(info.st_mode)) walk(bundle, path, tree, stop);
  }
}

std::string manifestText(const Tree& tree, std::string_view identifier, std::string_view team) {
  std::string text = std::string(kHeader) + "\nidentifier " + encoded(identifier) + "\nteam " +
                     encoded(team) + "\n";
  for (const auto& [key, entry] : tree) text += entry.line + "\n";
  return text;
}

struct Manifest {
  std::string identifier;  // encoded, as written
  std::string team;
  std::map<std::string, std::string> lines;  // encoded path → line
};

// Takes three head lines and then any number of entry lines, none included. The identifier and
// team stay encoded here, and an empty one is refused.
std::optional<Manifest> parseManifest(std::string_view text) {
  Manifest manifest;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  auto field = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
      return std::nullopt;
    }
    return std::string(line.substr(key.size() + 1));
  };
  if (lines.size() < 3 || lines[0] != kHeader) return std::nullopt;
  auto identifier = field(lines[1], "identifier");
  auto team = field(lines[2], "team");
  if (!identifier || !team) return std::nullopt;
  manifest.identifier = *identifier;
  manifest.team = *team;
  std::string previous;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string path(line.substr(0, line.find(' ')));
    // A line without a space has no fields after its path and is refused. Paths must rise
    // strictly, which rules out duplicates and gives the order check() relies on when it steps
    // through these lines and the tree side by side.
    if (path.empty() || path.size() == line.size() || (i > 3 && path <= previous)) {
      return std::nullopt;
    }
    manifest.lines.emplace(path, std::string(line));
    previous = path;
  }
  return manifest;
}

// Goes over the text once and never decodes its own output: "%2520" gives "%20", not a space. A
// '%' that two hex digits do not follow is kept as it stands.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = Ed25519::fromHex(text.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The signature folder must hold the three files and nothing else.
std::optional<std::string> signatureFolderProblem(const fs::path& bundle) {
  const fs::path folder = bundle / folderName;
  struct stat info {};
  // Never looked at through a link in place of Contents.
  if (::lstat((bundle / "Contents").c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return "Contents is not a folder";
  }
  if (::lstat(folder.c_str(), &info) != 0) return "it is not signed at all";
  if (!S_ISDIR(info.st_mode)) return std::string(folderName) + " is not a folder";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kManifest && name != kTeamSignature && name != kNotarySignature) {
      return quotedForLog(std::string(folderName) + "/" + name) + " was added";
    }
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return quotedForLog(std::string(folderName) + "/" + name) + " is not a file";
    }
  }
  // When the folder cannot be opened the loop has no entries to visit, and only `ec` shows it.
  if (ec) return "its signature cannot be read";
  return std::nullopt;
}

}  // namespace

// Accepts a single form, word for word: anchor apple generic and identifier "<id>" and certificate
// leaf[subject.OU] = "<team>" and notarized. Extra spaces between the words do not matter. Another
// order, a missing clause or an added one gives nothing, so a requirement is never applied in
// part.
std::optional<Requirement> compileRequirement(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const auto end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      // The quotes stay on the token, so a quoted "and" cannot pass for the keyword.
      tokens.emplace_back(text.substr(i, end + 1 - i));
      i = end + 1;
      continue;
    }
    const auto end = std::min(text.find_first_of(" \"", i), text.size());
    tokens.emplace_back(text.substr(i, end - i));
    i = end;
  }
  auto quoted = [](const std::string& token) -> std::optional<std::string> {
    // Three characters are the least: two quotes and something between them. A backslash is
    // refused rather than read as an escape.
    if (token.size() < 3 || token.front() != '"' || token.back() != '"') return std::nullopt;
    std::string inner = token.substr(1, token.size() - 2);
    if (inner.find_first_of("\"\\") != std::string::npos) return std::nullopt;
    return inner;
  };
  const std::vector<std::string> shape = {
      "anchor",           "apple", "generic", "and", "identifier", "", "and", "certificate",
      "leaf[subject.OU]", "=",     "",        "and", "notarized"};
  if (tokens.size() != shape.size()) return std::nullopt;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (!shape[k].empty() && tokens[k] != shape[k]) return std::nullopt;
  }
  auto identifier = quoted(tokens[5]);
  auto team = quoted(tokens[10]);
  if (!identifier || !team) return std::nullopt;
  return Requirement{*identifier, *team};
}

// Judges by text alone, without touching the disk. For the link "Contents/MacOS/a" the depth is 2,
// so "../Resources/x" climbs to 1 and stays inside, while "../../../x" finds the depth at 0 on its
// third ".." and is refused. An empty or absolute target is refused at once.
bool linkStaysInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // How deep the link's own folder lies below the folder it must stay in,
  // counted on the path as it is written to disk.
  const fs::path normal = fs::path(std::string(linkPath)).lexically_normal();
  if (normal.is_absolute()) return false;
  std::size_t names = 0;
  for (const auto& piece : normal) {
    if (piece == "..") return false;
    if (!piece.empty() && piece != ".") ++names;
  }
  if (names == 0) return false;
  // The last name is the link itself; a relative target starts from the folder that holds it.
  std::size_t depth = names - 1;
  bool climbing = true;
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto end = std::min(target.find('/', start), target.size());
    const std::string_view piece = target.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) {
      if (end == target.size()) break;  // a trailing slash
      return false;
    }
    if (piece == ".") return false;
    if (piece == "..") {
      // ".." may only lead the target. After a name, as in "b/../c", the name could itself be a
      // link to elsewhere, and counting pieces would no longer tell where the path ends up.
      if (!climbing || depth == 0) return false;
      --depth;
      continue;
    }
    climbing = false;
  }
  return true;
}

// Opens one path component at a time, each relative to the folder opened before it. O_NOFOLLOW
// covers only the last component of a path, so opening the whole path in one call would follow a
// link in the middle. Gives nothing on a link, an empty, "." or ".." component, something other
// than a regular file, a read error or more than `most` bytes; exactly `most` is still accepted.
std::optional<std::string> readInBundle(const fs::path& bundle, std::string_view relative,
                                        std::size_t most) {
  UniqueFd at(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return std::nullopt;
  std::string_view rest = relative;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (slash == std::string_view::npos) {
      // O_NONBLOCK: opening a FIFO must not wait for a writer.
      UniqueFd fd(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat info {};
      if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
          static_cast<std::uintmax_t>(info.st_size) > most) {
        return std::nullopt;
      }
      std::string bytes;
      char block[65536];
      for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
        if (bytes.size() > most) return std::nullopt;  // grew while read
      }
    }
    UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    at = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

// The default stop token can never be triggered, so this walk runs to its end. Of several entries
// that cannot be signed, the error names the first in path order.
std::string manifestOf(const fs::path& bundle, std::string_view identifier, std::string_view team) {
  Tree tree;
  walk(bundle, "", tree, {});
  for (const auto& [key, entry] : tree) {
    if (!entry.problem.empty()) throw SigningError("cannot sign: " + entry.problem);
  }
  return manifestText(tree, identifier, team);
}

// Signs the exact bytes of the manifest, mode bits of files and folders included, so a later chmod
// breaks the signature as an edit does.
void sign(const fs::path& bundle, std::string_view identifier, std::string_view team,
          std::string_view teamPrivateKeyPem) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw SigningError(bundle.string() + " is not a folder");
  }
  const std::string manifest = manifestOf(bundle, identifier, team);
  std::string signature;
  try {
    // Done before anything is written, so a key that cannot be used leaves an earlier signature as
    // it was.
    signature = Ed25519::sign(teamPrivateKeyPem, manifest);
  } catch (const Ed25519::KeyError& e) {
    throw SigningError(std::string("the team key: ") + e.what());
  }
  const fs::path folder = bundle / folderName;
  createFolder(folder);
  // A notary signature covers the bytes of the manifest it was made for and could not match a new
  // one. It goes first, so the new manifest never stands beside the old notarization.
  fs::remove(folder / kNotarySignature);
  writeFileAtomically(folder / kManifest, manifest, 0644);
  writeFileAtomically(folder / kTeamSignature, signature, 0644);
}

// Signs the stored manifest as it is, without walking the tree again, so the notary and the team
// vouch for the same bytes.
void notarize(const fs::path& bundle, std::string_view notaryPrivateKeyPem) {
  const fs::path folder = bundle / folderName;
  const auto manifest = readFile(folder / kManifest);
  if (!manifest) throw SigningError(bundle.string() + " is not signed");
  try {
    writeFileAtomically(folder / kNotarySignature, Ed25519::sign(notaryPrivateKeyPem, *manifest),
                        0644);
  } catch (const Ed25519::KeyError& e) {
    throw SigningError(std::string("the notary key: ") + e.what());
  }
}

// Returns nothing when the bundle passes, otherwise the first reason it does not. The signatures
// and the requirement come before the walk, so files are hashed only for a bundle whose manifest
// has been accepted. A stop during the walk leaves as Cancelled, since only filesystem errors are
// turned into a reason.
std::optional<std::string> check(const fs::path& bundle, const Requirement& requirement,
                                 const Keyring& keyring, std::stop_token stop) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "there is no bundle at " + bundle.string();
  }
  if (auto problem = signatureFolderProblem(bundle)) return problem;
  const std::string folder(folderName);
  const auto text = readInBundle(bundle, folder + "/" + std::string(kManifest), kMostManifest);
  const auto signature =
      readInBundle(bundle, folder + "/" + std::string(kTeamSignature), kMostSignature);
  if (!text || !signature) return "it is not signed at all";
  // Parsed from the same string that is verified below, not from a second read, so the lines
  // compared later are the lines that were signed.
  const auto manifest = parseManifest(*text);
  if (!manifest) return "its signature is damaged";

  const std::string team = decoded(manifest->team);
  // The team named in the manifest only selects a key from the keyring. The name counts once that
  // key has verified the text, and it must then also equal the required team.
  const auto key = std::find_if(keyring.teams.begin(), keyring.teams.end(),
                                [&](const Keyring::TeamKey& k) { return k.team == team; });
  if (key == keyring.teams.end()) return "no key is known for team " + quotedForLog(team);
  if (!Ed25519::verify(key->publicKey, *text, *signature)) {
    return "its signature does not match the key of team " + quotedForLog(team);
  }
  if (team != requirement.team) {
    return "it is signed by team " + quotedForLog(team) + ", not " + requirement.team;
  }
  const std::string identifier = decoded(manifest->identifier);
  if (identifier != requirement.identifier) {
    return "it is signed as " + quotedForLog(identifier) + ", not " + requirement.identifier;
  }
  const auto notary =
      readInBundle(bundle, folder + "/" + std::string(kNotarySignature), kMostSignature);
  if (!notary) return "it is not notarized";
  // One matching notary key is enough; with no notary keys in the keyring nothing passes.
  if (std::none_of(keyring.notaries.begin(), keyring.notaries.end(),
                   [&](const std::string& k) { return Ed25519::verify(k, *text, *notary); })) {
    return "its notarization does not check out";
  }

  Tree tree;
  try {
    walk(bundle, "", tree, stop);
  } catch (const fs::filesystem_error& e) {
    return "it cannot be read (" + quotedForLog(e.path1().string()) + ": " + e.code().message() +
           ")";
  }
  // The first difference in path order names the entry.
  auto signedAt = manifest->lines.begin();
  // Both sides are sorted by encoded path, so one pass finds every kind of difference. With a, b,
  // c signed and a, c on disk, b is below c and is missing. With a, c signed and a, b, c on disk,
  // c is not below b, so b was added.
  for (const auto& [key, entry] : tree) {
    if (signedAt != manifest->lines.end() && signedAt->first < key) {
      return quotedForLog(decoded(signedAt->first)) + " is missing";
    }
    if (signedAt == manifest->lines.end() || signedAt->first != key) {
      return quotedForLog(entry.path) + " was added";
    }
    // Comes before the comparison, so a link that leads outside is refused even when its line
    // matches the signed one.
    if (!entry.problem.empty()) return entry.problem;
    if (signedAt->second != entry.line) return quotedForLog(entry.path) + " was changed";
    ++signedAt;
  }
  // Lines left over sort after the last entry on disk, so the loop had nothing to compare them
  // with.
  if (signedAt != manifest->lines.end()) {
    return quotedForLog(decoded(signedAt->first)) + " is missing";
  }
  return std::nullopt;
}

}  // namespace trov::CodeSignature
