// The spectral calibration's commands behind 'I' (SetSpectralCommandHooks): 'I' 'W' its points,
// 'I' 'v' -3 its wavelength gains.
#pragma once

struct TMState;

int SpectralPointsCommand(TMState* s);
int SpectralGainsCommand(TMState* s);
