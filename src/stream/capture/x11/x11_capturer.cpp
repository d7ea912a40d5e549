#include "stream/capture/x11/x11_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "stream/capture/layout.h"
#include "stream/capture/pixel_convert.h"
#include "platform/x11/x11_display.h"

namespace qrd {
namespace {

constexpr const char* kUnreadable = "screen unreadable";

struct ImageDeleter {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// An image header over memory someone else owns (a part of a segment).
struct PartDeleter {
  void operator()(XImage* img) const {
    if (!img) return;
    img->data = nullptr;
    XDestroyImage(img);
  }
};
using PartPtr = std::unique_ptr<XImage, PartDeleter>;

// One shared-memory image of a fixed size, reused from frame to frame.
class ShmImage {
 public:
  ShmImage(Display* d, Visual* visual, int depth, int w, int h) : d_(d) {
    x11::ErrorTrap trap(d);
    img_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                           static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img_) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * img_->height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* mem = shmat(info_.shmid, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      return;
    }
    info_.shmaddr = img_->data = static_cast<char*>(mem);
    info_.readOnly = False;
    attached_ = XShmAttach(d, &info_) && !trap.failed();
    // Marked for removal now, so the segment goes with the last detach even
    // if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ShmImage() {
    if (attached_ && !x11::connection_lost(d_)) {
      XShmDetach(d_, &info_);
      XSync(d_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (img_) {
      img_->data = nullptr;
      XDestroyImage(img_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool usable() const { return attached_; }
  XImage* image() const { return img_; }

  // Writes every page once, so the first capture does not fault them in.
  void touch() {
    if (attached_) std::memset(img_->data, 0, std::size_t(img_->bytes_per_line) * img_->height);
  }

  // Reads the w × h area of `root` at (x, y) into the segment's start, rows
  // packed as the server pads them; the image that describes them, or null.
  PartPtr read_part(Window root, Visual* visual, int depth, int x, int y, int w, int h) {
    PartPtr part(XShmCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, img_->data, &info_,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (!part) return nullptr;
    x11::ErrorTrap trap(d_);
    const bool got = XShmGetImage(d_, root, part.get(), x, y, AllPlanes) && !trap.failed();
    if (!got) return nullptr;
    return part;
  }
  int width() const { return img_ ? img_->width : 0; }
  int height() const { return img_ ? img_->height : 0; }

 private:
  Display* d_;
  XImage* img_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

PixelLayout layout_of(const XImage* img) {
  return {std::uint32_t(img->bits_per_pixel), img->byte_order == MSBFirst, std::uint32_t(img->red_mask),
          std::uint32_t(img->green_mask), std::uint32_t(img->blue_mask)};
}

// How the server hands out images of the root window, from its visual; nothing
// for a visual without fixed channel masks (palette and grey visuals).
std::optional<PixelConverter> root_converter(Display* d) {
  XWindowAttributes root{};
  if (!XGetWindowAttributes(d, DefaultRootWindow(d), &root) || !root.visual) return std::nullopt;
  const Visual* v = root.visual;
  if (v->c_class != TrueColor && v->c_class != DirectColor) return std::nullopt;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  std::uint32_t bpp = 0;
  for (int i = 0; formats && i < count; ++i) {
    if (formats[i].depth == root.depth) bpp = std::uint32_t(formats[i].bits_per_pixel);
  }
  if (formats) XFree(formats);
  return PixelConverter::make({bpp, ImageByteOrder(d) == MSBFirst, std::uint32_t(v->red_mask),
                               std::uint32_t(v->green_mask), std::uint32_t(v->blue_mask)});
}

std::int32_t round_i32(double v) {
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

// Draws a premultiplied ARGB cursor image with its top-left corner at (x, y).
void blend_cursor(Frame& f, const XFixesCursorImage& c, std::int32_t x, std::int32_t y) {
  for (int row = 0; row < c.height; ++row) {
    const std::int64_t ty = std::int64_t{y} + row;
    if (ty < 0 || ty >= f.height) continue;
    for (int col = 0; col < c.width; ++col) {
      const std::int64_t tx = std::int64_t{x} + col;
      if (tx < 0 || tx >= f.width) continue;
      // XFixes hands 32-bit pixels in longs.
      const auto argb = static_cast<std::uint32_t>(c.pixels[std::size_t(row) * c.width + col]);
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* p = f.pixels.data() + (ty * f.width + tx) * 4;
      const std::uint32_t inv = 255 - a;
      p[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xff) + (p[0] * inv + 127) / 255));
      p[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 8) & 0xff) + (p[1] * inv + 127) / 255));
      p[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 16) & 0xff) + (p[2] * inv + 127) / 255));
    }
  }
}

std::vector<MonitorRect> monitors_of(Display* d, bool randr) {
  std::vector<MonitorRect> out;
  const Window root = DefaultRootWindow(d);
  if (randr) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; info && i < n; ++i) {
      out.push_back({double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)});
    }
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, root, &attrs)) {
      out.push_back({double(attrs.x), double(attrs.y), double(attrs.width), double(attrs.height)});
    }
  }
  return out;
}

bool has_randr(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

struct Box {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) × [y0, y1)
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
  Box clip(const Box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  bool operator==(const Box&) const = default;
  Box span(const Box& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
};

// Copies the pixels of box b (clipped to the frame) out of the frame into
// `out`, or back from `in`.
void save_box(const Frame& f, const Box& b, std::vector<std::uint8_t>& out) {
  out.clear();
  for (std::int64_t y = b.y0; y < b.y1; ++y) {
    const std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + std::size_t(b.x0)) * 4;
    out.insert(out.end(), p, p + std::size_t(b.x1 - b.x0) * 4);
  }
}
void restore_box(Frame& f, const Box& b, const std::vector<std::uint8_t>& in) {
  const std::size_t row = std::size_t(b.x1 - b.x0) * 4;
  for (std::int64_t y = b.y0; y < b.y1 && !b.empty(); ++y) {
    std::memcpy(f.pixels.data() + (std::size_t(y) * f.width + std::size_t(b.x0)) * 4,
                in.data() + std::size_t(y - b.y0) * row, row);
  }
}

struct CursorImageFree {
  void operator()(XFixesCursorImage* c) const {
    if (c) XFree(c);
  }
};
using CursorImagePtr = std::unique_ptr<XFixesCursorImage, CursorImageFree>;

// Above this many damaged rectangles on a monitor, their bounding box is
// read in one request instead.
constexpr std::size_t kMaxPartReads = 8;

// Owned by the stream thread, with its own display connection. Keeps, for
// the life of the capturer, each monitor's image as last read and the frame
// handed out (`frame_`, the scaled desktop with the cursor drawn over it, the
// pixels under the cursor kept aside). With XDamage, a capture reads, scales
// and redraws only what changed since the last one; the frame is the same as
// a capture of everything would give.
class X11Capturer : public Capturer {
 public:
  X11Capturer(x11::DisplayPtr display, bool randr, DesktopLayout layout, PixelConverter converter)
      : d_(std::move(display)), randr_(randr), layout_(std::move(layout)), converter_(std::move(converter)) {
    Display* d = d_.get();
    shm_ = XShmQueryExtension(d);
    int event_base = 0, error_base = 0;
    xfixes_ = XFixesQueryExtension(d, &event_base, &error_base);
    int major = 0, minor = 0;
    if (xfixes_ && XDamageQueryExtension(d, &damage_event_, &error_base) && XDamageQueryVersion(d, &major, &minor)) {
      x11::ErrorTrap trap(d);
      damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      parts_ = XFixesCreateRegion(d, nullptr, 0);
      if (trap.failed()) damage_ = 0;
    }
    prepare();
  }

  ~X11Capturer() override {
    if (damage_) XDamageDestroy(d_.get(), damage_);
    if (parts_) XFixesDestroyRegion(d_.get(), parts_);
    sources_.clear();
  }

  const DesktopLayout& layout() const override { return layout_; }
  FrameRect last_change() const override { return change_; }

  Result<const Frame*, CaptureError> capture_frame() override {
    Display* d = d_.get();
    const auto rects = monitors_of(d, randr_);
    const DesktopLayout before = layout_;
    if (auto refreshed = refresh_layout(layout_, rects); !refreshed) return make_err(refreshed.error());
    if (!(layout_ == before)) prepare();
    // Read again after a failed capture: the root window may have changed.
    if (!valid_) root_ok_ = XGetWindowAttributes(d, DefaultRootWindow(d), &root_);

    if (!root_ok_) return make_err(CaptureError::failed(kUnreadable));
    const XWindowAttributes& root = root_;
    // The cursor first: its reply comes after the damage notices of all that
    // was drawn before it, so none of that is missed below.
    CursorImagePtr image(xfixes_ ? XFixesGetCursorImage(d) : nullptr);
    const Cursor cursor = cursor_of(image.get());
    // What changed since the last capture; taken before reading, so a change
    // made while we read is read again next time.
    std::vector<Box> damaged;
    const bool all = !damage_ || !valid_ || !shared_reads(root);
    if (damage_) damaged = take_damage(all);

    // The cursor comes off the frame before anything under it may change.
    const bool redraw = all || !damaged.empty() || !(cursor == cursor_);
    Box touched;
    if (redraw) touched = undraw_cursor();

    // Every monitor is copied even after one has failed, as one frame.
    bool ok = true;
    for (std::size_t i = 0; i < layout_.monitors.size(); ++i) {
      ok = update_monitor(root, layout_.monitors[i], sources_[i], all, damaged, touched) && ok;
    }
    valid_ = ok;
    if (!ok) return make_err(CaptureError::failed(kUnreadable));
    if (redraw && image) touched = touched.span(draw_cursor(*image, cursor));
    touched = touched.clip({0, 0, frame_.width, frame_.height});
    // After a full read the gaps may have changed too, from another layout.
    if (all) {
      change_ = {0, 0, frame_.width, frame_.height};
    } else if (touched.empty()) {
      change_ = {};
    } else {
      change_ = {std::uint32_t(touched.x0), std::uint32_t(touched.y0), std::uint32_t(touched.x1),
                 std::uint32_t(touched.y1)};
    }
    return &frame_;
  }

 private:
  // One monitor's image as last read: in the shared segment when the server's
  // format is BGRX, else converted into `converted`.
  struct Source {
    std::unique_ptr<ShmImage> image;    // the whole monitor
    std::unique_ptr<ShmImage> staging;  // damaged parts, read before they are copied in
    std::vector<std::uint8_t> converted;
  };

  // The buffers of the current layout, made and touched now rather than at
  // the first capture; the gaps between monitors stay opaque black.
  void prepare() {
    valid_ = false;
    const std::size_t bytes = std::size_t{layout_.out_w} * layout_.out_h * 4;
    if (frame_.pixels.size() != bytes) frame_.pixels.assign(bytes, 0);
    frame_.width = layout_.out_w;
    frame_.height = layout_.out_h;
    for (std::size_t p = 0; p < bytes; p += 4) std::memcpy(&frame_.pixels[p], "\0\0\0\xff", 4);
    cursor_ = {};
    if (sources_.size() != layout_.monitors.size()) sources_.clear();
    sources_.resize(layout_.monitors.size());
    // The root window's size and visual change only with the layout.
    Display* d = d_.get();
    root_ok_ = XGetWindowAttributes(d, DefaultRootWindow(d), &root_);
    if (!shm_ || !root_ok_) return;
    const XWindowAttributes& root = root_;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const MonitorMap& m = layout_.monitors[i];
      const int w = round_i32(m.src_w), h = round_i32(m.src_h);
      if (w <= 0 || h <= 0) continue;
      Source& s = sources_[i];
      for (auto* img : {&s.image, &s.staging}) {
        if (*img && (*img)->width() == w && (*img)->height() == h) continue;
        *img = std::make_unique<ShmImage>(d, root.visual, root.depth, w, h);
        (*img)->touch();
      }
    }
  }

  // Whether every monitor is read through shared memory, so that only its
  // damaged parts need reading; otherwise it is read whole, every time.
  bool shared_reads(const XWindowAttributes& root) const {
    if (!shm_) return false;
    for (std::size_t i = 0; i < layout_.monitors.size(); ++i) {
      const MonitorMap& m = layout_.monitors[i];
      const int x = round_i32(m.src_x), y = round_i32(m.src_y);
      const int w = round_i32(m.src_w), h = round_i32(m.src_h);
      if (x < 0 || y < 0 || std::int64_t{x} + w > root.width || std::int64_t{y} + h > root.height) return false;
      if (!sources_[i].image || !sources_[i].image->usable()) return false;
    }
    return true;
  }

  // The damaged rectangles since the last call, in root coordinates. The
  // server sends one notice when its damage turns non-empty; without one the
  // damage is empty and is not asked for, unless `always`.
  std::vector<Box> take_damage(bool always) {
    Display* d = d_.get();
    bool notified = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      notified = notified || ev.type == damage_event_ + XDamageNotify;
    }
    if (!notified && !always) return {};
    XDamageSubtract(d, damage_, None, parts_);
    int n = 0;
    XRectangle* r = XFixesFetchRegion(d, parts_, &n);
    std::vector<Box> out;
    for (int i = 0; r && i < n; ++i) out.push_back({r[i].x, r[i].y, r[i].x + r[i].width, r[i].y + r[i].height});
    if (r) XFree(r);
    return out;
  }

  // Brings one monitor's part of frame_ up to date (the cursor off); `changed` grows by the
  // output rows that were redrawn.
  bool update_monitor(const XWindowAttributes& root, const MonitorMap& m, Source& s, bool all,
                      const std::vector<Box>& damaged, Box& changed) {
    const int x = round_i32(m.src_x), y = round_i32(m.src_y);
    const int w = round_i32(m.src_w), h = round_i32(m.src_h);
    if (w <= 0 || h <= 0) return false;
    const Box dst{m.dst_x, m.dst_y, std::int64_t{m.dst_x} + m.dst_w, std::int64_t{m.dst_y} + m.dst_h};
    const bool inside = x >= 0 && y >= 0 && std::int64_t{x} + w <= root.width && std::int64_t{y} + h <= root.height;
    // The server cannot share memory with us: read by copy from now on.
    if (shm_ && inside && !(s.image && s.image->usable())) shm_ = false;
    if (!shm_ || !inside) {
      changed = changed.span(dst);
      return copy_monitor_by_request(root, m, x, y, w, h);
    }
    // The damage on this monitor, in its own coordinates.
    const Box monitor{x, y, std::int64_t{x} + w, std::int64_t{y} + h};
    std::vector<Box> parts;
    std::int64_t area = 0;
    if (!all) {
      for (const Box& b : damaged) {
        const Box c = b.clip(monitor);
        if (c.empty()) continue;
        parts.push_back({c.x0 - x, c.y0 - y, c.x1 - x, c.y1 - y});
        area += c.area();
      }
      if (parts.empty()) return true;
    }
    if (all || area * 2 > monitor.area()) {
      if (!read_whole(s, x, y, w, h)) return false;
      parts = {{0, 0, w, h}};
    } else {
      if (parts.size() > kMaxPartReads) {
        Box box;
        for (const Box& b : parts) box = box.span(b);
        parts = {box};
      }
      for (const Box& b : parts) {
        if (!read_part(root, s, x, y, w, b)) return false;
      }
    }
    const auto [data, stride] = mirror(s, w);
    if (m.dst_w == w && m.dst_h == h) {
      // Unscaled: the changed pixels themselves, made opaque on the way.
      for (const Box& b : parts) {
        for (std::int64_t row = b.y0; row < b.y1; ++row) {
          const std::uint8_t* in = data + std::size_t(row) * stride + std::size_t(b.x0) * 4;
          std::uint8_t* out = frame_.pixels.data() +
                              ((std::size_t(m.dst_y) + std::size_t(row)) * frame_.width + std::size_t(m.dst_x + b.x0)) * 4;
          for (std::int64_t i = 0; i < b.x1 - b.x0; ++i) {
            std::uint32_t px;
            std::memcpy(&px, in + i * 4, 4);
            px |= 0xFF000000u;
            std::memcpy(out + i * 4, &px, 4);
          }
        }
        changed = changed.span({dst.x0 + b.x0, dst.y0 + b.y0, dst.x0 + b.x1, dst.y0 + b.y1});
      }
      return true;
    }
    // The output rows whose source rows changed, one row wider each way than
    // the filter needs, and each redone whole.
    std::int64_t r0 = h, r1 = 0;
    for (const Box& b : parts) r0 = std::min(r0, b.y0), r1 = std::max(r1, b.y1);
    const std::int64_t l0 = std::max<std::int64_t>(0, r0 * m.dst_h / h - 1);
    const std::int64_t l1 = std::min<std::int64_t>(m.dst_h, (r1 * m.dst_h + h - 1) / h + 1);
    area_scale_rows(data, std::uint32_t(w), std::uint32_t(h), stride, frame_, m.dst_x, m.dst_y, std::uint32_t(m.dst_w),
                    std::uint32_t(m.dst_h), std::uint32_t(l0), std::uint32_t(l1));
    changed = changed.span({dst.x0, dst.y0 + l0, dst.x1, dst.y0 + l1});
    return true;
  }

  // The monitor's BGRA pixels as last read, and their row length in bytes.
  std::pair<const std::uint8_t*, std::size_t> mirror(const Source& s, int w) const {
    if (converter_.is_bgrx()) {
      const XImage* img = s.image->image();
      return {reinterpret_cast<const std::uint8_t*>(img->data), std::size_t(img->bytes_per_line)};
    }
    return {s.converted.data(), std::size_t(w) * 4};
  }

  bool read_whole(Source& s, int x, int y, int w, int h) {
    Display* d = d_.get();
    x11::ErrorTrap trap(d);
    if (!XShmGetImage(d, DefaultRootWindow(d), s.image->image(), x, y, AllPlanes) || trap.failed()) return false;
    const XImage* img = s.image->image();
    if (!converter_for(img)) return false;
    if (!converter_.is_bgrx()) {
      s.converted.resize(std::size_t(w) * std::size_t(h) * 4);
      converter_.convert(reinterpret_cast<const std::uint8_t*>(img->data), std::size_t(img->bytes_per_line),
                         std::uint32_t(w), std::uint32_t(h), s.converted.data(), std::size_t(w) * 4);
    }
    return true;
  }

  // Reads the part b (monitor coordinates) through the staging segment and
  // copies it into the monitor's image.
  bool read_part(const XWindowAttributes& root, Source& s, int x, int y, int w, const Box& b) {
    if (!s.staging || !s.staging->usable()) return false;
    const int bw = int(b.x1 - b.x0), bh = int(b.y1 - b.y0);
    PartPtr part = s.staging->read_part(DefaultRootWindow(d_.get()), root.visual, root.depth, x + int(b.x0),
                                        y + int(b.y0), bw, bh);
    // A part in another format than the image it goes into fails this
    // capture; the next one reads everything again.
    if (!part || layout_of(part.get()) != converter_.layout()) return false;
    const auto* in = reinterpret_cast<const std::uint8_t*>(part->data);
    if (converter_.is_bgrx()) {
      XImage* img = s.image->image();
      for (int row = 0; row < bh; ++row) {
        std::memcpy(img->data + std::size_t(b.y0 + row) * img->bytes_per_line + std::size_t(b.x0) * 4,
                    in + std::size_t(row) * part->bytes_per_line, std::size_t(bw) * 4);
      }
    } else {
      const std::size_t stride = std::size_t(w) * 4;
      converter_.convert(in, std::size_t(part->bytes_per_line), std::uint32_t(bw), std::uint32_t(bh),
                         s.converted.data() + std::size_t(b.y0) * stride + std::size_t(b.x0) * 4, stride);
    }
    return true;
  }

  // XGetImage path: the part of the monitor on the root window is read into
  // a black monitor-sized buffer, the whole monitor every time.
  bool copy_monitor_by_request(const XWindowAttributes& root, const MonitorMap& m, int x, int y, int w, int h) {
    Display* d = d_.get();
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = int(std::min<std::int64_t>(std::int64_t{x} + w, root.width));
    const int y1 = int(std::min<std::int64_t>(std::int64_t{y} + h, root.height));
    if (x0 >= x1 || y0 >= y1) return false;
    x11::ErrorTrap trap(d);
    ImagePtr img(XGetImage(d, DefaultRootWindow(d), x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes,
                           ZPixmap));
    if (trap.failed() || !img || !converter_for(img.get())) return false;
    std::vector<std::uint8_t> buf(std::size_t(w) * std::size_t(h) * 4);
    converter_.convert(reinterpret_cast<const std::uint8_t*>(img->data), std::size_t(img->bytes_per_line),
                       std::uint32_t(x1 - x0), std::uint32_t(y1 - y0),
                       buf.data() + (std::size_t(y0 - y) * w + (x0 - x)) * 4, std::size_t(w) * 4);
    area_scale(buf.data(), std::uint32_t(w), std::uint32_t(h), std::size_t(w) * 4, frame_, m.dst_x, m.dst_y,
               std::uint32_t(m.dst_w), std::uint32_t(m.dst_h));
    return true;
  }

  // The converter for this image's format; the visual's, unless the server
  // handed out another format. False when the image cannot be read.
  bool converter_for(const XImage* img) {
    const PixelLayout l = layout_of(img);
    if (l == converter_.layout()) return true;
    auto c = PixelConverter::make(l);
    if (!c) return false;
    converter_ = std::move(*c);
    return true;
  }

  // Where the cursor was drawn and what it looked like, to tell when it must
  // be drawn again.
  struct Cursor {
    Box box;  // in frame_; empty when none is drawn
    short x = 0, y = 0;
    unsigned short xhot = 0, yhot = 0;
    unsigned long serial = 0;
    bool operator==(const Cursor&) const = default;
  };

  Cursor cursor_of(const XFixesCursorImage* c) const {
    if (!c) return {};
    const std::int32_t x = round_i32((double(c->x) - c->xhot - layout_.origin_x) * layout_.scale);
    const std::int32_t y = round_i32((double(c->y) - c->yhot - layout_.origin_y) * layout_.scale);
    return {{x, y, std::int64_t{x} + c->width, std::int64_t{y} + c->height}, c->x, c->y, c->xhot, c->yhot,
            c->cursor_serial};
  }

  // Puts back the pixels under the cursor; the area they cover.
  Box undraw_cursor() {
    const Box b = cursor_.box.clip({0, 0, frame_.width, frame_.height});
    if (!b.empty()) restore_box(frame_, b, under_);
    cursor_ = {};
    return b;
  }

  // The cursor at the scaled position of its top-left corner, at its own size,
  // the pixels under it kept first; the area it covers. Failures only leave
  // the cursor out.
  Box draw_cursor(const XFixesCursorImage& c, const Cursor& where) {
    const Box b = where.box.clip({0, 0, frame_.width, frame_.height});
    if (!b.empty()) save_box(frame_, b, under_);
    blend_cursor(frame_, c, std::int32_t(where.box.x0), std::int32_t(where.box.y0));
    cursor_ = where;
    return b;
  }

  x11::DisplayPtr d_;
  bool randr_;
  bool shm_ = false;
  bool xfixes_ = false;
  int damage_event_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  DesktopLayout layout_;
  PixelConverter converter_;
  std::vector<Source> sources_;  // one per monitor
  bool valid_ = false;           // frame_ holds every monitor as of the last capture
  XWindowAttributes root_{};
  bool root_ok_ = false;
  Frame frame_;
  Cursor cursor_;                    // as drawn in frame_; empty box when none is
  std::vector<std::uint8_t> under_;  // frame_'s pixels under the cursor
  FrameRect change_;  // of the last frame
};

}  // namespace

std::vector<MonitorRect> x11_monitors() {
  auto d = x11::open_display();
  if (!d) return {};
  return monitors_of(d.get(), has_randr(d.get()));
}

CapturerResult open_x11_capturer(std::uint32_t long_side) {
  auto d = x11::open_display();
  if (!d) return make_err(CaptureError::no_display());
  auto converter = root_converter(d.get());
  if (!converter) return make_err(CaptureError::unsupported());
  const bool randr = has_randr(d.get());
  const auto rects = monitors_of(d.get(), randr);
  auto layout = compute_layout(rects, long_side);
  if (!layout) return make_err(CaptureError::no_display());
  return std::unique_ptr<Capturer>(new X11Capturer(std::move(d), randr, std::move(*layout), std::move(*converter)));
}

CapturerResult open_capturer(std::uint32_t long_side) { return open_x11_capturer(long_side); }

}  // namespace qrd
