// The SOAP service's attachment operations from a client generated out of the same definition:
//   SoapDimeClient <url> backup <product> <file>   writes the attached product file, prints its id
//   SoapDimeClient <url> restore <id> <file>       sends the file under the id, prints ProductName
//   SoapDimeClient <url> results <imageId> <file>  writes the attached image, prints the image id
// Exit status 0 on success; a fault prints its string and ends with 1.
#include "soapH.h"

#include "ZorCamera.nsmap"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Fail(soap* context) {
    const char* text = *soap_faultstring(context);
    std::printf("fault: %s\n", text ? text : "(none)");
    return 1;
}

// Writes the first attachment of the answer; false when there is none.
bool WriteAttachment(soap* context, const char* path, std::string* id) {
    for (soap_multipart::iterator it = context->dime.begin(); it != context->dime.end(); ++it) {
        std::ofstream out(path, std::ios::binary);
        out.write((*it).ptr, static_cast<std::streamsize>((*it).size));
        *id = (*it).id ? (*it).id : "";
        return out.good();
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <url> backup|restore|results <name|id|imageId> <file>\n", argv[0]);
        return 2;
    }
    const char* url = argv[1];
    const std::string command = argv[2];
    soap* context = soap_new();
    int status = 1;
    if (command == "backup") {
        ZOR__ProductBackupResponse response;
        if (soap_call_ZOR__ProductBackup(context, url, "", argv[3], response) != SOAP_OK) {
            status = Fail(context);
        } else {
            std::string id;
            if (WriteAttachment(context, argv[4], &id)) {
                std::printf("%s\n", id.c_str());
                status = 0;
            }
        }
    } else if (command == "restore") {
        std::ifstream in(argv[4], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        soap_set_dime(context);
        soap_set_dime_attachment(context, data.data(), data.size(), "application/octet-stream", argv[3], 0,
                                 nullptr);
        ZOR__ProductRestoreResponse response;
        if (soap_call_ZOR__ProductRestore(context, url, "", response) != SOAP_OK) {
            status = Fail(context);
        } else {
            std::printf("%s\n", response.ProductName ? response.ProductName : "");
            status = 0;
        }
    } else if (command == "results") {
        ZOR__InspectionParams parameters;
        soap_default_ZOR__InspectionParams(context, &parameters);
        parameters.MaxDuration = -1;
        parameters.InspectionImage = ImageAll;
        parameters.InspectionMarkings = MarkAll;
        ZOR__InspectionResultsStringParams selection;
        soap_default_ZOR__InspectionResultsStringParams(context, &selection);
        ZOR__InspectionGetResultsResponse response;
        if (soap_call_ZOR__InspectionGetResults(context, url, "", &parameters, &selection, std::atoi(argv[3]),
                                                response) != SOAP_OK) {
            status = Fail(context);
        } else {
            std::string id;
            if (WriteAttachment(context, argv[4], &id)) {
                std::printf("%d\n", response.imageId);
                status = 0;
            }
        }
    }
    soap_destroy(context);
    soap_end(context);
    soap_free(context);
    return status;
}
