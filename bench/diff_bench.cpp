// Times the screenshot diff on two 1920x1080 PNG screenshots and the text
// diff on two 10,000-line texts, all generated in memory.

#include "diff/diff.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Every pixel buffer here is kWidth by kHeight RGBA, with 4 bytes per pixel and rows packed
// without padding.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// A page-like picture: white background, a header bar, coloured cards and
// rows of dark "glyph" runs, so it compresses like a real screenshot.
std::vector<std::uint8_t> render_page(std::uint32_t seed) {
    // All channels start at 255, which is opaque white. fill never writes alpha, so every pixel
    // stays opaque.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4, 255);
    // Paints a w by h rectangle clipped at the right and bottom edges. A rectangle that runs past
    // an edge is cut off rather than written out of bounds.
    auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                    std::uint8_t g, std::uint8_t b) {
        for (std::uint32_t y = y0; y < std::min(kHeight, y0 + h); ++y)
            for (std::uint32_t x = x0; x < std::min(kWidth, x0 + w); ++x) {
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
    };
    // A header bar across the full width, 64 rows tall.
    fill(0, 0, kWidth, 64, 32, 48, 96);
    std::mt19937 rng(1234);  // the layout is shared; `seed` only varies the text
    for (int card = 0; card < 12; ++card) {
        // Four columns at a 470 px pitch and three rows at 320. For example, card 5 sits at x 510,
        // y 420 and covers 510..949 by 420..709, which is the region main recolours.
        const std::uint32_t x = 40 + (card % 4) * 470, y = 100 + (card / 4) * 320;
        fill(x, y, 440, 290, static_cast<std::uint8_t>(230 + rng() % 20), static_cast<std::uint8_t>(230 + rng() % 20),
             static_cast<std::uint8_t>(235 + rng() % 20));
    }
    // The text generator is seeded by seed, so pages with different seeds differ only in their
    // glyph runs.
    std::mt19937 text(seed);
    // Sixty lines, 16 px apart and 9 px tall, from y 110 to y 1054. They cross cards and gaps
    // alike.
    for (std::uint32_t line = 0; line < 60; ++line) {
        const std::uint32_t y = 110 + line * 16;
        // Words of 10 to 59 px with 8 px gaps, each started while x + 12 is left of the 60 px
        // right margin. A word started near the margin can run past it and is clipped only at the
        // picture edge.
        for (std::uint32_t x = 60; x + 12 < kWidth - 60;) {
            const std::uint32_t word = 10 + text() % 50;
            fill(x, y, word, 9, 40, 40, 40);
            x += word + 8;
        }
    }
    return px;
}

// The libpng write callback. It appends each chunk of output to the Bytes vector registered as the
// io pointer.
void append(png_structp png, png_bytep data, std::size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// rows must hold kHeight pointers. Each is set to point into px, which must outlive the call.
Bytes encode(const std::vector<std::uint8_t>& px, std::vector<png_bytep>& rows) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. The benchmark cannot go on without its images,
    // so it exits.
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "PNG encoding failed\n");
        std::exit(1);
    }
    // Output goes to out through append. No flush function is given.
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // libpng takes non-const row pointers, but px is only read.
    for (std::uint32_t y = 0; y < kHeight; ++y)
        rows[y] = const_cast<png_bytep>(px.data()) + static_cast<std::size_t>(y) * kWidth * 4;
    png_write_image(png, rows.data());
    png_write_end(png, info);
    // Frees libpng's structures. By this point out already holds the whole file.
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes encode_png(const std::vector<std::uint8_t>& px) {
    std::vector<png_bytep> rows(kHeight);
    return encode(px, rows);
}

// Both texts draw ids from the same seed, and rng is called before any edit check. Unedited lines
// are therefore identical in the two versions.
std::string make_text(bool edited) {
    std::string text;
    std::mt19937 rng(42);
    for (int i = 0; i < 10000; ++i) {
        const unsigned id = rng() % 5000;
        if (edited && i % 250 == 17) {
            text += "  <li class=\"item changed\">edited entry " + std::to_string(i) + "</li>\n";  // replaced
            continue;
        }
        if (edited && i % 400 == 123) continue;  // removed
        text += "  <li class=\"item\" data-id=\"" + std::to_string(id) + "\">Entry number " + std::to_string(i) +
                " of the catalogue</li>\n";
        if (edited && i % 333 == 200) text += "  <li class=\"item new\">inserted after " + std::to_string(i) + "</li>\n";
    }
    return text;
}

struct Stats {
    double min, median, mean;
};

// Makes one untimed warm-up call, then times runs calls in milliseconds. After sorting, min is the
// first element, median is the element at runs/2 (the upper middle for an even count) and mean is
// the plain average. main guarantees runs >= 1.
Stats time_runs(int runs, const std::function<void()>& call) {
    call();  // warm-up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    return {ms.front(), ms[ms.size() / 2], sum / static_cast<double>(ms.size())};
}

void report(const char* name, const Stats& s) {
    std::printf("%-48s min %8.3f ms  median %8.3f ms  mean %8.3f ms\n", name, s.min, s.median, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument becomes 1 run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    using namespace tarnwick::diff;

    const auto base_px = render_page(1);
    auto changed_px = base_px;
    // A changed region: a recoloured card and reflowed text inside it.
    for (std::uint32_t y = 420; y < 710; ++y)
        for (std::uint32_t x = 510; x < 950; ++x) {
            std::uint8_t* p = &changed_px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            if (p[0] > 200) {
                p[0] = 250;
                p[1] = 220;
                p[2] = 200;
            } else {
                p[0] = 200;
            }
        }
    // Both images are encoded once, outside the timed calls, so only diffing and decoding are
    // timed.
    const Bytes baseline = encode_png(base_px);
    const Bytes current = encode_png(changed_px);

    const std::string before = make_text(false);
    const std::string after = make_text(true);

    // One untimed run of each diff checks that the screenshot diff succeeds and supplies the
    // figures printed below.
    const auto probe = diff_screenshot(baseline, current, 0.1);
    if (!probe) {
        std::fprintf(stderr, "%s\n", probe.error().c_str());
        return 1;
    }
    const SnapshotDiff text_probe = diff_snapshots(before, after);

    std::printf("machine: %u hardware threads; %d timed runs per figure (after one warm-up)\n",
                std::thread::hardware_concurrency(), runs);
    // The mask size prints as 0 when the diff returned no mask image.
    std::printf("screenshots: %ux%u PNG, %zu and %zu bytes; %llu different pixels (%.3f%%), mask %zu bytes\n", kWidth,
                kHeight, baseline.size(), current.size(), static_cast<unsigned long long>(probe->different_pixels),
                probe->mismatch_percentage, probe->diff_image_png ? probe->diff_image_png->size() : 0);
    std::printf("texts: %zu and %zu bytes; +%llu -%llu =%llu lines, unified diff %zu bytes\n", before.size(),
                after.size(), static_cast<unsigned long long>(text_probe.additions),
                static_cast<unsigned long long>(text_probe.removals),
                static_cast<unsigned long long>(text_probe.unchanged), text_probe.diff.size());

    report("diff_screenshot (differing, mask encoded)", time_runs(runs, [&] { (void)diff_screenshot(baseline, current, 0.1); }));
    report("diff_screenshot (identical, no mask)", time_runs(runs, [&] { (void)diff_screenshot(baseline, baseline, 0.1); }));
    // Decoding one PNG on its own shows how much of a diff_screenshot call goes to decoding its
    // inputs.
    report("  of which decode_image (one PNG)", time_runs(runs, [&] { (void)decode_image(baseline); }));
    report("diff_snapshots (10,000 lines, scattered edits)", time_runs(runs, [&] { (void)diff_snapshots(before, after); }));
    // Identical inputs give the cost of a diff with nothing to report, for comparison with the
    // scattered-edit case.
    report("diff_snapshots (identical texts)", time_runs(runs, [&] { (void)diff_snapshots(before, before); }));
    return 0;
}
