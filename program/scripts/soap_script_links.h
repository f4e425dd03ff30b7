// The SOAP service's script operations served by the background scripts.
#pragma once

// Fills the SOAP service's script hooks with the background-script slots.
void InstallSoapScriptLinks();
