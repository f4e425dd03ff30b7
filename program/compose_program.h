// The one place the program is put together: every command group, session clean-up, service,
// link, hook, start-up step, terminal driver, camera driver and tool type is registered by
// ComposeProgram(), in a fixed order. Nothing registers from a static initialiser; main, the tool
// harness, the tests that need the whole program and the fuzz entries call it before anything
// reads a registry.
#pragma once

// Makes every registration once; later calls do nothing.
void ComposeProgram();
