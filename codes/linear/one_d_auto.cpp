#include "codes/linear/one_d_auto.h"

#include "codes/linear/bc412.h"
#include "codes/linear/bc_sensor.h"
#include "codes/linear/code128.h"
#include "codes/linear/code39.h"
#include "codes/linear/interleaved2o5.h"
#include "codes/linear/pdf417/pdf417_component.h"
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/linear/pharma_code.h"
#include "codes/linear/postnet.h"
#include "codes/linear/rss/rss_reader.h"
#include "codes/linear/upc.h"
#include "foundation/alarm/alarm.h"
#include "imaging/profile/antialias_line.h"

#include <algorithm>
#include <new>
#include <vector>

bool IsReaderBuilt(int code) {
    return code == BC_I2OF5 || code == BC_CODE39 || code == BC_UPCEAN || code == BC_PHARMA ||
           code == BC_CODABAR || code == BC_CODE128 || code == BC_CODE93 || code == BC_CODE128_COMPOSITE ||
           code == BC_PDF417 || code == BC_MICROPDF || code == BC_POSTNET || code == BC_POSTNET_1 ||
           code == BC_BC412 || code == BC_BC412_FREE || code == BC_RSS14 || code == BC_RSS_LIMITED ||
           code == BC_RSS_EXPANDED || (code >= 19 && code <= 22);
}

void GetDefaultReaderFlags(int code, uint8_t f[3]) {
    f[0] = f[1] = f[2] = 0;
    switch (code) {
    case 0:
    case 2:
        f[2] = 1;
        break;
    case 13:
    case 17:
    case 19:
    case 20:
        f[0] = f[1] = f[2] = 1;
        break;
    case 18:
    case 21:
        f[0] = f[2] = 1;
        break;
    case 22:
    case 23:
        f[0] = 1;
        break;
    default:
        break;
    }
}

namespace {

// The size and alignment that hold any reader: auto-discrimination builds each in one thread's
// storage.
template <class... T> struct CReaderFootprint {
    static constexpr size_t size = std::max({sizeof(T)...});
    static constexpr size_t align = std::max({alignof(T)...});
};
using CAnyReader = CReaderFootprint<CInterleaved2o5, CCode39, CUPC, CCodabar, CCode128, CCode93, CRSS14Reader,
                                    CRSSLimitedReader, CRSSExpandedReader, CPDF417Std, CBC412, CPostnet,
                                    CPharmaCode, CPDF417Micro>;

// Where a reader is built: in the storage given, or on the heap without it.
struct CReaderPlace {
    void* storage = nullptr;
    template <class T> T* Make() const {
        static_assert(sizeof(T) <= CAnyReader::size && alignof(T) <= CAnyReader::align,
                      "a reader built in place must be one of CAnyReader's");
        return storage ? new (storage) T() : new T();
    }
};

COneDReader* BuildOneDReader(int code, const CReaderSettings& settings, int options, CReaderPlace place) {
    switch (code) {
    case BC_I2OF5: {
        auto* reader = place.Make<CInterleaved2o5>();
        reader->Setup(settings, 0);
        reader->Reset();
        reader->SetShortQuietZone();
        return reader;
    }
    case BC_CODE39: {
        auto* reader = place.Make<CCode39>();
        reader->Setup(settings, 0, (options >> 1) & 1);
        reader->Reset();
        return reader;
    }
    case BC_UPCEAN:
    case BC_UPCEAN_COMPOSITE: {
        // The composite's 2-D part is placed by a later reader; the linear symbol reads alone.
        auto* reader = place.Make<CUPC>();
        reader->Setup(settings);
        reader->Reset();
        reader->SetShortQuietZone();
        reader->m_addOn = 0;
        return reader;
    }
    case BC_CODABAR: {
        auto* reader = place.Make<CCodabar>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_CODE128:
    case BC_CODE128_COMPOSITE: {
        auto* reader = place.Make<CCode128>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_CODE93: {
        auto* reader = place.Make<CCode93>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_RSS14:
    case 19: {
        auto* reader = place.Make<CRSS14Reader>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_RSS_LIMITED:
    case 20: {
        auto* reader = place.Make<CRSSLimitedReader>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_RSS_EXPANDED:
    case 21: {
        auto* reader = place.Make<CRSSExpandedReader>();
        reader->Setup(settings);
        reader->Reset();
        return reader;
    }
    case BC_PDF417: {
        auto* reader = place.Make<CPDF417Std>();
        reader->Configure(settings);
        return reader;
    }
    default:
        return nullptr;
    }
}

} // namespace

std::unique_ptr<COneDReader> CreateOneDReader(int code, const CReaderSettings& settings, int options) {
    return std::unique_ptr<COneDReader>(BuildOneDReader(code, settings, options, CReaderPlace{}));
}

void COneDAuto::ReaderDeleter::operator()(COneDReader* reader) const {
    if (!reader)
        return;
    if (inPlace)
        reader->~COneDReader();
    else
        delete reader;
    if (inPlace && slotBusy)
        *slotBusy = false;
}

void COneDAuto::Setup(const char* match, int learningMode, int direction, int strict, int options,
                      int fractionBits) {
    m_matchString = match;
    m_learningMode = learningMode;
    m_direction = direction;
    m_strict = strict;
    m_symbologyOptions = options;
    m_fractionBits = fractionBits;
}

int COneDAuto::EnabledCodes(int* codes) {
    uint32_t set;
    if (m_stacked) {
        set = 1u << (m_compositeKind == 11 ? BC_PDF417 : BC_MICROPDF);
    } else if (m_symbology != BC_AUTO) {
        set = m_symbology >= 0 && m_symbology < BC_CODE_COUNT ? 1u << m_symbology : 0u;
    } else {
        set = m_enabled & ((1u << BC_CODE_COUNT) - 1);
        // A composite is left to its linear reader, which recognises the linkage.
        const int pairs[][2] = {{13, 19}, {17, 20}, {18, 21}, {1, 23}, {3, 22}};
        for (const auto& p : pairs)
            if (set & (1u << p[0]))
                set &= ~(1u << p[1]);
        if (m_unchangedProfile) {
            set &= (1u << 6) | (1u << 13) | (1u << 16) | (1u << 18) | (1u << 19) | (1u << 21);
            m_unchangedProfile = 0;
        }
    }
    int n = 0;
    for (int code = 0; code < BC_CODE_COUNT; ++code)
        if (set & (1u << code))
            codes[n++] = code;
    return n;
}

// The readers of auto-discrimination take their options from the tool, not the grading's.
COneDAuto::ReaderPtr COneDAuto::MakeReader(int code, const CReaderSettings& settings) {
    // One reader at a time per thread is built in storage kept for it: a line decodes with a
    // reader of each enabled symbology, built fresh, without a heap block each. A reader asked for
    // while that storage holds one goes to the heap.
    alignas(CAnyReader::align) static thread_local unsigned char storage[CAnyReader::size];
    static thread_local bool busy = false;
    const bool inPlace = !busy;
    COneDReader* reader = BuildReader(code, settings, inPlace ? storage : nullptr);
    if (reader && inPlace)
        busy = true;
    return ReaderPtr(reader, ReaderDeleter{inPlace, inPlace ? &busy : nullptr});
}

COneDReader* COneDAuto::BuildReader(int code, const CReaderSettings& settings, void* storage) {
    const CReaderPlace place{storage};
    switch (code) {
    case BC_I2OF5: {
        auto* reader = place.Make<CInterleaved2o5>();
        reader->Setup(settings, m_symbologyOptions & 1);
        reader->Reset();
        return reader;
    }
    case BC_CODE39: {
        auto* reader = place.Make<CCode39>();
        reader->Setup(settings, (m_symbologyOptions >> 1) & 1, m_code39Check);
        reader->Reset();
        return reader;
    }
    case BC_UPCEAN:
    case BC_UPCEAN_COMPOSITE: {
        auto* reader = place.Make<CUPC>();
        reader->Setup(settings);
        return reader;
    }
    case BC_BC412:
    case BC_BC412_FREE: {
        auto* reader = place.Make<CBC412>();
        reader->Setup(settings, code == BC_BC412_FREE ? 1 : 0);
        reader->Reset();
        return reader;
    }
    case BC_POSTNET:
    case BC_POSTNET_1: {
        auto* reader = place.Make<CPostnet>();
        reader->Setup(settings, code == BC_POSTNET_1 ? 1 : 0);
        reader->Reset();
        return reader;
    }
    case BC_PHARMA: {
        auto* reader = place.Make<CPharmaCode>();
        reader->Setup(settings, m_pharmaWidthMode);
        reader->Reset();
        return reader;
    }
    case BC_MICROPDF: {
        // Read here only: the grading has no reader for it.
        auto* reader = place.Make<CPDF417Micro>();
        reader->Configure(settings);
        return reader;
    }
    default:
        return BuildOneDReader(code, settings, m_symbologyOptions, place);
    }
}

int COneDAuto::RefusedByLength(int code, const CCrossPtList& list) {
    switch (code) {
    case BC_RSS14:
    case 19:
        return list.m_count < CRSS14Reader::kMinCrossings ? -11 : 0;
    case BC_RSS_LIMITED:
    case 20:
        return list.m_count < CRSSLimitedReader::kMinCrossings ? -11 : 0;
    case BC_RSS_EXPANDED:
    case 21:
        return list.m_count == 0 ? -11 : 0;
    default:
        return 0;
    }
}

int COneDAuto::Decode(CCrossPtList& list, CZORString& out) {
    m_result = COneDResult{};
    out = "";
    // A line sought for a composite's component that crosses its linear symbol's bars from end to
    // end holds no row of it.
    if (m_stacked && m_output && m_output->compositeSymbol && m_pdfScan && m_pdfScan->profile &&
        m_output->compositeSymbol->RepeatedBy(list, *m_pdfScan->profile))
        return -11;
    int codes[BC_CODE_COUNT];
    const int n = EnabledCodes(codes);
    if (n == 0)
        return -11;
    int status = -11;
    // Code 128 and Code 93 search for their starts alike: one walk over the list tells for both
    // whether they would try any, and a reader that would try none is not run. Known at the first
    // of them (the readers before it only reverse the list, which the walk reads both ways).
    unsigned triedStarts = 0;
    bool startsJudged = false;
    // The reversals owed by readers not run, made before the next reader that runs: two in a row
    // cancel where they give the list back.
    bool owed = false, reversesBack = false;
    const auto settle = [&] {
        if (owed)
            list.Reverse();
        owed = false;
    };
    for (int i = 0; i < n; ++i) {
        const int code = codes[i];
        if (!IsReaderBuilt(code))
            continue;
        // A UPC/EAN symbol may carry a 2-D component when its composite is asked for or enabled.
        const bool upcComposite =
            code == BC_UPCEAN_COMPOSITE || (code == BC_UPCEAN && m_symbology == BC_AUTO && m_rectangle &&
                                            (m_enabled & (1u << BC_UPCEAN_COMPOSITE)));
        if (m_useDefaults)
            GetDefaultReaderFlags(upcComposite ? BC_UPCEAN_COMPOSITE : code, m_flags);
        const CReaderSettings settings = SettingsFor(m_flags);
        // Any bars read as some number: only a match string or a tool set to Pharmacode asks.
        if (code == BC_PHARMA && m_matchString.IsEmpty() && m_symbology != BC_PHARMA)
            continue;
        // A line too short for any symbol of the code is refused before its reader looks at it:
        // that reader is not built at all.
        if (const int refused = RefusedByLength(code, list); refused != 0) {
            status = refused;
            continue;
        }
        if (code == BC_CODE128 || code == BC_CODE93) {
            if (!startsJudged) {
                triedStarts = JudgeStarts(list, codes + i, n - i, reversesBack);
                startsJudged = true;
            }
            if (!(triedStarts >> code & 1)) {
                // What its walk leaves: nothing read, the list reversed once.
                status = list.CanReverse() ? -11 : -64;
                if (reversesBack)
                    owed = !owed;
                else
                    list.Reverse();
                continue;
            }
        }
        settle();
        ReaderPtr reader = MakeReader(code, settings);
        if (!reader)
            return -64;
        if (code == BC_PDF417 || code == BC_MICROPDF) {
            auto* pdf = static_cast<CPDF417*>(reader.get());
            pdf->m_scan = m_pdfScan;
            pdf->m_escape = m_pdfEscape;
            pdf->m_hex = m_pdfHex;
        }
        // A composite's code reads with its linear symbol's reader.
        const int linear = code == 19   ? BC_RSS14
                           : code == 20 ? BC_RSS_LIMITED
                           : code == 21 ? BC_RSS_EXPANDED
                                        : code;
        // The linear readers of the composites place a linked symbol's component themselves.
        CComposite1D* link = CompositePart(*reader, linear);
        if (link) {
            link->m_scan = m_pdfScan;
            link->m_output = m_output;
            link->m_notRectangle = !m_rectangle;
            if (m_pdfScan)
                link->Configure(m_pdfScan->image.window);
            if (upcComposite)
                link->m_linked = 1;
        }
        CZORString text;
        status = reader->Decode(list, text);
        if (status == -70) {
            out = "";
            return -70;
        }
        if (status != 0)
            continue;
        int resultCode = code;
        // A linked symbol's reader has placed its component, which the search reads once the
        // symbol has won; a composite's code asked for takes nothing else. Only auto-discrimination
        // (or that code) makes the read a composite: a tool set to the plain symbology still learns
        // of the link, and the search then refuses the linear part alone.
        const bool linked = link && link->m_linked;
        const bool compositeCode = code == BC_CODE128_COMPOSITE || code == BC_UPCEAN_COMPOSITE ||
                                   code == 19 || code == 20 || code == 21;
        if (linked && (m_symbology == BC_AUTO || compositeCode))
            resultCode = linear == BC_CODE128       ? BC_CODE128_COMPOSITE
                         : linear == BC_UPCEAN      ? BC_UPCEAN_COMPOSITE
                         : linear == BC_RSS14       ? 19
                         : linear == BC_RSS_LIMITED ? 20
                                                    : 21;
        else if (!linked && compositeCode) {
            status = -11;
            continue;
        }
        if (code == BC_PDF417 || code == BC_MICROPDF) {
            // A composite's 2-D component is read only after its linear symbol, which places it;
            // and where it was placed, only a component belongs to that symbol.
            const int kind = static_cast<const CPDF417*>(reader.get())->GetKind();
            const bool component = kind >= 2 && kind <= 5;
            if (component != (m_stacked != 0)) {
                status = -11;
                continue;
            }
        }
        // A composite's text is whole only with its component: the tool matches that (in stacked
        // mode the linear text and this component together, matched by the tool later).
        if (!linked && !m_stacked && !m_matchString.IsEmpty() && text.Compare(m_matchString) != 0)
            continue; // the last reader's 0 stays the status: the sensor then fails the match
        m_result.symbology = resultCode;
        m_result.compositeSeen = linked ? 1 : 0;
        if (linked) {
            m_result.compositeModule = link->m_moduleWidth;
            m_result.compositeKind = link->m_linearType;
            m_result.compositeLine = link->m_region;
            m_result.compositeSide[0] = link->m_regionSide[0];
            m_result.compositeSide[1] = link->m_regionSide[1];
        }
        m_result.direction = reader->m_polarity;
        m_result.string = text;
        m_result.value = reader->m_margin;
        if (code == BC_PDF417 || code == BC_MICROPDF) {
            const auto* pdf = static_cast<const CPDF417*>(reader.get());
            m_result.pdfCodewords = pdf->m_ecCount;
            m_result.pdfUnusedCodewords = pdf->m_remainingEc;
            m_result.pdfKind = pdf->GetKind();
            m_result.hasCorners = true;
            for (int i = 0; i < 4; ++i) {
                m_result.corners[2 * i] = pdf->m_corners[i].x;
                m_result.corners[2 * i + 1] = pdf->m_corners[i].y;
                m_result.outerCorners[2 * i] = pdf->m_outerCorners[i].x;
                m_result.outerCorners[2 * i + 1] = pdf->m_outerCorners[i].y;
            }
        }
        out = text;
        return 0;
    }
    settle();
    if (status != 0)
        out = "";
    return status;
}

CReaderSettings COneDAuto::SettingsFor(const uint8_t* flags) const {
    CReaderSettings settings;
    settings.strictQuietZone = m_strict;
    settings.identifierFlag = flags[0];
    settings.flag2 = flags[1];
    settings.transmitCheck = flags[2];
    settings.polarity = m_direction;
    return settings;
}

unsigned COneDAuto::JudgeStarts(const CCrossPtList& list, const int* codes, int n, bool& reversesBack) {
    int32_t extent[2] = {0, 0};
    if (list.GetData() && list.m_count > 0)
        list.Extent(extent[0], extent[1]);
    reversesBack = list.ReversesBack(extent);
    const CBarcode1D_F4L::StartRule* rules[2] = {nullptr, nullptr};
    int which[2], judged = 0;
    for (int i = 0; i < n; ++i) {
        const int code = codes[i];
        if (code != BC_CODE128 && code != BC_CODE93)
            continue;
        // Set up as Decode sets it up, the flags taken without changing the tool's.
        uint8_t flags[3] = {m_flags[0], m_flags[1], m_flags[2]};
        if (m_useDefaults)
            GetDefaultReaderFlags(code, flags);
        const CReaderSettings settings = SettingsFor(flags);
        // A reader's rule follows from its settings alone: the last one taken for each code is
        // kept (its start values are asked one by one).
        struct Kept {
            bool held = false;
            CReaderSettings settings;
            CBarcode1D_F4L::StartRule rule;
        };
        static thread_local Kept kept[2];
        Kept& k = kept[code == BC_CODE128 ? 0 : 1];
        const auto same = [](const CReaderSettings& a, const CReaderSettings& b) {
            return a.strictQuietZone == b.strictQuietZone && a.identifierFlag == b.identifierFlag &&
                   a.flag2 == b.flag2 && a.transmitCheck == b.transmitCheck && a.polarity == b.polarity;
        };
        if (!k.held || !same(k.settings, settings)) {
            ReaderPtr reader = MakeReader(code, settings);
            if (!reader)
                return ~0u; // each reader then decides for itself
            k.rule = static_cast<const CBarcode1D_F4L&>(*reader).GetStartRule();
            k.settings = settings;
            k.held = true;
        }
        which[judged] = code;
        rules[judged++] = &k.rule;
    }
    const unsigned tried = CBarcode1D_F4L::TriedStarts(list, rules, judged, extent);
    unsigned codesTried = 0;
    for (int k = 0; k < judged; ++k)
        if (tried >> k & 1)
            codesTried |= 1u << which[k];
    return codesTried;
}

CComposite1D* COneDAuto::CompositePart(COneDReader& reader, int code) {
    switch (code) {
    case BC_CODE128:
    case BC_CODE128_COMPOSITE:
        return static_cast<CCode128*>(&reader);
    case BC_UPCEAN:
    case BC_UPCEAN_COMPOSITE:
        return static_cast<CUPC*>(&reader);
    case BC_RSS14:
        return static_cast<CRSS14Reader*>(&reader);
    case BC_RSS_LIMITED:
        return static_cast<CRSSLimitedReader*>(&reader);
    case BC_RSS_EXPANDED:
        return static_cast<CRSSExpandedReader*>(&reader);
    default:
        return nullptr;
    }
}

namespace {

// A sampled line's crossings as they stand after the sampling: what a decode of the line reads.
struct CrossingsCopy {
    std::vector<int32_t> positions;
    int fractionBits = -1;
    void Take(const CCrossPtList& list) {
        positions.assign(list.GetData(), list.GetData() + list.m_count);
        fractionBits = list.m_fractionBits;
    }
    bool Same(const CCrossPtList& list) const {
        return list.m_fractionBits == fractionBits && size_t(list.m_count) == positions.size() &&
               std::equal(positions.begin(), positions.end(), list.GetData());
    }
};

} // namespace

int COneDAuto::ReadComponent(const CPdfScan& axis, double modulePixels, CZORString& out, double insideFrom,
                             double insideTo, double symbolFrom, double symbolTo) {
    out = "";
    if (!axis.profile || !(modulePixels > 0))
        return -75;
    CReaderSettings settings;
    settings.strictQuietZone = m_strict;
    CAntialiasLine profile;
    CCrossPtList crossings;
    CPdfScan scan = axis;
    scan.profile = &profile;
    // The symbol's own edges over its span, from the axis through its middle: a moved line that
    // repeats them runs inside the symbol's bars, as a line within the traced span does (which a
    // failed trace leaves empty).
    CSymbolEdges symbol;
    if (symbolTo > symbolFrom && axis.profile->GetSize() >= 2) {
        double ax, ay, bx, by;
        axis.profile->GetSubPixelPoint(0, ax, ay);
        axis.profile->GetSubPixelPoint(static_cast<float>(axis.profile->GetSize() - 1), bx, by);
        CAntialiasLine own;
        if (RssSampleParallel(axis, 0, own, crossings) == 0)
            symbol.Take(crossings, own, ax, ay, bx - ax, by - ay, symbolFrom, symbolTo, modulePixels);
    }
    CrossingsCopy thresholded;
    bool ended[2] = {false, false};
    for (int k = 1; k <= 20 && !(ended[0] && ended[1]); ++k) {
        for (int side = 0; side < 2; ++side) {
            if (ended[side])
                continue;
            if (axis.deadline && axis.deadline->IsExpired())
                return -70;
            const double offset = (side ? -2.0 : 2.0) * k * modulePixels;
            // Across the linear symbol's bars: their edges would only be taken for rows' patterns.
            if (offset > insideFrom && offset < insideTo)
                continue;
            const int r = RssSampleParallel(axis, offset, profile, crossings);
            if (r == -18)
                ended[side] = true;
            if (r != 0 || symbol.RepeatedBy(crossings, profile))
                continue;
            if (axis.threshold)
                thresholded.Take(crossings);
            int read = ReadCompositeComponent(crossings, scan, settings, m_pdfEscape, m_pdfHex, out);
            if (read != 0 && read != -70 && axis.threshold) {
                // Thresholded as the tool's scans, a line may still miss a component that the middle
                // of its own range finds (and the other way round): both are tried. The same
                // crossings from both would only fail again.
                CPdfScan middle = axis;
                middle.threshold = nullptr;
                if (RssSampleParallel(middle, offset, profile, crossings) == 0 &&
                    !thresholded.Same(crossings))
                    read = ReadCompositeComponent(crossings, scan, settings, m_pdfEscape, m_pdfHex, out);
            }
            if (read == 0 || read == -70)
                return read;
        }
    }
    return -75;
}
