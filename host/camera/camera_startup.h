// The camera's place in the start-up sequence (the image-file digitizer) and the model's image
// memory bounds for acquisition.
#pragma once

void InstallCameraStartup();
