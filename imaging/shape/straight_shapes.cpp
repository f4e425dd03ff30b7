/*
 * Implements the shapes built from points and directions: segment, point list, rectangle,
 * parallelogram, directed point and pose list. Rectangles and parallelograms become a closed point
 * list for regions and chain codes, and that list in turn becomes a packed polyline. The helpers
 * at the top carry the shared work: list reading that grows with the data, and in-place moves over
 * plain arrays. Moves change the float coordinates at once but refresh bounds only on request, so
 * a chain of moves should end with update set or with UpdateBoundingBox.
 */
#include "imaging/shape/straight_shapes.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"

#include <cctype>
#include <cstring>
#include <new>

using namespace shape_detail;

namespace {

// Counts whose stored size (12 bytes a point, 28 a pose) would not fit 32 bits are refused like
// exhausted memory.
template <class T> constexpr int32_t kMaxElements = 0;
// 357913941 points of 12 bytes make 4294967292 bytes, and one more would pass the 32-bit limit;
// 153391689 poses of 28 bytes reach the same total. An element type without its own value here
// keeps the limit 0, so AllocateArray refuses it.
template <> constexpr int32_t kMaxElements<CShapePoint> = 357913941;
template <> constexpr int32_t kMaxElements<CShapeOffset> = 153391689;

// Null stands for a count of zero or less as well as for failure, so callers that accept empty
// lists must deal with them before calling.
template <class T> std::unique_ptr<T[]> AllocateArray(int32_t n) {
    if (n <= 0 || n > kMaxElements<T>)
        return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(n)]);
}

// In decimal text a byte that cannot start a number reads as an empty token without being
// taken, so every later element would read it again: a list stops there instead of spinning
// through a count that the record never held.
bool TextStuck(CZorIStream& in) {
    // Other modes have no tokens to get stuck on.
    if (in.GetMode() != CZorStream::ModeText)
        return false;
    char c = 0;
    // Blanks before the number are consumed so that the test below sees the first byte of the
    // token. The cast matters because isspace is undefined for negative char values.
    while (in.Peek(&c) == 0 && std::isspace(static_cast<unsigned char>(c)))
        in.ReadByte(&c);
    if (in.Peek(&c) != 0)
        return false; // the end of data fails the read itself
    // A sign, a point or a digit can start a number. Any other byte, such as the n of "nan", stops
    // the list.
    return !(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'));
}

// Reads n elements, growing the array as they arrive so that a damaged count claims no more
// memory than the record holds. 0; -64 when memory runs out (nothing kept); -78 when an element
// failed (the ones before it kept, count set to them).
template <class T, class ReadOne>
int ReadElements(CZorIStream& in, int32_t n, std::unique_ptr<T[]>& array, int32_t& count, ReadOne readOne) {
    // The old contents go first, so the early returns below leave an empty list.
    array.reset();
    count = 0;
    constexpr int32_t kFirstChunk = 4096;
    if (n <= 0)
        return 0;
    if (n > kMaxElements<T>)
        return kShapeErrNoMemory;
    int32_t capacity = n < kFirstChunk ? n : kFirstChunk;
    std::unique_ptr<T[]> data = AllocateArray<T>(capacity);
    if (!data)
        return kShapeErrNoMemory;
    for (int32_t i = 0; i < n; ++i) {
        if (i == capacity) {
            // Doubles until half of n is passed, then takes n itself, so the product cannot
            // overflow. For n = 10000 the capacity goes 4096, 8192, 10000.
            const int32_t grown = capacity > n / 2 ? n : capacity * 2;
            std::unique_ptr<T[]> bigger = AllocateArray<T>(grown);
            if (!bigger)
                return kShapeErrNoMemory;
            // Only the i elements already read are copied; the old array stays alive in data until
            // the move below.
            for (int32_t j = 0; j < i; ++j)
                bigger[j] = data[j];
            data = std::move(bigger);
            capacity = grown;
        }
        // The stuck test must come before each read, since it is what ends a list in damaged text.
        if (TextStuck(in) || readOne(in, data[i]) != 0) {
            array = std::move(data);
            // Element i failed, so elements 0 to i - 1 are valid. The array may have more slots
            // than that, and count alone tells how many may be used.
            count = i;
            return kShapeErrStream;
        }
    }
    array = std::move(data);
    count = n;
    return 0;
}

// Writes the elements alone. A list of variable length has to write its count first, as the Write
// methods of the two lists do; the fixed corner arrays need none.
template <class T, class WriteOne>
int WriteElements(CZorOStream& out, const T* data, int32_t n, WriteOne writeOne) {
    for (int32_t i = 0; i < n; ++i)
        if (writeOne(out, data[i]) != 0)
            return kShapeErrStream;
    return 0;
}

void MovePoints(CShapePoint* p, int n, const CShapeOffset& pose) {
    for (int i = 0; i < n; ++i)
        p[i] = pose.TransformPoint(p[i]);
}

// The same point serves as input and output, so the array is converted in place without a second
// buffer.
void PointsToWorld(CShapePoint* p, int n, const CTransform& t) {
    for (int i = 0; i < n; ++i)
        t.PixelToWorldPoint(p[i], p[i]);
}

void PointsToPixel(CShapePoint* p, int n, const CTransform& t) {
    for (int i = 0; i < n; ++i)
        t.WorldToPixelPoint(p[i], p[i]);
}

void ScalePoints(CShapePoint* p, int n, float k, const CShapePoint& c) {
    for (int i = 0; i < n; ++i)
        p[i] = ScalePoint(p[i], k, c);
}

// A direction carried by a pose: the normalised complex product with the pose's direction.
CShapePoint TurnDirection(const CShapeOffset& pose, const CShapePoint& d) {
    CShapePoint out;
    // The product adds the two angles: a pose direction of (0, 1) turns (0, 1) into (-1, 0).
    // Normalising keeps the lengths of the factors out of the result.
    pose.direction.MultiplyInto(d, out);
    return out.Normalized();
}

// Returns null when memory for the object runs out. A list's own array may still fail to be
// copied, which the Clone methods of the lists check separately.
template <class Shape> Shape* CloneOf(const Shape& shape) {
    return new (std::nothrow) Shape(shape);
}

} // namespace

// --- line segment

void CShapeOPPpointsLS::Reset() {
    point1.SetZero();
    point2.SetZero();
}

int CShapeOPPpointsLS::Read(CZorIStream& in) {
    // Reading stops at the first failure, so point2 keeps its earlier value when point1 fails. The
    // box is recomputed either way to match what the points now hold.
    const int result = ReadPoint(in, point1) != 0 || ReadPoint(in, point2) != 0 ? kShapeErrStream : 0;
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsLS::Write(CZorOStream& out) const {
    return WritePoint(out, point1) != 0 || WritePoint(out, point2) != 0 ? kShapeErrStream : 0;
}

CShapeOPPpointsLS* CShapeOPPpointsLS::Clone() const {
    return CloneOf(*this);
}

void CShapeOPPpointsLS::UpdateBoundingBox() {
    const CShapePoint p[2] = {point1, point2};
    bounds = PointBounds(p, 2);
}

CLine CShapeOPPpointsLS::ToLine() const {
    // Packing takes the end points from float to the integer form that the line's chain code works
    // on.
    return CLine(point1.ToPacked(), point2.ToPacked());
}

int CShapeOPPpointsLS::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    // Any failure of the line's chain code is reported as exhausted memory.
    return ToLine().GetChainCode(steps, first, stride) == 0 ? 0 : kShapeErrNoMemory;
}

void CShapeOPPpointsLS::TransformByPose(const CShapeOffset& pose, bool update) {
    point1 = pose.TransformPoint(point1);
    point2 = pose.TransformPoint(point2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsLS::PixelToWorld(const CTransform& t, bool update) {
    t.PixelToWorldPoint(point1, point1);
    t.PixelToWorldPoint(point2, point2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsLS::WorldToPixel(const CTransform& t, bool update) {
    t.WorldToPixelPoint(point1, point1);
    t.WorldToPixelPoint(point2, point2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsLS::ScaleAbout(float k, const CShapePoint& c, bool update) {
    point1 = ScalePoint(point1, k, c);
    point2 = ScalePoint(point2, k, c);
    if (update)
        UpdateBoundingBox();
}

// --- point list

void CShapeOPPpointsPL::CopyConstruct(const CShapeOPPpointsPL& other) {
    bounds = other.bounds;
    // There is no result to report a failure with. A failed allocation leaves count at 0, which is
    // how Clone recognises a copy that lost its points.
    if (AllocatePoints(other.count))
        for (int i = 0; i < count; ++i)
            points[i] = other.points[i];
}

void CShapeOPPpointsPL::ConstructFromParallelogram(const CShapeOPPpointsPARA& para) {
    // The box is taken over as it stands, so it is no fresher than that of the parallelogram.
    bounds = para.bounds;
    if (!AllocatePoints(5))
        return;
    points[0] = para.corners[0];
    points[1] = para.corners[1];
    points[2] = para.corners[2];
    points[3] = para.FourthCorner();
    // Repeating the first corner closes the outline; without it the side from the fourth corner
    // back would be missing.
    points[4] = para.corners[0];
}

void CShapeOPPpointsPL::ConstructFromRectangle(const CShapeOPPpointsRECT& rect) {
    bounds = rect.bounds;
    if (!AllocatePoints(5))
        return;
    for (int i = 0; i < 4; ++i)
        points[i] = rect.corners[i];
    points[4] = rect.corners[0];
}

void CShapeOPPpointsPL::FreePoints() {
    points.reset();
    count = 0;
}

// The old points are gone whatever the outcome. Zero or a negative n counts as success and leaves
// an empty list. count is set only once the array exists, so loops up to count never touch a null
// array.
bool CShapeOPPpointsPL::AllocatePoints(int n) {
    FreePoints();
    if (n <= 0)
        return true;
    points = AllocateArray<CShapePoint>(n);
    if (!points)
        return false;
    count = n;
    return true;
}

bool CShapeOPPpointsPL::Assign(const CShapeOPPpointsPL& other) {
    // AllocatePoints frees the old points first, so assigning a list to itself would lose them
    // without this check.
    if (&other == this)
        return true;
    if (!AllocatePoints(other.count))
        return false;
    // Taken over only after the allocation, so a failed Assign does not pick up a box for points
    // it never received.
    bounds = other.bounds;
    for (int i = 0; i < count; ++i)
        points[i] = other.points[i];
    return true;
}

int CShapeOPPpointsPL::Read(CZorIStream& in) {
    FreePoints();
    int32_t n = 0;
    if (in.ReadInt(&n) != 0) {
        UpdateBoundingBox();
        return kShapeErrStream;
    }
    // Fills points and count directly. After a broken record the points read so far remain, and
    // the box computed below covers just those.
    const int result = ReadElements(in, n, points, count, ReadPoint);
    if (result == kShapeErrNoMemory)
        return result;
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsPL::Write(CZorOStream& out) const {
    // The count goes first, because Read needs it before it can size anything.
    if (out.WriteInt(count) != 0)
        return kShapeErrStream;
    return WriteElements(out, points.get(), count, WritePoint);
}

CShapeOPPpointsPL* CShapeOPPpointsPL::Clone() const {
    CShapeOPPpointsPL* copy = CloneOf(*this);
    // The object was created but its points could not be copied. An incomplete list is deleted, so
    // the caller gets either a full copy or null.
    if (copy && copy->count != count) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void CShapeOPPpointsPL::UpdateBoundingBox() {
    bounds = PointBounds(points.get(), count);
}

CPolyline CShapeOPPpointsPL::ToPolyline() const {
    CPolyline line;
    // If the polyline cannot get its points it is returned as it is, and BuildRegion or
    // ToChainCode then works on that.
    if (count > 0 && line.AllocatePoints(count))
        for (int i = 0; i < count; ++i)
            line.points[i] = points[i].ToPacked();
    return line;
}

int CShapeOPPpointsPL::BuildRegion(CRunRegion& region, int byRows, int) const {
    const int result = ToPolyline().BuildRegion(region, byRows);
    // An empty region overrides the polyline's own result, so even a result of 0 becomes
    // kShapeErrNoMemory when no pixels came out.
    return region.IsEmpty() ? kShapeErrNoMemory : result;
}

int CShapeOPPpointsPL::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    return ToPolyline().GetChainCode(steps, first, stride);
}

// The first point stands for the centre, not the middle of the list, so the origin of GetPose lies
// on the list itself.
CShapePoint CShapeOPPpointsPL::GetCenter() const {
    return count > 0 ? points[0] : CShapePoint();
}

CShapePoint CShapeOPPpointsPL::GetDirection() const {
    // The direction of the first segment; later points have no say. With fewer than two points
    // there is no segment, and the x axis is given instead.
    return count >= 2 ? points[1].Difference(points[0]).Normalized() : CShapePoint(1.0f, 0.0f);
}

bool CShapeOPPpointsPL::MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const {
    // A destination of another kind or with too few points is left alone.
    if (dest.GetType() != GetType())
        return false;
    auto& list = static_cast<CShapeOPPpointsPL&>(dest);
    // A longer destination is accepted: 3 points mapped into a list of 5 change its points 0 to 2
    // and leave the other two, which still count in the box.
    if (list.count < count)
        return false;
    // The destination may be this list itself, since each point depends on no other.
    for (int i = 0; i < count; ++i)
        list.points[i] = MapFixed(pose, points[i]);
    dest.UpdateBoundingBox();
    return true;
}

void CShapeOPPpointsPL::TransformByPose(const CShapeOffset& pose, bool update) {
    MovePoints(points.get(), count, pose);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPL::PixelToWorld(const CTransform& t, bool update) {
    PointsToWorld(points.get(), count, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPL::WorldToPixel(const CTransform& t, bool update) {
    PointsToPixel(points.get(), count, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPL::ScaleAbout(float k, const CShapePoint& c, bool update) {
    ScalePoints(points.get(), count, k, c);
    if (update)
        UpdateBoundingBox();
}

// --- rectangle

void CShapeOPPpointsRECT::SetFromRect(const CIntRect& r) {
    // The corners go round the rectangle, so 0 and 2 are opposite and 0 to 3 is a side. GetCenter,
    // the outline, the range box and the copy into a parallelogram all rely on this order.
    corners[0].Set(r.x0, r.y0);
    corners[1].Set(r.x1, r.y0);
    corners[2].Set(r.x1, r.y1);
    corners[3].Set(r.x0, r.y1);
    bounds = r;
}

int CShapeOPPpointsRECT::Read(CZorIStream& in) {
    int result = 0;
    for (CShapePoint& c : corners)
        if (ReadPoint(in, c) != 0) {
            // The corners not reached keep their earlier values, and the box is computed from that
            // mixture.
            result = kShapeErrStream;
            break;
        }
    if (in.ReadUChar(&flag) != 0)
        result = kShapeErrStream;
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsRECT::Write(CZorOStream& out) const {
    // The four corners have no count in front, so Read must take exactly four before the flag
    // byte.
    int result = WriteElements(out, corners, 4, WritePoint);
    if (out.WriteUChar(flag) != 0)
        result = kShapeErrStream;
    return result;
}

CShapeOPPpointsRECT* CShapeOPPpointsRECT::Clone() const {
    return CloneOf(*this);
}

void CShapeOPPpointsRECT::UpdateBoundingBox() {
    bounds = PointBounds(corners, 4);
}

int CShapeOPPpointsRECT::BuildRegion(CRunRegion& region, int byRows, int unused) const {
    // The corners are free points that a pose may have turned, so the area is filled as a closed
    // outline and not taken from the box.
    CShapeOPPpointsPL outline;
    outline.ConstructFromRectangle(*this);
    return outline.BuildRegion(region, byRows, unused);
}

int CShapeOPPpointsRECT::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    CShapeOPPpointsPL outline;
    outline.ConstructFromRectangle(*this);
    return outline.ToChainCode(steps, first, stride);
}

CShapePoint CShapeOPPpointsRECT::GetCenter() const {
    // The middle of the diagonal, which also holds for a turned rectangle: corners (0, 0) and (10,
    // 4) give (5, 2).
    return corners[0].Sum(corners[2].Difference(corners[0]).Scaled(0.5f));
}

bool CShapeOPPpointsRECT::MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const {
    if (dest.GetType() != GetType())
        return false;
    auto& rect = static_cast<CShapeOPPpointsRECT&>(dest);
    // Each corner is mapped and truncated to 1/16384 pixel separately. The destination keeps its
    // own flag.
    for (int i = 0; i < 4; ++i)
        rect.corners[i] = MapFixed(pose, corners[i]);
    dest.UpdateBoundingBox();
    return true;
}

void CShapeOPPpointsRECT::TransformByPose(const CShapeOffset& pose, bool update) {
    MovePoints(corners, 4, pose);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsRECT::PixelToWorld(const CTransform& t, bool update) {
    PointsToWorld(corners, 4, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsRECT::WorldToPixel(const CTransform& t, bool update) {
    PointsToPixel(corners, 4, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsRECT::ScaleAbout(float k, const CShapePoint& c, bool update) {
    ScalePoints(corners, 4, k, c);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsRECT::UpdateBoundingBoxForRanges(int rangeCount, const float (*ranges)[2]) {
    // Anything but 1 to 10 ranges falls through to the full box, as do ranges that begin at 0 and
    // end at 1.
    if (rangeCount >= 1 && rangeCount <= 10 && ranges &&
        (ranges[0][0] != 0.0f || ranges[rangeCount - 1][1] != 1.0f)) {
        // The fractions run along the side from corner 0 to corner 3. Only the start of the first
        // range and the end of the last count, so the ranges must be in ascending order, and gaps
        // between them stay inside the box. With corners (0, 0), (100, 0), (100, 40), (0, 40) and
        // ranges 0.25 to 0.5 and 0.6 to 0.75, b is (0, 10) and a is (0, 30), which gives the box
        // (0, 10, 100, 30).
        const CShapePoint d = corners[3].Difference(corners[0]);
        const CShapePoint a = d.Scaled(ranges[rangeCount - 1][1]);
        const CShapePoint b = d.Scaled(ranges[0][0]);
        const CShapePoint part[5] = {corners[0].Sum(a), corners[1].Sum(a), corners[1].Sum(b),
                                     corners[0].Sum(b), corners[0].Sum(a)};
        bounds = PointBounds(part, 5);
        return;
    }
    UpdateBoundingBox();
}

// --- parallelogram

int CShapeOPPpointsPARA::Read(CZorIStream& in) {
    // Three corners are stored. The fourth is derived by FourthCorner when needed and so cannot
    // disagree with them.
    int result = 0;
    for (CShapePoint& c : corners)
        if (ReadPoint(in, c) != 0) {
            result = kShapeErrStream;
            break;
        }
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsPARA::Write(CZorOStream& out) const {
    return WriteElements(out, corners, 3, WritePoint);
}

CShapeOPPpointsPARA* CShapeOPPpointsPARA::Clone() const {
    return CloneOf(*this);
}

bool CShapeOPPpointsPARA::CopyConstructAlt(const CShapeOPPpoints& other) {
    const CShapePoint* from = nullptr;
    // The type check has to come before each cast, because the corner arrays belong to unrelated
    // classes.
    if (other.GetType() == kShapeRect)
        from = static_cast<const CShapeOPPpointsRECT&>(other).corners;
    else if (other.GetType() == kShapeParallelogram)
        from = static_cast<const CShapeOPPpointsPARA&>(other).corners;
    if (!from)
        return false;
    // Both kinds store their corners in the same order, so the first three are enough. The fourth
    // corner of a rectangle is derived afresh and not copied.
    for (int i = 0; i < 3; ++i)
        corners[i] = from[i];
    UpdateBoundingBox();
    return true;
}

void CShapeOPPpointsPARA::UpdateBoundingBox() {
    // The derived corner belongs in the box too, since it can be the outermost one.
    const CShapePoint all[4] = {corners[0], corners[1], corners[2], FourthCorner()};
    bounds = PointBounds(all, 4);
}

int CShapeOPPpointsPARA::BuildRegion(CRunRegion& region, int byRows, int unused) const {
    // The temporary outline supplies the closing side; its points are freed when it goes out of
    // scope.
    CShapeOPPpointsPL outline;
    outline.ConstructFromParallelogram(*this);
    return outline.BuildRegion(region, byRows, unused);
}

int CShapeOPPpointsPARA::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    CShapeOPPpointsPL outline;
    outline.ConstructFromParallelogram(*this);
    return outline.ToChainCode(steps, first, stride);
}

CShapePoint CShapeOPPpointsPARA::GetCenter() const {
    // The diagonals of a parallelogram halve each other, so the derived corner is not needed here.
    return corners[0].Sum(corners[2].Difference(corners[0]).Scaled(0.5f));
}

void CShapeOPPpointsPARA::TransformByPose(const CShapeOffset& pose, bool update) {
    MovePoints(corners, 3, pose);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPARA::PixelToWorld(const CTransform& t, bool update) {
    // Only the stored corners are converted and the fourth follows from them, so the result is a
    // parallelogram even where the transform would place the real fourth corner elsewhere.
    PointsToWorld(corners, 3, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPARA::WorldToPixel(const CTransform& t, bool update) {
    PointsToPixel(corners, 3, t);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPARA::ScaleAbout(float k, const CShapePoint& c, bool update) {
    ScalePoints(corners, 3, k, c);
    if (update)
        UpdateBoundingBox();
}

// --- point with a direction

void CShapeOPPpointsPT::Reset() {
    position.SetZero();
    // A unit vector and not zero, so that the point has a usable direction after a reset.
    direction.SetUnitX();
}

int CShapeOPPpointsPT::Read(CZorIStream& in) {
    const int result = ReadPoint(in, position) != 0 || ReadPoint(in, direction) != 0 ? kShapeErrStream : 0;
    // Done after a failure too, so that the box matches the position now held.
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsPT::Write(CZorOStream& out) const {
    return WritePoint(out, position) != 0 || WritePoint(out, direction) != 0 ? kShapeErrStream : 0;
}

CShapeOPPpointsPT* CShapeOPPpointsPT::Clone() const {
    return CloneOf(*this);
}

void CShapeOPPpointsPT::UpdateBoundingBox() {
    // One point gives a box with equal corners; the direction does not extend it.
    bounds = PointBounds(&position, 1);
}

void CShapeOPPpointsPT::TransformByPose(const CShapeOffset& pose, bool update) {
    position = pose.TransformPoint(position);
    // The position is both turned and shifted, the direction only turned.
    direction = TurnDirection(pose, direction);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPT::PixelToWorld(const CTransform& t, bool update) {
    CShapeOffset out;
    // Position and direction are converted together as one pose, because a direction alone does
    // not tell the transform where in the image it applies. The result goes to a separate object
    // and is copied back afterwards.
    t.PixelToWorldPose(CShapeOffset(position, direction), out);
    position = out.origin;
    direction = out.direction;
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPT::WorldToPixel(const CTransform& t, bool update) {
    CShapeOffset out;
    t.WorldToPixelPose(CShapeOffset(position, direction), out);
    position = out.origin;
    direction = out.direction;
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsPT::ScaleAbout(float k, const CShapePoint& c, bool update) {
    // Scaling by a positive factor turns nothing, so the direction stays as it is.
    position = ScalePoint(position, k, c);
    if (update)
        UpdateBoundingBox();
}

// --- pose list

bool CShapeOPPpointsOL::Assign(const CShapeOPPpointsOL& other) {
    // Without this check AllocatePoses would free the very poses about to be copied.
    if (&other == this)
        return true;
    if (!AllocatePoses(other.count))
        return false;
    bounds = other.bounds;
    for (int i = 0; i < count; ++i)
        poses[i] = other.poses[i];
    return true;
}

void CShapeOPPpointsOL::FreePoses() {
    poses.reset();
    count = 0;
}

// Follows the same rules as AllocatePoints: old contents dropped first, an empty list is a
// success, and count is set only when the array exists.
bool CShapeOPPpointsOL::AllocatePoses(int n) {
    FreePoses();
    if (n <= 0)
        return true;
    poses = AllocateArray<CShapeOffset>(n);
    if (!poses)
        return false;
    count = n;
    return true;
}

int CShapeOPPpointsOL::Read(CZorIStream& in) {
    FreePoses();
    int32_t n = 0;
    if (in.ReadInt(&n) != 0) {
        UpdateBoundingBox();
        return kShapeErrStream;
    }
    // The poses read before a failure are kept, with count set to them. Exhausted memory leaves
    // the list empty.
    const int result = ReadElements(in, n, poses, count, ReadPose);
    if (result == kShapeErrNoMemory)
        return result;
    UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsOL::Write(CZorOStream& out) const {
    if (out.WriteInt(count) != 0)
        return kShapeErrStream;
    return WriteElements(out, poses.get(), count, WritePose);
}

CShapeOPPpointsOL* CShapeOPPpointsOL::Clone() const {
    CShapeOPPpointsOL* copy = CloneOf(*this);
    // A differing count reveals that the pose array could not be copied; such a copy is deleted
    // instead of being returned short.
    if (copy && copy->count != count) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void CShapeOPPpointsOL::UpdateBoundingBox() {
    if (count <= 0) {
        bounds = CIntRect();
        return;
    }
    // Origins and directions alternate in memory, so PointBounds cannot run over the array. The
    // extremes of the origins are collected here and passed on as two points, which leaves the
    // rounding to PointBounds.
    CShapePoint lo = poses[0].origin, hi = lo;
    for (int i = 1; i < count; ++i) {
        const CShapePoint& o = poses[i].origin;
        lo.Set(o.x < lo.x ? o.x : lo.x, o.y < lo.y ? o.y : lo.y);
        hi.Set(o.x > hi.x ? o.x : hi.x, o.y > hi.y ? o.y : hi.y);
    }
    const CShapePoint corners[2] = {lo, hi};
    bounds = PointBounds(corners, 2);
}

CShapePoint CShapeOPPpointsOL::GetCenter() const {
    // The first pose speaks for the list, here and in GetDirection; an empty list answers the
    // origin and the x axis.
    return count > 0 ? poses[0].origin : CShapePoint();
}

CShapePoint CShapeOPPpointsOL::GetDirection() const {
    return count > 0 ? poses[0].direction : CShapePoint(1.0f, 0.0f);
}

void CShapeOPPpointsOL::TransformByPose(const CShapeOffset& pose, bool update) {
    for (int i = 0; i < count; ++i) {
        // Both parts of each pose must be moved, or the directions would no longer fit the turned
        // positions.
        poses[i].origin = pose.TransformPoint(poses[i].origin);
        poses[i].direction = TurnDirection(pose, poses[i].direction);
    }
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsOL::PixelToWorld(const CTransform& t, bool update) {
    for (int i = 0; i < count; ++i) {
        // A fresh pose for each pass keeps the source intact until the conversion is complete.
        CShapeOffset out;
        t.PixelToWorldPose(poses[i], out);
        poses[i] = out;
    }
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsOL::WorldToPixel(const CTransform& t, bool update) {
    for (int i = 0; i < count; ++i) {
        CShapeOffset out;
        t.WorldToPixelPose(poses[i], out);
        poses[i] = out;
    }
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsOL::ScaleAbout(float k, const CShapePoint& c, bool update) {
    // Only the origins spread out or draw together: about (0, 0) with k = 2, an origin of (3, 4)
    // moves to (6, 8) while its direction stays.
    for (int i = 0; i < count; ++i)
        poses[i].origin = ScalePoint(poses[i].origin, k, c);
    if (update)
        UpdateBoundingBox();
}
