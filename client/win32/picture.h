#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarnwick::win32ui {

// A picture file (PNG, GIF frame) decoded by the Windows Imaging Component into a 32-bit
// premultiplied bitmap, drawn with its transparency. COM must be initialised on the thread.
class Picture {
 public:
  Picture() = default;
  ~Picture();
  Picture(Picture&& other) noexcept;
  Picture& operator=(Picture&& other) noexcept;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // The file's first frame, scaled to width x height when both are given and differ from the
  // picture's own size (the window at 150 % or 200 %). Empty when the file cannot be read.
  static Picture Load(const std::wstring& path, int width = 0, int height = 0);
  // Every frame of an animation (GIF), each scaled like Load.
  static std::vector<Picture> LoadFrames(const std::wstring& path, int width = 0, int height = 0);

  bool Empty() const { return bitmap_ == nullptr; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Draws it with its top left corner at (x, y), blended over what is there.
  void Draw(HDC dc, int x, int y) const;

 private:
  friend struct PictureMaker;
  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tarnwick::win32ui
