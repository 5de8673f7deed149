#include "main/private_folder.h"

#include <endian.h>
#include <linux/limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "main/accounts.h"
#include "main/errno_text.h"

namespace kelmo {

namespace {

std::string mode_text(const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return mode;
}

// Whether `path` itself (not what a link points to) is a folder of this user that no one else
// may read, write or enter; `error` says why not. `info` is what lstat found there.
bool is_private_folder(const std::string& path, struct stat& info, std::string& error) {
  if (::lstat(path.c_str(), &info) != 0) {
    error = "no se puede usar la carpeta " + path + ": " + errno_text();
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    error = "la carpeta " + path + " es un enlace simbólico";
  } else if (!S_ISDIR(info.st_mode)) {
    error = path + " no es una carpeta";
  } else if (info.st_uid != ::geteuid()) {
    error = "la carpeta " + path + " es de otro usuario";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = "la carpeta " + path + " está abierta a otros usuarios (modo " + mode_text(info) + ")";
  } else {
    return true;
  }
  return false;
}

// The user's private group: the primary group of the user's account entry, when it bears the
// user's name and lists no member but the user. Its members are the only ones a group list
// shows; an account whose primary group it is as well stays unseen, as do the members of a
// second group of the same number (the lookup finds the first).
std::optional<gid_t> private_group() {
  passwd user{};
  std::vector<char> user_buffer;
  if (!find_user(::geteuid(), user, user_buffer) || !user.pw_name) return std::nullopt;
  group primary{};
  std::vector<char> group_buffer;
  if (!find_group(user.pw_gid, primary, group_buffer) || !primary.gr_name ||
      std::strcmp(primary.gr_name, user.pw_name) != 0)
    return std::nullopt;
  for (char** member = primary.gr_mem; member && *member; ++member)
    if (std::strcmp(*member, user.pw_name) != 0) return std::nullopt;
  return user.pw_gid;
}

// The name of the account (`tag` ACL_USER) or group (ACL_GROUP) `id`, as getfacl writes it in
// an entry: the characters that would end a field as \ooo, and the backslash doubled. Its
// number when the account database has no name for it.
std::string acl_qualifier(unsigned tag, std::uint32_t id) {
  std::vector<char> buffer;
  const char* name = nullptr;
  passwd user{};
  group found{};
  if (tag == ACL_USER && find_user(id, user, buffer)) name = user.pw_name;
  if (tag == ACL_GROUP && find_group(id, found, buffer)) name = found.gr_name;
  if (!name || !*name) return std::to_string(id);
  std::string quoted;
  for (const char* at = name; *at; ++at) {
    if (*at == '\\') {
      quoted += "\\\\";
    } else if (std::strchr(":, \t\n\r", *at)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(*at));
      quoted += escaped;
    } else {
      quoted += *at;
    }
  }
  return quoted;
}

// An entry that can grant write (a named user, a named group, the owning group) as getfacl
// prints it: "user:bob:rw-", "group:staff:rwx", "group::rwx".
std::string acl_entry_text(unsigned tag, unsigned perm, std::uint32_t id) {
  std::string text = tag == ACL_USER ? "user:" : "group:";
  if (tag != ACL_GROUP_OBJ) text += acl_qualifier(tag, id);
  text += ':';
  text += perm & ACL_READ ? 'r' : '-';
  text += perm & ACL_WRITE ? 'w' : '-';
  text += perm & ACL_EXECUTE ? 'x' : '-';
  return text;
}

enum class GroupWriters { None, Private, Others, Unknown };

// Who the group bits of the folder at `path` (which `info` describes) let write, as the kernel
// judges it: with an access ACL, those bits are its mask, and each named user or group and the
// owning group get what their own entry grants within it. For Others by an ACL, `granting` is
// the first entry that lets someone else write, as getfacl prints it: the mode shows only the
// mask. `error` is set for Unknown.
GroupWriters group_writers(const std::string& path, const struct stat& info,
                           std::optional<gid_t> own_group, std::string& granting,
                           std::string& error) {
  if (!(info.st_mode & S_IWGRP)) return GroupWriters::None;
  const auto owning_group = [&] {
    return info.st_gid == own_group ? GroupWriters::Private : GroupWriters::Others;
  };
  std::vector<unsigned char> acl(XATTR_SIZE_MAX);
  const ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (size < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return owning_group();
    error = "no se puede usar la carpeta " + path + ": " + errno_text();
    return GroupWriters::Unknown;
  }
  const auto bytes = static_cast<std::size_t>(size);
  posix_acl_xattr_header header{};
  if (bytes >= sizeof header) std::memcpy(&header, acl.data(), sizeof header);
  if (bytes < sizeof header || (bytes - sizeof header) % sizeof(posix_acl_xattr_entry) != 0 ||
      le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) {
    error = "no se puede leer la ACL de la carpeta " + path;
    return GroupWriters::Unknown;
  }
  bool mask_writes = true;  // an ACL without a mask has no named entries either
  std::string first_granting;
  // The kernel keeps the entries in getfacl's order, the mask after those it limits.
  for (std::size_t at = sizeof header; at < bytes; at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl.data() + at, sizeof entry);
    const unsigned tag = le16toh(entry.e_tag);
    const unsigned perm = le16toh(entry.e_perm);
    const bool writes = perm & ACL_WRITE;
    const auto id = le32toh(entry.e_id);
    if (tag == ACL_MASK) {
      mask_writes = writes;
    } else if (first_granting.empty() && writes &&
               ((tag == ACL_USER && id != ::geteuid() && id != 0) ||
                (tag == ACL_GROUP && id != own_group) ||
                (tag == ACL_GROUP_OBJ && owning_group() == GroupWriters::Others))) {
      first_granting = acl_entry_text(tag, perm, id);
    }
  }
  if (!mask_writes || first_granting.empty()) return GroupWriters::Private;
  granting = std::move(first_granting);
  return GroupWriters::Others;
}

// Whether no one but root and this user can change `above`, a folder over `folder`: it is
// theirs, and neither others nor a group other than the user's private group `own_group` (by
// its mode or its ACL) can write in it, unless it is sticky, where no one can rename or remove
// what is not theirs.
bool is_safe_above(const std::string& above, const std::string& folder,
                   std::optional<gid_t> own_group, std::string& error) {
  struct stat info {};
  if (::lstat(above.c_str(), &info) != 0) {
    error = "no se puede usar la carpeta " + above + ": " + errno_text();
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    error = "la carpeta " + above + ", por encima de " + folder + ", es de otro usuario";
    return false;
  }
  if (info.st_mode & S_ISVTX) return true;
  std::string granting;
  const GroupWriters writers = (info.st_mode & S_IWOTH)
                                   ? GroupWriters::Others
                                   : group_writers(above, info, own_group, granting, error);
  if (writers == GroupWriters::Unknown) return false;
  if (writers == GroupWriters::Others) {
    error = "otros usuarios pueden escribir en la carpeta " + above + ", por encima de " + folder +
            " (modo " + mode_text(info) + (granting.empty() ? "" : ", ACL " + granting) + ")";
    return false;
  }
  return true;
}

// The real path of the private folder at `path`, once that real path is the same private folder
// and every folder above it, up to /, is safe; a linked folder above is judged by where it leads.
std::optional<std::string> safe_folder(const std::string& path, std::string& error) {
  struct stat named {};
  if (!is_private_folder(path, named, error)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    error = "no se puede usar la carpeta " + path + ": " + errno_text();
    return std::nullopt;
  }
  const std::string folder(real);
  std::free(real);
  // A link above, changed since the first look, may lead somewhere else now.
  struct stat resolved {};
  if (!is_private_folder(folder, resolved, error)) return std::nullopt;
  if (resolved.st_dev != named.st_dev || resolved.st_ino != named.st_ino) {
    error = "la carpeta " + path + " cambió mientras se comprobaba";
    return std::nullopt;
  }
  const std::optional<gid_t> own_group = private_group();
  for (std::string above = folder; above != "/";) {
    above.erase(std::max<std::size_t>(above.rfind('/'), 1));
    if (!is_safe_above(above, folder, own_group, error)) return std::nullopt;
  }
  return folder;
}

}  // namespace

std::optional<std::string> plain_folder_path(const std::string& path, std::string& error) {
  std::string plain = path;
  while (plain.size() > 1 && plain.ends_with('/')) plain.pop_back();
  for (std::size_t start = 1; start < plain.size();) {
    const std::size_t end = std::min(plain.find('/', start), plain.size());
    const std::string_view part = std::string_view(plain).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      error = "la ruta de la carpeta " + path + " contiene «//», «.» o «..»";
      return std::nullopt;
    }
    start = end + 1;
  }
  return plain;
}

std::optional<std::string> private_folder(const std::string& path, std::string& error) {
  const std::optional<std::string> plain = plain_folder_path(path, error);
  if (!plain) return std::nullopt;
  return safe_folder(*plain, error);
}

}  // namespace kelmo
