// What register memory, register lists and the Modbus slave take from the
// inspection layer: the product store's lock, the products' register-list
// managers and the values of products, images and sensors.
#pragma once

#include "comms/register/register_list.h"

// Fetches a kind-30 token's value: product is a CProduct, image the inspected
// CImage (may be null). 0 when fetched, -3 for a missing sensor, -4 otherwise.
int FetchRegisterResult(void* product, void* image, const CRegisterToken& token, RegisterResultValue* value);

// Installs the hooks above into the register modules.
void InstallRegisterLinks();
