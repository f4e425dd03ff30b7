// Acquisition's places in the start-up sequence: the controller, the driver table, the image
// manager and the first present camera.
#pragma once

void SetAcquisitionStartupSteps();
