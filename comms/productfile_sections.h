// What the product file's sections of this layer offer the rest of the system.
#pragma once

class CProduct;
class CRegisterListManager;

// The product's register-list manager, made with its nine lists on first use; null without a
// product or when memory runs out.
CRegisterListManager* GetProductRegisterLists(CProduct* product);
