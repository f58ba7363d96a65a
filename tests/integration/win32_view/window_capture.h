#pragma once

#include <windows.h>

#include <string>

namespace tarnwick::test {

// Saves what the screen shows of the window (frame included) as a PNG file; false when it
// cannot. The window must be on screen and in front.
bool SaveWindowPng(HWND window, const std::wstring& path);

}  // namespace tarnwick::test
