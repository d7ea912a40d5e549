#pragma once
// Laying monitors out as one scaled virtual desktop, and the frame resamplers.

#include <cstdint>
#include <optional>
#include <span>

#include "stream/capture/capturer.h"
#include "stream/capture/frame.h"
#include "util/result.h"

namespace qrd {

inline constexpr std::uint32_t kMaxOutputSide = 8192;

// The layout whose longer side is at most `limit` (never enlarged); nothing
// when there are no rectangles or their bounding box is empty. Edges rather
// than sizes are rounded, so adjacent monitors meet without gap or overlap.
std::optional<DesktopLayout> compute_layout(std::span<const MonitorRect> rects, std::uint32_t limit);

// Whether `rects` differ from the layout's source rectangles (count, order, values).
bool monitors_changed(const DesktopLayout& layout, std::span<const MonitorRect> rects);

// The per-frame monitor check: on a change, recomputes `layout` with the
// current long side (max(out_w, out_h)) when scaled, or 8192 when unscaled.
// NoDisplay, with `layout` untouched, when there are no rectangles or the new
// ones give no layout.
Result<void, CaptureError> refresh_layout(DesktopLayout& layout, std::span<const MonitorRect> rects);

// Integer box filter: resamples the sw × sh source (rows of `stride` bytes,
// BGRA) into the w × h rectangle at (x, y) of `target`, clipped to it, alpha
// 255. Writes nothing when a size is 0.
void downscale_frame(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
                     Frame& target, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);

// Area-averaging resampler for the capture path: each target pixel is the
// source area it covers, partial pixels weighted by their overlap, rounded
// (within two levels of the exact average up to 64 source pixels per target
// pixel on either axis); alpha 255. Same arguments as downscale_frame.
void area_scale(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
                Frame& target, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);

}  // namespace qrd
