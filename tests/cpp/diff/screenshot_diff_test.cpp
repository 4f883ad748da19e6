/*
 * Builds PNG, JPEG and GIF fixtures in memory with libpng, libjpeg and giflib, then feeds the
 * bytes to decode_image, encode_png and diff_screenshot and checks the results. The decoding tests
 * cover colour types, bit depths, interlacing, CMYK, GIF frames and transparency, all expected as
 * 8-bit RGBA, plus refusal of huge sizes and truncated or bit-flipped input. The diff tests cover
 * matching images in different containers, a size mismatch, the strict threshold on RGB distance,
 * the red-and-grey mask and the exact failure texts. The fixture encoders keep no state between
 * calls, so tests can be read in any order.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace tarnwick::diff {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Fixture encoders ------------------------------------------------------

struct PngSpec {
    // Describes one PNG for make_png; samples must hold width * height * channels_of(color_type)
    // values at the bit depth, or make_png's samples.at throws. palette and trns are only written
    // when non-empty.
    std::uint32_t width, height;
    int color_type;
    int bit_depth;
    // Each value must fit the bit depth, e.g. 0..15 for 4-bit grey, or the shifts in make_png
    // spill into neighbouring samples.
    std::vector<std::uint16_t> samples;  // row-major, channels of the colour type
    std::vector<png_color> palette = {};
    std::vector<png_byte> trns = {};
    bool interlaced = false;
};

// A palette image stores one index per pixel, so it counts as one channel; the default case covers
// RGB_ALPHA and any other value.
int channels_of(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// libpng write callback: the io pointer is the Bytes given to png_set_write_fn, so every encoded
// block is appended to that vector.
void append_bytes(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Only PODs and pre-built buffers live in the setjmp frame.
bool write_png_rows(const PngSpec& s, std::vector<png_bytep>& rows, Bytes& out) {
    // If libpng hits an error it longjmps back to the setjmp below with a nonzero value; the
    // structs are freed and false makes make_png's EXPECT_TRUE fail.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // Output goes to append_bytes with out as its io pointer; no flush callback is needed for a
    // vector.
    png_set_write_fn(png, &out, append_bytes, nullptr);
    // Adam7 is chosen only when interlaced is set; png_write_image then does the pass ordering
    // itself from full rows, so make_png packs rows the same way in both cases.
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
    // Palette images take one alpha per palette index here; indices past the end of trns stay
    // opaque, which is why the 2-entry tRNS case expects alpha 255 for index 2.
    if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Packs the samples into PNG rows: two bytes high byte first at depth 16, one byte at depth 8, and
// several samples per byte, first sample in the highest bits, below 8.
Bytes make_png(const PngSpec& s) {
    const int channels = channels_of(s.color_type);
    // Rows are rounded up to whole bytes: 3 pixels of 1-bit grey are 3 bits, so row_bytes is 1.
    const std::size_t row_bits = static_cast<std::size_t>(s.width) * channels * s.bit_depth;
    const std::size_t row_bytes = (row_bits + 7) / 8;
    // Zero-filled because sub-byte samples are ORed into their byte rather than assigned.
    std::vector<png_byte> packed(row_bytes * s.height, 0);
    // i runs on across rows, so samples is read as one row-major sequence.
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        png_byte* row = packed.data() + y * row_bytes;
        for (std::size_t k = 0; k < s.width * static_cast<std::size_t>(channels); ++k, ++i) {
            const std::uint16_t v = s.samples.at(i);
            if (s.bit_depth == 16) {
                row[2 * k] = static_cast<png_byte>(v >> 8);
                row[2 * k + 1] = static_cast<png_byte>(v);
            } else if (s.bit_depth == 8) {
                row[k] = static_cast<png_byte>(v);
            } else {
                // bit is the sample's bit offset in the row; the shift puts it MSB-first. For
                // 4-bit, k = 1 gives bit 4 and shift 8 - 4 - 4 = 0, the low nibble; for 1-bit, k =
                // 0 gives shift 7.
                const std::size_t bit = k * s.bit_depth;
                row[bit / 8] |= static_cast<png_byte>(v << (8 - s.bit_depth - bit % 8));
            }
        }
    }
    // Row pointers point into packed, which stays alive until write_png_rows returns.
    std::vector<png_bytep> rows(s.height);
    for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = packed.data() + y * row_bytes;
    Bytes out;
    // A libpng failure marks the test failed but still returns whatever bytes were written.
    EXPECT_TRUE(write_png_rows(s, rows, out));
    return out;
}

// Alpha defaults to 255, so three-value initialisers such as {10, 20, 30} are opaque and match
// decoded RGB images.
struct Rgba {
    std::uint8_t r, g, b, a = 255;
};

// px must hold w * h entries in row-major order; the image is 8-bit RGBA.
Bytes rgba_png(std::uint32_t w, std::uint32_t h, const std::vector<Rgba>& px) {
    PngSpec s{w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}};
    for (const Rgba& p : px) s.samples.insert(s.samples.end(), {p.r, p.g, p.b, p.a});
    return make_png(s);
}

Bytes solid_png(std::uint32_t w, std::uint32_t h, Rgba colour) {
    return rgba_png(w, h, std::vector<Rgba>(static_cast<std::size_t>(w) * h, colour));
}

// Writes a JPEG of uniform colour: pixel holds one value per component in space, copied to every
// position. The library allocates the output buffer, and it is copied into Bytes before being
// freed.
Bytes make_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int components,
                const std::vector<std::uint8_t>& pixel, bool progressive = false) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest sets buffer and size when compression finishes, so they are read only after
    // jpeg_finish_compress.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    // jpeg_set_defaults reads in_color_space, so the colour space and component count must be set
    // before it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    // The simple progression script makes the file progressive, a separate decode path from
    // baseline.
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row;
    // Every scanline is the same, so one row of w copies of pixel is built once and written height
    // times.
    for (std::uint32_t x = 0; x < w; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&c);
    return out;
}

// One GIF image inside the logical screen; indices holds width * height palette indices, and
// make_gif reorders the rows when interlaced is set.
struct GifFrame {
    int left, top, width, height;
    std::vector<GifByteType> indices;  // in display row order
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlaced = false;
};

// giflib output callback: UserData is the Bytes passed to EGifOpen; returning length reports the
// whole block as written.
int append_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// Writes a GIF89 with one global colour map and, per frame, a graphics control extension followed
// by the image, so each frame can carry its own transparent index.
Bytes make_gif(int width, int height, const std::vector<GifColorType>& colours, const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_gif_bytes, &error);
    EXPECT_NE(gif, nullptr);
    // GIF89 is selected because graphics control extensions are not part of GIF87.
    EGifSetGifVersion(gif, true);
    // giflib colour maps take a power-of-two count; the callers pass 2, 4, 16 or 64 colours.
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
    for (const GifFrame& f : frames) {
        // No disposal, no user input, zero delay, and the frame's transparent index, or
        // NO_TRANSPARENT_COLOR.
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
        // No local colour map, so each frame draws from the global map.
        EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr), GIF_OK);
        std::vector<int> order;
        if (f.interlaced) {
            // GIF interlace passes start at rows 0, 4, 2, 1 with steps 8, 8, 4, 2; for height 11
            // the order is 0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9.
            const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p]) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            // indices is in display order, so row y is sliced at y * width whatever the write
            // order.
            std::vector<GifByteType> row(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
            EXPECT_EQ(EGifPutLine(gif, row.data(), f.width), GIF_OK);
        }
    }
    // Closing writes the trailer and frees gif; the colour map is freed separately just after.
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

// Turns Rgba values into the flat R, G, B, A byte layout decode_image returns, for direct
// comparison.
std::vector<std::uint8_t> flatten(const std::vector<Rgba>& px) {
    std::vector<std::uint8_t> out;
    for (const Rgba& p : px) out.insert(out.end(), {p.r, p.g, p.b, p.a});
    return out;
}

// Copies the text without its terminating NUL.
Bytes span_bytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// --- Decoding ----------------------------------------------------------------

TEST(DecodeImage, PngColourTypesAndDepthsBecomeRgba8) {
    struct Case {
        const char* name;
        PngSpec spec;
        std::vector<Rgba> expected;
    };
    // Expected values show the scaling to 8 bits: 1-bit 1 becomes 255, 4-bit 0x3 becomes 0x33
    // (times 17), and 16-bit n * 257 becomes n, so 65535 becomes 255 and 257 becomes 1. Images
    // without alpha decode opaque.
    const std::vector<Case> cases = {
        {"rgb 8", {2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}, {{10, 20, 30}, {40, 50, 60}}},
        {"rgba 8", {2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"grey 1 bit", {3, 1, PNG_COLOR_TYPE_GRAY, 1, {0, 1, 0}}, {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}}},
        {"grey 4 bit", {2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x3, 0xF}}, {{0x33, 0x33, 0x33}, {255, 255, 255}}},
        {"grey + alpha 8", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 50, 200, 255}},
         {{100, 100, 100, 50}, {200, 200, 200, 255}}},
        {"palette 2 bit with tRNS",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 2, {0, 1, 2}, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}, {0, 128}},
         {{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255}}},
        {"rgb 16", {2, 1, PNG_COLOR_TYPE_RGB, 16, {10 * 257, 20 * 257, 30 * 257, 65535, 0, 257}},
         {{10, 20, 30}, {255, 0, 1}}},
        {"rgba 16", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {257, 2 * 257, 3 * 257, 128 * 257}}, {{1, 2, 3, 128}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image(make_png(c.spec));
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, c.spec.width);
        EXPECT_EQ(image->height, c.spec.height);
        EXPECT_EQ(image->pixels, flatten(c.expected));
    }
}

// The fixed seed keeps the random pixels the same on every run, so a failure can be reproduced.
TEST(DecodeImage, InterlacedPngMatchesItsPixels) {
    // 9x9 reaches every Adam7 pass, including partial blocks.
    std::mt19937 rng(7);
    PngSpec spec{9, 9, PNG_COLOR_TYPE_RGB, 8, {}};
    std::vector<Rgba> expected;
    for (int i = 0; i < 81; ++i) {
        // Only r, g and b go into the RGB samples; expected keeps the default alpha 255 that an
        // image without alpha decodes to.
        Rgba p{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
        spec.samples.insert(spec.samples.end(), {p.r, p.g, p.b});
        expected.push_back(p);
    }
    spec.interlaced = true;
    const auto image = decode_image(make_png(spec));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->pixels, flatten(expected));
}

// JPEG is lossy, so channels are checked within 3 while alpha must be exactly 255. For the
// inverted CMYK cases the expected RGB is value * K / 255: 255 * 100 / 255 = 100.
TEST(DecodeImage, JpegColourSpacesBecomeOpaqueRgba) {
    struct Case {
        const char* name;
        J_COLOR_SPACE space;
        std::vector<std::uint8_t> pixel;
        Rgba expected;
        bool progressive;
    };
    // Adobe-marked CMYK (what libjpeg writes) stores inverted ink values.
    const std::vector<Case> cases = {
        {"rgb", JCS_RGB, {200, 100, 50}, {200, 100, 50}, false},
        {"rgb progressive", JCS_RGB, {20, 150, 250}, {20, 150, 250}, true},
        {"greyscale", JCS_GRAYSCALE, {120}, {120, 120, 120}, false},
        {"adobe cmyk", JCS_CMYK, {255, 128, 0, 255}, {255, 128, 0}, false},
        {"adobe cmyk with black", JCS_CMYK, {255, 255, 255, 100}, {100, 100, 100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image =
            decode_image(make_jpeg(16, 8, c.space, static_cast<int>(c.pixel.size()), c.pixel, c.progressive));
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_EQ(image->width, 16u);
        ASSERT_EQ(image->height, 8u);
        // Steps 4 bytes per pixel; breaking after the first failure keeps one bad case from
        // printing 128 failures.
        for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
            EXPECT_NEAR(image->pixels[i], c.expected.r, 3);
            EXPECT_NEAR(image->pixels[i + 1], c.expected.g, 3);
            EXPECT_NEAR(image->pixels[i + 2], c.expected.b, 3);
            EXPECT_EQ(image->pixels[i + 3], 255);
            if (HasFailure()) break;
        }
    }
}

// Traced: frame row 1 holds indices 0, 1, 2, 0 at x = 1..4, and x = 4 is off the screen, giving
// red, green, blue; row 2 holds 3, 2, 1, 1, where 3 is transparent, giving clear, blue, green.
// Screen row 0 is outside the frame and stays (0, 0, 0, 0).
TEST(DecodeImage, GifFirstFrameDrawnOnTransparentScreen) {
    const std::vector<GifColorType> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // Frame 1 sits at (1,1) with index 3 transparent and runs one column off
    // the 4x3 screen; frame 2 would paint everything green and must be ignored.
    const Bytes gif = make_gif(4, 3, colours,
                               {{1, 1, 4, 2, {0, 1, 2, 0, 3, 2, 1, 1}, 3},
                                {0, 0, 4, 3, std::vector<GifByteType>(12, 1)}});
    const auto image = decode_image(gif);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width, 4u);
    ASSERT_EQ(image->height, 3u);
    const Rgba clear{0, 0, 0, 0}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    EXPECT_EQ(image->pixels, flatten({clear, clear, clear, clear,  //
                                      clear, red, green, blue,     //
                                      clear, clear, blue, green}));
}

// Colour i has red i * 16 and row y holds index y, so the decoded red of row y must be y * 16 if
// interlaced rows are put back in display order.
TEST(DecodeImage, InterlacedGifRowsLandInDisplayOrder) {
    std::vector<GifColorType> colours;
    for (int i = 0; i < 16; ++i) colours.push_back({static_cast<GifByteType>(i * 16), 1, 2});
    GifFrame frame{0, 0, 1, 11, {}, NO_TRANSPARENT_COLOR, true};
    for (int y = 0; y < 11; ++y) frame.indices.push_back(static_cast<GifByteType>(y));
    const auto image = decode_image(make_gif(1, 11, colours, {frame}));
    ASSERT_TRUE(image.has_value()) << image.error();
    // The image is one pixel wide, so pixels[4 * y] is the red channel of row y.
    for (std::uint32_t y = 0; y < 11; ++y) EXPECT_EQ(image->pixels[4 * y], y * 16) << "row " << y;
}

// Builds a PNG whose IHDR claims the given size, followed by an empty IDAT.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    // The standard eight-byte PNG signature.
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Each chunk is a big-endian length, the four-byte type, the data, and a big-endian CRC-32
    // over type plus data, computed with zlib.
    auto chunk = [&](const char* type, const Bytes& data) {
        const auto n = static_cast<std::uint32_t>(data.size());
        out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                               static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    };
    // Big-endian width and height, then bit depth 8, colour type 6 (RGBA), and zero compression,
    // filter and interlace.
    chunk("IHDR", {static_cast<std::uint8_t>(width >> 24), static_cast<std::uint8_t>(width >> 16),
                   static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                   static_cast<std::uint8_t>(height >> 24), static_cast<std::uint8_t>(height >> 16),
                   static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), 8, 6, 0, 0, 0});
    // IDAT is empty, so the only thing that can be refused before any pixel data is the size in
    // IHDR.
    chunk("IDAT", {});
    chunk("IEND", {});
    return out;
}

TEST(DecodeImage, HugeDimensionsAreRefusedBeforeAllocation) {
    Bytes jpeg = make_jpeg(8, 8, JCS_RGB, 3, {1, 2, 3});
    // Scans for the SOF0 marker; the i + 8 bound keeps every byte written below inside the buffer.
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            // Height is at offsets 5-6 and width at 7-8 after the marker, both big-endian, so 0xEA
            // then 0x60 stores 0xEA60.
            jpeg[i + 5] = 0xEA;
            jpeg[i + 6] = 0x60;
            jpeg[i + 7] = 0xEA;
            jpeg[i + 8] = 0x60;  // 60000 x 60000
            break;
        }
    }
    Bytes gif = make_gif(2, 2, {{0, 0, 0}, {1, 1, 1}}, {{0, 0, 2, 2, {0, 1, 1, 0}}});
    // The GIF logical screen width is at bytes 6-7 and height at 8-9, little-endian, so 0x60 low
    // and 0xEA high give 0xEA60.
    gif[6] = gif[8] = 0x60;
    gif[7] = gif[9] = 0xEA;  // logical screen 60000 x 60000

    // All three must fail with the "exceed the limit" text rather than try to allocate the pixel
    // buffer.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"png", png_header_only(100000, 100000)}, {"jpeg", jpeg}, {"gif", gif}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto image = decode_image(bytes);
        ASSERT_FALSE(image.has_value());
        EXPECT_NE(image.error().find("exceed the limit"), std::string::npos) << image.error();
    }
}

// Five valid seeds, one per decode path (plain and interlaced PNG, baseline and progressive JPEG,
// interlaced transparent GIF), are cut short and bit-flipped; each result must be a correctly
// sized buffer or a non-empty error.
TEST(DecodeImage, CorruptAndTruncatedInputNeverCrashes) {
    std::vector<Rgba> gradient;
    for (int i = 0; i < 32 * 32; ++i)
        gradient.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), 90});
    PngSpec interlaced{32, 32, PNG_COLOR_TYPE_RGB, 8, {}};
    for (const Rgba& p : gradient) interlaced.samples.insert(interlaced.samples.end(), {p.r, p.g, p.b});
    interlaced.interlaced = true;
    std::vector<GifByteType> indices(32 * 32);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<GifByteType>(i % 4);
    const std::vector<Bytes> seeds = {
        rgba_png(32, 32, gradient),
        make_png(interlaced),
        make_jpeg(32, 32, JCS_RGB, 3, {10, 200, 30}),
        make_jpeg(32, 32, JCS_RGB, 3, {10, 200, 30}, true),
        make_gif(32, 32, {{0, 0, 0}, {9, 9, 9}, {80, 80, 80}, {255, 255, 255}}, {{0, 0, 32, 32, indices, 2, true}}),
    };
    std::mt19937 rng(99);
    for (const Bytes& seed : seeds) {
        // Each seed must decode cleanly first, so any later failure comes from the damage alone.
        ASSERT_TRUE(decode_image(seed).has_value());
        auto check = [](const Bytes& bytes) {
            const auto image = decode_image(bytes);
            if (image) {
                // On success the buffer must hold exactly width * height * 4 bytes.
                ASSERT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
            } else {
                ASSERT_FALSE(image.error().empty());
            }
        };
        // Tries every third prefix length, from 0 bytes up to just short of the whole file.
        for (std::size_t len = 0; len < seed.size(); len += 3) check(Bytes(seed.begin(), seed.begin() + len));
        for (int round = 0; round < 300; ++round) {
            Bytes mutated = seed;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // Offsets start at 8 so the format signature survives and the damaged bytes still
            // reach that format's decoder; the XOR value 1..255 always changes the byte. The fixed
            // seed 99 keeps the flips repeatable.
            for (int f = 0; f < flips; ++f) mutated[8 + rng() % (mutated.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            check(mutated);
        }
    }
}

// 12 bytes are exactly 3 x 1 RGBA pixels and must come back unchanged; 2 x 1 needs 8 bytes, so the
// same buffer is refused, as is a 0 x 0 image.
TEST(EncodePng, RoundTripsAndRejectsBadBuffers) {
    const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto png = encode_png(3, 1, px);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto back = decode_image(*png);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->pixels, px);
    EXPECT_FALSE(encode_png(2, 1, px).has_value());
    EXPECT_FALSE(encode_png(0, 0, {}).has_value());
}

// --- Screenshot diff ---------------------------------------------------------

TEST(DiffScreenshot, IdenticalImagesMatchWithoutMask) {
    // 9x5 so that interlacing spreads rows over several passes.
    std::vector<Rgba> px;
    // The interlaced PNG holds the same RGB values as px, so its decoded pixels equal the RGBA
    // PNG's.
    PngSpec interlaced{9, 5, PNG_COLOR_TYPE_RGB, 8, {}};
    for (int i = 0; i < 45; ++i) {
        const Rgba p{static_cast<std::uint8_t>(i * 5), 34, static_cast<std::uint8_t>(255 - i)};
        px.push_back(p);
        interlaced.samples.insert(interlaced.samples.end(), {p.r, p.g, p.b});
    }
    interlaced.interlaced = true;
    std::vector<GifColorType> colours;
    std::vector<GifByteType> indices;
    // One palette entry per pixel lets the GIF carry each colour exactly.
    for (int i = 0; i < 45; ++i) {
        colours.push_back({px[i].r, px[i].g, px[i].b});
        indices.push_back(static_cast<GifByteType>(i));
    }
    // Pads the 45 colours to 64, the next power of two, for the colour map.
    colours.resize(64, GifColorType{0, 0, 0});
    const Bytes png = rgba_png(9, 5, px);
    // The JPEG is compared only with itself, since lossy coding would not reproduce the PNG's
    // exact colours.
    const Bytes jpeg = make_jpeg(9, 5, JCS_RGB, 3, {12, 34, 56});
    // Decoding goes by content, not by container: each pair holds equal pixels.
    const std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> cases = {
        {"png / png", {png, png}},
        {"png / interlaced png", {png, make_png(interlaced)}},
        {"png / gif", {png, make_gif(9, 5, colours, {{0, 0, 9, 5, indices}})}},
        {"jpeg / jpeg", {jpeg, jpeg}},
    };
    for (const auto& [name, images] : cases) {
        SCOPED_TRACE(name);
        // With threshold 0 equal pixels do not count, and no mask PNG is made when nothing
        // differs.
        const auto d = diff_screenshot(images.first, images.second, 0.0);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_TRUE(d->matched);
        EXPECT_EQ(d->total_pixels, 45u);
        EXPECT_EQ(d->different_pixels, 0u);
        EXPECT_EQ(d->mismatch_percentage, 0.0);
        EXPECT_FALSE(d->diff_image_png.has_value());
        EXPECT_FALSE(d->dimension_mismatch.has_value());
    }
}

TEST(DiffScreenshot, SizeMismatchCountsEveryBaselinePixel) {
    // The sizes differ by one row, so no pixel is compared: every baseline pixel, 100 * 50 = 5000,
    // counts as different and no mask is made.
    const auto d = diff_screenshot(solid_png(100, 50, {0, 0, 0}), solid_png(100, 51, {0, 0, 0}), 0.1);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_FALSE(d->matched);
    EXPECT_EQ(d->total_pixels, 5000u);
    EXPECT_EQ(d->different_pixels, 5000u);
    EXPECT_EQ(d->mismatch_percentage, 100.0);
    EXPECT_FALSE(d->diff_image_png.has_value());
    ASSERT_TRUE(d->dimension_mismatch.has_value());
    EXPECT_EQ(d->dimension_mismatch->expected.width, 100u);
    EXPECT_EQ(d->dimension_mismatch->expected.height, 50u);
    EXPECT_EQ(d->dimension_mismatch->actual.width, 100u);
    EXPECT_EQ(d->dimension_mismatch->actual.height, 51u);
}

TEST(DiffScreenshot, ThresholdIsAStrictRgbDistanceLimit) {
    // Pixel pairs: identical; off by one in red; distance exactly 5 (3,4,0);
    // black against white; alpha only.
    const Bytes baseline = rgba_png(5, 1, {{10, 10, 10}, {10, 10, 10}, {10, 10, 10}, {0, 0, 0}, {10, 10, 10, 255}});
    const Bytes current = rgba_png(5, 1, {{10, 10, 10}, {11, 10, 10}, {13, 14, 10}, {255, 255, 255}, {10, 10, 10, 0}});
    // The threshold is a fraction of the largest RGB distance, 255 * sqrt(3), about 441.67, so
    // five is the threshold for distance 5, about 0.0113.
    const double five = 5.0 / (255.0 * std::sqrt(3.0));
    const double inf = std::numeric_limits<double>::infinity();
    // A pixel counts only when its RGB distance is strictly above the limit; alpha never counts,
    // so the alpha-only pixel is counted only when a negative limit counts every pixel.
    const std::vector<std::pair<double, std::uint64_t>> cases = {
        {0.0, 3},              // any colour change counts, equal pixels do not
        {0.1, 1},              // only black/white
        {five * 0.999, 2},     // just under distance 5
        {five * 1.001, 1},     // just over it
        {1.0, 1},              // black/white still exceeds the rounded limit
        {2.0, 0},              // beyond the largest distance
        {-0.01, 5},            // negative: every pixel, identical ones included
        {inf, 0},
        {-inf, 5},
    };
    for (const auto& [threshold, expected] : cases) {
        SCOPED_TRACE(threshold);
        const auto d = diff_screenshot(baseline, current, threshold);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(d->different_pixels, expected);
        EXPECT_EQ(d->matched, expected == 0);
        // The percentage is different pixels over total times 100, compared exactly.
        EXPECT_EQ(d->mismatch_percentage, static_cast<double>(expected) / 5.0 * 100.0);
        EXPECT_EQ(d->diff_image_png.has_value(), expected != 0);
    }
}

// Pixel (2, 0) differs only by 1 in red and has alpha 0 on both sides; with threshold 0 it still
// turns red. The mask's alpha is always 255.
TEST(DiffScreenshot, MaskIsRedOnDifferencesAndDimmedGreyElsewhere) {
    // Row 0 differs in two pixels (one of them only barely); row 1 is equal.
    const Bytes baseline = rgba_png(3, 2, {{200, 100, 50}, {255, 255, 255}, {1, 1, 1, 0},  //
                                           {255, 0, 0}, {9, 9, 9}, {30, 60, 90, 7}});
    const Bytes current = rgba_png(3, 2, {{200, 100, 50}, {0, 0, 0}, {2, 1, 1, 0},  //
                                          {255, 0, 0}, {9, 9, 9}, {30, 60, 90, 200}});
    const auto d = diff_screenshot(baseline, current, 0.0);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->total_pixels, 6u);
    EXPECT_EQ(d->different_pixels, 2u);
    EXPECT_EQ(d->mismatch_percentage, 2.0 / 6.0 * 100.0);
    ASSERT_TRUE(d->diff_image_png.has_value());
    const auto mask = decode_image(*d->diff_image_png);
    ASSERT_TRUE(mask.has_value()) << mask.error();
    EXPECT_EQ(mask->width, 3u);
    EXPECT_EQ(mask->height, 2u);
    // Grey = (R+G+B)/3 rounded down, x 0.3, truncated: 350/3 = 116 -> 34;
    // 255 -> 76; 3/3 = 1 -> 0; pure red 255/3 = 85 -> 25; 27/3 = 9 -> 2; 60 -> 18.
    EXPECT_EQ(mask->pixels, flatten({{34, 34, 34, 255}, {255, 0, 0, 255}, {255, 0, 0, 255},  //
                                     {25, 25, 25, 255}, {2, 2, 2, 255}, {18, 18, 18, 255}}));

    // A negative threshold counts even identical pixels, so every mask pixel is pure red.
    const auto all = diff_screenshot(baseline, baseline, -1.0);  // every pixel counts: all red
    ASSERT_TRUE(all.has_value());
    const auto all_red = decode_image(*all->diff_image_png);
    ASSERT_TRUE(all_red.has_value());
    EXPECT_EQ(all_red->pixels, flatten(std::vector<Rgba>(6, Rgba{255, 0, 0, 255})));
}

TEST(DiffScreenshot, MaskGreyFollowsTheDoubleFormulaForEveryChannelSum) {
    // One baseline pixel per R+G+B sum 0..765, plus one that differs so a
    // mask is made; the grey is checked against the double-precision rule.
    std::vector<Rgba> base, cur;
    // Fills red, then green, then blue to reach each sum: 600 gives (255, 255, 90).
    for (int sum = 0; sum <= 765; ++sum) {
        const Rgba p{static_cast<std::uint8_t>(std::min(sum, 255)), static_cast<std::uint8_t>(std::clamp(sum - 255, 0, 255)),
                     static_cast<std::uint8_t>(std::clamp(sum - 510, 0, 255))};
        base.push_back(p);
        cur.push_back(p);
    }
    // The last pair, black against white, is the only one above threshold 0.1, so a mask exists
    // and the 766 equal pixels show as grey.
    base.push_back({0, 0, 0});
    cur.push_back({255, 255, 255});
    const auto d = diff_screenshot(rgba_png(767, 1, base), rgba_png(767, 1, cur), 0.1);
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_EQ(d->different_pixels, 1u);
    const auto mask = decode_image(*d->diff_image_png);
    ASSERT_TRUE(mask.has_value());
    for (int sum = 0; sum <= 765; ++sum) {
        // Integer division by 3 comes before the multiply by 0.3, then the result is truncated:
        // sum 10 gives 3 * 0.3 = 0.9, so 0; sum 765 gives 76.5, so 76. The cap of 255 is never
        // reached.
        const auto g = static_cast<std::uint8_t>(std::min(255.0, std::trunc(static_cast<double>(sum / 3) * 0.3)));
        ASSERT_EQ(mask->pixels[4 * sum], g) << "sum " << sum;
        ASSERT_EQ(mask->pixels[4 * sum + 1], g);
        ASSERT_EQ(mask->pixels[4 * sum + 2], g);
        ASSERT_EQ(mask->pixels[4 * sum + 3], 255);
    }
}

TEST(DiffScreenshot, FailureTexts) {
    const Bytes good = solid_png(2, 2, {1, 2, 3});
    // 40 bytes hold the signature and the 25-byte IHDR and cut into the next chunk.
    const Bytes truncated(good.begin(), good.begin() + 40);
    const Bytes big = solid_png(3, 3, {1, 2, 3});
    // Dropping 20 bytes removes the 12-byte IEND and cuts into IDAT, while the header still reads
    // 3 x 3.
    const Bytes truncated_3x3(big.begin(), big.end() - 20);
    const Bytes text = span_bytes("not an image");
    const Bytes empty;
    const std::string unknown = "unrecognised image format (expected PNG, JPEG or GIF)";
    struct Case {
        const char* name;
        Bytes baseline;
        Bytes current;
        double threshold;
        std::string expected;  // a trailing "*" means "starts with"
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is checked before either image, since the text inputs would otherwise fail to decode;
    // the baseline is decoded before the current image, so its error is reported first.
    const std::vector<Case> cases = {
        {"NaN is refused before decoding", text, text, nan, "Invalid threshold: NaN"},
        {"negative NaN too", good, good, -nan, "Invalid threshold: NaN"},
        {"baseline is looked at first", text, empty, 0.1, "Failed to decode baseline image: " + unknown},
        {"empty baseline", empty, good, 0.1, "Failed to decode baseline image: " + unknown},
        {"bad current", good, text, 0.1, "Failed to decode current image: " + unknown},
        {"truncated png", truncated, good, 0.1, "Failed to decode baseline image: unexpected end of PNG data"},
        {"truncated jpeg", good, Bytes{0xFF, 0xD8, 0xFF, 0xE0}, 0.1, "Failed to decode current image: *"},
        {"gif header only", good, span_bytes("GIF89a"), 0.1, "Failed to decode current image: *"},
        // A broken current image fails even when its header already shows
        // another size.
        {"truncated current of another size", good, truncated_3x3, 0.1,
         "Failed to decode current image: unexpected end of PNG data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = diff_screenshot(c.baseline, c.current, c.threshold);
        ASSERT_FALSE(d.has_value());
        if (c.expected.back() == '*') {
            const std::string prefix = c.expected.substr(0, c.expected.size() - 1);
            // rfind with position 0 matches only at the start, so this is a starts-with test.
            EXPECT_EQ(d.error().rfind(prefix, 0), 0u) << d.error();
            EXPECT_GT(d.error().size(), prefix.size()) << "the decoder's own text follows";
        } else {
            EXPECT_EQ(d.error(), c.expected);
        }
    }
}

}  // namespace
}  // namespace tarnwick::diff
