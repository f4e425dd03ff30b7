#pragma once
// The product file "/product/p_<handle>.prd": a parameter file holding every section of one
// product, and the reader and writer the product store calls through its hooks.
//
// Content in order: stamp (u32), handle (i16), product id (i16), auxiliary flag (bool), combination
// mask (u32), transform id (i16), imaging parameters, output settings, name, description, register
// lists, result tables, result strings, sensor sets, sensors (each SaveAll record, then -1 as i16).
// The register-list, result-table and result-string sections belong to the terminal layer, which
// registers their reader and writer; without them the empty forms are written.

#include <cstdint>

class CProduct;
class CZorIStream;
class CZorOStream;

constexpr uint32_t kProductFileStamp = 0x20070810;

enum ProductFileSection : int {
    PRODUCT_SECTION_REGISTER_LISTS,
    PRODUCT_SECTION_RESULT_TABLES,
    PRODUCT_SECTION_RESULT_STRINGS,
    PRODUCT_SECTION_COUNT
};

struct ProductFileSectionHooks {
    // Prepares the product's empty section before it is read (the register lists); non-zero fails
    // the load.
    int (*create)(CProduct* product) = nullptr;
    // 0 when the section was written whole.
    int (*write)(CZorOStream& stream, CProduct* product) = nullptr;
    // The result is not checked: the sensors that follow decide whether the file loads.
    int (*read)(CZorIStream& stream, CProduct* product) = nullptr;
};
void SetProductFileSection(ProductFileSection section, const ProductFileSectionHooks& hooks);

// True when the stream reported no error after all sections were written.
bool WriteProduct(CProduct* product, CZorOStream& file);
// Fills a product built without handle; false leaves it partly filled for the caller to destroy.
bool ReadProduct(CProduct* product, CZorIStream& file);

// Installs the reader, writer and grouping into the product store.
void InstallProductFileHooks();
