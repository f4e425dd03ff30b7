/*
 * Keeps the record in a function-local static that every caller shares.
 */
#include "foundation/version/model_identity.h"

ModelIdentity& GetModelIdentity() {
    static ModelIdentity identity;
    return identity;
}
