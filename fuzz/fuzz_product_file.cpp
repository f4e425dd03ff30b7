// Feeds arbitrary bytes to the product file reader as the content of a decompressed product file,
// then groups the sensors read and writes the product back out. The program is composed: the
// file's tools are read by their own registered types, and its register lists, result tables and
// result strings by their sections.
#include <cstddef>
#include <cstdint>

#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/product/product.h"
#include "inspection/productfile/product_file.h"
#include "program/compose_program.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CZorRawInStream in(data, static_cast<int>(size));
    CProduct product(false);
    if (!ReadProduct(&product, in))
        return 0;
    GroupSensors(&product);
    CPieceTableStream out;
    WriteProduct(&product, out);
    return 0;
}
