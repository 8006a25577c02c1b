// The one temporary file tarvel-cab makes (the cabinet, written beside OUT
// before it is renamed into place), and its removal when SIGINT, SIGTERM or
// SIGHUP stops the writer.
//
// A signal can arrive between any two lines, so the path lives in a fixed
// buffer the handler reads, and the two steps that change what exists on
// disk (creating the file, renaming it onto OUT) run with the stopping
// signals blocked. The file is in one of three states:
//
//   none       no temporary exists; the handler removes nothing
//   owned      created by us and named in the buffer; the handler unlinks it
//   committed  renamed onto OUT (or removed); back to none
//
// SIGKILL removes nothing, so the temporary's name carries its owner, the
// writer's pid and start time and where that pid means something, the
// host's boot and the PID namespace
// (".tarvel-cab-1234-987654-h3f2a9c1b5d6en4026531836-Ab3xYz"), and each run
// first removes the release tools' temporaries beside OUT whose owner is
// gone (the same names that tools/tarvel_release/cli/temporaries.py makes
// and removes). A temporary whose owner may live elsewhere (in a container,
// on another host sharing the folder) is never removed.
#pragma once

#include <string>

namespace cab {

// Handles SIGINT and SIGTERM (and SIGHUP unless it was ignored when the
// writer started): the temporary is removed, one line is printed, and the
// signal is raised again with its default action, so the caller sees the
// writer killed by it.
void InstallStopSignals();

// Opens /dev/null on whichever of stdin, stdout and stderr the caller
// closed, so that the temporary never gets one of their numbers (and a
// message never lands in the cabinet). True when stdout was closed.
bool GuardStandardDescriptors();

// Removes the release tools' temporaries in `directory` whose owner has
// ended (see above), saying on stderr in one line what it removed and
// naming each it could not remove.
void RemoveLeftovers(const std::string& directory);

// Creates a private file named `prefix`, the owner's pid, start time and
// place and six random characters, in `directory`, and owns it; returns its
// descriptor and puts its name in `path`, or -1 with errno.
int CreateOwnedTemporary(const std::string& directory, const std::string& prefix,
                         std::string& path);

// Renames the owned temporary onto `destination`; returns rename's result
// (errno set on failure; the temporary is still owned then).
int CommitOwnedTemporary(const std::string& destination);

// Removes the owned temporary, if any.
void RemoveOwnedTemporary();

}  // namespace cab
