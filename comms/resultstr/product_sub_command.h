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
// or null when none or when the request ends right after the selector.
CProduct* ReadProductSelector(TMState* session);
// 0 -> 0, -1 -> 6, -2 -> 3, anything else -> 1.
int ResultStatusByte(int answer);
CPort* ReplyPeer(TMState* session);
// True when a read of the request failed or ran past its end.
bool RequestCut(TMState* session);
int SendResultReply(TMState* session, int timeoutMs = kResultReplyTimeoutMs);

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
