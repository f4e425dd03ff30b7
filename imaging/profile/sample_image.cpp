/*
 * Wraps an image in a light view; the plane tables are borrowed pointers, so they must outlive the
 * view.
 */
#include "imaging/profile/sample_image.h"

#include "imaging/image/base_image_data.h"

CSampleImage MakeSampleImage(const CBaseImageData& image) {
    CSampleImage view;
    view.window = CIntRect(image.x0, image.y0, image.x1, image.y1);
    view.pitch = image.rowBytes;
    view.rows = image.GetRows();
    view.redRows = image.GetRedRows();
    view.greenRows = image.GetGreenRows();
    view.blueRows = image.GetBlueRows();
    return view;
}
