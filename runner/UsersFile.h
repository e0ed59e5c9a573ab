#pragma once
// The users of --users FILE: one "name:hash:role,role" line per user, the hash made by
// libcrypt (yescrypt or bcrypt; restdesk --hash-password prints one). Blank lines and
// lines starting with "#" are skipped. The file must not be readable by others.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace runner {

struct TUserEntry {
  std::string Hash;
  std::vector<std::string> Roles;
};
using TUserTable = std::unordered_map<std::string, TUserEntry>;

// Raises std::runtime_error "FILE:LINE: reason" for a line that is not a user.
TUserTable ParseUsers(std::string_view text, const std::string& fileName);

// A new yescrypt hash of password, with a fresh salt.
std::string HashPassword(const std::string& password);
// Whether password gives hash; false for a hash that is not yescrypt or bcrypt.
bool VerifyPassword(const std::string& password, const std::string& hash);

class TUsersFile {
public:
  // Loads path; raises std::runtime_error when it cannot be read, is readable or
  // writable by others, or holds a line that is not a user.
  explicit TUsersFile(std::string path);

  // Reads the file again; on failure the users stay as they were and the error is raised.
  void Reload();
  // Whether user and password match a line; roles are that user's.
  bool Check(const std::string& user, const std::string& password,
             std::vector<std::string>& roles) const;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
  mutable std::mutex FLock;
  std::shared_ptr<const TUserTable> FUsers;
};

} // namespace runner
