// Colour records from clients and stored models. Byte 0 picks the reader:
//   0: colour model sets as the "Color" list reads them ('g' 'c' 'S' and the list file), written back;
//   1: a cluster record, then table updates (selector and runs) until the input ends, written back;
//   2: a spectrum record, then sample-range updates until the input ends, written back.

#include "foundation/stream/raw_stream.h"
#include "imaging/globalobj/global_object_mgr.h"
#include "vision/color/cluster_data.h"
#include "vision/color/color_lists.h"
#include "vision/spectral/spectro_data.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    CZorRawInStream in(data + 1, int(size - 1));
    CZorCountingStream count;
    switch (data[0] % 3) {
    case 0: {
        RegisterColorModelFactory();
        CGlobalObjectMgr list("Color", GLOBAL_COLOR_MODEL);
        list.ReadObjects(in, true);
        list.WriteObjects(count);
        list.DeleteAll();
        break;
    }
    case 1: {
        CClusterData cluster;
        cluster.Read(in);
        for (int i = 0; i < 64 && in.GetRemaining() > 0; ++i)
            cluster.ReadLookupTable(in);
        cluster.Write(count);
        break;
    }
    default: {
        CSpectroData spectrum;
        spectrum.Read(in);
        for (int i = 0; i < 64 && in.GetRemaining() > 0; ++i)
            spectrum.ReadSampleRange(in);
        spectrum.FindPeak();
        spectrum.Write(count);
        break;
    }
    }
    return 0;
}
