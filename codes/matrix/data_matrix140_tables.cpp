#include "codes/matrix/data_matrix140_tables.h"

const Ecc140Tables& GetEcc140Tables() {
    static const Ecc140Tables tables{};
    return tables;
}
