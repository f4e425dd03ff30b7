// What the product file's sections of this layer offer the rest of the system.
#pragma once

class CProduct;
class CRegisterListManager;
struct TMState;

// Puts the register lists, result tables and result strings into the product file and gives
// register lists the products' own lists.
void InstallProductFileSections();

// 'P' 'Y': a product's sensor sets; the product handle (-2 the session's product) comes first.
int ProductSensorSetsCommand(TMState* session);

// The product's register-list manager, made with its nine lists on first use; null without a
// product or when memory runs out.
CRegisterListManager* GetProductRegisterLists(CProduct* product);
