/*
 * Answers an XML envelope posted to the web server: it reads or changes imaging parameters,
 * products, sensors, run mode and registers, and writes an XML reply. HandlePostedXml parses the
 * text, splits it into Header and Body, picks a handler by the Header's first child and passes it
 * an XmlContext, which carries the output stream and any fault. RequiredPostedXmlRight parses the
 * text on its own to tell which right a request needs, so its view of handler and method must stay
 * in step with the handlers. Parameters are applied through ReadNamedParamsXml, registers through
 * the two text conversion functions.
 */
#include "web/xml/posted_xml.h"

#include "comms/register/register_memory.h"
#include "foundation/stream/zor_stream.h"
#include "inspection/params/named_param.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"
#include "web/http/markup_escape.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Guards the folder text, which one thread may set while a request on another copies it.
std::mutex g_debugFolderMutex;
std::string g_debugFolder;

// State of one request. A handler that descends into the header moves currentHeader along, and
// WriteFault uses that position to show where the fault arose. The nodes are handles into the
// parsed document, so the context must not outlive it.
struct XmlContext {
    pugi::xml_node header;
    pugi::xml_node body; // empty when the request has none
    pugi::xml_node currentHeader;
    pugi::xml_node currentBody;
    CZorOStream* out = nullptr;
    int32_t faultCode = 0;
    bool fault = false;

    // Only records the fault; the handler must still return by itself, and WriteFault writes the
    // text afterwards.
    void Fail(int32_t code) {
        faultCode = code;
        fault = true;
    }
};

void Write(CZorOStream& out, const std::string& text) {
    out.Write(text.data(), static_cast<int>(text.size()));
}

std::string OpenTag(const char* name) {
    return std::string("<") + name + ">";
}
std::string CloseTag(const char* name) {
    return std::string("</") + name + ">";
}
// Nothing is escaped here, so callers pass free text through XmlEscape first; numbers need no
// escaping.
std::string Element(const char* name, const std::string& escapedValue) {
    return OpenTag(name) + escapedValue + CloseTag(name);
}

// A missing attribute gives null and an empty one an empty string, so callers can tell the two
// apart.
const char* GetXmlAttribute(const pugi::xml_node& element, const char* name) {
    pugi::xml_attribute a = element.attribute(name);
    return a ? a.value() : nullptr;
}

// Among the node and its following siblings, the first element of that name; its text when its
// first child is a text node.
const char* GetParamText(pugi::xml_node node, const char* name) {
    for (; node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) {
            pugi::xml_node child = node.first_child();
            if (child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata))
                return child.value();
            // The first match ends the search: an empty or nested element gives null even when a
            // later sibling has the same name.
            return nullptr;
        }
    }
    return nullptr;
}

// A null node gives false, so callers can pass the result of first_child() unchecked.
bool IsElement(const pugi::xml_node& node, const char* name = nullptr) {
    return node && node.type() == pugi::node_element && (!name || std::strcmp(node.name(), name) == 0);
}

// The method a Body names: its first child element. The rights check and the handlers both take it
// from here, so text or CDATA in front of it cannot make them see different methods.
pugi::xml_node MethodElement(const pugi::xml_node& body) {
    pugi::xml_node method = body ? body.first_child() : pugi::xml_node();
    while (method && method.type() != pugi::node_element)
        method = method.next_sibling();
    return method;
}

// An integer from outside: it must begin with '-' or a digit.
bool ParseInteger(const char* text, long* value) {
    // strtol would skip leading spaces and accept a '+', so the first character is checked here.
    // It stops at the first character that is no digit: "12ab" gives 12.
    if (!text || !(*text == '-' || (*text >= '0' && *text <= '9')))
        return false;
    // strtol reports overflow through errno but never clears it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    *value = std::strtol(text, nullptr, 10);
    return errno == 0;
}

void WriteDebugCopy(const char* text, size_t length) {
    std::string folder;
    {
        // Only the copy is made under the lock, so slow file access does not hold up the setter.
        std::lock_guard<std::mutex> lock(g_debugFolderMutex);
        folder = g_debugFolder;
    }
    if (folder.empty()) {
        const char* home = std::getenv("MORVANTIS_HOME");
        folder = home && *home ? home : ".";
    }
    const std::string path = folder + "/" + XML_BAD_BODY_FILE;
    // Opening with "wb" replaces the file, so it holds only the latest rejected body.
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        // With length 0 the text may be null, so fwrite is skipped and the file stays empty.
        // Longer text is cut at XML_MAX_POSTED_BODY.
        if (length)
            std::fwrite(text, 1, std::min(length, XML_MAX_POSTED_BODY), f);
        std::fclose(f);
    }
}

// The fault: a copy of each element from the handler element down to the current header node,
// the innermost holding the code; a line feed after a start tag with an element inside and after
// each end tag.
void WriteFault(const XmlContext& ctx, const pugi::xml_node& handler) {
    std::vector<pugi::xml_node> path;
    // Climbs from the innermost node to the handler and inserts at the front, so the path ends up
    // outermost first.
    for (pugi::xml_node n = ctx.currentHeader; n; n = n.parent()) {
        if (n.type() == pugi::node_element)
            path.insert(path.begin(), n);
        if (n == handler)
            break;
    }
    // When the climb did not end at the handler, the fault is shown on the handler element alone.
    if (path.empty() || path.front() != handler)
        path.assign(1, handler);
    std::string text = "<Fault>\n";
    for (size_t i = 0; i < path.size(); ++i) {
        text += "<";
        text += path[i].name();
        for (pugi::xml_attribute a : path[i].attributes())
            text += std::string(" ") + a.name() + "=\"" + XmlEscape(a.value()) + "\"";
        text += ">";
        if (i + 1 < path.size())
            text += "\n";
    }
    // The code sits inside the innermost element. For a product with an unnamed sensor the order
    // is product start tag, line feed, sensor start tag, code, then the sensor and product end
    // tags, each with a line feed.
    text += std::to_string(ctx.faultCode);
    // The test compares before it decrements, so with two elements the body sees 1 and then 0, and
    // the unsigned index is never used below zero.
    for (size_t i = path.size(); i-- > 0;)
        text += CloseTag(path[i].name()) + "\n";
    text += "</Fault>\n";
    Write(*ctx.out, text);
}

// Holds one product reference for the scope.
struct ProductRef {
    CProduct* product = nullptr;
    // Runs on each way out of a handler, which is why the early returns need no release of their
    // own. The pointer stays null when no product was found.
    ~ProductRef() {
        if (product)
            ReleaseProductRef(product);
    }
};

void HandleImaging(XmlContext& ctx) {
    ProductRef ref;
    ref.product = GetInspectionProduct();
    // The current values are fetched even for a write, so parameters that the Body does not name
    // keep their values when the whole set is stored.
    CImagingParams params;
    GetProductImagingParams(ref.product, params);
    const CNamedParamTable& table = GetImagingParamTable();
    if (ctx.body) {
        ReadNamedParamsXml(table, ctx.currentBody, &params);
        if (ref.product)
            SetProductImagingParams(ref.product, params);
    } else {
        table.WriteXml(*ctx.out, &params);
    }
}

void HandleProduct(XmlContext& ctx) {
    const pugi::xml_node element = ctx.currentHeader;
    ProductRef ref;
    // The name wins over the id, and the inspection product is used only when both attributes are
    // missing. A name that matches nothing does not fall back to the id.
    if (const char* name = GetXmlAttribute(element, "name"))
        ref.product = FindProductByName(name);
    else if (const char* id = GetXmlAttribute(element, "id"))
        ref.product = FindProductByHandle(std::atoi(id));
    else
        ref.product = GetInspectionProduct();
    if (!ref.product) {
        ctx.Fail(XML_FAULT_NO_PRODUCT);
        return;
    }
    CProduct* p = ref.product;
    pugi::xml_node child = element.first_child();
    if (!child) {
        // The product's own table holds no parameters: nothing to read or write.
        if (ctx.body)
            SetProductModified(p, 1);
        return;
    }
    // Moved before the sensor checks so that a fault below is shown inside the sensor element. A
    // child other than a sensor ends the request without output or fault.
    ctx.currentHeader = child;
    if (!IsElement(child, "sensor"))
        return;
    // Lock 1 is taken before lock 0 and they are released in reverse. Each branch below must run
    // on to the unlocks, so none may return early. The product reference is given back only after
    // both locks are free.
    LockProduct(p, 1);
    LockProduct(p, 0);
    const char* sensorName = GetXmlAttribute(child, "name");
    CSensor* sensor = sensorName ? FindSensorByName(GetProductSensorRing(p), sensorName) : nullptr;
    const CNamedParamTable* table = sensor ? sensor->GetNamedParams() : nullptr;
    if (!sensorName)
        ctx.Fail(XML_FAULT_SENSOR_UNNAMED);
    else if (!sensor)
        ctx.Fail(XML_FAULT_NO_SENSOR);
    else if (!table)
        ctx.Fail(XML_FAULT_NO_SENSOR_PARAMS);
    else if (ctx.body) {
        ReadNamedParamsXml(*table, ctx.currentBody, sensor);
        SetProductModified(p, 1);
    } else {
        table->WriteXml(*ctx.out, sensor);
    }
    UnlockProduct(p, 0);
    UnlockProduct(p, 1);
}

// Handlers with named methods: the Body's first child names the method.
struct SoapMethod {
    const char* name;
    // When this returns false, HandleSoap answers fault 3 and skips execute, so execute may rely
    // on the shape checked here.
    bool (*validate)(XmlContext&, const pugi::xml_node& method);
    void (*execute)(XmlContext&, const pugi::xml_node& method);
};

bool AlwaysValid(XmlContext&, const pugi::xml_node&) {
    return true;
}

// Only the first child of the method counts, and its text must be plain: CDATA is refused. The
// execute functions then take first_child() twice without checking again.
bool FirstChildIsTextElement(const pugi::xml_node& method, const char* name) {
    pugi::xml_node child = method.first_child();
    return IsElement(child, name) && child.first_child() && child.first_child().type() == pugi::node_pcdata;
}

void ProductQuery(XmlContext& ctx, const pugi::xml_node&) {
    // Stays -1 in the reply when no product is under inspection.
    int16_t inspection = -1;
    if (CProduct* p = GetInspectionProduct()) {
        inspection = static_cast<int16_t>(GetProductHandle(p));
        ReleaseProductRef(p);
    }
    std::string text = OpenTag("ProductQueryResponse") +
                       Element("InspectionProduct", std::to_string(inspection)) + OpenTag("ProductList");
    for (CProduct* p = FirstProduct(); p; p = NextProduct(p, true)) {
        text += OpenTag("item") + Element("id", std::to_string(GetProductHandle(p))) +
                Element("name", XmlEscape(static_cast<const char*>(p->m_name))) + CloseTag("item");
    }
    text += CloseTag("ProductList") + CloseTag("ProductQueryResponse");
    Write(*ctx.out, text);
}

bool ValidSetInspectionProduct(XmlContext&, const pugi::xml_node& method) {
    return FirstChildIsTextElement(method, "id");
}

void SetInspectionProduct(XmlContext& ctx, const pugi::xml_node& method) {
    CProduct* p = FindProductByHandle(std::atoi(method.first_child().first_child().value()));
    if (!p) {
        ctx.Fail(XML_FAULT_NO_PRODUCT);
        return;
    }
    SelectInspectionProduct(p);
    // The lookup handed out a reference, which has to be given back once the selection is made.
    ReleaseProductRef(p);
}

void GetRunModeMethod(XmlContext& ctx, const pugi::xml_node&) {
    Write(*ctx.out, OpenTag("GetRunModeResponse") + Element("RunMode", IsInspectionEnabled() ? "1" : "0") +
                        CloseTag("GetRunModeResponse"));
}

bool ValidSetRunMode(XmlContext&, const pugi::xml_node& method) {
    return FirstChildIsTextElement(method, "RunMode");
}

void SetRunModeMethod(XmlContext&, const pugi::xml_node& method) {
    // Any number other than 0 switches the run mode on; text without a leading number counts as 0
    // and switches it off.
    SetRunMode(std::atoi(method.first_child().first_child().value()) != 0);
}

const SoapMethod kProdManMethods[] = {
    {"ProductQuery", AlwaysValid, ProductQuery},
    {"SetInspectionProduct", ValidSetInspectionProduct, SetInspectionProduct},
};
const SoapMethod kSystemMethods[] = {
    {"SetRunMode", ValidSetRunMode, SetRunModeMethod},
    {"GetRunMode", AlwaysValid, GetRunModeMethod},
};

// Runs the method that the Body names from a handler's table. Fault 1 means no Body, 2 an unknown
// method and 3 arguments of the wrong form. The array is taken by reference so that its length is
// deduced, and a new table row needs no count.
template <size_t N> void HandleSoap(XmlContext& ctx, const SoapMethod (&methods)[N]) {
    if (!ctx.body) {
        ctx.Fail(1);
        return;
    }
    pugi::xml_node method = MethodElement(ctx.body);
    for (const SoapMethod& m : methods) {
        if (IsElement(method, m.name)) {
            if (!m.validate(ctx, method))
                ctx.Fail(3);
            else
                m.execute(ctx, method);
            return;
        }
    }
    ctx.Fail(2);
}

void HandleProdMan(XmlContext& ctx) {
    HandleSoap(ctx, kProdManMethods);
}
void HandleSystem(XmlContext& ctx) {
    HandleSoap(ctx, kSystemMethods);
}

void HandleRegister(XmlContext& ctx) {
    if (!ctx.body) {
        ctx.Fail(XML_FAULT_REG_NO_BODY);
        return;
    }
    const pugi::xml_node method = MethodElement(ctx.body);
    const char* name = method ? method.name() : "";
    // On a null node first_child() gives another null node and GetParamText then gives null, so a
    // Body without a method needs no check here.
    const pugi::xml_node params = method.first_child();
    const char* indexText = GetParamText(params, "Index");
    const int32_t size = RegMemGetSize();
    long index = 0;
    // The end itself is no register: every bound is Index < size.
    const auto inRange = [&](long lowest) {
        // Also fills index, so it must run before index is used; the conditions below put it first
        // for that reason. With a size of 100 and a lowest of 0, 99 passes and 100 fails. The
        // range is tested on the long, before the cast to 32 bits could change it.
        return ParseInteger(indexText, &index) && index >= lowest && index < size;
    };
    if (std::strcmp(name, "RegisterRead") == 0) {
        const char* type = GetParamText(params, "RegType");
        if (!indexText || !type)
            return ctx.Fail(XML_FAULT_REG_MISSING);
        std::string value;
        if (!inRange(0) || ReadRegisterAsText(static_cast<int32_t>(index), type, &value) != 0)
            return ctx.Fail(XML_FAULT_REG_BAD);
        Write(*ctx.out, OpenTag("RegisterReadResponse") + Element("RegValue", XmlEscape(value.c_str())) +
                            CloseTag("RegisterReadResponse"));
    } else if (std::strcmp(name, "RegisterWrite") == 0) {
        const char* type = GetParamText(params, "RegType");
        const char* value = GetParamText(params, "RegValue");
        if (!indexText || !type || !value)
            return ctx.Fail(XML_FAULT_REG_MISSING);
        // Reading may start at register 0, but writing only at REGMEM_FIRST_WRITABLE; the bit
        // methods below keep the same limit.
        if (!inRange(REGMEM_FIRST_WRITABLE) ||
            WriteRegisterFromText(static_cast<int32_t>(index), type, value) != 0)
            return ctx.Fail(XML_FAULT_REG_BAD);
        Write(*ctx.out, OpenTag("RegisterWriteResponse") + CloseTag("RegisterWriteResponse"));
    } else if (std::strcmp(name, "RegisterSetBits") == 0 || std::strcmp(name, "RegisterClearBits") == 0) {
        const bool set = std::strcmp(name, "RegisterSetBits") == 0;
        const char* valueText = GetParamText(params, "RegValue");
        long bits = 0;
        if (!indexText || !valueText)
            return ctx.Fail(XML_FAULT_REG_MISSING);
        // A mask that is no number gets the same fault as a missing one, and the register is not
        // touched.
        if (!ParseInteger(valueText, &bits))
            return ctx.Fail(XML_FAULT_REG_MISSING);
        uint8_t byte = 0;
        if (!inRange(REGMEM_FIRST_WRITABLE) || RegMemReadU8(static_cast<int32_t>(index), &byte) != 0)
            return ctx.Fail(XML_FAULT_REG_BAD);
        // Only the low eight bits of the mask count. With 12 in the register and a mask of 10,
        // setting gives 14 and clearing gives 4.
        byte = set ? uint8_t(byte | uint8_t(bits)) : uint8_t(byte & ~uint8_t(bits));
        if (RegMemWriteU8(static_cast<int32_t>(index), byte) != 0)
            return ctx.Fail(XML_FAULT_REG_BAD);
        const std::string response = std::string(name) + "Response";
        Write(*ctx.out, OpenTag(response.c_str()) + CloseTag(response.c_str()));
    } else {
        ctx.Fail(XML_FAULT_REG_NO_METHOD);
    }
}

struct XmlHandler {
    const char* name;
    void (*handle)(XmlContext&);
};

// The names are compared with case. RequiredPostedXmlRight repeats them, so a handler added here
// needs its own test there, or the right reported for it is 0.
const XmlHandler kHandlers[] = {
    {"imaging", HandleImaging},         {"product", HandleProduct}, {"prodman", HandleProdMan},
    {"SystemRegister", HandleRegister}, {"system", HandleSystem},
};

// The parsed envelope's parts; false when the root is no "Envelope" with "Header" first.
bool SplitEnvelope(const pugi::xml_document& doc, pugi::xml_node* header, pugi::xml_node* body) {
    pugi::xml_node root = doc.document_element();
    if (!IsElement(root, "Envelope") || !IsElement(root.first_child(), "Header"))
        return false;
    *header = root.first_child();
    // The Body has to follow the Header directly. Anything else in that place counts as no Body,
    // which turns imaging and product requests into reads.
    pugi::xml_node next = header->next_sibling();
    *body = IsElement(next, "Body") ? next : pugi::xml_node();
    return true;
}

bool Parse(pugi::xml_document& doc, const char* text, size_t length) {
    if (!text || length == 0)
        return false;
    // parse_default drops comments and text made only of white space, so in an indented envelope
    // the line breaks are not children and first_child() still finds the Header.
    return doc.load_buffer(text, length, pugi::parse_default, pugi::encoding_utf8).status == pugi::status_ok;
}

} // namespace

// Null clears the folder, and the debug copy then goes to the fallback folders.
void SetPostedXmlDebugFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(g_debugFolderMutex);
    g_debugFolder = folder ? folder : "";
}

// Applies the node and its following siblings to the object, each element to the field its name
// selects, and returns how many could not be applied. A failure does not stop the walk, so fields
// set before and after it keep their new values. Nested tables are handled by recursion, and their
// failures add to the same count.
int ReadNamedParamsXml(const CNamedParamTable& table, const pugi::xml_node& first, void* object) {
    int unknown = 0;
    for (pugi::xml_node n = first; n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element)
            continue;
        const CNamedParam* entry = table.Lookup(n.name());
        void* field = entry ? NamedParamField(*entry, object) : nullptr;
        if (!field) {
            ++unknown;
        } else if (entry->flags & NP_FLAG_SELECTOR) {
            // A selector's value is one child element whose name is the kind and whose children
            // are that kind's parameters.
            pugi::xml_node kind = n.first_child();
            while (kind && kind.type() != pugi::node_element)
                kind = kind.next_sibling();
            auto* selector = static_cast<INamedParamSelector*>(field);
            const CNamedParamTable* inner = nullptr;
            void* member = nullptr;
            const char* current = nullptr;
            // When the kind is already the current one it is not made again, so parameters that
            // the XML leaves out keep their values.
            const bool same = kind && selector->GetKind(&inner, &member, &current) && current &&
                              std::strcmp(current, kind.name()) == 0;
            // GetKind is asked again because MakeKind may have put another object in place,
            // leaving the table and member from the first call out of date.
            if (kind && (same || selector->MakeKind(kind.name())) &&
                selector->GetKind(&inner, &member, &current) && inner)
                unknown += ReadNamedParamsXml(*inner, kind.first_child(), member);
            else
                ++unknown;
        } else if (entry->type < NP_BOOL) {
            ++unknown;
        } else if (entry->type > NP_UINT8) {
            // The type field has two uses: values from NP_BOOL to NP_UINT8 are type codes, and a
            // larger value is the address of a nested table. A new code outside that range would
            // be taken for a pointer or counted as unknown.
            unknown += ReadNamedParamsXml(*reinterpret_cast<const CNamedParamTable*>(entry->type),
                                          n.first_child(), field);
        } else if (SetFromText(*entry, n.child_value(), object) != 0) {
            ++unknown;
        }
    }
    return unknown;
}

// The type name selects the width, the sign and the number format. A failed read still sets the
// text, to a zero, so callers must go by the result; an unknown type clears the text.
int ReadRegisterAsText(int32_t index, const char* type, std::string* text) {
    char buffer[64] = "";
    int result = -1;
    const std::string t = type ? type : "";
    if (t == "UINT8") {
        uint8_t v = 0;
        result = RegMemReadU8(index, &v);
        std::snprintf(buffer, sizeof buffer, "%u", result == 0 ? unsigned(v) : 0u);
    } else if (t == "UINT16") {
        uint16_t v = 0;
        result = RegMemReadU16(index, &v);
        std::snprintf(buffer, sizeof buffer, "%u", result == 0 ? unsigned(v) : 0u);
    } else if (t == "UINT32") {
        uint32_t v = 0;
        result = RegMemReadU32(index, &v);
        std::snprintf(buffer, sizeof buffer, "%u", result == 0 ? unsigned(v) : 0u);
    } else if (t == "INT8") {
        int8_t v = 0;
        result = RegMemReadS8(index, &v);
        std::snprintf(buffer, sizeof buffer, "%d", result == 0 ? int(v) : 0);
    } else if (t == "INT16") {
        int16_t v = 0;
        result = RegMemReadS16(index, &v);
        std::snprintf(buffer, sizeof buffer, "%d", result == 0 ? int(v) : 0);
    } else if (t == "INT32") {
        int32_t v = 0;
        result = RegMemReadS32(index, &v);
        std::snprintf(buffer, sizeof buffer, "%d", result == 0 ? int(v) : 0);
    } else if (t == "FLOAT32") {
        float v = 0;
        result = RegMemReadFloat(index, &v);
        // Floats always show four decimals and doubles eight, so 1.5 reads as 1.5000 or
        // 1.50000000.
        std::snprintf(buffer, sizeof buffer, "%0.4f", result == 0 ? double(v) : 0.0);
    } else if (t == "FLOAT64") {
        double v = 0;
        result = RegMemReadDouble(index, &v);
        std::snprintf(buffer, sizeof buffer, "%0.8f", result == 0 ? v : 0.0);
    } else {
        text->clear();
        return -1;
    }
    *text = buffer;
    return result == 0 ? 0 : -1;
}

int WriteRegisterFromText(int32_t index, const char* type, const char* text) {
    const std::string t = type ? type : "";
    if (!text)
        return -1;
    // strtoul accepts a minus sign and wraps, so one conversion serves signed types too: "-1" for
    // INT8 becomes 255 as uint8_t and then -1. Larger numbers keep only their low bits, so "300"
    // for UINT8 writes 44. The two float types parse the text again with strtod.
    const unsigned long u = std::strtoul(text, nullptr, 10);
    int result = -1;
    if (t == "UINT8")
        result = RegMemWriteU8(index, uint8_t(u));
    else if (t == "UINT16")
        result = RegMemWriteU16(index, uint16_t(u));
    else if (t == "UINT32")
        result = RegMemWriteU32(index, uint32_t(u));
    else if (t == "INT8")
        result = RegMemWriteS8(index, int8_t(uint8_t(u)));
    else if (t == "INT16")
        result = RegMemWriteS16(index, int16_t(uint16_t(u)));
    else if (t == "INT32")
        result = RegMemWriteS32(index, int32_t(uint32_t(u)));
    else if (t == "FLOAT32")
        result = RegMemWriteFloat(index, float(std::strtod(text, nullptr)));
    else if (t == "FLOAT64")
        result = RegMemWriteDouble(index, std::strtod(text, nullptr));
    return result == 0 ? 0 : -1;
}

// Gives the right bit that a request needs, or 0 when it needs none. Without a Body the answer is
// 0, because the imaging and product handlers then only read and the others answer with a fault.
uint32_t RequiredPostedXmlRight(const char* text, size_t length) {
    pugi::xml_document doc;
    pugi::xml_node header, body;
    if (length > XML_MAX_POSTED_BODY || !Parse(doc, text, length) || !SplitEnvelope(doc, &header, &body) ||
        !body)
        return 0;
    const pugi::xml_node handler = header.first_child();
    const pugi::xml_node method = MethodElement(body);
    if (IsElement(handler, "imaging"))
        return 16;
    // Tests the same first child as HandleProduct, so a change to a sensor's parameters is told
    // apart from one to the product itself.
    if (IsElement(handler, "product"))
        return IsElement(handler.first_child(), "sensor") ? 2 : 8;
    if (IsElement(handler, "prodman") && IsElement(method, "SetInspectionProduct"))
        return 64;
    if (IsElement(handler, "system") && IsElement(method, "SetRunMode"))
        return 32;
    if (IsElement(handler, "SystemRegister") &&
        (IsElement(method, "RegisterWrite") || IsElement(method, "RegisterSetBits") ||
         IsElement(method, "RegisterClearBits")))
        return RIGHT_REGISTER_WRITE;
    return 0;
}

// The union of the values that RequiredPostedXmlRight can return; a right added there has to be
// added here too.
uint32_t PostedXmlRights() {
    return 2 | 8 | 16 | 32 | 64 | RIGHT_REGISTER_WRITE;
}

void HandlePostedXml(const char* text, size_t length, CZorOStream& out, bool oversized) {
    pugi::xml_document doc;
    // An oversized request is not parsed at all and gets the same answer as malformed text.
    const bool wellFormed = !oversized && Parse(doc, text, length);
    // The header line, the blank line and the opening tag go out before the outcome is known, so
    // an error can only be told as a Fault inside the envelope. The closing tag at the end is
    // written on every path.
    Write(out, "Content-type:text/xml\r\n\r\n<Envelope>");
    pugi::xml_node header, body;
    if (!wellFormed) {
        WriteDebugCopy(text, length);
        Write(out, "<Fault>1</Fault>");
    } else if (!SplitEnvelope(doc, &header, &body)) {
        Write(out, "<Fault>2</Fault>");
    } else {
        // From here on fault 3 means that no handler has the name of the Header's first child; the
        // codes a handler sets itself are written by WriteFault.
        const pugi::xml_node element = header.first_child();
        const XmlHandler* handler = nullptr;
        for (const XmlHandler& h : kHandlers)
            if (IsElement(element, h.name))
                handler = &h;
        if (!handler) {
            Write(out, "<Fault>3</Fault>");
        } else {
            XmlContext ctx;
            ctx.header = header;
            ctx.body = body;
            ctx.currentHeader = element;
            ctx.currentBody = body ? body.first_child() : pugi::xml_node();
            ctx.out = &out;
            handler->handle(ctx);
            // The success element follows whatever the handler wrote, but only for a request with
            // a Body. A plain read gets just the parameters.
            if (ctx.fault)
                WriteFault(ctx, element);
            else if (body)
                Write(out, "<success/>");
        }
    }
    Write(out, "</Envelope>");
}
