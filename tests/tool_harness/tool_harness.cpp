// Runs one vision tool through CSensor::RunInspection on an image file and prints its described
// results by name, so that tests in any language can compare a tool with an independent reference.
// A test program, not a product feature: see sensors/README.md for the script it reads.
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/params/named_param.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "ocr/fonts/global_fonts.h"
#include "platform/imagefile/image_file.h"
#include "program/compose_program.h"
#include "vision/tables/filter_tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct HarnessCamera {
    int16_t width = 0;
    int16_t height = 0;
};

// One shared instance that the service lambdas below read when they are called. They capture
// nothing, so the size has to live somewhere that outlasts InstallCamera.
HarnessCamera& Camera() {
    static HarnessCamera camera;
    return camera;
}

// The image classes size their buffers and overlays from the selected camera: one of the
// loaded image's size stands in for it.
void InstallCamera(int16_t width, int16_t height) {
    // The size is stored before the services are registered, so a query answered from then on
    // already sees the new image. Both values are int16_t, so a side ranges up to 32767 pixels.
    Camera().width = width;
    Camera().height = height;
    ImageServices s;
    s.getImageSize = [](CCcdDriver*) { return Camera().width * Camera().height; };
    s.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
        *w = Camera().width;
        *h = Camera().height;
        return true;
    };
    // The address serves as a non-null token for "a camera is selected". No CCcdDriver object
    // stands behind it, and the callbacks here ignore the pointer they are given; a service added
    // here must not dereference it either.
    s.getCurrentDriver = []() { return reinterpret_cast<CCcdDriver*>(&Camera()); };
    s.getMaxImageBufferSize = []() { return Camera().width * Camera().height; };
    // Answers no for whatever model is asked about, because LoadImage reduces the picture to one
    // grey plane.
    s.isColorCcdKind = [](const ModelIdentity&) { return false; };
    RegisterImageServices(s);
}

// Gives the same level for whichever sensor and marking is asked about, so the script's "draw"
// value alone decides what this selector answers. Run sets `level` afresh for each run.
class DrawAlways : public CImageDraw::CMarkingSelector {
public:
    using CMarkingSelector::CMarkingSelector;
    int GetMarkingLevel(CSensor*, int) override { return level; }
    int level = 1;
};

// The state one script builds up, command by command, until "run" uses it. Order matters: "tool"
// comes before "region", "set", "param", "kind" and "timelimit"; "region" before "spokes"; "image"
// and "tool" before "run". "calibration" belongs before "region", because a region copies the
// product's transform id when it is made.
struct Harness {
    CImage image;
    std::vector<uint8_t> overlay;
    CProduct product{false};
    CSensor* sensor = nullptr;
    bool haveImage = false;
    bool flashUp = false;
    // Number of the script line being executed, counted from 1 and including blank and comment
    // lines, so that Fail's message matches what an editor shows.
    int line = 0;
    // Result id and index pairs asked for by "result" commands. They stay for the rest of the
    // script, so each later run prints them again in the order given.
    std::vector<std::pair<int, int>> extraIds;

    // The members are destroyed after this body, so the product still exists here and can be
    // unlinked. Without the unlink, its own destructor would run while it still refers to a
    // deleted sensor.
    ~Harness() {
        if (sensor) {
            UnlinkSensor(&product, sensor);
            delete sensor;
        }
    }

    // Reports on stderr, which keeps stdout for results. The 2 travels back through the command
    // and Execute to become the exit status of the process.
    int Fail(const std::string& what) {
        std::fprintf(stderr, "line %d: %s\n", line, what.c_str());
        return 2;
    }

    int LoadImage(const std::string& path) {
        DecodedImageFile file;
        std::string message;
        if (DecodeImageFile(path.c_str(), file, &message) != IMAGE_FILE_OK)
            return Fail("image " + path + ": " + message);
        // Has to come before SetWindow, which needs the new camera size when it sets up the
        // buffers.
        InstallCamera(static_cast<int16_t>(file.width), static_cast<int16_t>(file.height));
        // The second corner is inclusive: a 640 by 480 file gives the window (0, 0) to (639, 479).
        if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(file.width - 1, file.height - 1), 1))
            return Fail("no memory for the image");
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < file.height; ++y) {
            const uint8_t* in = file.Row(y);
            for (int x = 0; x < file.width; ++x) {
                // The stored byte is taken as the grey level itself; a palette is not consulted.
                if (file.format == ImageFilePixelFormat::Indexed8) {
                    rows[y][x] = in[x];
                } else {
                    // Blue, green, red: the luma the camera's grey plane would hold.
                    const uint8_t* p = in + x * file.bytesPerPixel;
                    // The weights add up to 1000 and the 500 rounds to nearest, so the result
                    // stays within 0 to 255. White gives (255000 + 500) / 1000 = 255; pure red
                    // gives (76245 + 500) / 1000 = 76.
                    rows[y][x] = static_cast<uint8_t>((114 * p[0] + 587 * p[1] + 299 * p[2] + 500) / 1000);
                }
            }
        }
        image.m_slotState = 1;
        haveImage = true;
        return 0;
    }

    // world = R(angle) (scale pixel) + offset
    int SetCalibration(std::istringstream& in) {
        std::string kind;
        in >> kind;
        // Detaches the product from a transform set earlier in the script; regions made after this
        // get the id -1 as well.
        if (kind == "identity") {
            product.m_transformId = -1;
            return 0;
        }
        // Parts the line leaves out keep these neutral values. By the formula above, "scale 0.05
        // offset 10 20" takes pixel (100, 40) to (5, 2) + (10, 20) = (15, 22).
        double scale = 1.0, angle = 0.0, tx = 0.0, ty = 0.0;
        // The first word was already read to test for "identity", so the loop handles it before it
        // reads another. The keywords may come in any order.
        std::string word = kind;
        do {
            if (word == "scale")
                in >> scale;
            else if (word == "angle")
                in >> angle;
            else if (word == "offset")
                in >> tx >> ty;
            else
                return Fail("calibration: unknown word " + word);
        } while (in >> word);
        CTransformList& list = GetTransformList();
        // Each calibration command adds a transform of its own; the product then points at the
        // latest. A negative index means that none could be added.
        const int index = list.AddNew();
        CTransform* t = index >= 0 ? list.GetAt(index) : nullptr;
        if (!t)
            return Fail("no transform");
        SetCalibrationAvailable(true);
        t->calibrated = true;
        t->distortionOn = false;
        t->perspectiveOn = false;
        t->transformLevel = 3;
        t->scaleActive = true;
        // One scale goes into both ratios, so the pixels are square in world units.
        t->scaleRatio = scale;
        t->scaleRatioY = scale;
        t->worldOffsetOn = true;
        // Scripts give degrees and the transform holds radians: 90 becomes about 1.5708.
        t->worldAngle = angle * kPi / 180.0;
        t->worldOffset[0] = tx;
        t->worldOffset[1] = ty;
        // Called once the last field is set, so that the check value is taken from the finished
        // calibration.
        t->UpdateCheckValue(nullptr, true);
        // The product refers to the transform by its id, not by its index in the list. MakeRegion
        // copies this id, so a region made earlier keeps the one it had.
        product.m_transformId = t->id;
        return 0;
    }

    // Makes the script's single tool from its type number. The harness owns the object and deletes
    // it in its destructor, where the link to the product made here is undone first.
    int CreateTool(int type) {
        if (sensor)
            return Fail("one tool per script");
        sensor = CreateSensor(type);
        if (!sensor)
            return Fail("no tool of type " + std::to_string(type));
        AddSensorToProduct(&product, sensor);
        return 0;
    }

    // Replaces the tool's region with a new one of the given kind and ties it to the tool and to
    // the product's current transform. Returns null when the kind cannot be created. The shape's
    // points are still to be filled in by the caller.
    CPolymorph* MakeRegion(int kind) {
        sensor->m_region.polymorph.reset();
        if (sensor->m_region.Create(kind) != 0)
            return nullptr;
        CPolymorph* region = sensor->GetRegion();
        region->ownerId = static_cast<int16_t>(sensor->m_id);
        region->transformId = product.m_transformId;
        ++region->changeCounter;
        return region;
    }

    int SetRegion(std::istringstream& in) {
        if (!sensor)
            return Fail("region before tool");
        std::string kind;
        in >> kind;
        if (kind == "rect") {
            float v[8];
            for (float& f : v)
                if (!(in >> f))
                    return Fail("rect needs four corners");
            // The kind number and the shape type cast to below belong together: static_cast checks
            // nothing at run time, so changing one means changing the other. The same holds for
            // the arc band and the path.
            CPolymorph* region = MakeRegion(7);
            if (!region)
                return Fail("no region");
            auto& rect = static_cast<CShapeOPPpointsRECT&>(*region->shape);
            // The eight numbers are x and y pairs in corner order, so corner 1 takes v[2] and
            // v[3].
            for (int i = 0; i < 4; ++i)
                rect.corners[i] = CShapePoint(v[2 * i], v[2 * i + 1]);
            // The corners were written directly, so the box derived from them has to be brought up
            // to date here.
            rect.UpdateBoundingBox();
            return 0;
        }
        if (kind == "arcband") {
            float cx, cy, r1, r2, a0, a1;
            // Optional last value. When the line ends after the second angle, the extraction fails
            // before it parses a number and leaves this 1 in place.
            int forward = 1;
            if (!(in >> cx >> cy >> r1 >> r2 >> a0 >> a1))
                return Fail("arcband needs centre, two radii and two angles");
            in >> forward;
            CPolymorph* region = MakeRegion(5);
            if (!region)
                return Fail("no region");
            auto& band = static_cast<CShapeOPPpointsTA&>(*region->shape);
            const CShapePoint c(cx, cy);
            // Point on a circle around the centre, with the angle in degrees. For centre (100,
            // 100), radius 50 and 90 degrees it gives (100, 150), since y grows with the row
            // number.
            auto at = [&](float r, float deg) {
                const double a = deg * kPi / 180.0;
                return CShapePoint(static_cast<float>(cx + r * std::cos(a)),
                                   static_cast<float>(cy + r * std::sin(a)));
            };
            band.centre = c;
            // The points at 0 and 90 degrees describe the circle of the first radius, and start
            // and end lie on that same circle. The second radius enters through the two band
            // points alone.
            band.axis1 = at(r1, 0.0f);
            band.axis2 = at(r1, 90.0f);
            band.start = at(r1, a0);
            band.end = at(r1, a1);
            band.forward = static_cast<uint8_t>(forward != 0);
            band.bandAxis1 = at(r2, 0.0f);
            band.bandAxis2 = at(r2, 90.0f);
            band.UpdateBoundingBox();
            return 0;
        }
        if (kind == "path") {
            std::vector<CShapePoint> points;
            float x, y;
            // Stops at the first pair that cannot be read completely, so a single number left over
            // at the end is dropped. One point is enough for a path.
            while (in >> x >> y)
                points.emplace_back(x, y);
            if (points.size() < 1)
                return Fail("path needs points");
            CPolymorph* region = MakeRegion(6);
            if (!region)
                return Fail("no region");
            auto& path = static_cast<CShapeOPPpointsPL&>(*region->shape);
            // The point array must have its full size before the loop below writes into it by
            // index.
            if (!path.AllocatePoints(static_cast<int>(points.size())))
                return Fail("no memory");
            for (size_t i = 0; i < points.size(); ++i)
                path.points[i] = points[i];
            path.UpdateBoundingBox();
            return 0;
        }
        if (kind == "none") {
            sensor->m_region.polymorph.reset();
            return 0;
        }
        return Fail("unknown region kind " + kind);
    }

    int SetSpokes(std::istringstream& in) {
        CPolymorph* region = sensor ? sensor->GetRegion() : nullptr;
        if (!region)
            return Fail("spokes before region");
        float density = 0.0f, width = 0.0f;
        if (!(in >> density >> width))
            return Fail("spokes needs density and width");
        // The script names density first, but the region keeps the width in `param` and the
        // density in `param2`.
        region->param = width;
        region->param2 = density;
        // Starting from zero makes a second "spokes" command replace the ranges of the first
        // instead of adding to them.
        region->rangeCount = 0;
        float s0, s1;
        // The count is tested first, so a full table ends the loop before another pair is read and
        // further numbers are ignored. "spokes 2 5 10 20 30 40" gives density 2, width 5 and the
        // ranges 10 to 20 and 30 to 40.
        while (region->rangeCount < CPolymorph::kMaxRanges && in >> s0 >> s1) {
            region->ranges[region->rangeCount][0] = s0;
            region->ranges[region->rangeCount][1] = s1;
            ++region->rangeCount;
        }
        return 0;
    }

    // A tagged record written value by value in the binary encoding and read by the tool's Load,
    // as a terminal's parameter record is.
    int SetRecord(std::istringstream& in) {
        if (!sensor)
            return Fail("set before tool");
        // The tag is handed to Load as an argument and is not written into the stream; the stream
        // holds the values alone, in the order of the line.
        int tag = -1;
        if (!(in >> tag))
            return Fail("set needs a tag");
        CPieceTableStream s;
        std::string item;
        while (in >> item) {
            // Splits at the first colon, so a string value may contain further colons. It cannot
            // contain blanks, which separate the items, or '#', which Execute cuts off.
            const size_t colon = item.find(':');
            if (colon == std::string::npos)
                return Fail("value without a type: " + item);
            const std::string type = item.substr(0, colon);
            const std::string text = item.substr(colon + 1);
            // Integers pass through a double too, which holds 32-bit values exactly. strtod also
            // reads hexadecimal, so u8:0x1F writes 31.
            const double v = std::strtod(text.c_str(), nullptr);
            // Signed and unsigned types share a writer because the stored bits are the same: i8:-1
            // and u8:255 both write the byte 255. For 32 bits the step through long long lets
            // u32:4294967295 fit before it is narrowed.
            if (type == "u8" || type == "i8")
                s.WriteUChar(static_cast<unsigned char>(static_cast<int>(v)));
            else if (type == "u16" || type == "i16")
                s.WriteShort(static_cast<int16_t>(static_cast<int>(v)));
            else if (type == "u32" || type == "i32")
                s.WriteInt(static_cast<int32_t>(static_cast<long long>(v)));
            else if (type == "f32")
                s.WriteFloat(static_cast<float>(v));
            else if (type == "f64")
                s.WriteDouble(v);
            else if (type == "str")
                s.WriteString(CZORString(text.c_str()));
            else
                return Fail("unknown value type " + type);
        }
        // The tool's answer is printed and does not end the script, so a test can also check that
        // a record is refused.
        const int r = sensor->Load(s, tag);
        std::printf("set.%d=%d\n", tag, r);
        return 0;
    }

    // The flash store that tools writing files (the OCR tool's learnt fonts) write to: in
    // process memory, or backed by a host file.
    int StartFlash(std::istringstream& in) {
        if (flashUp)
            return Fail("flash twice");
        std::string path;
        in >> path;
        // The order counts: the system layer first, then the file name, then the store that uses
        // it.
        KSInit();
        SetFlashFileName(path.empty() ? nullptr : path.c_str());
        // Both calls report success as 0, IsFlashReady included, in spite of how its name reads.
        if (InitFlashStore() != 0 || IsFlashReady() != 0)
            return Fail("no flash store");
        flashUp = true;
        return 0;
    }

    // A font put into the fixed or omni list before a run: its file contents read through the
    // chunk reader the terminal's upload uses; "-" makes an empty font.
    int LoadFont(std::istringstream& in) {
        std::string kind, name, path;
        if (!(in >> kind >> name >> path) || (kind != "omni" && kind != "fixed") ||
            !IsValidFontName(name.c_str()))
            return Fail("font needs omni or fixed, a name and a file");
        std::vector<uint8_t> data;
        if (path != "-") {
            std::ifstream f(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                          std::istreambuf_iterator<char>());
            // The iterators read the file's buffer directly and leave the stream state alone, so a
            // file that opened is still good here. A failed open has set failbit without eofbit,
            // and this test catches it.
            if (!f.good() && !f.eof())
                return Fail("cannot read " + path);
            // The terminal's binary encoding, as a client's download gives the chunks.
            CPieceTableStream stream;
            stream.Write(bytes.data(), static_cast<int>(bytes.size()));
            const int r = kind == "omni" ? ReadOmniFontData(stream, data) : ReadFixedFontData(stream, data);
            if (r != 0)
                return Fail("font file " + path + " refused");
        } else if (kind == "omni") {
            // An empty omni font still has these four bytes, while an empty fixed font keeps
            // `data` at length zero.
            data.assign(4, 0); // no records
        }
        if (kind == "omni") {
            auto font = std::make_shared<CGlobalOmniFont>();
            font->name = name.c_str();
            font->learned = std::move(data);
            // Removing the name first lets a script load a font twice: the later one takes the
            // earlier one's place instead of standing beside it.
            GlobalOmniFonts().Remove(name.c_str());
            GlobalOmniFonts().Append(std::move(font));
        } else {
            auto font = std::make_shared<CGlobalFixedFont>();
            font->name = name.c_str();
            font->data = std::move(data);
            GlobalFixedFonts().Remove(name.c_str());
            GlobalFixedFonts().Append(std::move(font));
        }
        return 0;
    }

    // An omni font as it is now (learning changes it) written in the chunk form "font" reads.
    int WriteFont(std::istringstream& in) {
        std::string name, path;
        if (!(in >> name >> path))
            return Fail("fontout needs a name and a file");
        const auto font = GlobalOmniFonts().Find(name.c_str());
        if (!font)
            return Fail("no omni font " + name);
        CPieceTableStream stream;
        // Position handed from chunk to chunk. WriteOmniFontChunk moves it on and sets it to -1
        // after the last chunk, which is what ends the loop.
        int32_t index = 0;
        while (index != -1)
            if (WriteOmniFontChunk(stream, font->learned, &index) != 0)
                return Fail("font " + name + " cannot be written");
        std::vector<char> bytes(static_cast<size_t>(stream.GetLength()));
        stream.ReadBlock(bytes.data(), static_cast<int>(bytes.size()));
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        // Prints the size of the font data in memory, not that of the file just written, which
        // holds the chunk form.
        std::printf("font.%s=%zu\n", name.c_str(), font->learned.size());
        return f.good() ? 0 : Fail("cannot write " + path);
    }

    int SetParam(const std::string& rest) {
        const CNamedParamTable* table = sensor ? sensor->GetNamedParams() : nullptr;
        // The first '=' separates name and value, so the value may contain more of them.
        const size_t eq = rest.find('=');
        if (!table || eq == std::string::npos)
            return Fail("param needs a tool with named parameters and name=value");
        std::string name = rest.substr(0, eq);
        // The object that Set will write to: the tool itself, unless a dotted name redirects it
        // below.
        void* object = sensor;
        // The dot is looked for in the name part alone, so the one in a value such as 0.5 does not
        // count.
        const size_t dot = name.find('.');
        if (dot != std::string::npos) {
            // Selector.Name: a parameter of the selector's current kind.
            const CNamedParam* e = table->Lookup(name.substr(0, dot).c_str());
            // The flag has to be checked before the cast below, which is valid for a selector
            // field and for no other kind of entry.
            if (!e || !(e->flags & NP_FLAG_SELECTOR))
                return Fail("param " + rest + ": no such selector");
            auto* selector = static_cast<INamedParamSelector*>(NamedParamField(*e, sensor));
            const char* kind = nullptr;
            // On success `table` and `object` no longer refer to the tool but to the selector's
            // current object, so the name after the dot is looked up there.
            if (!selector || !selector->GetKind(&table, &object, &kind) || !table)
                return Fail("param " + rest + ": the selector holds no kind with parameters");
            name = name.substr(dot + 1);
        }
        const int r = table->Set(name.c_str(), rest.substr(eq + 1).c_str(), object);
        if (r != 0)
            return Fail("param " + rest + " refused: " + std::to_string(r));
        return 0;
    }

    // A nested selector of the named parameters made an object of the named kind ("Reader=Ambrotex").
    int SetKind(const std::string& rest) {
        // Has to come before dotted "param" commands meant for the new kind, because SetParam
        // works on whatever kind the selector holds at that moment.
        const CNamedParamTable* table = sensor ? sensor->GetNamedParams() : nullptr;
        const size_t eq = rest.find('=');
        if (!table || eq == std::string::npos)
            return Fail("kind needs a tool with named parameters and name=kind");
        const CNamedParam* e = table->Lookup(rest.substr(0, eq).c_str());
        if (!e || !(e->flags & NP_FLAG_SELECTOR))
            return Fail("kind " + rest + ": no such selector");
        auto* selector = static_cast<INamedParamSelector*>(NamedParamField(*e, sensor));
        if (!selector || !selector->MakeKind(rest.substr(eq + 1).c_str()))
            return Fail("kind " + rest + " refused");
        return 0;
    }

    // The type letter, as in Java descriptors, chooses which member of the value is read. Nine
    // significant digits tell any two floats apart: a float 0.1 prints as 0.100000001. An unknown
    // letter prints "?".
    static void PrintNumber(const CResultValue& v, char type) {
        switch (type) {
        case 'D':
            std::printf("%.9g", v.number.d);
            break;
        case 'F':
            std::printf("%.9g", double(v.number.f));
            break;
        case 'I':
            std::printf("%d", v.number.i32);
            break;
        case 'S':
        case 'C':
            std::printf("%d", v.number.i16);
            break;
        case 'B':
            std::printf("%d", v.number.i8);
            break;
        case 'Z':
            std::printf("%d", v.number.bytes[0]);
            break;
        case 'J':
            std::printf("%lld", static_cast<long long>(v.number.i64));
            break;
        default:
            std::printf("?");
        }
    }

    // The exact type names are tested before the general 'L' case, which takes any other object
    // type as a string; a new structured type has to be added ahead of it. A null shape prints
    // nothing, which leaves the line as "name=".
    static void PrintValue(const CResultValue& v, const char* type) {
        if (std::strcmp(type, "L$Frame;") == 0 || std::strcmp(type, "L$Line;") == 0) {
            const auto* f = static_cast<const CShapeOffset*>(v.data);
            if (f)
                std::printf("%.9g %.9g %.9g %.9g", double(f->origin.x), double(f->origin.y),
                            double(f->direction.x), double(f->direction.y));
        } else if (std::strcmp(type, "L$CShapePoint;") == 0) {
            const auto* p = static_cast<const CShapePoint*>(v.data);
            if (p)
                std::printf("%.9g %.9g", double(p->x), double(p->y));
        } else if (type[0] == 'L') {
            std::printf("%s", static_cast<const char*>(v.string));
        } else {
            PrintNumber(v, type[0]);
        }
    }

    void PrintResults(CSensorOutput* out) {
        CResultDescList list;
        sensor->DescribeResults(list);
        for (int t = 0; t < list.GetTableCount(); ++t) {
            int count = 0;
            const CResultDesc* table = list.GetTable(t, &count);
            for (int i = 0; i < count; ++i) {
                const CResultDesc& d = table[i];
                std::printf("%s=", d.name);
                if (d.IsArray()) {
                    // The length is not asked for: elements are fetched until GetResult refuses an
                    // index. The limit ends the loop for an output that never refuses.
                    for (int k = 0; k < 1000000; ++k) {
                        CResultValue v;
                        if (!out->GetResult(v, d.resultId, k))
                            break;
                        if (k)
                            std::printf(" ");
                        // Skips the array mark at the front of the type, so PrintValue sees the
                        // element's type.
                        PrintValue(v, d.type + 1);
                    }
                } else {
                    CResultValue v;
                    // A single result that is not available prints "-", while an array without
                    // elements leaves nothing after the "=".
                    if (out->GetResult(v, d.resultId, d.secondId))
                        PrintValue(v, d.type);
                    else
                        std::printf("-");
                }
                std::printf("\n");
            }
        }
        // Both frames, whatever the tool describes: the pixel frame and the world frame derived
        // from it.
        static const struct {
            const char* name;
            int id;
        } kFrames[] = {{"@PixelFrame", 1700}, {"@WorldFrame", 1710}};
        for (const auto& f : kFrames) {
            CResultValue v;
            std::printf("%s=", f.name);
            if (out->GetResult(v, f.id, -1))
                PrintValue(v, "L$Frame;");
            else
                std::printf("-");
            std::printf("\n");
        }
        for (const auto& [id, index] : extraIds) {
            CResultValue v;
            // Looks the id up for its type alone. A result the tool does not describe can still be
            // fetched, and is then printed as a double.
            const CResultDesc* d = sensor->FindResultById(id, -1);
            std::printf("#%d[%d]=", id, index);
            if (out->GetResult(v, id, index))
                PrintValue(v, d ? (d->IsArray() ? d->type + 1 : d->type) : "D");
            else
                std::printf("-");
            std::printf("\n");
        }
    }

    int Run(int drawLevel, const std::string& overlayPath) {
        if (!sensor || !haveImage)
            return Fail("run needs a tool and an image");
        CImageDraw draw;
        draw.AttachImage(&image, false);
        // Cleared for each run, so markings of an earlier run do not show in this one. assign may
        // move the memory, which is why the buffer is handed to `draw` afterwards.
        overlay.assign(size_t(Camera().width) * Camera().height, 0);
        draw.SetOverlayBuffer(overlay.data());
        // Holds on to `draw`, so it is declared after it and destroyed before it.
        DrawAlways selector(&draw);
        selector.level = drawLevel;
        uint32_t bits[2] = {0, 0};
        // The status is a result like the others: it is printed, and a tool that reports an error
        // does not end the script.
        const int status = RunSensor(&draw, sensor, kRunKindTestImage, bits, &product, nullptr, 0);
        std::printf("status=%d\n", status);
        CSensorOutput* out = sensor->GetOutput(0, 0);
        if (out)
            PrintResults(out);
        // Closes the block of one run, even when the tool gave no output, so that a reader can
        // separate several runs. The flush gets the block to a waiting pipe at once.
        std::printf("end\n");
        std::fflush(stdout);
        if (!overlayPath.empty()) {
            std::ofstream f(overlayPath, std::ios::binary);
            // A binary PGM with one byte per pixel: for 640 by 480 the header is followed by
            // 307200 bytes. The file is opened anew for each run, so after "run 3" it shows the
            // third.
            f << "P5\n" << Camera().width << " " << Camera().height << "\n255\n";
            f.write(reinterpret_cast<const char*>(overlay.data()), std::streamsize(overlay.size()));
        }
        return 0;
    }

    // Reads one command per line and hands the rest of the line to its method. The draw level and
    // overlay path are remembered and apply to the runs that follow. The first command that fails
    // ends the script with its code.
    int Execute(std::istream& script) {
        std::string text;
        int drawLevel = 1;
        std::string overlayPath;
        while (std::getline(script, text)) {
            ++line;
            // A '#' begins a comment wherever it stands, so no argument, path or string value can
            // contain one.
            const size_t hash = text.find('#');
            if (hash != std::string::npos)
                text.erase(hash);
            std::istringstream in(text);
            std::string word;
            if (!(in >> word))
                continue;
            int r = 0;
            if (word == "image") {
                std::string path;
                in >> path;
                r = LoadImage(path);
            } else if (word == "calibration") {
                r = SetCalibration(in);
            } else if (word == "tool") {
                int type = 0;
                in >> type;
                r = CreateTool(type);
            } else if (word == "region") {
                r = SetRegion(in);
            } else if (word == "spokes") {
                r = SetSpokes(in);
            } else if (word == "set") {
                r = SetRecord(in);
            } else if (word == "flash") {
                r = StartFlash(in);
            } else if (word == "font") {
                r = LoadFont(in);
            } else if (word == "fontout") {
                r = WriteFont(in);
            } else if (word == "param") {
                std::string rest;
                in >> rest;
                r = SetParam(rest);
            } else if (word == "timelimit") {
                // The tool's CPU-time limits in milliseconds: a test that checks reads, not time,
                // lifts them so that a sanitizer build on a busy machine does not pass them.
                int ms = 0;
                if (!sensor)
                    r = Fail("timelimit before tool");
                else if (!(in >> ms) || ms <= 0)
                    r = Fail("timelimit needs a positive number of milliseconds");
                else
                    sensor->m_timeLimit1 = sensor->m_timeLimit2 = ms;
            } else if (word == "kind") {
                std::string rest;
                in >> rest;
                r = SetKind(rest);
            } else if (word == "result") {
                // With the index left out it stays at -1, the value PrintResults also uses to
                // fetch the two frames.
                int id = 0, index = -1;
                in >> id >> index;
                extraIds.emplace_back(id, index);
            } else if (word == "draw") {
                in >> drawLevel;
            } else if (word == "overlay") {
                in >> overlayPath;
            } else if (word == "run") {
                // One run unless a count is given. The runs share the same tool object, so what it
                // keeps or learns in one is there for the next.
                int count = 1;
                in >> count;
                for (int i = 0; i < count && r == 0; ++i)
                    r = Run(drawLevel, overlayPath);
            } else {
                r = Fail("unknown command " + word);
            }
            if (r != 0)
                return r;
        }
        return 0;
    }
};

} // namespace

// The composition comes before the harness, whose commands create tools by type number. The script
// is read from the named file, or from standard input without an argument or with "-". The exit
// status is 0, or 2 after a failed command or a script that cannot be opened.
int main(int argc, char** argv) {
    // The tool types and everything they reach come from the program's one composition.
    ComposeProgram();
    // Done once here, ahead of the first command, so that the tables are ready by the time a tool
    // runs.
    InitFilterTables();
    Harness harness;
    if (argc > 1 && std::strcmp(argv[1], "-") != 0) {
        std::ifstream file(argv[1]);
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 2;
        }
        return harness.Execute(file);
    }
    return harness.Execute(std::cin);
}
