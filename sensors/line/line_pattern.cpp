/*
 * Teaches a reference section of a line profile, scores a live profile against it, and stores or
 * restores it. TeachLinePattern or ReadPatternRecord must fill the grey template before
 * CorrelateLineProfile can give useful scores. The colour template is optional and is not part of
 * the record, so scoring falls back to grey when it is empty. InterpolatePeak is independent of
 * the pattern and refines indices found in either scores or gradients.
 */
#include "sensors/line/line_pattern.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/image/zor_image.h"
#include "imaging/profile/sample_image.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/sensor.h"

// Index i must have a neighbour on both sides.
int InterpolatePeak(const int16_t* values, int i, int width, int& peak) {
    const int v = values[i], vn = values[i + 1], vp = values[i - 1];
    int b, c;
    if (width > 4) {
        // The vertex lies c / b samples from i. Values 800, 1000, 900 give b = 600 and c = 100, so
        // the offset is 171 / 1024 and the height 1000 + (16 >> 2) = 1004.
        b = 2 * (2 * v - vn - vp);
        c = vn - vp;
    } else {
        // The same vertex moved half a sample later: 80, 100, 80 give b = 40 and c = 20, an offset
        // of 512 / 1024.
        b = 2 * v - vn - vp;
        c = v - vp;
    }
    // A negative peak makes b negative. Changing both signs keeps the quotient and lets the added
    // b / 2 round against a positive divisor.
    if (b < 0) {
        b = -b;
        c = -c;
    }
    // A flat top has no parabola: the sample itself.
    if (b == 0) {
        peak = v;
        return i * 1024;
    }
    peak = v + ((c * c / b) >> 2);
    return i * 1024 + (c * 1024 + b / 2) / b;
}

int TeachLinePattern(CLineCorrelationAlgorithm& pattern, int correlationMethod, const CShapeOPPpoints* shape,
                     const CZORImage* image, int width, float start, float end, const CSmoothLine& profile,
                     CSmoothLine& colourProfile, CAlarm* deadline) {
    CSmoothLine& grey = pattern.GreyTemplate();
    // Emptied before anything can fail, so that after an early return the callers find no template
    // and teach again.
    grey.Clear();
    const bool colourImage = image && image->IsColor();
    int first = 0;
    bool sized = false;
    if (shape && shape->GetType() == kShapeArc) {
        const auto& arc = static_cast<const CShapeOPPpointsEA&>(*shape);
        if (colourImage) {
            colourProfile.SampleArc(arc, MakeSampleImage(*image), width, deadline, 0.0f, 1.0f, true);
            if (deadline && deadline->IsExpired())
                return -70;
            CSmoothLine& colour = pattern.ColorTemplate();
            if (colour.ResizeForArcPart(arc, first, start, end, colourProfile, true))
                colour.CopySamples(colourProfile, 3 * first);
        }
        sized = grey.ResizeForArcPart(arc, first, start, end, profile, false);
    } else if (shape && shape->GetType() == kShapeLine) {
        const auto& seg = static_cast<const CShapeOPPpointsLS&>(*shape);
        if (colourImage) {
            colourProfile.SampleSegmentColor(seg, MakeSampleImage(*image), width);
            CSmoothLine& colour = pattern.ColorTemplate();
            if (colour.ResizeForSegmentPart(seg.point1, seg.point2, first, start, end, true))
                colour.CopySamples(colourProfile, 3 * first);
        }
        // This call sets first again after the colour template used it; LoadTemplate below needs
        // the value that belongs to the grey template.
        sized = grey.ResizeForSegmentPart(seg.point1, seg.point2, first, start, end, false);
    } else {
        return -78;
    }
    if (sized)
        pattern.LoadTemplate(profile, first);
    if (correlationMethod == 0)
        pattern.PrepareTemplate();
    return 0;
}

void CorrelateLineProfile(CLineCorrelationAlgorithm& pattern, bool colour, bool closed, const CSmoothLine& profile,
                          const CSmoothLine& colourProfile, CZorArray<short>& scores) {
    const bool useColour = colour && pattern.ColorTemplate().GetSize() > 0;
    const CSmoothLine& source = useColour ? colourProfile : profile;
    const CSmoothLine* live = &source;
    CSmoothLine wrapped;
    if (closed) {
        // A colour template holds three bytes per sample.
        const int overlap = useColour ? pattern.ColorTemplate().GetSize() - 3 : pattern.GreyTemplate().GetSize() - 1;
        wrapped.Assign(source);
        wrapped.CopyProfileWrapped(source, overlap);
        live = &wrapped;
    }
    if (useColour)
        pattern.ComputeRGBCorrelation(scores, *live);
    else
        pattern.ComputeCorrelation(scores, *live);
}

int ReadPatternRecord(CZorIStream& s, CLineCorrelationAlgorithm& pattern, int correlationMethod) {
    int32_t n = 0;
    // The length is checked before it sizes anything. Zero is valid and leaves an empty template,
    // which the next pattern run teaches.
    if (s.ReadInt(&n) != 0 || n < 0 || n > 0xFFFF)
        return SENSOR_ERR_STREAM;
    CSmoothLine& grey = pattern.GreyTemplate();
    if (!grey.SetSize(n, true))
        return SENSOR_ERR_MEMORY;
    if (n > 0 && s.Read(grey.GetData(), n) != 0)
        return SENSOR_ERR_STREAM;
    // Must follow the reading of the samples, just as it follows LoadTemplate when teaching.
    if (correlationMethod == 0)
        pattern.PrepareTemplate();
    return 0;
}

void WritePatternRecord(CZorOStream& s, CLineCorrelationAlgorithm& pattern) {
    const CSmoothLine& grey = pattern.GreyTemplate();
    s.WriteInt(grey.GetSize());
    if (grey.GetSize() > 0)
        s.Write(grey.GetData(), grey.GetSize());
}

int RegionProfileWidth(const CPolymorph& region) {
    const float width = region.param;
    // The negated test also catches NaN, for which a plain width <= 0 would be false.
    if (!(width > 0))
        return 0;
    // The comparison comes before the cast because converting a float too large for int is
    // undefined.
    return width < 32767.0f ? static_cast<int>(width) : 32767;
}
