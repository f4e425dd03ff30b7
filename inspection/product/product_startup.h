// The sensor registry's filter and the products in their places of the start-up sequence.
#pragma once

void SetProductStartupSteps();
