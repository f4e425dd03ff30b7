// The scan-line generator: folded angles, the passes of a spacing, a zero range, a band, and
// lines that keep to the box and to their sweep's angle.
#include "codes/linear/two_d_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace {

std::vector<_POINTPAIR> AllLines(CTwoDScanner& s, int limit = 100000) {
    std::vector<_POINTPAIR> lines;
    _POINTPAIR l;
    while (static_cast<int>(lines.size()) < limit && s.NextLine(l) == 0)
        lines.push_back(l);
    return lines;
}

double Degrees(const _POINTPAIR& l) {
    const double dx = l.second.x - l.first.x, dy = l.second.y - l.first.y;
    return std::atan2(-dy, dx) * 180 / M_PI;
}

double Fold(double d) {
    while (d > 90)
        d -= 180;
    while (d <= -90)
        d += 180;
    return d;
}

TEST(TwoDScanner, LinesKeepToTheBoxAndTheirAngles) {
    const CPackedPoint a(10, 20), b(210, 170);
    for (int angle : {0, 30, -30, 75, -75, 90, 45}) {
        CTwoDScanner s;
        s.Init(angle, 5, 5, a, b, 0, 0);
        const auto lines = AllLines(s);
        ASSERT_GT(lines.size(), 20u) << angle;
        for (const auto& l : lines) {
            for (CPackedPoint p : {l.first, l.second}) {
                EXPECT_GE(p.x, a.x - 1) << angle;
                EXPECT_LE(p.x, b.x + 1) << angle;
                EXPECT_GE(p.y, a.y - 1) << angle;
                EXPECT_LE(p.y, b.y + 1) << angle;
            }
            const double len = std::hypot(l.second.x - l.first.x, l.second.y - l.first.y);
            if (len > 20) {
                EXPECT_NEAR(0, Fold(Degrees(l) - angle), 2.5) << angle;
            }
        }
    }
}

TEST(TwoDScanner, FoldedPassesRangeAndBand) {
    const CPackedPoint a(0, 0), b(100, 60);
    // Angle 100 is -80 with every line reversed.
    CTwoDScanner folded, plain;
    folded.Init(100, 5, 5, a, b, 0, 0);
    plain.Init(-80, 5, 5, a, b, 0, 0);
    EXPECT_EQ(-80, folded.m_angle);
    const auto f = AllLines(folded), p = AllLines(plain);
    ASSERT_EQ(p.size(), f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(p[i].first.x, f[i].second.x);
        EXPECT_EQ(p[i].second.y, f[i].first.y);
    }
    // Spacing 5 with range 0: the horizontal family six times, each pass one pixel lower.
    CTwoDScanner h;
    h.Init(0, 5, 1, a, b, 0, 0);
    const auto lines = AllLines(h);
    std::set<int> rows;
    for (const auto& l : lines)
        rows.insert(l.first.y);
    EXPECT_EQ(13u + 5 * 12, lines.size()); // pass p: rows p, p + 5, ... up to 60
    EXPECT_EQ(61u, rows.size());
    EXPECT_EQ(5, h.m_pass);
    _POINTPAIR l;
    EXPECT_EQ(-65, h.NextLine(l));
    // A band between x = 30 and x = 50 keeps vertical lines inside it.
    CTwoDScanner v;
    v.Init(90, 4, 1, a, b, 0, 0);
    v.SetBand(1, 0, 30, 1, 0, 50);
    const auto banded = AllLines(v);
    ASSERT_FALSE(banded.empty());
    for (const auto& line : banded) {
        EXPECT_GE(line.first.x, 30);
        EXPECT_LE(line.first.x, 50);
    }
    // A minimum length skips short lines.
    CTwoDScanner m;
    m.Init(45, 5, 1, a, b, 0, 70);
    for (const auto& line : AllLines(m))
        EXPECT_GE(std::hypot(line.second.x - line.first.x, line.second.y - line.first.y), 69.0);
}

} // namespace
