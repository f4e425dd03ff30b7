// Stored forms of the flaw engine: byte 0 picks the reader (0 reference/tolerance pair, 1 memory
// image, 2 stored model, 3 flaw parameters), the rest is its input. Whatever was read is then
// used: the pair's tolerance rebuilt, widened and thresholded, the engine written out again, so a
// record whose sizes disagree with its pixels shows up under the sanitizers.

#include "foundation/stream/raw_stream.h"
#include "imaging/image/image_buffer.h"
#include "vision/flaw/flaw_engine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void Exercise(CModelMaskImages& pair) {
    CZorCountingStream count;
    pair.Write(count);
    if (pair.IsEmpty())
        return;
    CImageBuffer work;
    pair.ThresholdDifference(pair.reference, &work, 10, nullptr);
    pair.AddShiftedToMask(*pair.reference, 1, -1);
    pair.BuildToleranceFromReference();
}

void ExerciseEngine(CFfdEngine* engine) {
    int size = 0;
    FfdModelMemoryIO(engine, 1, nullptr, &size);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size > 0)
        FfdModelMemoryIO(engine, 2, bytes.data(), &size);
    for (auto& pair : engine->pairs)
        Exercise(pair);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    const int length = static_cast<int>(size - 1);
    CZorRawInStream in(data + 1, length);
    switch (data[0] % 4) {
    case 0: {
        CModelMaskImages pair;
        pair.Read(in);
        Exercise(pair);
        break;
    }
    case 1: {
        CFfdEngine* engine = nullptr;
        if (FfdCreate(&engine) != 0)
            return 0;
        std::vector<uint8_t> copy(data + 1, data + size);
        int available = length;
        FfdModelMemoryIO(engine, 3, copy.data(), &available);
        ExerciseEngine(engine);
        FfdDestroy(&engine);
        break;
    }
    case 2: {
        CFfdEngine* engine = nullptr;
        if (FfdCreate(&engine) != 0)
            return 0;
        engine->ReadModel(in);
        ExerciseEngine(engine);
        FfdDestroy(&engine);
        break;
    }
    default: {
        CFfdFlawParams params;
        params.Read(in);
        CZorCountingStream count;
        params.Write(count);
        break;
    }
    }
    return 0;
}
