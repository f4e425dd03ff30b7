#include "ocr/engine/image_prep.h"

#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/engine_support.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Source span and fixed-point weights (sum about 256) of each destination index along one axis.
struct AxisTaps {
    std::vector<int32_t> first; // first source index of each destination index
    std::vector<int32_t> start; // position of its first weight in weights
    std::vector<int32_t> count;
    std::vector<int32_t> weights;
};

AxisTaps MakeTaps(int32_t srcSize, int32_t dstSize) {
    AxisTaps taps;
    const double s = double(srcSize) / double(dstSize);
    const int32_t w = int32_t(256.0 / s);
    taps.first.resize(size_t(dstSize));
    taps.start.resize(size_t(dstSize));
    taps.count.resize(size_t(dstSize));
    for (int32_t i = 0; i < dstSize; ++i) {
        const double from = i * s, to = (i + 1) * s;
        int32_t first = FloorToInt(from);
        int32_t end = MinInt(CeilToInt(to), srcSize);
        if (first >= srcSize)
            first = srcSize - 1;
        if (end <= first)
            end = first + 1;
        taps.first[size_t(i)] = first;
        taps.start[size_t(i)] = int32_t(taps.weights.size());
        taps.count[size_t(i)] = end - first;
        if (end - first == 1) {
            taps.weights.push_back(256);
            continue;
        }
        for (int32_t k = first; k < end; ++k) {
            if (k == first)
                taps.weights.push_back(int32_t((first + 1 - from) * w));
            else if (k == end - 1)
                taps.weights.push_back(int32_t((to - (end - 1)) * w));
            else
                taps.weights.push_back(w);
        }
    }
    return taps;
}

} // namespace

void RescaleImage(const uint8_t* src, int32_t srcRows, int32_t srcCols, int32_t srcRowLength, uint8_t* dst,
                  int32_t dstRows, int32_t dstCols) {
    if (srcRows <= 0 || srcCols <= 0 || dstRows <= 0 || dstCols <= 0)
        return;
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::Rescale");
    CCpuTimingScope timing(statistic);
    if (srcRows == dstRows && srcCols == dstCols) {
        // One source pixel with weight 256 on each axis: the weighted sum shifted back is the pixel.
        for (int32_t i = 0; i < dstRows; ++i)
            std::memcpy(dst + size_t(i) * size_t(dstCols), src + size_t(i) * size_t(srcRowLength),
                        size_t(dstCols));
        return;
    }
    const AxisTaps rows = MakeTaps(srcRows, dstRows);
    const AxisTaps cols = MakeTaps(srcCols, dstCols);
    // Every column's taps padded to the same count (weight 0 on the last pixel), so that the column
    // pass runs a fixed number of taps.
    int32_t taps = 1;
    for (int32_t j = 0; j < dstCols; ++j)
        taps = MaxInt(taps, cols.count[size_t(j)]);
    std::vector<int32_t> tapIndex(size_t(dstCols) * size_t(taps)), tapWeight(tapIndex.size());
    for (int32_t j = 0; j < dstCols; ++j)
        for (int32_t k = 0; k < taps; ++k) {
            const bool real = k < cols.count[size_t(j)];
            const size_t at = size_t(j) * size_t(taps) + size_t(k);
            tapIndex[at] = cols.first[size_t(j)] + (real ? k : cols.count[size_t(j)] - 1);
            tapWeight[at] = real ? cols.weights[size_t(cols.start[size_t(j)] + k)] : 0;
        }
    // The column pass of a source row is made once and kept while the destination rows that weigh
    // it are made: their source rows only move down, so a ring of the most rows one destination row
    // takes holds them all. The sums are exact integers, so they equal row-by-row weighting; the
    // weights of one axis sum to at most about 256, so every sum stays far inside int32.
    int32_t ring = 1;
    for (int32_t i = 0; i < dstRows; ++i)
        ring = MaxInt(ring, rows.count[size_t(i)]);
    std::vector<int32_t> columnSums(size_t(ring) * size_t(dstCols));
    std::vector<int32_t> held(size_t(ring), -1); // source row in each ring slot
    std::vector<int32_t> rowSums(static_cast<size_t>(dstCols));
    auto columnPass = [&](const uint8_t* line, int32_t* sums, auto fixedTaps) {
        constexpr int32_t n = decltype(fixedTaps)::value;
        const int32_t count = n > 0 ? n : taps;
        const int32_t* index = tapIndex.data();
        const int32_t* weight = tapWeight.data();
        for (int32_t j = 0; j < dstCols; ++j, index += count, weight += count) {
            int32_t sum = 0;
            for (int32_t k = 0; k < count; ++k)
                sum += weight[k] * line[index[k]];
            sums[j] = sum;
        }
    };
    for (int32_t i = 0; i < dstRows; ++i) {
        std::fill(rowSums.begin(), rowSums.end(), 0);
        for (int32_t t = 0; t < rows.count[size_t(i)]; ++t) {
            const int32_t sourceRow = rows.first[size_t(i)] + t;
            const size_t slot = size_t(sourceRow % ring);
            int32_t* sums = &columnSums[slot * size_t(dstCols)];
            if (held[slot] != sourceRow) {
                held[slot] = sourceRow;
                const uint8_t* line = src + size_t(sourceRow) * size_t(srcRowLength);
                if (taps == 1)
                    columnPass(line, sums, std::integral_constant<int32_t, 1>{});
                else if (taps == 2)
                    columnPass(line, sums, std::integral_constant<int32_t, 2>{});
                else if (taps == 3)
                    columnPass(line, sums, std::integral_constant<int32_t, 3>{});
                else
                    columnPass(line, sums, std::integral_constant<int32_t, 0>{});
            }
            const int32_t rowWeight = rows.weights[size_t(rows.start[size_t(i)] + t)];
            for (int32_t j = 0; j < dstCols; ++j)
                rowSums[size_t(j)] += rowWeight * sums[j];
        }
        uint8_t* out = dst + size_t(i) * size_t(dstCols);
        for (int32_t j = 0; j < dstCols; ++j)
            out[j] = uint8_t((rowSums[size_t(j)] >> 16) & 0xFF);
    }
}

void ImgCopy(const uint8_t* src, uint8_t* dst, int32_t dstRowLength, int32_t firstRow, int32_t firstCol,
             int32_t lastRow, int32_t lastCol) {
    const int32_t width = lastCol - firstCol + 1;
    if (width <= 0)
        return;
    for (int32_t r = firstRow; r <= lastRow; ++r)
        std::memcpy(dst + size_t(r) * size_t(dstRowLength) + size_t(firstCol),
                    src + size_t(r - firstRow) * size_t(width), size_t(width));
}

void PadByExtension(uint8_t* buffer, int32_t rows, int32_t rowLength, int32_t firstRow, int32_t firstCol,
                    int32_t lastRow, int32_t lastCol) {
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t from = MinInt(MaxInt(r, firstRow), lastRow);
        uint8_t* line = buffer + size_t(r) * size_t(rowLength);
        const uint8_t* source = buffer + size_t(from) * size_t(rowLength);
        if (from != r)
            std::memcpy(line + firstCol, source + firstCol, size_t(lastCol - firstCol + 1));
        std::memset(line, source[firstCol], size_t(firstCol));
        std::memset(line + lastCol + 1, source[lastCol], size_t(rowLength - lastCol - 1));
    }
}

int Laplacian(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
              int32_t firstRow, int32_t firstCol, int32_t level, int32_t lPP0, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::Laplacian");
    CCpuTimingScope timing(statistic);
    if (lPP0 < 1 || lPP0 > 3)
        return kEngineBadMode;
    int16_t* values = nullptr;
    if (const int rc = EngineAllocOf(&values, size_t(rows) * size_t(cols), total, 0))
        return rc;
    const int32_t c = level;
    int32_t least = INT32_MAX, greatest = INT32_MIN;
    auto pixel = [&](int32_t r, int32_t k) {
        r = MinInt(MaxInt(r, 0), rows - 1);
        k = MinInt(MaxInt(k, 0), cols - 1);
        return int32_t(image[size_t(r) * size_t(cols) + size_t(k)]);
    };
    for (int32_t r = 0; r < rows; ++r) {
        const bool innerRow = r >= c && r < rows - c;
        const uint8_t* line = image + size_t(r) * size_t(cols);
        for (int32_t k = 0; k < cols; ++k) {
            int32_t value;
            if (innerRow && k >= c && k < cols - c) {
                // Interior: no clamping.
                const uint8_t* up = line - size_t(c) * size_t(cols);
                const uint8_t* down = line + size_t(c) * size_t(cols);
                value = line[k] - ((up[k - c] + up[k + c] + down[k - c] + down[k + c]) >> 2);
            } else {
                value = pixel(r, k) - ((pixel(r - c, k - c) + pixel(r - c, k + c) + pixel(r + c, k - c) +
                                        pixel(r + c, k + c)) >>
                                       2);
            }
            values[size_t(r) * size_t(cols) + size_t(k)] = int16_t(value);
            least = MinInt(least, value);
            greatest = MaxInt(greatest, value);
        }
    }
    const int32_t range = greatest - least;
    // L runs over -255..255, so a range of up to 510 needs 511 entries.
    uint8_t table[511];
    if (range >= 256)
        for (int32_t v = 0; v <= range; ++v)
            table[v] = uint8_t(RoundToInt(double(v) * 255.0 / double(range)));
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* out = dst + size_t(firstRow + r) * size_t(dstRowLength) + size_t(firstCol);
        const int16_t* in = values + size_t(r) * size_t(cols);
        for (int32_t k = 0; k < cols; ++k)
            out[k] = range >= 256 ? table[in[k] - least] : uint8_t(in[k] - least);
    }
    EngineFreeOf(&values);
    return 0;
}

int HaloShadow(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
               int32_t firstRow, int32_t firstCol, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::HaloShadow");
    CCpuTimingScope timing(statistic);
    const int32_t wideRows = rows + 12, wideCols = cols + 12;
    uint8_t* wide = nullptr;
    int16_t* values = nullptr;
    if (const int rc = EngineAllocOf(&wide, size_t(wideRows) * size_t(wideCols), total, 0))
        return rc;
    if (const int rc = EngineAllocOf(&values, size_t(rows) * size_t(cols), total, 0)) {
        EngineFreeOf(&wide);
        return rc;
    }
    ImgCopy(image, wide, wideCols, 6, 6, rows + 5, cols + 5);
    PadByExtension(wide, wideRows, wideCols, 6, 6, rows + 5, cols + 5);
    int32_t least = INT32_MAX, greatest = INT32_MIN;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t k = 0; k < cols; ++k) {
            auto at = [&](int32_t dr, int32_t dk) {
                return int32_t(wide[size_t(r + 6 + dr) * size_t(wideCols) + size_t(k + 6 + dk)]);
            };
            int32_t halo = at(-6, -6) + at(-6, 6) + at(6, -6) + at(6, 6);
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dk = -1; dk <= 1; ++dk)
                    halo += at(dr, dk);
            static const int32_t kBlock[4] = {-4, -3, 3, 4};
            for (int32_t dr : kBlock)
                for (int32_t dk : kBlock)
                    halo -= at(dr, dk);
            values[size_t(r) * size_t(cols) + size_t(k)] = int16_t(halo);
            least = MinInt(least, halo);
            greatest = MaxInt(greatest, halo);
        }
    }
    const int32_t range = greatest - least;
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* out = dst + size_t(firstRow + r) * size_t(dstRowLength) + size_t(firstCol);
        const int16_t* in = values + size_t(r) * size_t(cols);
        for (int32_t k = 0; k < cols; ++k)
            out[k] = range == 0 ? 0 : uint8_t((in[k] - least) * 255 / range);
    }
    EngineFreeOf(&values);
    EngineFreeOf(&wide);
    return 0;
}

int FillPadImage(uint8_t* work, const uint8_t* image, int32_t paddedRows, int32_t stride, int32_t imageCols,
                 int32_t topPad, int32_t leftPad, int32_t lastRow, int32_t lastCol, int32_t condition,
                 float fontRowScale, float fontColScale, int32_t lPP0, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::FillPadImage");
    CCpuTimingScope timing(statistic);
    const int32_t imageRows = lastRow - topPad + 1;
    int rc = 0;
    if (condition == kImageConditionCopy) {
        ImgCopy(image, work, stride, topPad, leftPad, lastRow, lastCol);
    } else if (condition == kImageConditionLaplacian) {
        const int32_t level = (fontRowScale > 1.27f || fontColScale > 1.23f) ? 3 : 2;
        rc = Laplacian(image, imageRows, imageCols, work, stride, topPad, leftPad, level, lPP0, total);
    } else if (condition == kImageConditionHaloShadow) {
        rc = HaloShadow(image, imageRows, imageCols, work, stride, topPad, leftPad, total);
    } else {
        return kEngineBadMode;
    }
    if (rc != 0)
        return rc;
    PadByExtension(work, paddedRows, stride, topPad, leftPad, lastRow, lastCol);
    return 0;
}
