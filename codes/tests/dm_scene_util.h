/*
 * Turns ASCII text into a grid of modules and grids into grey test images whose geometry is known
 * exactly. Symbol yields a row-major grid that either renderer accepts, though RenderOutlined
 * takes square ones only. Both renderers work backwards: they turn each subsample of a pixel into
 * the symbol's own frame and look up the module there, so no pixel is missed at any angle. Nothing
 * is shared between calls, and the same arguments give the same picture.
 */
#pragma once
// Test scenes of ECC 200 symbols: a symbol's modules built from its text (check codewords by the
// test-only encoder, placement by the decoder, finder and clock patterns around every data region)
// and drawn turned at a module size, 16x supersampled, with its exact corners.

#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/rs_test_util.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace dm_scene {

constexpr double kPi = 3.14159265358979323846;

// The whole symbol's modules (1 dark) for ASCII text in the given size.
inline std::vector<uint8_t> Symbol(const std::string& text, int rows, int columns) {
    CDataMatrix200Decoder d;
    d.Prepare();
    d.SetSize(rows, columns);
    const int index = d.GetSizeIndex();
    const int total = CDataMatrix200Decoder::CodewordsOfIndex(index);
    const int check = CDataMatrix200Decoder::CheckCodewordsOfIndex(index);
    std::vector<uint8_t> data;
    // Each character takes one codeword, its code plus 1 ('A', 65, becomes 66), and digit pairs
    // are not packed. The text may therefore have at most total - check characters; a longer one
    // skips the padding and makes the block too long for the size.
    for (char ch : text)
        data.push_back(static_cast<uint8_t>(ch + 1));
    while (static_cast<int>(data.size()) < total - check)
        data.push_back(129);
    CReedSolomonPGZ field;
    field.Init(8, 301, 68);
    const std::vector<uint8_t> block = AppendCheck(field, data, check);
    // The codewords must be in the decoder before Encode, which is handed only the output grid.
    std::copy(block.begin(), block.end(), d.GetCodewords());
    std::vector<uint8_t> mapping(d.MappingRows() * d.MappingColumns());
    d.Encode(mapping.data(), 0);
    const int V = CDataMatrix200Decoder::VerticalRegionsOfIndex(index);
    const int U = CDataMatrix200Decoder::HorizontalRegionsOfIndex(index);
    const int rh = rows / V, cw = columns / U;
    std::vector<uint8_t> m(static_cast<size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Position inside the region. With two regions down 32 rows, rh is 16, so row 17 has
            // lr 1 and reads mapping row 1 * 14 + 1 - 1 = 14: the mapping leaves out every
            // region's border.
            const int lr = r % rh, lc = c % cw;
            uint8_t v;
            // The order of the tests settles the corners: the solid left and bottom sides win, and
            // the top right module falls to the top clock, light when cw is even.
            if (lc == 0 || lr == rh - 1)
                v = 1;
            else if (lr == 0)
                v = lc % 2 == 0;
            else if (lc == cw - 1)
                v = lr % 2 == 1;
            else
                v = mapping[((r / rh) * (rh - 2) + lr - 1) * d.MappingColumns() + (c / cw) * (cw - 2) + lc -
                            1];
            m[static_cast<size_t>(r) * columns + c] = v;
        }
    return m;
}

// A square row-major grey image and the symbol's corners in its pixel coordinates, where whole
// numbers are pixel centres.
struct Scene {
    std::vector<uint8_t> image;
    CDMQuad quad;
};

// Draws the symbol centred in a size x size image; with y pointing down, positive degrees turn it
// clockwise. Whatever falls outside the image is cut off, while the quad still gives the full
// corners.
inline Scene Render(const std::vector<uint8_t>& modules, int rows, int columns, double module, double degrees,
                    bool lightOnDark, int size = 360) {
    Scene s;
    s.image.assign(static_cast<size_t>(size) * size, 0);
    const double a = degrees * kPi / 180, ca = std::cos(a), sa = std::sin(a);
    const double cx = size / 2.0, cy = size / 2.0, W = columns * module, H = rows * module;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int dark = 0;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i) {
                    const double px = x - 0.5 + (i + 0.5) / 16 - cx, py = y - 0.5 + (j + 0.5) / 16 - cy;
                    const double u = ca * px + sa * py + W / 2, v = -sa * px + ca * py + H / 2;
                    // The sign is tested before the casts, since -0.3 would truncate to module 0.
                    // Samples outside the symbol count as light, which makes the quiet surround.
                    if (u >= 0 && v >= 0 && u < W && v < H)
                        dark += modules[static_cast<size_t>(v / module) * columns +
                                        static_cast<size_t>(u / module)];
                }
            // All 256 subsamples dark give 210 - 170 = 40, none give 210, and half give 125;
            // lightOnDark swaps the two ends.
            const double grey = lightOnDark ? 40 + 170.0 * dark / 256 : 210 - 170.0 * dark / 256;
            s.image[static_cast<size_t>(y) * size + x] = static_cast<uint8_t>(std::lround(grey));
        }
    // The sampling rotation undone, in the order top left, top right, bottom right, bottom left of
    // the symbol itself, so corner 0 stays its top left at any angle.
    const double corners[4][2] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
    for (int k = 0; k < 4; ++k) {
        const double u = corners[k][0] - W / 2, v = corners[k][1] - H / 2;
        s.quad.corners[k] = {static_cast<float>(cx + ca * u - sa * v),
                             static_cast<float>(cy + sa * u + ca * v)};
    }
    return s;
}

// The symbol turned by degrees, its dark regions drawn as their outlines only (16x supersampled):
// a dark module's pixel is dark within t of a side or corner whose neighbour across is light.
inline std::vector<uint8_t> RenderOutlined(const std::vector<uint8_t>& modules, int n, double module,
                                           double degrees, double t, bool inverted, int kSize = 360) {
    std::vector<uint8_t> image(static_cast<size_t>(kSize) * kSize);
    const double a = degrees * kPi / 180, ca = std::cos(a), sa = std::sin(a);
    const double c = kSize / 2.0, W = n * module;
    // Outside the grid counts as light, so the symbol's outer edge is outlined too.
    auto at = [&](int r, int k) {
        return r >= 0 && k >= 0 && r < n && k < n && modules[static_cast<size_t>(r * n + k)];
    };
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            int dark = 0;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i) {
                    const double px = x - 0.5 + (i + 0.5) / 16 - c, py = y - 0.5 + (j + 0.5) / 16 - c;
                    // Here u and v are in modules, not pixels, which makes t a fraction of a
                    // module.
                    const double u = (ca * px + sa * py + W / 2) / module,
                                 v = (-sa * px + ca * py + W / 2) / module;
                    if (u < 0 || v < 0 || u >= n || v >= n)
                        continue;
                    const int k = static_cast<int>(u), r = static_cast<int>(v);
                    if (!at(r, k))
                        continue;
                    const double fu = u - k, fv = v - r;
                    // With t = 0.2, fu = 0.1 and fv = 0.5 give du = -1 and dv = 0, so only the
                    // left neighbour decides.
                    const int du = fu < t ? -1 : fu > 1 - t ? 1 : 0, dv = fv < t ? -1 : fv > 1 - t ? 1 : 0;
                    // The diagonal test fills the small square at an inner corner, where both side
                    // neighbours are dark and the outline would otherwise have a gap.
                    dark +=
                        (du && !at(r, k + du)) || (dv && !at(r + dv, k)) || (du && dv && !at(r + dv, k + du));
                }
            const double grey = inverted ? 40 + 170.0 * dark / 256 : 210 - 170.0 * dark / 256;
            image[static_cast<size_t>(y) * kSize + x] = static_cast<uint8_t>(std::lround(grey));
        }
    return image;
}

} // namespace dm_scene
