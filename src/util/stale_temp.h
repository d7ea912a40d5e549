#pragma once
// Temporary files that are written and then renamed into place (upload part
// files, copy temporaries, the lockout's new file) hold an exclusive lock for
// as long as they are being written. One that nobody holds was left behind by
// a program that ended in the middle, and may go.

#include <functional>
#include <string>
#include <string_view>

namespace qrd {

// Takes the lock on a temporary file just created for writing.
void hold_temporary(int fd);

// Removes `name` in the open folder `dir_fd` when it is a stale temporary: a
// regular file of this user with a single name, untouched for some seconds,
// whose lock can be taken.
// Anything else is left alone. True when it was removed.
bool remove_if_stale(int dir_fd, const std::string& name);

// remove_if_stale for every entry of the open folder whose name `named` picks.
void remove_stale_in(int dir_fd, const std::function<bool(std::string_view)>& named);

}  // namespace qrd
