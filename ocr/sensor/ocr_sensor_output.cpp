// The OCR tool's output: its results, saved form, character records sent to clients and the
// marks it draws.
#include "comms/image/plot_data.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_buffer.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "ocr/sensor/ocr_sensor.h"
#include "ocr/unwarp/ocr_unwarp.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Passed with each asynchronous send of a character record set, so header, data and trailer all
// get the same limit.
constexpr int kRecordTimeoutMs = 2000;
constexpr uint8_t kPassColor = 4;
constexpr uint8_t kFailColor = 2;

// The third column holds the ids that GetResult switches on, so a new row needs a matching case
// there. The frame, line and point ids, 1700 to 1750, have no case in this class and are answered
// by the base class.
const CResultDesc kOcrResults[] = {{"CharactersInformation.Distance", "[I", 551, -1, -1},
                                   {"CharactersInformation.Height", "[I", 541, -1, -1},
                                   {"CharactersInformation.Position.X", "[I", 555, -1, -1},
                                   {"CharactersInformation.Position.Y", "[I", 556, -1, -1},
                                   {"CharactersInformation.Score", "[I", 70, -1, -1},
                                   {"CharactersInformation.Threshold", "[I", 515, -1, -1},
                                   {"CharactersInformation.Width", "[I", 540, -1, -1},
                                   {"Contrast", "I", 20, -1, -1},
                                   {"Frame", "L$Frame;", 1700, -1, -1},
                                   {"Frame.Angle", "D", 1703, -1, -1},
                                   {"Frame.X", "D", 1701, -1, -1},
                                   {"Frame.Y", "D", 1702, -1, -1},
                                   {"Line", "L$Line;", 1750, -1, -1},
                                   {"NumChars", "I", 35, -1, -1},
                                   {"Point", "L$CShapePoint;", 1720, -1, -1},
                                   {"String", "LZOR/String;", 128, -1, -1}};

// Writes the quoted text by its length and adds no end mark. Save has to write the zero byte after
// it.
void WriteQuoted(CZorOStream& s, const char* text) {
    const CZORString quoted = QuoteString(text);
    s.Write(static_cast<const char*>(quoted), quoted.GetLength());
}

// The message stream counterpart of WriteQuoted. It does add the closing zero, so callers must not
// write another.
void WriteQuotedTerminated(CMsgStream* s, const char* text) {
    const CZORString quoted = QuoteString(text);
    StreamWrite(s, static_cast<const char*>(quoted), quoted.GetLength());
    StreamWriteUChar(s, 0);
}

} // namespace

COCRSensor::COCRSensorOutput::COCRSensorOutput() {
    Reset();
}

// Prepares the output for another run without giving up its buffers: unwarped, display,
// fixedRecords, engineResults and fixedReader stay as they were. Old contents can therefore still
// be present afterwards. Setting fontType and characterCount to 0 is what makes the lookups, the
// record sending and the character drawing ignore them until a run fills them in.
void COCRSensor::COCRSensorOutput::Reset() {
    fontType = 0;
    region = nullptr;
    std::memset(drawRect, 0, sizeof drawRect);
    string = "";
    characterCount = 0;
    haveOmniRecords = false;
    omniRecords.clear();
    imageConditionUsed = 1;
    contrastUsed = 0;
    colScaleUsed = rowScaleUsed = 1.0f;
    ResetThreshold();
}

// Goes further than Reset by dropping the images and both kinds of records, but leaves fontType,
// string and fixedReader alone. With characterCount at 0, per-character lookups fail whatever
// fontType still says. fixedRecords may be shared with another holder, in which case reset gives
// up this reference and the records live on.
void COCRSensor::COCRSensorOutput::Clear() {
    thresholded = {};
    unwarped.Free();
    display = {};
    omniRecords = {};
    haveOmniRecords = false;
    fixedRecords.reset();
    engineResults.reset();
    characterCount = 0;
    region = nullptr;
    CThresholdingSensorOutput::Clear();
}

int COCRSensor::COCRSensorOutput::WarpRoi(CInspectionContext& ctx) {
    // Borrowed from the context, which keeps ownership. The pointer must not be used once the
    // context lets its region go, and Reset and Clear both null it. ComputeDrawRect depends on it
    // being set here.
    region = ctx.pixelRegion.get();
    uint8_t** rows = ctx.imageManager->GetRowTable();
    const _POINTPAIR w = ctx.imageManager->GetWindow();
    if (!rows || w.second.x < w.first.x || w.second.y < w.first.y)
        return -64;
    OcrImageView view;
    // The window's corners are inclusive, hence the + 1 in the sizes: columns 10 to 19 give a
    // width of 10. The view starts at the window's first pixel, and the origin lets the warp
    // relate image coordinates to that pixel.
    view.originX = w.first.x;
    view.originY = w.first.y;
    view.width = w.second.x - w.first.x + 1;
    view.height = w.second.y - w.first.y + 1;
    view.pixels = rows[w.first.y] + w.first.x;
    // The pitch is the distance between two row pointers, so padded rows are stepped over
    // correctly; this relies on rows being evenly spaced. A window one row high has no second row
    // to measure, so its width stands in and the row after it is not looked up.
    view.pitch = view.height > 1 ? int32_t(rows[w.first.y + 1] - rows[w.first.y]) : view.width;
    return WarpOcrRegion(unwarped, region, view, m_deadlines[0]);
}

// Serves the omni font alone. Unwarped corners come straight from the reader's results, while
// image corners need the records that hold the mapped positions. When it returns false, corners is
// left untouched, so callers must check before using it.
bool COCRSensor::COCRSensorOutput::GetCharCorners(int i, int16_t corners[4][2], bool unwarpedCorners) const {
    if (fontType != 2 || i < 0 || i >= characterCount)
        return false;
    if (unwarpedCorners) {
        const OfoCharResult& r = results[i];
        // Corners run top left, top right, bottom right, bottom left. right and bottom in the
        // results lie one past the character, so a character with left 10 and right 18 gets corner
        // columns 10 and 17.
        const int16_t c[4][2] = {{int16_t(r.left), int16_t(r.top)},
                                 {int16_t(r.right - 1), int16_t(r.top)},
                                 {int16_t(r.right - 1), int16_t(r.bottom - 1)},
                                 {int16_t(r.left), int16_t(r.bottom - 1)}};
        std::memcpy(corners, c, sizeof c);
        return true;
    }
    if (!haveOmniRecords || size_t(i) >= omniRecords.size())
        return false;
    std::memcpy(corners, omniRecords[size_t(i)].corners, sizeof omniRecords[0].corners);
    return true;
}

// The order and widths of these writes are the saved format, so a change here breaks whatever
// reads it. Per-character records are not part of it.
int COCRSensor::COCRSensorOutput::Save(CZorOStream& s) {
    CThresholdingSensorOutput::Save(s);
    s.WriteUChar(fontType);
    s.WriteInt(m_statistics.minimum);
    s.WriteInt(m_statistics.maximum);
    s.WriteInt(Contrast());
    s.WriteInt(m_thresholdLevel);
    WriteQuoted(s, string);
    s.WriteUChar(0);
    // These four values exist in the stream for a fixed font alone. A reader tells whether to
    // expect them from the fontType byte written earlier.
    if (fontType == 1) {
        s.WriteUChar(imageConditionUsed);
        s.WriteUChar(contrastUsed);
        s.WriteFloat(colScaleUsed);
        s.WriteFloat(rowScaleUsed);
    }
    return 0;
}

// Returns true when v has been filled. Ids for single characters take the character's position in
// index and share one range check; the string and the character count ignore index.
bool COCRSensor::COCRSensorOutput::GetResult(CResultValue& v, int id, int index) {
    switch (id) {
    case 0:
        std::fputs("Warning:  This should not be called\n", stderr);
        return false;
    case 35:
        v.number.i32 = characterCount;
        return true;
    case 128:
        v.string = string;
        // Points at this output's own member, so it must not be used after the output is
        // destroyed, and it sees later changes to the string.
        v.data = &string;
        return true;
    case 20:
    case 70:
    case 515:
    case 540:
    case 541:
    case 551:
    case 555:
    case 556: {
        if (index < 0 || index >= characterCount) {
            v.number.i32 = 0;
            return false;
        }
        if (fontType == 1) {
            // characterCount and the shared records are set separately, so the index is checked
            // against the vector as well before it is used.
            if (!fixedRecords || size_t(index) >= fixedRecords->size())
                return false;
            const CFixedFontCharInfo& f = (*fixedRecords)[size_t(index)];
            int32_t value = 0;
            switch (id) {
            case 70:
                // The conversion drops the fraction towards zero: 87.9 is reported as 87 and -3.5
                // as -3.
                value = int32_t(f.score);
                break;
            case 540:
                value = f.width;
                break;
            case 541:
                value = f.height;
                break;
            // The distance id has two meanings: a fixed font reports the character's unwarped left
            // edge, while the omni font reports the record's distance.
            case 551:
                value = f.left;
                break;
            case 555:
                // Position is corner 0 in the image, which for fixed font records is the left
                // bottom corner, not the top one.
                value = f.corners[0][0];
                break;
            case 556:
                value = f.corners[0][1];
                break;
            default: // 20 and 515: no contrast statistic or threshold for a fixed font
                break;
            }
            v.number.i32 = value;
            return true;
        }
        if (fontType != 2 || !haveOmniRecords || size_t(index) >= omniRecords.size())
            return false;
        const COmniFontCharInfo& c = omniRecords[size_t(index)];
        int32_t value = 0;
        switch (id) {
        case 20:
            // Contrast is one figure for the whole region, so each valid index gives the same
            // value.
            value = Contrast();
            break;
        case 70:
            value = c.score;
            break;
        case 515:
            value = c.threshold;
            break;
        case 540:
            value = c.width;
            break;
        case 541:
            value = c.height;
            break;
        case 551:
            value = c.distance;
            break;
        case 555:
            value = c.corners[0][0];
            break;
        // The outer switch lets just the listed ids through, so what arrives here is 556, the Y
        // position.
        default:
            value = c.corners[0][1];
            break;
        }
        v.number.i32 = value;
        return true;
    }
    default:
        return CThresholdingSensorOutput::GetResult(v, id, index);
    }
}

void COCRSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kOcrResults, int(sizeof kOcrResults / sizeof kOcrResults[0]));
}

// ---- records for clients ----

int COCRSensor::SendData(CImageDraw* draw, CSensorOutput* base, int kind, TMState* session, CPort* port) {
    // The cast is unchecked, so base must be an output of this tool. Kind 4 asks for character
    // records and kind 1 for the histogram; other kinds are refused with -71.
    auto* out = static_cast<COCRSensorOutput*>(base);
    if (!out || !draw || !m_product || !session || !session->reply)
        return -64;
    if (kind == 4)
        return SendCharacterRecords(draw, *out, session, port);
    if (kind != 1)
        return -71;
    CThresholdMgr* manager = out->GetThresholdMgr();
    if (!manager)
        return -64;
    // The histogram is counted afresh from the unwarped image, so it covers the upright region and
    // not the whole picture. An empty image sends 256 zero bins.
    uint32_t bins[256] = {};
    for (int y = 0; y < out->unwarped.rows; ++y)
        for (int x = 0; x < out->unwarped.width; ++x)
            ++bins[*out->unwarped.Pixel(x, y)];
    PlotSeries series;
    series.slot = draw->GetImageIndex();
    series.productHandle = static_cast<int16_t>(GetProductHandle(m_product));
    series.sensorId = static_cast<int16_t>(m_id);
    series.selector = out->m_outputNumber;
    series.stream = session->reply;
    series.port = port;
    series.axis[0] = out->m_thresholdLevel;
    series.axis[1] = 1;
    SendHistogram(series, 1, bins);
    return 0;
}

// Sends a header, one summary, one message per character and a trailer, in that order. When the
// records for the current font are missing it returns 0 without sending anything, so the client
// never gets a header without its data.
int COCRSensor::SendCharacterRecords(CImageDraw* draw, COCRSensorOutput& out, TMState* session, CPort* port) {
    if (!draw)
        return -64;
    const bool fixed = out.fontType == 1;
    // The summary announces characterCount, but the loop below sends one message per record.
    // Requiring equal numbers keeps a client from waiting for characters that never come, or
    // getting more than it was told of.
    if (fixed && (!out.fixedRecords || int32_t(out.fixedRecords->size()) != out.characterCount))
        return 0;
    if (!fixed && (out.fontType != 2 || !out.haveOmniRecords))
        return 0;
    if (!session || !session->reply)
        return -64;
    CMsgStream* s = session->reply;
    const int slot = draw->GetImageIndex();
    const int32_t imageId = slot >= 0 ? GetImageSlotImageId(slot) : -1;
    const int16_t product = static_cast<int16_t>(GetProductHandle(m_product));
    const int16_t sensor = static_cast<int16_t>(m_id);
    // The reply stream is shared by the session, so anything left in it is dropped before the
    // header is written.
    MsgStreamReset(s);
    StreamWriteUChar(s, PLOT_RECORD_HEADER);
    StreamWriteInt(s, imageId);
    StreamWriteShort(s, product);
    StreamWriteShort(s, sensor);
    StreamWriteInt(s, out.m_outputNumber);
    StreamWriteChar(s, 4);
    MsgStreamSendAsync(s, port, kRecordTimeoutMs);

    StreamWriteUChar(s, PLOT_RECORD_DATA);
    // Both summary and characters travel as data records; this nibble tells them apart, 0 for the
    // summary and 1 for a character.
    StreamWriteNibble(s, 0);
    StreamWriteUChar(s, out.fontType);
    StreamWriteInt(s, out.characterCount);
    StreamWriteInt(s, out.m_statistics.minimum);
    StreamWriteInt(s, out.m_statistics.maximum);
    StreamWriteInt(s, out.Contrast());
    StreamWriteInt(s, out.m_thresholdLevel);
    WriteQuotedTerminated(s, out.string);
    MsgStreamSendAsync(s, port, kRecordTimeoutMs);

    // Testing fixed first makes one of the two loops run and keeps fixedRecords, which may be null
    // for the omni font, from being dereferenced.
    for (size_t i = 0; fixed && i < out.fixedRecords->size(); ++i) {
        const CFixedFontCharInfo& c = (*out.fixedRecords)[i];
        StreamWriteUChar(s, PLOT_RECORD_DATA);
        StreamWriteNibble(s, 1);
        StreamWriteUShort(s, uint16_t(i));
        StreamWriteChar(s, char(c.character));
        StreamWriteFloat(s, c.score);
        StreamWriteFloat(s, c.confidence);
        StreamWriteFloat(s, c.testScore);
        StreamWriteShort(s, c.width);
        StreamWriteShort(s, c.height);
        // Four x, y pairs in stored order, which for a fixed font starts at left bottom and goes
        // through right bottom.
        for (const auto& p : c.corners) {
            StreamWriteShort(s, p[0]);
            StreamWriteShort(s, p[1]);
        }
        MsgStreamSendAsync(s, port, kRecordTimeoutMs);
    }
    for (size_t i = 0; !fixed && i < out.omniRecords.size(); ++i) {
        const COmniFontCharInfo& c = out.omniRecords[i];
        StreamWriteUChar(s, PLOT_RECORD_DATA);
        StreamWriteNibble(s, 1);
        StreamWriteUShort(s, uint16_t(i));
        StreamWriteInt(s, c.labelLength);
        StreamWriteShort(s, c.score);
        StreamWriteShort(s, c.threshold);
        StreamWriteInt(s, c.distance);
        StreamWriteShort(s, c.width);
        StreamWriteShort(s, c.height);
        StreamWriteShort(s, c.learnedIndex);
        for (const auto& p : c.corners) {
            StreamWriteShort(s, p[0]);
            StreamWriteShort(s, p[1]);
        }
        // The label has no fixed size, so it comes last, after all the fields of known width.
        WriteQuotedTerminated(s, c.label);
        MsgStreamSendAsync(s, port, kRecordTimeoutMs);
    }

    // Repeats the image, product, sensor and kind of the header, so the end can be matched to its
    // beginning.
    StreamWriteUChar(s, PLOT_RECORD_TRAILER);
    StreamWriteInt(s, imageId);
    StreamWriteShort(s, product);
    StreamWriteShort(s, sensor);
    StreamWriteChar(s, 4);
    MsgStreamSendAsync(s, port, kRecordTimeoutMs);
    return 0;
}

// ---- drawing ----

int COCRSensor::ComputeDrawRect(CInspectionContext& ctx, COCRSensorOutput& out) {
    // Without a region there is no place to anchor the image, so WarpRoi must have run and the
    // region must not have been cleared since.
    if (!out.region)
        return -64;
    // The unwarped image is shown from the region's top-left corner, kept inside the window.
    const CIntRect box = out.region->GetBoundingBox();
    int x0 = box.x0, y0 = box.y0;
    int x1 = x0 + out.unwarped.width - 1, y1 = y0 + out.unwarped.rows - 1;
    const _POINTPAIR w = ctx.imageManager->GetWindow();
    // Shifts the rectangle left without shrinking it. With a width of 100, a box starting at 600
    // and a window ending at 639, x1 is 699, so x0 becomes 540 and x1 becomes 639.
    if (x1 > w.second.x) {
        x0 -= x1 - w.second.x;
        x1 = w.second.x;
    }
    // Tested after the right edge so that the left edge wins when the image is wider than the
    // window. For 120 columns in a window of 0 to 99, x0 ends at 0 and x1 at 119, beyond the
    // window. The rows below follow the same order.
    if (x0 < w.first.x) {
        x1 += w.first.x - x0;
        x0 = w.first.x;
    }
    if (y1 > w.second.y) {
        y0 -= y1 - w.second.y;
        y1 = w.second.y;
    }
    if (y0 < w.first.y) {
        y1 += w.first.y - y0;
        y0 = w.first.y;
    }
    out.drawRect[0] = int16_t(x0);
    out.drawRect[1] = int16_t(y0);
    out.drawRect[2] = int16_t(x1);
    out.drawRect[3] = int16_t(y1);
    return 0;
}

int COCRSensor::DrawFixedFontResults(CImageDraw* draw, const COCRSensorOutput& out) {
    if (!(drawingFlags & 4) || !out.fixedRecords)
        return 0;
    // Offset from unwarped coordinates to the display. It is valid once ComputeDrawRect has run,
    // which DrawResults does first.
    const int dx = out.drawRect[0], dy = out.drawRect[1];
    // With flag 1 the marks belong on the unwarped image, and the engine's boxes are in those
    // coordinates. If the engine's results are absent or invalid, the marks fall back to the
    // corners mapped into the image.
    const bool boxes = (drawingFlags & 1) && out.engineResults && out.engineResults->IsValid();
    for (size_t i = 0; i < out.fixedRecords->size(); ++i) {
        const CFixedFontCharInfo& c = (*out.fixedRecords)[i];
        const uint8_t color = float(fixedFont.MinCharacterScore) <= c.score ? kPassColor : kFailColor;
        if (boxes) {
            int32_t top = 0, left = 0, bottom = 0, right = 0;
            // Box is asked by record index, so the records must stay in the order of the engine's
            // results. Sorting or filtering one of them would put colours on the wrong boxes.
            out.engineResults->Box(int32_t(i), &top, &left, &bottom, &right);
            draw->DrawRect(left + dx, top + dy, right + dx, bottom + dy, 0, color);
        } else {
            // The remainder closes the outline: side 3 runs from corner 3 back to corner 0.
            for (int k = 0; k < 4; ++k)
                draw->DrawLine(c.corners[k][0], c.corners[k][1], c.corners[(k + 1) % 4][0],
                               c.corners[(k + 1) % 4][1], 0, color);
        }
    }
    return 0;
}

int COCRSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<COCRSensorOutput*>(base);
    CImageDraw* draw = ctx.imageManager;
    if (!draw || !out)
        return -64;
    // Comes before any drawing because all that is shown in unwarped coordinates is placed by
    // drawRect.
    if (const int r = ComputeDrawRect(ctx, *out); r != 0)
        return r;
    const int dx = out->drawRect[0], dy = out->drawRect[1];
    if ((drawingFlags & 1) && !(drawingFlags & 2) && out->unwarped.pixels) {
        // Coarse grey levels first, so that they get a colour when the palette fills up.
        uint8_t palette[256];
        for (int k = 0; k < 256; ++k) {
            // Swaps the two halves of k, so k from 0 to 15 gives 0, 16, 32 up to 240, and k = 16
            // gives 1. The swap is one to one, so all 256 palette entries are filled.
            const int g = ((k & 0x0F) << 4) | (k >> 4);
            palette[g] = uint8_t(draw->GetColorIndex(g, g, g));
        }
        for (int y = 0; y < out->unwarped.rows; ++y)
            for (int x = 0; x < out->unwarped.width; ++x)
                draw->SetPixel(dx + x, dy + y, palette[*out->unwarped.Pixel(x, y)]);
    }
    if (out->region && out->region->GetType() == kShapeParallelogram) {
        const auto& p = static_cast<const CShapeOPPpointsPARA&>(*out->region);
        const CShapePoint a = p.corners[0], b = p.corners[1], c = p.corners[2];
        // A parallelogram stores three corners, and the fourth is a + c - b. For a (10, 10), b
        // (50, 10) and c (60, 40), d is (20, 40). Repeating a as the fifth point closes the
        // outline.
        const CShapePoint d(a.x + c.x - b.x, a.y + c.y - b.y);
        const CShapePoint pts[5] = {a, b, c, d, a};
        for (int k = 0; k < 4; ++k)
            draw->DrawLine(int(pts[k].x), int(pts[k].y), int(pts[k + 1].x), int(pts[k + 1].y), 0, kPassColor);
    }
    if (out->fontType == 1)
        return DrawFixedFontResults(draw, *out);
    if (out->fontType != 2)
        return -75;
    const int w = out->unwarped.width, h = out->unwarped.rows;
    // Reset keeps display, so it can be left from a run with another size. The size must equal w
    // times h, or the row copies below would read the wrong pixels or run past the end.
    if ((drawingFlags & 2) && w > 0 && h > 0 && out->display.size() == size_t(w) * size_t(h)) {
        // The reader's binary image is what the display shows, where the unwarped image would be.
        CImageBuffer binary;
        if (binary.SetWindow(CPackedPoint(int16_t(dx), int16_t(dy)),
                             CPackedPoint(int16_t(dx + w - 1), int16_t(dy + h - 1)), 1)) {
            // Rows and columns are addressed in image coordinates because the buffer's window
            // starts at (dx, dy), not at zero.
            for (int y = 0; y < h; ++y)
                std::memcpy(binary.GetRows()[dy + y] + dx, &out->display[size_t(y) * size_t(w)], size_t(w));
            draw->SetWorkImage(&binary);
        }
    }
    if (!(drawingFlags & 4))
        return 0;
    // With flag 1 the outlines use unwarped corners shifted by the draw offset: a left edge of 5
    // with dx 540 is drawn at 545. Otherwise the corners are already in the image and get no
    // offset.
    const bool moved = (drawingFlags & 1) != 0;
    for (int i = 0; i < out->characterCount; ++i) {
        int16_t c[4][2];
        if (!out->GetCharCorners(i, c, moved))
            continue;
        // results and the omni records share one index per character. characterCount must stay
        // within kOfoMaxPositions, the size of results. A score equal to the minimum passes.
        const uint8_t color = out->results[i].score >= omniFont.minCharacterScore ? kPassColor : kFailColor;
        const int ox = moved ? dx : 0, oy = moved ? dy : 0;
        for (int k = 0; k < 4; ++k)
            draw->DrawLine(c[k][0] + ox, c[k][1] + oy, c[(k + 1) % 4][0] + ox, c[(k + 1) % 4][1] + oy, 0,
                           color);
    }
    return 0;
}
