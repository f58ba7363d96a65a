/*
 * Decodes image files through WIC into 32-bit premultiplied BGRA DIB sections and draws them with
 * per-pixel alpha. LoadFrames makes a factory and decoder, then turns each frame into a Picture
 * through PictureMaker::FromFrame, which scales if asked, converts the pixel format and copies the
 * rows into a new section. Load keeps only the first frame. Each Picture owns its bitmap handle: a
 * move hands it over and empties the source, and destruction deletes it. COM must be initialised
 * on the calling thread, or no factory is made and nothing loads.
 */
#include "client/win32/picture.h"

#include <wincodec.h>

#include <utility>

namespace tarnwick::win32ui {

namespace {

// Releases a COM interface when it goes.
template <class T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
  // Gives a creating call the slot to fill, so the ref releases whatever interface that call
  // returns.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

ComRef<IWICImagingFactory> Factory() {
  ComRef<IWICImagingFactory> factory;
  // A failed creation leaves the ref empty, which LoadFrames checks before going on.
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(&factory));
  return factory;
}

}  // namespace

// Declared here so the decoding helper can fill a Picture's private parts.
struct PictureMaker {
  static Picture FromFrame(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame, int width,
                           int height);
};

Picture PictureMaker::FromFrame(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame,
                                int width, int height) {
  Picture picture;
  UINT ownWidth = 0, ownHeight = 0;
  // A failed size query or a zero side gives an empty Picture, and LoadFrames stops at it.
  if (FAILED(frame->GetSize(&ownWidth, &ownHeight)) || ownWidth == 0 || ownHeight == 0)
    return picture;
  IWICBitmapSource* source = frame;
  ComRef<IWICBitmapScaler> scaler;
  // Scales only when both asked sides are positive and differ from the frame's own. For example,
  // 16x16 asked of a 32x32 frame scales with Fant, while a width of 0 keeps 32x32.
  if (width > 0 && height > 0 &&
      (static_cast<UINT>(width) != ownWidth || static_cast<UINT>(height) != ownHeight)) {
    if (FAILED(factory->CreateBitmapScaler(&scaler)) ||
        FAILED(scaler->Initialize(frame, width, height, WICBitmapInterpolationModeFant)))
      return picture;
    source = scaler.p;
    ownWidth = width;
    ownHeight = height;
  }
  ComRef<IWICFormatConverter> converter;
  // Premultiplied BGRA is the layout AlphaBlend expects with AC_SRC_ALPHA in Draw.
  if (FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(source, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom)))
    return picture;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(ownWidth);
  // With a negative height the rows run top-down, so CopyPixels writes them in the decoder's
  // order.
  info.bmiHeader.biHeight = -static_cast<LONG>(ownHeight);  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return picture;
  // For example, a 32x32 picture has 128-byte rows and needs a 4096-byte buffer.
  const UINT stride = ownWidth * 4;
  if (FAILED(
          converter->CopyPixels(nullptr, stride, stride * ownHeight, static_cast<BYTE*>(bits)))) {
    DeleteObject(bitmap);
    return picture;
  }
  picture.bitmap_ = bitmap;
  picture.width_ = static_cast<int>(ownWidth);
  picture.height_ = static_cast<int>(ownHeight);
  return picture;
}

Picture::~Picture() {
  if (bitmap_) DeleteObject(bitmap_);
}

Picture::Picture(Picture&& other) noexcept
    : bitmap_(std::exchange(other.bitmap_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Picture& Picture::operator=(Picture&& other) noexcept {
  if (this != &other) {
    if (bitmap_) DeleteObject(bitmap_);
    bitmap_ = std::exchange(other.bitmap_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

Picture Picture::Load(const std::wstring& path, int width, int height) {
  auto frames = LoadFrames(path, width, height);
  if (frames.empty()) return {};
  return std::move(frames.front());
}

std::vector<Picture> Picture::LoadFrames(const std::wstring& path, int width, int height) {
  std::vector<Picture> frames;
  auto factory = Factory();
  if (!factory) return frames;
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder)))
    return frames;
  UINT count = 0;
  if (FAILED(decoder->GetFrameCount(&count))) return frames;
  for (UINT i = 0; i < count; ++i) {
    ComRef<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(i, &frame))) break;
    Picture picture = PictureMaker::FromFrame(factory.p, frame.p, width, height);
    // Stops at the first frame that fails, so the vector keeps only the frames decoded before it.
    if (picture.Empty()) break;
    frames.push_back(std::move(picture));
  }
  return frames;
}

void Picture::Draw(HDC dc, int x, int y) const {
  if (!bitmap_) return;
  HDC source = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(source, bitmap_);
  // Constant alpha 255 leaves the source's own per-pixel alpha to decide the blending.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(dc, x, y, width_, height_, source, 0, 0, width_, height_, blend);
  SelectObject(source, old);
  DeleteDC(source);
}

}  // namespace tarnwick::win32ui
