// The result strings and result tables of each product. The product record does not
// carry them, so they are kept here by product and dropped when the product goes.
#pragma once

class CDataLinkManager;
class CProduct;
class CTrellNodeManager;

// The product's managers, created empty on first use; null for a null product or when
// memory is exhausted. Valid while the caller holds a reference to the product.
CDataLinkManager* GetProductDataLinks(CProduct* product);
CTrellNodeManager* GetProductResultTables(CProduct* product);
// Drops both managers of a product that is being destroyed.
void ForgetProductResultData(CProduct* product);
