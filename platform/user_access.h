#pragma once

// What a root service needs to know about, and to do as, the local user behind a connection.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_socket.h"

namespace tarnwick::platform {

// Whether the peer may act for every user: root on Linux; on Windows what the connection's own
// token showed when it connected (peer.privileged: LocalSystem, or Administrators enabled, that
// is elevated; a filtered token under UAC holds it for deny only).
bool IsPrivilegedPeer(const PeerCredentials& peer);

// True when the process pid of user uid belongs to a session of the login manager that is
// active and local (seated or on the console, not a remote login, and the session in front
// of its seat). False where there is no login manager.
bool InActiveLocalSession(ProcessId pid, UserNumber uid);

// The id of a local group, or nullopt when there is none of that name.
std::optional<GroupNumber> GroupId(const std::string& name);

// Runs work on the calling thread with the file-system identity of peer (its uid, gid and
// supplementary groups), so that whatever work opens is opened with that user's rights and
// no more; the thread's own identity is back when it returns (also when work throws). Only
// the calling thread changes. Throws std::system_error when the identity cannot be taken.
// Windows lends no identity by process id alone: work runs as the caller, and what it opens
// for a user is checked for that user's ownership instead (ReadOwnedRegularFile).
void WithFileIdentity(const PeerCredentials& peer, const std::function<void()>& work);

// Ends the process pid with signal, but only while it is still the process that check
// approves: the process is held by a pidfd first, then its command line (read through the
// process itself, so a reused pid cannot stand in) is given to check. False when the process
// has gone, check refused it, or the signal could not be sent.
bool SignalIfStill(ProcessId pid, int signal,
                   const std::function<bool(const std::vector<std::string>& args)>& check);

}  // namespace tarnwick::platform
