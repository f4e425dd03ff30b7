#pragma once
// The 'I' command group of the system terminal: the image pool and its kept images, image upload
// and download, camera settings and statistics, and the calibration data of the field-of-view
// balance and the reflectance calibration.

#include <cstdint>

struct TMState;

// The status to answer.
int ImageCommand(TMState* session);
// Gives back what a session holds of this group (a kept-list freeze, an open download).
void EndImageCommandSession(TMState* session);

// The format 'I' 'S' and 's' use for an encoding: every encoding loses nothing (bit depth 8 for
// the codes that keep the top bits, 0 for the low-bits code).
void DefaultImageRequestFormat(uint8_t encoding, uint8_t rowStep, uint8_t columnStep, uint8_t out[6]);

// The spectral calibration lives in a layer above this one: 'I' 'W' (its calibration points) and
// 'I' 'v' -3 (its wavelength gains) are served by the handlers the program registers. Each reads
// the rest of the request and answers the status.
struct SpectralCommandHooks {
    int (*points)(TMState* session) = nullptr;
    int (*gains)(TMState* session) = nullptr;
};
void SetSpectralCommandHooks(const SpectralCommandHooks& hooks);
