// Joins Wine's desktop and ends: a program with a window would do the same at its start.
#include <windows.h>

int main() {
  return GetDesktopWindow() ? 0 : 1;
}
