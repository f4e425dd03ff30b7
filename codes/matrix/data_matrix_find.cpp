/*
 * Drives the search for one symbol, from binding an image window to filling in the result. Init
 * and SetImage prepare buffers and probes, and the setters fix size and polarity; FindMatrix then
 * runs FindMatrixPass over the window and, if nothing is found, again over its mirror image
 * between BeginMirroredPass and EndMirroredPass. A pass probes the lines laid out by
 * BuildSearchLines and starts BorderSearch from the edges it meets, forward and then backward,
 * until one reads or the deadline expires. DecodeMatrix picks the decoder by symbology and by odd
 * or even size and writes to m_current, which KeepResult may copy to m_kept.
 */
#include "codes/matrix/data_matrix_find.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/thread/timing_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

bool CDMFindResult::GetCorners(CDMQuad& out, int32_t& outLevel, int32_t& outStart, int32_t& outEnd) const {
    // A fresh result has score -1, so one that no attempt has filled ends here and the caller's
    // outputs stay untouched.
    if (score < 1)
        return false;
    out = quad;
    outLevel = level;
    outStart = windowStart;
    outEnd = windowEnd;
    return true;
}

CDataMatrixFind::CDataMatrixFind() = default;

CDataMatrixFind::~CDataMatrixFind() {
    ReleaseBuffers();
}

int CDataMatrixFind::Init() {
    // Buffers already held are kept, so a repeated Init allocates only what is missing. The
    // nothrow form yields null on failure, which the check below turns into -1.
    if (!m_workImage)
        m_workImage.reset(new (std::nothrow) uint8_t[kWorkImageBytes]);
    if (!m_moduleValues)
        m_moduleValues.reset(new (std::nothrow) uint8_t[kModuleBytes]);
    if (!m_bitMatrix)
        m_bitMatrix.reset(new (std::nothrow) uint8_t[kModuleBytes]);
    if (!m_workImage || !m_moduleValues || !m_bitMatrix)
        return -1;
    scanProbe.SetImage(pixels, width, height, pitch);
    sideProbe.SetImage(pixels, width, height, pitch);
    // A deadline has to be set after Init, because it is dropped here; null means no time limit.
    deadline = nullptr;
    return 0;
}

void CDataMatrixFind::ReleaseBuffers() {
    m_workImage.reset();
    m_moduleValues.reset();
    m_bitMatrix.reset();
    m_axContext.reset();
}

void CDataMatrixFind::SetImage(const uint8_t* origin, int32_t start, int32_t end, int rowPitch, void* target,
                               int pyramidLevel) {
    const int x0 = start & 0xFFFF, y0 = (start >> 16) & 0xFFFF;
    const int x1 = end & 0xFFFF, y1 = (end >> 16) & 0xFFFF;
    windowStart = start;
    windowEnd = end;
    // Both ends belong to the window: x from 10 to 19 is 10 pixels wide. Reversed ends are cut to
    // 0 below, and FindMatrix refuses such a window.
    width = x1 - x0 + 1;
    height = y1 - y0 + 1;
    if (width < 0)
        width = 0;
    if (height < 0)
        height = 0;
    pixels = origin;
    pitch = rowPitch;
    scanProbe.SetImage(pixels, width, height, pitch);
    sideProbe.SetImage(pixels, width, height, pitch);
    drawTarget = target;
    level = pyramidLevel;
}

void CDataMatrixFind::SetSymbolSize(int sizeIndex, bool allowRectangular, int ambrotexColumns,
                                    int ambrotexRows) {
    // Start from automatic sizing and squares only; the branches below relax or fix this from what
    // is known of the symbol.
    autoSize = 1;
    squareOnly = 1;
    auto known = [&](int columns, int rows) {
        knownColumns = columns;
        knownRows = rows;
        if (columns != rows) {
            squareOnly = 0;
            const int small = columns < rows ? columns : rows, large = columns < rows ? rows : columns;
            // The shorter side in percent of the longer, whichever way the symbol lies: 8 x 32 and
            // 32 x 8 both give 25.
            aspectRatio = large > 0 ? small * 100 / large : 100;
        }
    };
    if (symbology == 2) {
        known(ambrotexColumns, ambrotexRows);
        if (ambrotexColumns > 10)
            autoSize = 0;
    } else if (eccType == 0 && sizeIndex >= 0 && sizeIndex < CDataMatrix200Decoder::kSizeCount) {
        known(CDataMatrix200Decoder::ColumnsOfIndex(sizeIndex),
              CDataMatrix200Decoder::RowsOfIndex(sizeIndex));
        autoSize = 0;
    } else if (eccType >= 1 && eccType <= 14 && sizeIndex >= 0 && sizeIndex <= 20) {
        if (!allowRectangular) {
            // The odd square sizes run in steps of two: index 0 gives 9 modules a side, index 20
            // gives 49.
            knownRows = knownColumns = 2 * sizeIndex + 9;
            autoSize = 0;
        } else {
            squareOnly = 0;
        }
    } else if (allowRectangular) {
        squareOnly = 0;
    }
}

// Codes 4 and 5 choose the same polarities as 1 and 2 but switch on outline mode. Other codes
// leave both probes at polarity 0 and return code - 5, so 3 gives -2.
int CDataMatrixFind::SetSymbolPolarity(int code) {
    outlineMode = 0;
    int polarity = 0, result = code - 5;
    switch (code) {
    case 1:
        polarity = 2;
        result = 0;
        break;
    case 2:
        polarity = 1;
        result = 1;
        break;
    case 4:
        outlineMode = 1;
        polarity = 2;
        result = 0;
        break;
    case 5:
        outlineMode = 1;
        polarity = 1;
        result = 1;
        break;
    default:
        break;
    }
    scanProbe.polarity = polarity;
    sideProbe.polarity = polarity;
    return result;
}

void CDataMatrixFind::BuildSearchLines() {
    // The smallest side to expect sets the line spacing: at 0.35 of it, an upright symbol of that
    // side is crossed by at least two lines, unless the cap of 104 lines spreads them wider.
    const int d = learning ? (squareOnly ? 25 : 20) : (minSide > 10 ? minSide : 10);
    scanProbe.direction = {1.0f, 0.0f};
    scanProbe.length = width;
    const int D = height;
    const double e = 0.35 * d;
    int n = static_cast<int>(std::floor(D / e));
    // The nearest whole count of lines e apart.
    if (D - e * n > e * (n + 1) - D)
        ++n;
    n = n < 1 ? 1 : n > 104 ? 104 : n;
    // The modulus must be odd, or steps of two would visit the odd places only. For n = 4 it is 5
    // and k runs 1, 3, 0, 2; for n = 11 it is 11 and k runs 1, 3, 5, 7, 9, 0, 2 and so on.
    const int m = n % 2 ? n : n + 1;
    searchLines.SetSize(n, true);
    // Every second line first, then the lines between them.
    for (int i = 0; i < n; ++i) {
        const int k = (2 * i + 1) % m;
        // Places k = 0 to n - 1 divide the height into n + 1 parts, which keeps lines off the
        // window's borders: height 100 with 11 lines puts k = 0 at y = 8 and k = 10 at y = 91.
        searchLines[i] = {0, k * D / (n + 1) + D / (n + 1)};
    }
    if (n > 0)
        scanProbe.start = {static_cast<float>(searchLines[0].x), static_cast<float>(searchLines[0].y)};
    scanProbe.edgeGap = 0;
    borderPointCount = 0;
}

// Makes two tries from one scan edge, the try number telling FirstSide which way to go. Each stage
// runs only if the one before returned 1, and InternalBorderSearch has the last word on whether
// the symbol was read.
int CDataMatrixFind::BorderSearch(int edgePolarity, bool backward) {
    darkOnLight = edgePolarity == 2 ? 1 : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        sideProbe.polarity = edgePolarity;
        int r = FirstSide(attempt, backward);
        // The measuring walk is switched on by learning, which needs the symbol's side and centre
        // before the four sides can be traced.
        if (r == 1 && externalSearch)
            r = ExternalBorderSearch() ? 1 : 0;
        if (r == 1)
            r = InternalBorderSearch();
        // The deadline is tested before success, so a read that ends after it has expired is still
        // returned as a time-out.
        if (r == kTimeout || (deadline && deadline->IsExpired())) {
            DebugPrintf("Exit CDataMatrixFind::BorderSearch - timeout\n");
            return kTimeout;
        }
        if (r == 1) {
            DebugPrintf("Exit CDataMatrixFind::BorderSearch - read\n");
            return 1;
        }
    }
    return 0;
}

int CDataMatrixFind::FindMatrix(bool learn) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CDataMatrixFind::FindMatrix()");
    CTimingScope timing(statistic);
    DebugPrintf("Enter CDataMatrixFind::FindMatrix\n");
    if (!pixels || width <= 0 || height <= 0) {
        DebugPrintf("Exit  CDataMatrixFind::FindMatrix - mem\n");
        return kNotFound;
    }
    // Only kNotFound leads to the mirrored pass; a time-out is returned at once.
    int r = FindMatrixPass(learn);
    // The side searches take the L's corner at one end of the first side only (the direction that
    // the side's line and the scan direction give): a symbol whose L turns the other way, as one
    // turned near 90 or 270 degrees or a mirrored one, is found in the mirrored window, where its
    // L turns the searched way; its matrix then reads mirrored and its result is mapped back.
    if (r == kNotFound && BeginMirroredPass()) {
        r = FindMatrixPass(learn);
        // Must follow every successful BeginMirroredPass, also after a time-out, or the finder
        // would stay bound to the mirror copy.
        EndMirroredPass();
    }
    DebugPrintf(r == kTimeout ? "Exit  CDataMatrixFind::FindMatrix - timeout\n"
                              : "Exit  CDataMatrixFind::FindMatrix\n");
    return r;
}

bool CDataMatrixFind::BeginMirroredPass() {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The buffer is resized only when the byte count changes. Windows of 100 x 50 and 50 x 100 can
    // share it, since every byte is rewritten below with rows packed at the window's width.
    if (m_mirrorImage.size() != bytes)
        m_mirrorImage.assign(bytes, 0);
    if (m_mirrorImage.size() != bytes || !pixels)
        return false;
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = pixels + static_cast<ptrdiff_t>(y) * pitch;
        uint8_t* to = m_mirrorImage.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x)
            to[x] = from[width - 1 - x];
    }
    // Only one binding can be saved, so passes must not nest: a second begin would store the
    // mirror copy as the original.
    m_boundPixels = pixels;
    m_boundPitch = pitch;
    pixels = m_mirrorImage.data();
    pitch = width;
    scanProbe.SetImage(pixels, width, height, pitch);
    sideProbe.SetImage(pixels, width, height, pitch);
    // A normal symbol reads mirrored here, and a mirrored one normally.
    m_boundMirrorMode = mirrorMode;
    // Modes 1 and 2 change places; 0, which tries both readings, stays as it is.
    mirrorMode = mirrorMode == 1 ? 2 : mirrorMode == 2 ? 1 : 0;
    mirroredPass = 1;
    return true;
}

void CDataMatrixFind::EndMirroredPass() {
    pixels = m_boundPixels;
    pitch = m_boundPitch;
    scanProbe.SetImage(pixels, width, height, pitch);
    sideProbe.SetImage(pixels, width, height, pitch);
    mirrorMode = m_boundMirrorMode;
    mirroredPass = 0;
    // Both results are checked because KeepResult may have copied m_current with its flags. The
    // mappedBack flag stops a result kept from an earlier pass from being reflected a second time.
    for (CDMFindResult* r : {&m_current, &m_kept})
        if (r->fromMirroredPass && !r->mappedBack) {
            MirrorResult(*r);
            r->mappedBack = 1;
        }
}

// The reflection is its own inverse: in a window 100 wide, x = 10 becomes 89 and 89 becomes 10.
// RetryWithSavedCorners relies on this to take mapped corners back into the mirrored window.
void CDataMatrixFind::MirrorResult(CDMFindResult& r) const {
    const float right = static_cast<float>(width - 1);
    for (ProbePoint& p : r.quad.corners)
        p.x = right - p.x;
    r.centre.x = right - r.centre.x;
    // The unset angle of -10000 is left alone. Others are reflected within -pi to pi: 0.5 becomes
    // about 2.64 and -0.5 about -2.64.
    if (r.angle > -1000.0f)
        r.angle = r.angle >= 0 ? 3.1415927f - r.angle : -3.1415927f - r.angle;
    // An eccType of -1 marks a result that was not decoded, whose mirror flag has no meaning to
    // turn.
    if (r.eccType >= 0)
        r.mirrored = r.mirrored ? 0 : 1;
}

int CDataMatrixFind::FindMatrixPass(bool learn) {
    learning = learn ? 1 : 0;
    // Sizes and angles come from records a client sets: keep them finite and plausible.
    auto bounded = [](float v, float lo, float hi, float otherwise) {
        // std::clamp hands a NaN back unchanged, hence the separate finite test with its own
        // fallback.
        return std::isfinite(v) ? std::clamp(v, lo, hi) : otherwise;
    };
    moduleSize = bounded(moduleSize, 0.5f, 1000.0f, 5.0f);
    for (float& side : expectedSides)
        side = bounded(side, 1.0f, 20000.0f, 50.0f);
    expectedAngle = bounded(expectedAngle, -1000.0f, 1000.0f, 0.0f);
    angleTolerance = bounded(angleTolerance, 0.0f, 3.1415927f, 3.1415927f);
    // Reads the learning flag for its line spacing, so that flag has to be set first.
    BuildSearchLines();
    if (learning) {
        // When learning, nothing is known of the symbol yet: its sides are measured first and any
        // angle is accepted.
        externalSearch = 1;
        expectedAngle = 0.0f;
        angleTolerance = 3.1415927f;
    }
    scanProbe.width = scanProbeWidth;
    scanProbe.SetEdgeKernel(5);
    bool found = false;
    for (int line = 0; line < searchLines.GetSize() && !found; ++line) {
        scanProbe.start = {static_cast<float>(searchLines[line].x), static_cast<float>(searchLines[line].y)};
        scanProbe.direction = {1.0f, 0.0f};
        scanProbe.length = width;
        if (scanProbe.DoIntProbe() != CProbe::kAcquired)
            continue;
        scanProbe.ComputeThreshold(minEdgeStrength);
        scanProbe.ComputeThreshold(scanProbe.threshold);
        if (scanProbe.threshold < 15)
            scanProbe.threshold = 15;
        scanSign = 1;
        bool backward = false;
        // Takes the line's edges forward until none is left, then backward with scanSign turned.
        // The loop ends on a read, a time-out or when the backward direction runs out as well.
        for (;;) {
            if (deadline && deadline->IsExpired()) {
                return kTimeout;
            }
            const bool edge = backward ? scanProbe.FindNthEdgeReversed(false) : scanProbe.FindNthEdge();
            if (!edge) {
                if (backward)
                    break;
                scanSign = -1;
                backward = true;
                continue;
            }
            const int r = BorderSearch(scanProbe.edgePolarity, backward);
            if (r == kFound) {
                found = true;
                break;
            }
            if (r == kTimeout || (deadline && deadline->IsExpired())) {
                return kTimeout;
            }
        }
    }
    return found ? kFound : kNotFound;
}

void StripBorderModules(uint8_t* matrix, int rows, int columns) {
    // Packing in place works because the write position stays behind the read position: in a 10 x
    // 10 matrix, module 11 goes to 0 and module 21 to 8. The result has rows of columns - 2
    // modules.
    int out = 0;
    for (int r = 1; r < rows - 1; ++r)
        for (int c = 1; c < columns - 1; ++c)
            matrix[out++] = matrix[r * columns + c];
}

void RemoveRegionGaps(uint8_t* matrix, int rows, int columns, int regionRows, int regionColumns) {
    if (regionRows <= 1 && regionColumns <= 1)
        return;
    // Rows and columns are the full symbol size, but the matrix has already lost its outer ring,
    // so its rows are columns - 2 long.
    const int stripped = columns - 2;
    // For 32 x 32 with 2 x 2 regions each region holds 14 x 14 modules. The second one starts at
    // stripped row 16, which skips the two border rows between them, and 28 x 28 modules remain.
    const int rh = rows / regionRows - 2, cw = columns / regionColumns - 2;
    int out = 0;
    for (int v = 0; v < regionRows; ++v)
        for (int r = 0; r < rh; ++r) {
            const int row = v * (rh + 2) + r;
            for (int u = 0; u < regionColumns; ++u)
                for (int c = 0; c < cw; ++c)
                    matrix[out++] = matrix[row * stripped + u * (cw + 2) + c];
        }
}

int CDataMatrixFind::DecodeMatrix(int columns, int rows, uint8_t* matrix) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CDataMatrixFind::DecodeMatrix()");
    CTimingScope timing(statistic);
    if (symbology == 2)
        return DecodeAmbrotex(columns, rows, matrix);
    // Cleared before decoding, so that a failed attempt does not carry the figures of an earlier
    // one.
    m_current.unusedErrorCorrection = 0.0f;
    m_current.figures[0] = m_current.figures[1] = 0;
    // ECC 000-140 symbols have odd sides and ECC 200 symbols even ones, so the parity of the
    // column count settles the decoder.
    if (columns % 2)
        return DecodeMatrix140(columns, rows, matrix);
    if (const int r = decoder200.Prepare(); r != 0)
        return r;
    if (const int r = decoder200.SetSize(rows, columns); r != 0)
        return r;
    const int index = decoder200.GetSizeIndex();
    // Done once, before both decoding tries below, since the matrix is compacted in place.
    RemoveRegionGaps(matrix, rows, columns, CDataMatrix200Decoder::VerticalRegionsOfIndex(index),
                     CDataMatrix200Decoder::HorizontalRegionsOfIndex(index));
    // The failing start value lets mode 2 skip the normal try and still reach the mirrored one.
    // Mode 1 makes only the normal try, and mode 0 makes the mirrored one if the normal fails.
    int r = -1;
    mirrored = 0;
    if (mirrorMode != 2)
        r = decoder200.Decode(matrix, 0);
    if (r != 0 && mirrorMode != 1) {
        r = decoder200.Decode(matrix, 1);
        mirrored = r == 0 ? 1 : 0;
    }
    if (r != 0)
        return r;
    m_current.text = CZORString(decoder200.GetText(), decoder200.GetTextLength());
    m_current.eccType = decoder200.m_eccType;
    m_current.sizeIndex = index;
    m_current.rows = rows;
    m_current.columns = columns;
    m_current.mirrored = mirrored;
    m_current.figures[0] = decoder200.m_figure1;
    m_current.figures[1] = decoder200.m_figure2;
    const int check = decoder200.GetCheckPerBlock();
    // Correcting one error uses up two check codewords: with 10 per block, 2 errors in the worst
    // block leave 0.6 and 5 leave 0.
    m_current.unusedErrorCorrection =
        check > 0
            ? 1.0f - 2.0f * static_cast<float>(decoder200.GetWorstBlockErrors()) / static_cast<float>(check)
            : 0.0f;
    return 0;
}

int CDataMatrixFind::DecodeMatrix140(int columns, int rows, uint8_t* matrix) {
    // Type 15 ("any") is the decoder's 14: it knows no 15 and would refuse every symbol.
    if (const int r = decoder140.SetEccType(eccType == 15 ? 14 : eccType); r != 0)
        return r;
    if (const int r = decoder140.SetSize(rows, columns); r != 0)
        return r;
    // The mirrored pass reads the symbol reflected across its anti-diagonal (the L stays in place):
    // reflected back here, since this decoder reads normal symbols only.
    if (mirroredPass) {
        // These symbols are square, so one side serves both axes. The inner loop stops short of
        // the anti-diagonal, so each pair is swapped once: with n = 7, (0, 0) changes with (6, 6)
        // and (0, 6) stays.
        const int n = columns - 2;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n - 1 - r; ++c)
                std::swap(matrix[r * n + c], matrix[(n - 1 - c) * n + (n - 1 - r)]);
    }
    // The decoder ignores the mirrored flag, so a second, mirrored try would repeat the first.
    const int r = decoder140.Decode(matrix, mirrorMode == 2 ? 1 : 0);
    // In the mirrored pass the flag is turned again when the result is mapped back.
    mirrored = r == 0 && (mirroredPass ? mirrorMode != 1 : mirrorMode == 2) ? 1 : 0;
    if (r != 0)
        return r;
    m_current.text = CZORString(decoder140.GetText(), decoder140.GetTextLength());
    m_current.eccType = decoder140.m_eccType;
    m_current.sizeIndex = decoder140.GetSizeIndex();
    m_current.rows = rows;
    m_current.columns = columns;
    // In the mirrored pass this is still the flag before mapping back: with mode 0 it is 1 here
    // and MirrorResult turns it to 0, a normal symbol.
    m_current.mirrored = mirrored;
    m_current.figures[0] = decoder140.m_figure1;
    m_current.figures[1] = decoder140.m_figure2;
    return 0;
}

void CDataMatrixFind::KeepResult() {
    // Tagged before the copy below, so that the kept result also knows which window its corners
    // belong to.
    m_current.fromMirroredPass = mirroredPass;
    m_current.mappedBack = 0;
    // Attempts count from 0, so a keep index of 3 keeps the fourth. When going by score, a tie
    // leaves the earlier attempt in place.
    if (keepIndex == attempts || (keepIndex < 0 && m_kept.score < m_current.score))
        m_kept = m_current;
    ++attempts;
}

void CDataMatrixFind::SetAspectLimit(int tolerance, bool rect8x32) {
    const double x = tolerance / 2.0;
    const double r = rect8x32 ? 8 : knownRows, c = rect8x32 ? 32 : knownColumns;
    // Half the tolerance shrinks one side and stretches the other: 10 on a square gives 100 * 95 /
    // 105, cut to 90, and on 8 x 32 it gives 22. A column count of 0 gives 0 instead of dividing
    // by it.
    const double v = c > 0 ? 100.0 * r * (100 - x) / (c * (100 + x)) : 0;
    aspectLimit = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v));
}
