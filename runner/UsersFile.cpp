/*
 * Loads the name, hash and role lines of a users file into a table and checks passwords against it
 * with libcrypt. ParseUsers builds the table and gives up on the whole text at the first bad line.
 * TUsersFile::Reload reads and parses first and takes FLock only to swap the finished table in;
 * Check copies the shared pointer under that lock and hashes after letting it go, so a slow hash
 * holds up neither a reload nor another check.
 */
#include "runner/UsersFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runner {

namespace {

// The prefix picks the method, then crypt_checksalt tells whether libcrypt accepts the setting.
// The copy into a string gives the C call its terminating null, which a view does not promise.
bool IsSupportedHash(std::string_view hash) {
  for (std::string_view prefix : {"$y$", "$gy$", "$2b$", "$2y$", "$2a$"})
    if (hash.starts_with(prefix))
      return crypt_checksalt(std::string(hash).c_str()) == CRYPT_SALT_OK;
  return false;
}

std::vector<std::string> SplitRoles(std::string_view text) {
  std::vector<std::string> roles;
  size_t start = 0;
  // "staff, admin" is 12 characters long: the first cut is at 5, the second at 12, and start
  // becomes 13, which ends the loop. Empty roles, as after a trailing comma, are dropped.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string_view role = text.substr(start, comma - start);
    while (!role.empty() && (role.front() == ' ' || role.front() == '\t'))
      role.remove_prefix(1);
    while (!role.empty() && (role.back() == ' ' || role.back() == '\t'))
      role.remove_suffix(1);
    if (!role.empty())
      roles.emplace_back(role);
    start = comma + 1;
  }
  return roles;
}

// A hash to compare against when the user is unknown, so that an unknown name takes as
// long to refuse as a wrong password.
const std::string& StandInHash() {
  static const std::string hash = HashPassword("stand-in");
  return hash;
}

} // namespace

TUserTable ParseUsers(std::string_view text, const std::string& fileName) {
  TUserTable users;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Without this a CRLF file would leave the return character on the last role or on the hash.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
      continue;
    const auto fail = [&](const std::string& reason) {
      throw std::runtime_error(fileName + ":" + std::to_string(lineNumber) + ": " + reason);
    };
    const size_t first = line.find(':');
    if (first == 0 || first == std::string_view::npos)
      fail("expected name:hash:roles");
    // The hash holds no ":"; the roles are what follows the second one.
    const size_t second = line.find(':', first + 1);
    const std::string name(line.substr(0, first));
    // In "ann:HASH:staff" first is 3 and second is 8, so the hash is 8 - 3 - 1 = 4 characters;
    // with no second colon it runs to the end of the line.
    const std::string hash(line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (!IsSupportedHash(hash))
      fail("the hash of " + name +
           " is not a yescrypt or bcrypt hash (restdesk --hash-password makes one)");
    if (users.count(name))
      fail("user " + name + " is listed twice");
    users[name] = {hash, second == std::string_view::npos ? std::vector<std::string>{}
                                                          : SplitRoles(line.substr(second + 1))};
  }
  return users;
}

std::string HashPassword(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The count 0 asks for the method's default cost, and with no random bytes given libcrypt draws
  // the salt itself.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error(std::string("cannot make a salt: ") + std::strerror(errno));
  crypt_data data{};
  // The result points into data, so it is copied into the returned string before data goes.
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  if (!hash || hash[0] == '*')
    throw std::runtime_error(std::string("cannot hash the password: ") + std::strerror(errno));
  return hash;
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
  if (!IsSupportedHash(hash))
    return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt takes method, cost and salt from it and gives
  // back a full hash string.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // Equal lengths keep the loop below inside both strings.
  if (!computed || std::strlen(computed) != hash.size())
    return false;
  // Compared in full whatever differs first.
  unsigned char difference = 0;
  for (size_t i = 0; i < hash.size(); ++i)
    difference |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return difference == 0;
}

TUsersFile::TUsersFile(std::string path) : FPath(std::move(path)) {
  Reload();
}

void TUsersFile::Reload() {
  const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot read the users file " + FPath + ": " + std::strerror(errno));
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while (known && (n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  // Kept before close, which may set errno itself.
  const int readError = errno;
  ::close(fd);
  if (!known || n < 0)
    throw std::runtime_error("cannot read the users file " + FPath + ": " +
                             std::strerror(readError));
  // Only the bits for others count: 0644 & 0006 is 4 and is refused, 0640 & 0006 is 0 and passes.
  if (info.st_mode & (S_IROTH | S_IWOTH))
    throw std::runtime_error("the users file " + FPath + " is open to other users; chmod o-rwx it");
  auto users = std::make_shared<const TUserTable>(ParseUsers(text, FPath));
  std::lock_guard lock(FLock);
  FUsers = std::move(users);
}

bool TUsersFile::Check(const std::string& user, const std::string& password,
                       std::vector<std::string>& roles) const {
  std::shared_ptr<const TUserTable> users;
  {
    std::lock_guard lock(FLock);
    users = FUsers;
  }
  const auto found = users->find(user);
  if (found == users->end() || user.empty()) {
    VerifyPassword(password, StandInHash());
    return false;
  }
  if (!VerifyPassword(password, found->second.Hash))
    return false;
  roles = found->second.Roles;
  return true;
}

} // namespace runner
