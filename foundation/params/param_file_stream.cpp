#include "foundation/params/param_file_stream.h"

#include <new>

CParamFileStream::CParamFileStream() : CZorIStream(ModeBinary), CZorOStream(ModeBinary) {}

CParamFileStream::~CParamFileStream() {
    Close();
}

void CParamFileStream::Discard() {
    m_gz.Finish();
    delete m_input;
    delete m_output;
    m_input = nullptr;
    m_output = nullptr;
    m_openMode = Closed;
}

int CParamFileStream::Open(const char* name, int mode) {
    if (m_openMode != Closed)
        return ErrFile;
    // The compressor is set up before the file is opened, so a zlib failure never
    // creates or truncates a file.
    if (mode == Reading) {
        m_input = new (std::nothrow) CZorIFStream;
        if (!m_input || m_gz.AttachInput(m_input) != 0 || !m_input->Open(name)) {
            Discard();
            return ErrFile;
        }
        m_openMode = Reading;
        return 0;
    }
    m_output = new (std::nothrow) CZorOFStream;
    if (!m_output || m_gz.AttachOutput(m_output, -1) != 0 || !m_output->Open(name)) {
        Discard();
        return ErrFile;
    }
    m_openMode = Writing;
    return 0;
}

int CParamFileStream::GetError() const {
    if (m_openMode == Reading)
        return m_input->GetLastError();
    if (m_openMode == Writing)
        return m_output->GetLastError();
    return -2;
}

int CParamFileStream::Close() {
    if (m_openMode == Closed)
        return 0;
    int outcome = 0;
    if (m_openMode == Writing) {
        // The last compressed piece leaves only now, and the file system may commit
        // only at close: both must succeed before the file counts as written.
        const int finished = m_gz.Finish();
        const bool failed = finished != 0 || m_output->HasFailed() || m_output->GetLastError() != 0;
        // A file that did not get all of its contents keeps its previous ones (a save on a full
        // flash must not leave a cut-short settings file or product behind).
        const int closed = failed ? m_output->Discard() : m_output->Close();
        if (failed || closed != 0)
            outcome = ErrFile;
    }
    Discard();
    return outcome;
}

bool CParamFileStream::IsCompleteAndIntact() {
    if (m_openMode != Reading)
        return false;
    char next;
    // A byte that is still there stays the next one to read.
    if (CZorIStream::Peek(&next) == 0)
        return false;
    return m_gz.HasReachedEnd() && !m_gz.CZorIStream::HasFailed();
}

int CParamFileStream::ReadBlock(void* buffer, int n) {
    if (m_openMode != Reading) {
        CZorIStream::m_lastError = ErrFile;
        return ErrFile;
    }
    const int result = m_gz.CZorIStream::Read(buffer, n);
    CZorIStream::m_state = m_gz.CZorIStream::GetState();
    CZorIStream::m_lastError = m_gz.CZorIStream::GetLastError();
    CZorIStream::m_lastCount = m_gz.CZorIStream::GetLastCount();
    return result;
}

int CParamFileStream::WriteBlock(const void* buffer, int n) {
    if (m_openMode != Writing)
        return ErrFile;
    const int result = m_gz.Write(buffer, n);
    CZorOStream::m_state = m_gz.CZorOStream::GetState();
    CZorOStream::m_lastError = m_gz.CZorOStream::GetLastError();
    CZorOStream::m_lastCount = m_gz.CZorOStream::GetLastCount();
    return result;
}

CParamFileStream* ParamFileOpen(const char* name, int mode) {
    auto* stream = new (std::nothrow) CParamFileStream;
    if (stream && stream->Open(name, mode) != 0) {
        delete stream;
        return nullptr;
    }
    return stream;
}

int ParamFileClose(CParamFileStream* stream) {
    if (!stream)
        return 0;
    const int result = stream->Close();
    delete stream;
    return result;
}

int ParamFileWrite(CParamFileStream* stream, const void* data, int n) {
    return stream ? stream->WriteBlock(data, n) : -8;
}

int ParamFileRead(CParamFileStream* stream, void* data, int n) {
    return stream ? stream->CZorIStream::Read(data, n) : -8;
}

int ParamFileGetError(CParamFileStream* stream) {
    return stream ? stream->GetError() : -2;
}
