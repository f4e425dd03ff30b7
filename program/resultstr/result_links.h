// Joins result strings and result tables to the running system: their product sub-commands,
// the end of a product, the inspection thread and the system values.
#pragma once

// Fills this module's members of the product store's, the inspection thread's and the
// formatter's hooks and registers the 'P' sub-commands 'd' and 'Z'. Repeating it changes nothing.
void InstallResultStringLinks();
