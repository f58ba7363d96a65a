/*
 * Captures a window as it is drawn on screen and saves it as a PNG file. SaveWindowPng copies the
 * screen pixels under the window's rectangle, frame included, into a GDI bitmap. WritePng then
 * encodes that bitmap through the Windows Imaging Component chain of factory, source bitmap, file
 * stream, PNG encoder and one frame. Each COM object sits in a ComRef, so an early return after
 * any failed step still releases what was made, and the caller just gets false.
 */
#include "tests/integration/win32_view/window_capture.h"

#include <wincodec.h>

namespace tarnwick::test {

namespace {

// Holds one COM interface and releases it on destruction; operator& hands the empty slot to a
// creation call, so each ComRef is meant to be filled once.
template <class T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

bool WritePng(HBITMAP bitmap, const std::wstring& path) {
  ComRef<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))))
    return false;
  ComRef<IWICBitmap> source;
  if (FAILED(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source)))
    return false;
  ComRef<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)))
    return false;
  ComRef<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
      FAILED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)))
    return false;
  ComRef<IWICBitmapFrameEncode> frame;
  if (FAILED(encoder->CreateNewFrame(&frame, nullptr)) || FAILED(frame->Initialize(nullptr)))
    return false;
  UINT width = 0, height = 0;
  source->GetSize(&width, &height);
  // SetPixelFormat takes this by pointer and may change it to the closest format the encoder
  // supports; WriteSource converts the source's pixels to it.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->SetSize(width, height)) || FAILED(frame->SetPixelFormat(&format)) ||
      FAILED(frame->WriteSource(source.p, nullptr)) || FAILED(frame->Commit()) ||
      FAILED(encoder->Commit()))
    return false;
  return true;
}

}  // namespace

bool SaveWindowPng(HWND window, const std::wstring& path) {
  RECT area;
  if (!GetWindowRect(window, &area)) return false;
  const int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  // Made compatible with the screen DC rather than the memory DC, since a fresh memory DC holds
  // only a one-pixel monochrome bitmap.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied =
      BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY) != FALSE;
  // Deselecting the bitmap before the DC is deleted lets WIC read it and DeleteObject free it
  // later.
  SelectObject(memory, old);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // The bitmap is freed whether the copy or the encoding failed or not.
  const bool written = copied && WritePng(bitmap, path);
  DeleteObject(bitmap);
  return written;
}

}  // namespace tarnwick::test
