/*
 * Tests diff_snapshots, which compares two texts and returns a SnapshotDiff holding a unified-diff
 * string, counts of added, removed and unchanged lines, and a changed flag. Identical texts are
 * checked only for their counts. A table of cases pins the exact rendering, including context
 * width, hunk headers, carriage returns and the missing-newline hint. A seeded random check
 * replays each rendered diff through apply_patch to rebuild the after text, and compares the
 * counts with an independently computed LCS, so every patch must both apply and be minimal.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::diff {
namespace {

// "1\n" .. "n\n" with the given lines (1-based) replaced by "changed k\n".
std::string numbered(int n, std::vector<int> changed = {}) {
    // Builds the text one line at a time, looking each line up in `changed`; for example
    // numbered(3, {2}) gives "1\nchanged 2\n3\n".
    std::string text;
    for (int i = 1; i <= n; ++i) {
        if (std::find(changed.begin(), changed.end(), i) != changed.end())
            text += "changed " + std::to_string(i) + "\n";
        else
            text += std::to_string(i) + "\n";
    }
    return text;
}

TEST(DiffSnapshots, IdenticalTextsCountNewlineSeparatedLines) {
    struct Case {
        std::string text;
        std::uint64_t lines;
    };
    // The shortcut splits on "\n" only: a lone "\r" does not end a line here.
    for (const Case& c : std::vector<Case>{{"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\rb", 1},
                                           {"a\r\nb\r\n", 2}, {"\n\n\n", 3}}) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Equal inputs give no diff text, and every line counts as unchanged. A trailing newline
        // does not start a further line, so "a\nb" and "a\nb\n" both count 2.
        const SnapshotDiff d = diff_snapshots(c.text, c.text);
        EXPECT_EQ(d.diff, "");
        EXPECT_EQ(d.additions, 0u);
        EXPECT_EQ(d.removals, 0u);
        EXPECT_EQ(d.unchanged, c.lines);
        EXPECT_FALSE(d.changed);
    }
}

TEST(DiffSnapshots, ExactUnifiedRendering) {
    struct Case {
        const char* name;
        std::string before, after, unified;
        std::uint64_t additions, removals, unchanged;
    };
    const std::vector<Case> cases = {
        {"newline added at end", "a\nb", "a\nb\n",
         "--- before\n+++ after\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", 1, 1, 1},
        {"newline removed at end", "a\n", "a",
         "--- before\n+++ after\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n", 1, 1, 0},
        {"addition into empty text", "", "x\ny\n", "--- before\n+++ after\n@@ -0,0 +1,2 @@\n+x\n+y\n", 2, 0, 0},
        {"everything removed", "x\n", "", "--- before\n+++ after\n@@ -1 +0,0 @@\n-x\n", 0, 1, 0},
        {"first line changed", "a\nb\nc\nd\ne\n", "x\nb\nc\nd\ne\n",
         "--- before\n+++ after\n@@ -1,4 +1,4 @@\n-a\n+x\n b\n c\n d\n", 1, 1, 4},
        {"pure insertion keeps an empty-range neighbour", "a\nb\nc\nd\n", "a\nb\nc\nd\nz\n",
         "--- before\n+++ after\n@@ -2,3 +2,4 @@\n b\n c\n d\n+z\n", 1, 0, 4},
        {"insertion at the top", "a\nb\n", "z\na\nb\n", "--- before\n+++ after\n@@ -1,2 +1,3 @@\n+z\n a\n b\n", 1, 0,
         2},
        {"removals precede additions in a replaced block", "a\nb\n", "c\nd\n",
         "--- before\n+++ after\n@@ -1,2 +1,2 @@\n-a\n-b\n+c\n+d\n", 2, 2, 0},
        {"two replaced blocks around a kept line", "a\nx\nb\n", "c\nx\nd\n",
         "--- before\n+++ after\n@@ -1,3 +1,3 @@\n-a\n+c\n x\n-b\n+d\n", 2, 2, 1},
        {"lone carriage returns end lines once texts differ", "a\rb", "a\rc",
         "--- before\n+++ after\n@@ -1,2 +1,2 @@\n a\r-b\n\\ No newline at end of file\n+c\n\\ No newline at end of "
         "file\n",
         1, 1, 1},
        {"a line ending in a lone carriage return needs no hint", "a\r", "b\r",
         "--- before\n+++ after\n@@ -1 +1 @@\n-a\r+b\r", 1, 1, 0},
        {"CRLF terminators are kept", "a\r\nb\r\n", "a\r\nc\r\n",
         "--- before\n+++ after\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n", 1, 1, 1},
        {"CRLF and LF lines differ", "a\r\n", "a\n", "--- before\n+++ after\n@@ -1 +1 @@\n-a\r\n+a\n", 1, 1, 0},
        {"one change in twenty lines gets three lines of context", numbered(20), numbered(20, {10}),
         "--- before\n+++ after\n@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+changed 10\n 11\n 12\n 13\n", 1, 1, 19},
        {"changes six unchanged lines apart share a hunk", numbered(20), numbered(20, {5, 12}),
         "--- before\n+++ after\n@@ -2,14 +2,14 @@\n 2\n 3\n 4\n-5\n+changed 5\n 6\n 7\n 8\n 9\n 10\n 11\n-12\n+changed "
         "12\n 13\n 14\n 15\n",
         2, 2, 18},
        {"changes seven unchanged lines apart get two hunks", numbered(20), numbered(20, {5, 13}),
         "--- before\n+++ after\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+changed 5\n 6\n 7\n 8\n@@ -10,7 +10,7 @@\n 10\n "
         "11\n 12\n-13\n+changed 13\n 14\n 15\n 16\n",
         2, 2, 18},
    };
    // Every case here differs between before and after, so each one must report changed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SnapshotDiff d = diff_snapshots(c.before, c.after);
        EXPECT_EQ(d.diff, c.unified);
        EXPECT_EQ(d.additions, c.additions);
        EXPECT_EQ(d.removals, c.removals);
        EXPECT_EQ(d.unchanged, c.unchanged);
        EXPECT_TRUE(d.changed);
    }
}

// --- Property check: the rendered diff is a valid, minimal patch ----------

std::vector<std::string> lines_of(const std::string& text) {
    // Splits after each "\n" and keeps the terminator on its line. An unterminated tail becomes a
    // last line of its own, so "a\nb" gives {"a\n", "b"} and "" gives no lines; "\r" never splits.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Parses "@@ -a[,b] +c[,d] @@" into 1-based start and count pairs.
void parse_range(const std::string& s, std::size_t& start, std::size_t& count) {
    // For "7,7" this gives start 7 and count 7; for "1" the count stays at the default of 1.
    const auto comma = s.find(',');
    std::from_chars(s.data(), s.data() + (comma == std::string::npos ? s.size() : comma), start);
    count = 1;
    if (comma != std::string::npos) std::from_chars(s.data() + comma + 1, s.data() + s.size(), count);
}

// Applies a unified diff of "\n"-terminated lines (plus an optional
// unterminated last line) to `before`; fails the test on any inconsistency.
std::string apply_patch(const std::string& before, const std::string& patch) {
    const std::vector<std::string> src = lines_of(before);
    // The rows are the patch's lines. The renderer adds a "\n" after a line that had none and then
    // writes the hint row.
    std::vector<std::string> rows = lines_of(patch);
    // Undo the rendering's artificial newline before each missing-newline hint.
    std::vector<std::string> merged;
    for (const std::string& r : rows) {
        if (r.rfind("\\ ", 0) == 0) {
            EXPECT_EQ(r, "\\ No newline at end of file\n");
            // The hint always follows the row whose newline it marks, so dropping that row's last
            // character restores the unterminated line.
            merged.back().pop_back();
        } else {
            merged.push_back(r);
        }
    }
    EXPECT_GE(merged.size(), 2u);
    EXPECT_EQ(merged[0], "--- before\n");
    EXPECT_EQ(merged[1], "+++ after\n");
    std::string out;
    // previous_end is the cursor once the last hunk was applied, and previous_trail is that hunk's
    // trailing context count. Together they measure the unchanged gap to the next hunk.
    std::size_t cursor = 0;  // next unconsumed line of `src`
    std::size_t i = 2;
    std::size_t previous_end = 0;
    std::size_t previous_trail = 0;
    bool first_hunk = true;
    while (i < merged.size()) {
        const std::string& h = merged[i++];
        EXPECT_EQ(h.rfind("@@ -", 0), 0u) << h;
        const auto plus = h.find(" +");
        const auto close = h.find(" @@");
        std::size_t a_start = 0, a_count = 0, b_start = 0, b_count = 0;
        // Skips "@@ -", so "@@ -7,7 +7,7 @@" yields "7,7"; the new range starts two characters
        // after " +".
        parse_range(h.substr(4, plus - 4), a_start, a_count);
        parse_range(h.substr(plus + 2, close - plus - 2), b_start, b_count);
        // Converts to a 0-based index of the first old line the hunk covers. An empty old range
        // names the line it follows, so "-0,0" gives 0 and "-2,3" gives 1.
        const std::size_t a_begin = a_count == 0 ? a_start : a_start - 1;
        // Hunks must come in order and must not overlap.
        EXPECT_GE(a_begin, previous_end);
        // Lines between hunks are copied unchanged from the source.
        for (; cursor < a_begin; ++cursor) out += src[cursor];
        std::size_t seen_a = 0, seen_b = 0, lead = 0, trail = 0;
        bool any_change = false;
        while (i < merged.size() && merged[i].rfind("@@", 0) != 0) {
            const std::string& row = merged[i++];
            const std::string body = row.substr(1);
            // A context line must match the source and is copied. It counts as leading context
            // until the first change, and as trailing context after a change.
            if (row[0] == ' ') {
                EXPECT_EQ(src.at(cursor++), body);
                out += body;
                ++seen_a;
                ++seen_b;
                (any_change ? trail : lead) += 1;
            } else if (row[0] == '-') {
                EXPECT_EQ(src.at(cursor++), body);
                ++seen_a;
                any_change = true;
                // Resetting on each change makes trail count only the context after the hunk's
                // last change.
                trail = 0;
            } else {
                EXPECT_EQ(row[0], '+');
                out += body;
                ++seen_b;
                any_change = true;
                trail = 0;
            }
        }
        // The header counts must equal the old-side and new-side lines actually present in the
        // hunk.
        EXPECT_EQ(seen_a, a_count) << h;
        EXPECT_EQ(seen_b, b_count) << h;
        EXPECT_TRUE(any_change);
        // Full context wherever the text allows it, and hunks only split
        // where more than 6 unchanged lines separate two changes.
        EXPECT_TRUE(lead == 3 || (a_begin == 0 && first_hunk)) << h;
        EXPECT_LE(trail, 3u);
        if (!first_hunk) {
            // Unchanged lines between two hunks are the previous trailing context, plus the
            // skipped lines, plus this hunk's leading context. Merging is required unless this
            // total exceeds 6. In the "seven apart" case that is 3 + 1 + 3 = 7.
            EXPECT_GT(previous_trail + (a_begin - previous_end) + lead, 6u) << h;
        }
        previous_end = cursor;
        previous_trail = trail;
        first_hunk = false;
    }
    // The last hunk either carries full trailing context or reaches the end of the source.
    EXPECT_TRUE(first_hunk || previous_trail == 3 || cursor == src.size());
    for (; cursor < src.size(); ++cursor) out += src[cursor];
    return out;
}

// Classic dynamic programming from the back: t[i][j] is the LCS length of the suffixes a[i..] and
// b[j..]. It uses O(|a|·|b|) memory, which is fine for texts of at most 41 lines.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Counting down with `i-- > 0` visits size-1 down to 0 without wrapping the unsigned index.
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

TEST(DiffSnapshots, RandomTextsGiveMinimalPatchesThatApply) {
    // The fixed seed makes every failure reproducible.
    std::mt19937 rng(12345);
    const char* alphabet[] = {"a\n", "b\n", "c\n", "d\n"};
    for (int trial = 0; trial < 2000; ++trial) {
        auto make = [&] {
            std::string text;
            // Each text has 0 to 39 lines drawn from 2 to 4 letters. Small alphabets produce many
            // repeated lines and several equally long alignments.
            const int n = static_cast<int>(rng() % 40);
            const int letters = 2 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i) text += alphabet[rng() % letters];
            if (rng() % 4 == 0) text += "tail";  // last line without a newline
            return text;
        };
        const std::string before = make();
        const std::string after = make();
        SCOPED_TRACE(testing::PrintToString(before) + " -> " + testing::PrintToString(after));
        const SnapshotDiff d = diff_snapshots(before, after);
        // Identical pairs are covered by the first test; the diff is still computed for them.
        if (before == after) continue;
        const auto a = lines_of(before), b = lines_of(after);
        const std::size_t lcs = lcs_length(a, b);
        // Unchanged lines equal to the LCS length means no shorter edit script exists, and the
        // removal and addition counts follow from it.
        ASSERT_EQ(d.unchanged, lcs);
        ASSERT_EQ(d.removals, a.size() - lcs);
        ASSERT_EQ(d.additions, b.size() - lcs);
        ASSERT_EQ(d.changed, d.additions + d.removals != 0);
        ASSERT_EQ(apply_patch(before, d.diff), after);
        // Stops at the first failing pair so one fault does not flood the output.
        if (HasFailure()) return;
    }
}

TEST(DiffSnapshots, LargeTextWithScatteredEditsIsMinimal) {
    std::string before, after;
    std::uint64_t edits = 0;
    for (int i = 0; i < 5000; ++i) {
        // Only 700 distinct lines repeat through 5000, so many alignments are possible and
        // matching by content alone cannot find the minimal one.
        const std::string line = "line " + std::to_string(i % 700) + "\n";  // repeated lines force real search
        before += line;
        // Edits land at i = 0, 97, …, 4947, which is 52 lines. Each edited text is unique, so each
        // costs exactly one removal and one addition.
        if (i % 97 == 0) {
            after += "edited " + std::to_string(i) + "\n";
            ++edits;
        } else {
            after += line;
        }
    }
    const SnapshotDiff d = diff_snapshots(before, after);
    EXPECT_EQ(d.removals, edits);
    EXPECT_EQ(d.additions, edits);
    EXPECT_EQ(d.unchanged, 5000 - edits);
    EXPECT_EQ(apply_patch(before, d.diff), after);
}

}  // namespace
}  // namespace tarnwick::diff
