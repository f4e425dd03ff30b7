// An FTP control connection over bytes in memory, for tests and the fuzz entry: the commands are
// read from a string, replies and data sent are recorded, and stored data comes from a string.
#pragma once

#include "services/ftp/ftp_session.h"

#include <arpa/inet.h>
#include <string>

class CMemoryFtpConnection : public CFtpConnection {
public:
    class Channel : public CFtpDataChannel {
    public:
        explicit Channel(CMemoryFtpConnection& owner) : m_owner(owner) {}
        bool SendAll(const void* data, int count) override {
            m_owner.dataSent.append(static_cast<const char*>(data), static_cast<size_t>(count));
            return true;
        }
        int Receive(void* data, int size) override {
            const size_t left = m_owner.upload.size() - m_at;
            size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
            if (m_owner.uploadPiece > 0 && n > m_owner.uploadPiece)
                n = m_owner.uploadPiece;
            m_owner.upload.copy(static_cast<char*>(data), n, m_at);
            m_at += n;
            return static_cast<int>(n);
        }

    private:
        CMemoryFtpConnection& m_owner;
        size_t m_at = 0;
    };

    explicit CMemoryFtpConnection(std::string commands) : input(std::move(commands)) {}

    int ReadByte(uint8_t* byte) override {
        if (at >= input.size())
            return 0;
        *byte = static_cast<uint8_t>(input[at++]);
        return 1;
    }
    void Send(const char* data, int count) override { replies.append(data, static_cast<size_t>(count)); }
    bool GetLocalAddress(uint32_t* address) override {
        *address = htonl(0x7F000001);
        return true;
    }
    bool GetPeerAddress(uint32_t* address) override {
        *address = htonl(peer);
        return true;
    }
    std::unique_ptr<CFtpDataChannel> OpenData(uint32_t address, uint16_t port) override {
        dataAddress = ntohl(address);
        dataPort = ntohs(port);
        ++dataConnections;
        return dataWorks ? std::make_unique<Channel>(*this) : nullptr;
    }

    std::string input;
    size_t at = 0;
    std::string replies;
    std::string dataSent;
    std::string upload;
    // The most one receive of the upload gives, as a socket gives what has arrived; 0: no bound.
    size_t uploadPiece = 0;
    uint32_t peer = 0x7F000001; // host byte order
    bool dataWorks = true;
    int dataConnections = 0;
    uint32_t dataAddress = 0;
    uint16_t dataPort = 0;
};
