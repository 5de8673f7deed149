// Whether a folder is private to the user this program runs as: one that no one but the user
// can enter, and that no one but root and the user can replace, judged as the kernel grants
// access (owner, mode, group membership and access ACL), not by the mode alone.
//
// The rule, for a folder named by `path`:
// - the path, without its trailing slashes, has no empty, "." or ".." part;
// - the folder itself (not where a link leads) is the user's own, a folder, and closed to group
//   and others; so is its real path, which must be the same folder (device and inode);
// - every folder above the real path, up to /, belongs to root or the user, and no one else can
//   write in it, unless it is sticky (as /tmp is). No one else: not others, and not its group,
//   unless that is the user's private group: the primary group of the user's account entry
//   (whichever group the program runs with, as under sg or newgrp) when it bears the user's
//   name and lists no member but the user.
// - Where a folder above has a POSIX access ACL, the mode's group bits are its mask; when the
//   mask lets write, an entry that grants write to a named user other than the user and root,
//   to a named group other than the private group, or to the owning group when that is not the
//   private group, counts as someone else. The refusal names the first such entry as getfacl
//   prints it, since the mode shows only the mask.
//
// What the rule cannot see: other accounts whose primary group is the private group as well, a
// second group with the private group's number (the lookup by number finds the first), and
// NFSv4 ACLs. Nothing is ever mended.
#pragma once

#include <optional>
#include <string>

namespace kelmo {

// `path` without its trailing slashes (through which lstat would follow a link), or none, with
// `error` set, when one of its parts is empty, "." or "..": a folder is named plainly or not at
// all.
std::optional<std::string> plain_folder_path(const std::string& path, std::string& error);

// The real path of the folder at `path` when the rule above holds for it; from then on it is
// the one to use. None, with `error` set to a Spanish reason, when it does not or cannot be
// checked.
std::optional<std::string> private_folder(const std::string& path, std::string& error);

}  // namespace kelmo
