#pragma once

// Text and screenshot comparison. Both entry points are pure: they keep no
// state, touch no browser and run on the calling thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::diff {

// ---------------------------------------------------------------------------
// Text diff

struct SnapshotDiff {
    std::string diff;              // unified diff; empty when the texts are identical
    std::uint64_t additions = 0;   // lines only in `after`
    std::uint64_t removals = 0;    // lines only in `before`
    std::uint64_t unchanged = 0;   // lines common to both
    bool changed = false;          // additions or removals is not zero
};

// Line diff (Myers, no time limit) of two texts with a unified rendering
// ("--- before" / "+++ after", 3 lines of context). Lines end after "\n",
// "\r\n" or a lone "\r" and keep their terminator. Never fails.
SnapshotDiff diff_snapshots(std::string_view before, std::string_view after);

// ---------------------------------------------------------------------------
// Screenshot diff

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DimensionMismatch {
    Dimensions expected;  // the baseline's size
    Dimensions actual;    // the current image's size
};

struct ScreenshotDiff {
    // Mask image (differing pixels red, the rest a dimmed grey of the
    // baseline) as PNG; present only when at least one pixel differs.
    std::optional<std::vector<std::uint8_t>> diff_image_png;
    // Present only when the two images differ in size.
    std::optional<DimensionMismatch> dimension_mismatch;
    std::uint64_t total_pixels = 0;      // baseline width x height
    std::uint64_t different_pixels = 0;
    double mismatch_percentage = 0.0;    // different / total x 100
    bool matched = false;                // no pixel differs (false on a size mismatch)
};

// Decodes two encoded images (PNG, JPEG or GIF, recognised by content) and
// compares them pixel by pixel on RGB (alpha ignored). A pixel differs when
// its RGB distance is strictly greater than threshold x 255 x sqrt(3). The
// threshold is not clamped; NaN is rejected. Failures are plain English
// texts: "Invalid threshold: NaN", "Failed to decode baseline image: ...",
// "Failed to decode current image: ...", "Failed to encode diff image: ...".
std::expected<ScreenshotDiff, std::string> diff_screenshot(std::span<const std::uint8_t> baseline,
                                                           std::span<const std::uint8_t> current,
                                                           double threshold);

// ---------------------------------------------------------------------------
// Image codecs used by the screenshot diff

// 8-bit RGBA pixels, row by row, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Largest image accepted by the decoders, in pixels: 16384 x 16384, i.e.
// 1 GiB of RGBA. Larger headers are refused before any pixel memory is
// allocated, so a few hostile bytes cannot demand gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// Decodes PNG, JPEG or GIF (the first frame, on its logical screen) from
// memory into 8-bit RGBA. The error text is the decoder's own message.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data);

// Encodes 8-bit RGBA pixels (width x height x 4 bytes) as PNG.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba);

}  // namespace tarnwick::diff
