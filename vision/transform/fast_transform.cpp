/*
 * Built on the first call; later calls return the same object.
 */
#include "vision/transform/fast_transform.h"

CFastTransform<int>& GetSharedFastTransform() {
    static CFastTransform<int> transform(128);
    return transform;
}
