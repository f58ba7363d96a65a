#pragma once

// Instances of a server's named pipe and who may open them. Used by the Windows transport and
// its tests.

#include <string>

#include "platform/native_handle.h"

namespace tarnwick::pipes::win32 {

// The access list of every instance, as SDDL. Network logons are denied first (so no rule
// below can let one in); LocalSystem and the Administrators have full control; interactive
// users may read and write messages but not create instances of their own, so none of them can
// serve the name. The list is protected: nothing is inherited.
inline constexpr const wchar_t* kPipeAccessRules =
    L"D:P(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;IU)";

// "\\.\pipe\<Name>".
std::wstring PipePathOf(const std::string& Name);

// Makes one instance of the pipe: message mode both ways, overlapped, remote clients refused,
// created with kPipeAccessRules. First adds FILE_FLAG_FIRST_PIPE_INSTANCE, so the call fails
// when any instance of the name exists already (a running server, or another process that
// took the name first). Invalid, with the Windows error in GetLastError, on failure.
platform::UniqueHandle CreatePipeInstance(const std::string& Name, bool First);

}  // namespace tarnwick::pipes::win32
