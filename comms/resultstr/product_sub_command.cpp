/*
 * Reads the head of a product sub-command from the session's request and sends its reply. The
 * fields are consumed in stream order, so ReadProductSelector must run before ReadSubCommandHead.
 * The selected product carries a reference, which CHeldProduct gives back at scope end.
 */
#include "comms/resultstr/product_sub_command.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"

CProduct* ReadProductSelector(TMState* session) {
    if (!session || !session->request || !session->reply)
        return nullptr;
    const int16_t selector = StreamReadShort(session->request);
    if (RequestCut(session) || session->request->Available() <= 0 || StreamPeekByte(session->request) == '\r')
        return nullptr;
    if (selector == -2) {
        CProduct* p = GetSessionProduct(session);
        // The holder releases one reference however the product was found, so the session's own
        // product needs an additional one here.
        if (p)
            RetainProduct(p);
        return p;
    }
    if (selector == -1)
        return nullptr;
    return FindProductByHandle(selector);
}

int ResultStatusByte(int answer) {
    switch (answer) {
    case 0:
        return 0;
    case -1:
        return 6;
    case -2:
        return 3;
    default:
        return 1;
    }
}

bool RequestCut(TMState* session) {
    const CZorIStream* in = session->request;
    return in->HasFailed() || in->AtEnd();
}

int ReadSubCommandHead(TMState* session, uint16_t& id, int& letter) {
    id = StreamReadUShort(session->request);
    letter = StreamReadByte(session->request);
    // Tested before the letter is judged, since a cut request leaves no letter to rely on.
    // ResultStatusByte turns -3 into status 1.
    if (RequestCut(session))
        return -3;
    if (letter != 'Q' && letter != 'q' && !HasAccessRights(session, kResultEditRight))
        return 2;
    return 0;
}

CPort* ReplyPeer(TMState* session) {
    return session->peer ? session->peer : session->port;
}

int SendResultReply(TMState* session, int timeoutMs) {
    return MsgStreamSendReply(session->reply, ReplyPeer(session), timeoutMs);
}

CHeldProduct::~CHeldProduct() {
    if (m_product)
        ReleaseProductRef(m_product);
}
