// Joins the modules of the inspection cycle: digital I/O, sync controller,
// acquisition controller, image pool, product store and the inspection run.
#pragma once

// Registers every link between them; done by the first start-up step.
void WireInspectionCycle();

// The cycle's places in the start-up sequence: input flags (with the wiring above), digital I/O,
// inspection thread, product selection, sync controller, output flags, release of the block.
void SetInspectionCycleStartupSteps();
