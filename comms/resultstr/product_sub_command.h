// Common steps of the product sub-commands for result strings and result tables.
#pragma once

#include <cstdint>

class CPort;
class CProduct;
struct TMState;

// The right that editing needs; queries are open to all.
constexpr uint32_t kResultEditRight = 256;
constexpr int kResultReplyTimeoutMs = 2000;

// Reads the i16 product selector (-2 the session's product); the product with a reference,
// or null when none, when the session lacks its request or reply, or when the request ends
// right after the selector.
CProduct* ReadProductSelector(TMState* session);
// 0 -> 0, -1 -> 6, -2 -> 3, anything else -> 1.
int ResultStatusByte(int answer);
CPort* ReplyPeer(TMState* session);
// True when a read of the request failed or ran past its end.
bool RequestCut(TMState* session);
int SendResultReply(TMState* session, int timeoutMs = kResultReplyTimeoutMs);
// Reads the record id and the letter that follow the selector. 0; -3 when the request is cut
// short; 2 when the letter edits (all but 'Q' and 'q') and the session lacks the right.
int ReadSubCommandHead(TMState* session, uint16_t& id, int& letter);

// Releases the product's reference at scope end.
class CHeldProduct {
public:
    explicit CHeldProduct(CProduct* product) : m_product(product) {}
    ~CHeldProduct();
    CHeldProduct(const CHeldProduct&) = delete;
    CHeldProduct& operator=(const CHeldProduct&) = delete;
    CProduct* Get() const { return m_product; }

private:
    CProduct* m_product;
};

// The frame of a product sub-command: the selected product held while 'run' works on its
// manager. The status byte: 1 without a product, 3 when it has no manager, 2 for a refused
// right, else the mapped answer.
template <typename Manager>
int RunProductSubCommand(TMState* session, Manager* (*managerOf)(CProduct*),
                         int (*run)(TMState*, Manager&, CProduct*)) {
    CHeldProduct product(ReadProductSelector(session));
    if (!product.Get())
        return 1;
    Manager* m = managerOf(product.Get());
    if (!m)
        return 3;
    const int r = run(session, *m, product.Get());
    return r == 2 ? 2 : ResultStatusByte(r);
}
