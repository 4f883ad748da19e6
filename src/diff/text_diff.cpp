// Line diff: a linear-space Myers search (forward and reverse searches meet,
// then each half is diffed on its own) over interned lines, rendered as a
// unified diff.

#include "diff/diff.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <unordered_map>

namespace tarnwick::diff {
namespace {

constexpr std::size_t kContext = 3;

// Lines end after "\n", "\r\n" or a lone "\r" and keep that terminator; a
// final line without one is a line of its own.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c != '\n' && c != '\r') continue;
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
        lines.emplace_back(p + start, i + 1 - start);
        start = i + 1;
    }
    if (start < n) lines.emplace_back(p + start, n - start);
    return lines;
}

// The identical-text shortcut counts newline-separated lines only, so a lone
// carriage return does not split a line there.
std::uint64_t count_newline_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto newlines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? newlines : newlines + 1;
}

// One maximal run of changes between two equal stretches: lines [a_begin,
// a_end) of the first text are replaced by lines [b_begin, b_end) of the
// second. Removals are always rendered before additions within a run.
struct Region {
    std::size_t a_begin, a_end, b_begin, b_end;
};

// A run of `length` equal lines starting at line a of the first sequence
// and line b of the second.
struct Match {
    std::size_t a, b, length;
};

class Myers {
public:
    Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) : a_(a.data()), b_(b.data()) {
        const std::size_t max_d = (a.size() + b.size() + 1) / 2;
        v1_.resize(2 * max_d + 4);
        v2_.resize(2 * max_d + 4);
    }

    // The equal runs of a shortest edit script, in order.
    std::vector<Match> run(std::size_t n, std::size_t m) {
        diff(0, n, 0, m);
        return std::move(matches_);
    }

private:
    using Index = std::ptrdiff_t;

    void diff(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        std::size_t prefix = 0;
        while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
        if (prefix != 0) matches_.push_back(Match{a0, b0, prefix});
        a0 += prefix;
        b0 += prefix;
        std::size_t suffix = 0;
        while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1]) ++suffix;
        a1 -= suffix;
        b1 -= suffix;

        if (a0 != a1 && b0 != b1) {
            Index x = 0, y = 0;
            const Index n = static_cast<Index>(a1 - a0), m = static_cast<Index>(b1 - b0);
            // The guard against a degenerate split is unreachable for a
            // minimal path; it only ensures a logic slip can never recurse
            // forever (the block is then reported as all changed).
            if (bisect(a_ + a0, n, b_ + b0, m, x, y) && !(x == 0 && y == 0) && !(x == n && y == m)) {
                diff(a0, a0 + static_cast<std::size_t>(x), b0, b0 + static_cast<std::size_t>(y));
                diff(a0 + static_cast<std::size_t>(x), a1, b0 + static_cast<std::size_t>(y), b1);
            }
        }
        if (suffix != 0) matches_.push_back(Match{a1, b1, suffix});
    }

    // Runs the forward and the reverse search at once until their paths
    // overlap and reports the overlap point; both halves are then diffed on
    // their own. Only O(n + m) memory is used.
    bool bisect(const std::uint32_t* a, Index n, const std::uint32_t* b, Index m, Index& split_x, Index& split_y) {
        const Index max_d = (n + m + 1) / 2;
        const Index offset = max_d + 1;
        const Index length = 2 * max_d + 3;
        Index* v1 = v1_.data();
        Index* v2 = v2_.data();
        std::fill(v1, v1 + length, Index{-1});
        std::fill(v2, v2 + length, Index{-1});
        v1[offset + 1] = 0;
        v2[offset + 1] = 0;
        const Index delta = n - m;
        const bool front = (delta & 1) != 0;
        Index k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;

        for (Index d = 0; d <= max_d; ++d) {
            for (Index k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
                const Index k1_off = offset + k1;
                Index x1 = (k1 == -d || (k1 != d && v1[k1_off - 1] < v1[k1_off + 1])) ? v1[k1_off + 1]
                                                                                      : v1[k1_off - 1] + 1;
                Index y1 = x1 - k1;
                while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
                v1[k1_off] = x1;
                if (x1 > n) {
                    k1_end += 2;  // ran off the right edge
                } else if (y1 > m) {
                    k1_start += 2;  // ran off the bottom edge
                } else if (front) {
                    const Index k2_off = offset + delta - k1;
                    if (k2_off >= 0 && k2_off < length && v2[k2_off] != -1 && x1 >= n - v2[k2_off]) {
                        split_x = x1;
                        split_y = y1;
                        return true;
                    }
                }
            }
            for (Index k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
                const Index k2_off = offset + k2;
                Index x2 = (k2 == -d || (k2 != d && v2[k2_off - 1] < v2[k2_off + 1])) ? v2[k2_off + 1]
                                                                                      : v2[k2_off - 1] + 1;
                Index y2 = x2 - k2;
                while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
                v2[k2_off] = x2;
                if (x2 > n) {
                    k2_end += 2;
                } else if (y2 > m) {
                    k2_start += 2;
                } else if (!front) {
                    const Index k1_off = offset + delta - k2;
                    if (k1_off >= 0 && k1_off < length && v1[k1_off] != -1) {
                        const Index x1 = v1[k1_off];
                        if (x1 >= n - x2) {
                            split_x = x1;
                            split_y = x1 - (k1_off - offset);
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    const std::uint32_t* a_;
    const std::uint32_t* b_;
    std::vector<Index> v1_, v2_;
    std::vector<Match> matches_;
};

// Lines of one text that also occur in the other, as indices into the full
// line list. Only these can ever be matched.
std::vector<std::size_t> matchable(const std::vector<std::uint32_t>& ids, const std::vector<std::uint8_t>& elsewhere) {
    std::vector<std::size_t> kept;
    kept.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (elsewhere[ids[i]]) kept.push_back(i);
    return kept;
}

// Line diff of two interned sequences as change regions. Lines that occur in
// only one text can never be part of a common subsequence, so they are set
// aside before the search (as classic diff tools do): the script stays
// minimal, and a rewritten text costs O(n) instead of O(n x d).
std::vector<Region> diff_lines(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                               std::size_t distinct) {
    std::vector<std::uint8_t> in_a(distinct, 0), in_b(distinct, 0);
    for (std::uint32_t id : a) in_a[id] = 1;
    for (std::uint32_t id : b) in_b[id] = 1;
    const std::vector<std::size_t> a_kept = matchable(a, in_b);
    const std::vector<std::size_t> b_kept = matchable(b, in_a);
    std::vector<std::uint32_t> a_ids(a_kept.size()), b_ids(b_kept.size());
    for (std::size_t i = 0; i < a_kept.size(); ++i) a_ids[i] = a[a_kept[i]];
    for (std::size_t i = 0; i < b_kept.size(); ++i) b_ids[i] = b[b_kept[i]];

    std::vector<Match> matches;
    if (!a_ids.empty() && !b_ids.empty()) matches = Myers(a_ids, b_ids).run(a_ids.size(), b_ids.size());

    // Every gap between two consecutive matched lines (in full-text
    // coordinates) is one change region.
    std::vector<Region> regions;
    std::size_t a_next = 0, b_next = 0;
    auto close_gap = [&](std::size_t a_line, std::size_t b_line) {
        if (a_line != a_next || b_line != b_next) regions.push_back(Region{a_next, a_line, b_next, b_line});
        a_next = a_line + 1;
        b_next = b_line + 1;
    };
    for (const Match& m : matches)
        for (std::size_t k = 0; k < m.length; ++k) close_gap(a_kept[m.a + k], b_kept[m.b + k]);
    if (a_next != a.size() || b_next != b.size()) regions.push_back(Region{a_next, a.size(), b_next, b.size()});
    return regions;
}

void append_number(std::string& out, std::size_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// "{start},{count}" with a 1-based start; the bare start for one line; the
// line before the (empty) range followed by ",0" for none.
void append_range(std::string& out, std::size_t begin, std::size_t count) {
    if (count == 0) {
        append_number(out, begin);
        out += ",0";
    } else if (count == 1) {
        append_number(out, begin + 1);
    } else {
        append_number(out, begin + 1);
        out += ',';
        append_number(out, count);
    }
}

void append_line(std::string& out, char tag, std::string_view line) {
    out += tag;
    out += line;
    const char last = line.back();
    if (last != '\n' && last != '\r') out += "\n\\ No newline at end of file\n";
}

std::string render_unified(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                           const std::vector<Region>& regions) {
    std::string out;
    std::size_t estimate = 32;
    for (const Region& r : regions) {
        for (std::size_t i = r.a_begin; i < r.a_end; ++i) estimate += a[i].size() + 1;
        for (std::size_t i = r.b_begin; i < r.b_end; ++i) estimate += b[i].size() + 1;
        estimate += 2 * kContext * 80 + 40;
    }
    out.reserve(estimate);
    out += "--- before\n+++ after\n";

    for (std::size_t i = 0; i < regions.size();) {
        // Changes at most 2 x context unchanged lines apart share a hunk.
        std::size_t j = i;
        while (j + 1 < regions.size() && regions[j + 1].a_begin - regions[j].a_end <= 2 * kContext) ++j;
        const Region& first = regions[i];
        const Region& last = regions[j];
        const std::size_t before_gap = first.a_begin - (i > 0 ? regions[i - 1].a_end : 0);
        const std::size_t after_gap = (j + 1 < regions.size() ? regions[j + 1].a_begin : a.size()) - last.a_end;
        const std::size_t lead = std::min(kContext, before_gap);
        const std::size_t trail = std::min(kContext, after_gap);
        const std::size_t a_begin = first.a_begin - lead, a_end = last.a_end + trail;
        const std::size_t b_begin = first.b_begin - lead, b_end = last.b_end + trail;

        out += "@@ -";
        append_range(out, a_begin, a_end - a_begin);
        out += " +";
        append_range(out, b_begin, b_end - b_begin);
        out += " @@\n";

        std::size_t cursor = a_begin;
        for (std::size_t r = i; r <= j; ++r) {
            const Region& region = regions[r];
            for (; cursor < region.a_begin; ++cursor) append_line(out, ' ', a[cursor]);
            for (std::size_t k = region.a_begin; k < region.a_end; ++k) append_line(out, '-', a[k]);
            for (std::size_t k = region.b_begin; k < region.b_end; ++k) append_line(out, '+', b[k]);
            cursor = region.a_end;
        }
        for (; cursor < a_end; ++cursor) append_line(out, ' ', a[cursor]);
        i = j + 1;
    }
    return out;
}

}  // namespace

SnapshotDiff diff_snapshots(std::string_view before, std::string_view after) {
    SnapshotDiff result;
    if (before == after) {
        result.unchanged = count_newline_lines(before);
        return result;
    }

    const std::vector<std::string_view> a = split_lines(before);
    const std::vector<std::string_view> b = split_lines(after);

    // Intern lines so the search compares integers instead of strings.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    std::vector<std::uint32_t> a_ids(a.size()), b_ids(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        a_ids[i] = ids.try_emplace(a[i], static_cast<std::uint32_t>(ids.size())).first->second;
    for (std::size_t i = 0; i < b.size(); ++i)
        b_ids[i] = ids.try_emplace(b[i], static_cast<std::uint32_t>(ids.size())).first->second;

    const std::vector<Region> regions = diff_lines(a_ids, b_ids, ids.size());
    for (const Region& r : regions) {
        result.removals += r.a_end - r.a_begin;
        result.additions += r.b_end - r.b_begin;
    }
    result.unchanged = a.size() - result.removals;
    result.changed = result.additions != 0 || result.removals != 0;
    if (result.changed) result.diff = render_unified(a, b, regions);
    return result;
}

}  // namespace tarnwick::diff
