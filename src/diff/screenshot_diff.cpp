// Screenshot diff and its image codecs: PNG (libpng), JPEG (libjpeg API) and
// GIF (giflib) decoding into 8-bit RGBA, and PNG encoding.
//
// libpng and libjpeg report fatal errors by longjmp. Every function that
// calls setjmp below keeps only trivially destructible locals and reaches C++
// containers only through objects owned by its caller, so a longjmp never
// skips a destructor. Everything called between setjmp and the end of the
// decode is noexcept; allocation failures become codec errors.

#include "diff/diff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace tarnwick::diff {
namespace {

constexpr std::size_t kMessageSize = 256;

void copy_message(char (&dst)[kMessageSize], const char* src) {
    std::snprintf(dst, kMessageSize, "%s", src != nullptr ? src : "unknown error");
}

bool too_large(std::uint64_t width, std::uint64_t height) {
    return width * height > kMaxImagePixels;
}

std::string too_large_message(std::uint64_t width, std::uint64_t height) {
    return "image dimensions " + std::to_string(width) + "x" + std::to_string(height) + " exceed the limit of " +
           std::to_string(kMaxImagePixels) + " pixels";
}

template <typename T>
bool resize_noexcept(std::vector<T>& v, std::size_t n) noexcept {
    try {
        v.resize(n);
        return true;
    } catch (...) {
        return false;
    }
}

// Where decoded rows go. Decoders call start once with the final size, then
// write each row (width x 4 bytes of RGBA) into row(y) and report it with
// done(y) once its pixels are final. All callbacks run inside codec code and
// must not throw.
struct RowSink {
    void* context;
    bool (*start)(void* context, std::uint32_t width, std::uint32_t height) noexcept;  // false: out of memory
    std::uint8_t* (*row)(void* context, std::uint32_t y) noexcept;
    void (*done)(void* context, std::uint32_t y) noexcept;
    // row(y) stays the same memory for the whole decode, so an interlaced
    // PNG can be combined in it directly.
    bool stable_rows;
};

// Sink that keeps the whole image.
struct ImageSink {
    RgbaImage* image;

    RowSink sink() {
        return RowSink{this,
                       [](void* c, std::uint32_t w, std::uint32_t h) noexcept {
                           RgbaImage& img = *static_cast<ImageSink*>(c)->image;
                           img.width = w;
                           img.height = h;
                           return resize_noexcept(img.pixels, static_cast<std::size_t>(w) * h * 4);
                       },
                       [](void* c, std::uint32_t y) noexcept {
                           RgbaImage& img = *static_cast<ImageSink*>(c)->image;
                           return img.pixels.data() + static_cast<std::size_t>(y) * img.width * 4;
                       },
                       [](void*, std::uint32_t) noexcept {}, true};
    }
};

// Hands a fully decoded image to a sink row by row.
bool deliver(const RgbaImage& image, const RowSink& sink) {
    if (!sink.start(sink.context, image.width, image.height)) return false;
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (stride != 0) std::memcpy(sink.row(sink.context, y), image.pixels.data() + y * stride, stride);
        sink.done(sink.context, y);
    }
    return true;
}

// ---------------------------------------------------------------------------
// PNG decoding

struct PngReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    RowSink sink;
    std::vector<std::uint8_t>* interlace_buffer;  // caller-owned; used when the sink's rows are not stable
    char message[kMessageSize];
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngReader*>(png_get_error_ptr(png));
    copy_message(ctx->message, message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, std::size_t length) {
    auto* ctx = static_cast<PngReader*>(png_get_io_ptr(png));
    if (length > ctx->size - ctx->pos) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, ctx->data + ctx->pos, length);
    ctx->pos += length;
}

bool decode_png_rows(PngReader& ctx) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_fail, png_ignore_warning);
    if (png == nullptr) {
        copy_message(ctx.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        copy_message(ctx.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &ctx, png_read_memory);
#ifdef PNG_IGNORE_ADLER32
    // Chunk CRCs already guard the data; the zlib checksum costs about a
    // third of the decode time.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (too_large(width, height)) {
        copy_message(ctx.message, too_large_message(width, height).c_str());
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    // Normalise every colour type and depth to 8-bit RGBA; no gamma or
    // colour-space handling, so pixel values are compared as stored.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_scale_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (png_get_rowbytes(png, info) != stride) png_error(png, "unsupported PNG pixel layout");

    const RowSink& sink = ctx.sink;
    if (!sink.start(sink.context, width, height)) png_error(png, "out of memory");
    if (passes == 1) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, sink.row(sink.context, y), nullptr);
            sink.done(sink.context, y);
        }
    } else if (sink.stable_rows) {
        // Passing each destination row on every pass lets libpng combine the
        // interlace passes in place.
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, sink.row(sink.context, y), nullptr);
        for (png_uint_32 y = 0; y < height; ++y) sink.done(sink.context, y);
    } else {
        if (!resize_noexcept(*ctx.interlace_buffer, stride * height)) png_error(png, "out of memory");
        std::uint8_t* const base = ctx.interlace_buffer->data();
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, base + y * stride, nullptr);
        for (png_uint_32 y = 0; y < height; ++y) {
            std::memcpy(sink.row(sink.context, y), base + y * stride, stride);
            sink.done(sink.context, y);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// JPEG decoding

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[kMessageSize];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    copy_message(err->message, buffer);
    std::longjmp(err->jump, 1);
}

// Warnings (such as a truncated scan) are not failures: libjpeg fills the
// rest of the image and carries on.
void jpeg_ignore_message(j_common_ptr) {}

// Photoshop writes CMYK inverted (Adobe marker); plain CMYK is rare.
void cmyk_to_rgba(std::uint8_t* px, std::size_t count, bool inverted) noexcept {
    for (std::size_t i = 0; i < count; ++i, px += 4) {
        unsigned c = px[0], m = px[1], y = px[2], k = px[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        px[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        px[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        px[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
        px[3] = 255;
    }
}

bool decode_jpeg_rows(std::span<const std::uint8_t> data, const RowSink& sink, JpegError& err) {
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_fail;
    err.pub.output_message = jpeg_ignore_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (too_large(cinfo.image_width, cinfo.image_height)) {
        copy_message(err.message, too_large_message(cinfo.image_width, cinfo.image_height).c_str());
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // libjpeg-turbo converts grey, YCbCr and RGB straight into RGBA; CMYK has
    // no such path and is converted per row.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 4) {
        copy_message(err.message, "unsupported JPEG colour layout");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (!sink.start(sink.context, cinfo.output_width, cinfo.output_height)) {
        copy_message(err.message, "out of memory");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION y = cinfo.output_scanline;
        JSAMPROW row = sink.row(sink.context, y);
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk) cmyk_to_rgba(row, cinfo.output_width, cinfo.saw_Adobe_marker != 0);
        sink.done(sink.context, y);
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// ---------------------------------------------------------------------------
// GIF decoding (giflib reports errors by return code, no longjmp)

struct GifReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* ctx = static_cast<GifReader*>(gif->UserData);
    if (length <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(length), ctx->size - ctx->pos);
    std::memcpy(out, ctx->data + ctx->pos, n);
    ctx->pos += n;
    return static_cast<int>(n);
}

std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "GIF decoding failed";
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

// Draws the first frame onto a transparent canvas of the logical screen
// size; later frames of an animation are ignored.
std::expected<RgbaImage, std::string> decode_gif(std::span<const std::uint8_t> data) {
    GifReader ctx{data.data(), data.size(), 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&ctx, gif_read_memory, &error));
    if (!gif) return std::unexpected(gif_error(error));

    const auto screen_w = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
    const auto screen_h = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
    if (too_large(screen_w, screen_h)) return std::unexpected(too_large_message(screen_w, screen_h));

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        if (record == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("GIF contains no image"));
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            while (block != nullptr)
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
                    return std::unexpected(gif_error(gif->Error));
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
    }

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* palette = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (palette == nullptr || palette->Colors == nullptr)
        return std::unexpected(std::string("GIF image has no colour map"));
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
        return std::unexpected(std::string("GIF image has invalid bounds"));

    RgbaImage image;
    image.width = screen_w;
    image.height = screen_h;
    if (!resize_noexcept(image.pixels, static_cast<std::size_t>(screen_w) * screen_h * 4))
        return std::unexpected(std::string("out of memory"));

    const auto frame_w = static_cast<std::uint32_t>(desc.Width);
    const auto frame_h = static_cast<std::uint32_t>(desc.Height);
    const auto left = static_cast<std::uint32_t>(desc.Left);
    const auto top = static_cast<std::uint32_t>(desc.Top);
    // Only the part of the frame that lies on the screen is drawn; decoding
    // stops once every such row has arrived.
    const std::uint32_t visible_w = left < screen_w ? std::min(frame_w, screen_w - left) : 0;
    const std::uint32_t visible_h = top < screen_h ? std::min(frame_h, screen_h - top) : 0;
    if (visible_w == 0 || visible_h == 0) return image;

    std::vector<GifPixelType> row(frame_w);
    static constexpr std::uint32_t kInterlaceStart[] = {0, 4, 2, 1};
    static constexpr std::uint32_t kInterlaceStep[] = {8, 8, 4, 2};
    const int pass_count = desc.Interlace ? 4 : 1;
    std::uint32_t rows_left = visible_h;
    for (int pass = 0; pass < pass_count && rows_left != 0; ++pass) {
        const std::uint32_t start = desc.Interlace ? kInterlaceStart[pass] : 0;
        const std::uint32_t step = desc.Interlace ? kInterlaceStep[pass] : 1;
        for (std::uint32_t y = start; y < frame_h && rows_left != 0; y += step) {
            if (DGifGetLine(gif.get(), row.data(), desc.Width) == GIF_ERROR)
                return std::unexpected(gif_error(gif->Error));
            if (y >= visible_h) continue;
            --rows_left;
            std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(top + y) * screen_w + left) * 4;
            for (std::uint32_t x = 0; x < visible_w; ++x, out += 4) {
                const int index = row[x];
                // Transparent and out-of-palette indices leave the canvas clear.
                if (index == transparent || index >= palette->ColorCount) continue;
                const GifColorType& c = palette->Colors[index];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
                out[3] = 255;
            }
        }
    }
    return image;
}

// ---------------------------------------------------------------------------
// Format dispatch

enum class Format { Png, Jpeg, Gif, Unknown };

Format sniff(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() >= sizeof kPng && std::memcmp(data.data(), kPng, sizeof kPng) == 0) return Format::Png;
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Format::Jpeg;
    if (data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 || std::memcmp(data.data(), "GIF89a", 6) == 0))
        return Format::Gif;
    return Format::Unknown;
}

const char* const kUnknownFormat = "unrecognised image format (expected PNG, JPEG or GIF)";

// Decodes into a sink; on failure returns the decoder's message.
std::expected<void, std::string> decode_rows(std::span<const std::uint8_t> data, const RowSink& sink) {
    switch (sniff(data)) {
        case Format::Png: {
            std::vector<std::uint8_t> interlace_buffer;
            PngReader ctx{data.data(), data.size(), 0, sink, &interlace_buffer, {}};
            if (!decode_png_rows(ctx)) return std::unexpected(std::string(ctx.message));
            return {};
        }
        case Format::Jpeg: {
            JpegError err;
            std::memset(&err, 0, sizeof err);
            if (!decode_jpeg_rows(data, sink, err)) return std::unexpected(std::string(err.message));
            return {};
        }
        case Format::Gif: {
            auto image = decode_gif(data);
            if (!image) return std::unexpected(std::move(image.error()));
            if (!deliver(*image, sink)) return std::unexpected(std::string("out of memory"));
            return {};
        }
        case Format::Unknown:
            break;
    }
    return std::unexpected(std::string(kUnknownFormat));
}

// ---------------------------------------------------------------------------
// PNG encoding

// Produces row y of an image being encoded, either by returning a pointer to
// existing pixels or by filling `scratch` (width x 4 bytes) and returning it.
// Lets the diff mask go row by row straight into the encoder.
struct RowSource {
    void* context;
    const std::uint8_t* (*fill)(void* context, std::uint32_t y, std::uint8_t* scratch) noexcept;
};

struct PngWriter {
    std::vector<std::uint8_t>* out;
    RowSource source;
    std::uint8_t* scratch;
    char message[kMessageSize];
};

void png_write_memory(png_structp png, png_bytep data, std::size_t length) {
    auto* ctx = static_cast<PngWriter*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        ctx->out->insert(ctx->out->end(), data, data + length);
    } catch (...) {
        ok = false;
    }
    if (!ok) png_error(png, "out of memory");
}

void png_flush_memory(png_structp) {}

[[noreturn]] void png_write_fail(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngWriter*>(png_get_error_ptr(png));
    copy_message(ctx->message, message);
    png_longjmp(png, 1);
}

bool encode_png_into(PngWriter& ctx, std::uint32_t width, std::uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_write_fail, png_ignore_warning);
    if (png == nullptr) {
        copy_message(ctx.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        copy_message(ctx.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &ctx, png_write_memory, png_flush_memory);
    // The mask is a working artefact: favour speed over size. One fixed
    // filter avoids trying all five on every row; "up" suits the mask's
    // vertical runs and keeps the output small.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_buffer_size(png, 1 << 17);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, ctx.source.fill(ctx.source.context, y, ctx.scratch));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rows(std::uint32_t width, std::uint32_t height,
                                                                      RowSource source) {
    if (width == 0 || height == 0) return std::unexpected(std::string("cannot encode an empty image"));
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> scratch;
    try {
        scratch.resize(static_cast<std::size_t>(width) * 4);
        // A generous first guess so the writer rarely regrows the buffer.
        out.reserve(static_cast<std::size_t>(width) * height / 16 + 1024);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
    PngWriter ctx{&out, source, scratch.data(), {}};
    if (!encode_png_into(ctx, width, height)) return std::unexpected(std::string(ctx.message));
    return out;
}

// ---------------------------------------------------------------------------
// Pixel comparison

// Largest squared RGB distance: 3 x 255^2.
constexpr std::uint32_t kMaxSquaredDistance = 3 * 255 * 255;

// The rule is "sqrt(d2) > threshold x 255 x sqrt(3)" in double precision.
// d2 is an integer and sqrt is monotonic, so the rule reduces exactly to
// d2 >= the smallest integer for which it holds; the per-pixel test then
// needs neither sqrt nor floating point. Negative limits give 0 (every pixel
// counts); limits at or past the maximum give one past it (none does).
std::uint32_t first_differing_squared_distance(double threshold) {
    const double limit = threshold * 255.0 * 1.7320508075688772;
    std::uint32_t lo = 0, hi = kMaxSquaredDistance + 1;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (std::sqrt(static_cast<double>(mid)) > limit)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

inline std::uint32_t squared_distance(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    const int dr = int{a[0]} - int{b[0]};
    const int dg = int{a[1]} - int{b[1]};
    const int db = int{a[2]} - int{b[2]};
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

// Kept branch-free and size_t-indexed so the compiler vectorises it: most rows of most
// screenshots are equal and are only ever counted.
std::uint32_t count_row(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
                        std::uint32_t cutoff) noexcept {
    std::uint32_t count = 0;
    for (std::size_t x = 0; x < width; ++x) count += squared_distance(a + 4 * x, b + 4 * x) >= cutoff;
    return count;
}

// Mask pixels: differing ones opaque red, the others an opaque, dimmed grey
// of the baseline pixel: (R+G+B)/3 rounded down, times 0.3 in double,
// truncated and capped at 255, looked up by R+G+B.
constexpr std::array<std::uint32_t, 766> make_grey_table() {
    std::array<std::uint32_t, 766> table{};
    for (unsigned sum = 0; sum < 766; ++sum) {
        // The cast truncates, as the rule asks; the cap never binds (at most 76).
        const std::uint32_t g = std::min(255u, static_cast<std::uint32_t>(static_cast<double>(sum / 3) * 0.3));
        table[sum] = g | g << 8 | g << 16 | 0xFF000000u;
    }
    return table;
}
constexpr auto kGrey = make_grey_table();

inline std::uint32_t grey_pixel(const std::uint8_t* a) noexcept {
    return kGrey[unsigned{a[0]} + a[1] + a[2]];
}

inline void store_pixel(std::uint8_t* out, std::uint32_t rgba) noexcept {
    out[0] = static_cast<std::uint8_t>(rgba);
    out[1] = static_cast<std::uint8_t>(rgba >> 8);
    out[2] = static_cast<std::uint8_t>(rgba >> 16);
    out[3] = static_cast<std::uint8_t>(rgba >> 24);
}

constexpr std::uint32_t kRed = 0xFF0000FFu;  // R=255, G=0, B=0, A=255 from the low byte up

void mask_row(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
              std::uint32_t width, std::uint32_t cutoff) noexcept {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t grey = grey_pixel(a + 4 * x);
        store_pixel(out + 4 * x, squared_distance(a + 4 * x, b + 4 * x) >= cutoff ? kRed : grey);
    }
}

void grey_row(const std::uint8_t* __restrict a, std::uint8_t* __restrict out, std::uint32_t width) noexcept {
    for (std::size_t x = 0; x < width; ++x) store_pixel(out + 4 * x, grey_pixel(a + 4 * x));
}

// Compares the current image with the decoded baseline as its rows arrive,
// so the current image never exists in full. A row with differences is
// turned into its mask row in place in the baseline buffer (the baseline is
// not needed afterwards); rows without any stay baseline pixels and become
// grey only if a mask is encoded at all.
struct CompareSink {
    RgbaImage* baseline;
    std::uint32_t cutoff;
    std::vector<std::uint8_t>* scratch;   // one row of the current image, then one mask row
    std::vector<std::uint8_t>* is_mask;   // per row: already holds mask pixels
    Dimensions actual{};
    bool same_size = false;
    std::uint64_t different = 0;

    RowSink sink() {
        return RowSink{this,
                       [](void* c, std::uint32_t w, std::uint32_t h) noexcept {
                           auto* s = static_cast<CompareSink*>(c);
                           s->actual = Dimensions{w, h};
                           s->same_size = w == s->baseline->width && h == s->baseline->height;
                           return resize_noexcept(*s->scratch, static_cast<std::size_t>(w) * 8) &&
                                  (!s->same_size || resize_noexcept(*s->is_mask, h));
                       },
                       [](void* c, std::uint32_t) noexcept { return static_cast<CompareSink*>(c)->scratch->data(); },
                       [](void* c, std::uint32_t y) noexcept { static_cast<CompareSink*>(c)->compare(y); }, false};
    }

    void compare(std::uint32_t y) noexcept {
        if (!same_size) return;  // still decoded to the end: a broken image must fail
        const std::uint32_t width = baseline->width;
        std::uint8_t* a = baseline->pixels.data() + static_cast<std::size_t>(y) * width * 4;
        const std::uint8_t* b = scratch->data();
        const std::uint32_t n = count_row(a, b, width, cutoff);
        if (n == 0) return;
        different += n;
        std::uint8_t* mask = scratch->data() + static_cast<std::size_t>(width) * 4;
        mask_row(a, b, mask, width, cutoff);
        std::memcpy(a, mask, static_cast<std::size_t>(width) * 4);
        (*is_mask)[y] = 1;
    }
};

struct MaskSource {
    const RgbaImage* image;
    const std::vector<std::uint8_t>* is_mask;

    static const std::uint8_t* fill(void* c, std::uint32_t y, std::uint8_t* scratch) noexcept {
        const auto* m = static_cast<const MaskSource*>(c);
        const std::uint8_t* row = m->image->pixels.data() + static_cast<std::size_t>(y) * m->image->width * 4;
        if ((*m->is_mask)[y]) return row;
        grey_row(row, scratch, m->image->width);
        return scratch;
    }
};

}  // namespace

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data) {
    if (sniff(data) == Format::Gif) return decode_gif(data);
    RgbaImage image;
    ImageSink sink{&image};
    auto status = decode_rows(data, sink.sink());
    if (!status) return std::unexpected(std::move(status.error()));
    return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (rgba.size() != stride * height)
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    struct Rows {
        const std::uint8_t* base;
        std::size_t stride;
    } rows{rgba.data(), stride};
    RowSource source{&rows, [](void* context, std::uint32_t y, std::uint8_t*) noexcept -> const std::uint8_t* {
                         const auto* r = static_cast<const Rows*>(context);
                         return r->base + y * r->stride;
                     }};
    return encode_png_rows(width, height, source);
}

std::expected<ScreenshotDiff, std::string> diff_screenshot(std::span<const std::uint8_t> baseline,
                                                           std::span<const std::uint8_t> current,
                                                           double threshold) {
    // NaN would compare false against every distance and silently match any
    // two images of one size.
    if (std::isnan(threshold)) return std::unexpected(std::string("Invalid threshold: NaN"));

    auto base = decode_image(baseline);
    if (!base) return std::unexpected("Failed to decode baseline image: " + base.error());

    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> is_mask;
    CompareSink compare{&*base, first_differing_squared_distance(threshold), &scratch, &is_mask};
    if (auto status = decode_rows(current, compare.sink()); !status)
        return std::unexpected("Failed to decode current image: " + status.error());

    ScreenshotDiff result;
    const std::uint64_t total = std::uint64_t{base->width} * base->height;
    result.total_pixels = total;
    if (!compare.same_size) {
        result.dimension_mismatch = DimensionMismatch{Dimensions{base->width, base->height}, compare.actual};
        result.different_pixels = total;
        result.mismatch_percentage = 100.0;
        result.matched = false;
        return result;
    }

    result.different_pixels = compare.different;
    result.mismatch_percentage =
        total == 0 ? 0.0 : static_cast<double>(compare.different) / static_cast<double>(total) * 100.0;
    result.matched = compare.different == 0;
    if (compare.different != 0) {
        MaskSource mask{&*base, &is_mask};
        auto png = encode_png_rows(base->width, base->height, RowSource{&mask, &MaskSource::fill});
        if (!png) return std::unexpected("Failed to encode diff image: " + png.error());
        result.diff_image_png = std::move(*png);
    }
    return result;
}

}  // namespace tarnwick::diff
