// Velfo's listing (/q) on any sequence of replies: the tool reads no record
// beyond the bytes returned, never writes or sends a key beyond its request
// buffer, sends only well-formed listing requests and stops when the replies
// stop.  The tool's own source is built here with its port calls turned to
// the fuzzer's, which plays the driver from the input:
//
//   page:  kind (1 byte)  returned (2 bytes)  length (2 bytes)  length bytes
//
// kind 0 answers S_OK with the bytes in the reply buffer and `returned` as the
// byte count; kind 1 the end of the listing; any other kind a failure.  When
// the input runs out the listing ends.
#define main VelfoMain
#define FilterConnectCommunicationPort FuzzConnectCommunicationPort
#define FilterSendMessage FuzzSendMessage
#define CloseHandle FuzzCloseHandle
#include "Velfo.cpp"
#undef main
#undef FilterConnectCommunicationPort
#undef FilterSendMessage
#undef CloseHandle

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const uint8_t *Input;
size_t InputLeft;
int Sends;
bool Connected;
HANDLE const FuzzPort = (HANDLE)(uintptr_t)0x5eed;

bool Take(void *out, size_t size)
{
    if (InputLeft < size) return false;
    memcpy(out, Input, size);
    Input += size;
    InputLeft -= size;
    return true;
}

}  // namespace

extern "C" HRESULT FuzzConnectCommunicationPort(LPCWSTR, DWORD, LPCVOID, WORD, LPSECURITY_ATTRIBUTES, HANDLE *hPort)
{
    Connected = true;
    *hPort = FuzzPort;
    return S_OK;
}

extern "C" BOOL FuzzCloseHandle(HANDLE hObject)
{
    if (hObject != FuzzPort || !Connected) abort();
    Connected = false;
    return TRUE;
}

extern "C" HRESULT FuzzSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                   DWORD dwOutBufferSize, LPDWORD lpBytesReturned)
{
    if (hPort != FuzzPort || !Connected) abort();
    if (++Sends > 100000) abort();   // the input holds far fewer pages: the tool would not stop

    // The whole request is read, so a request sent beyond its buffer is seen.
    std::vector<uint8_t> request((const uint8_t *)lpInBuffer, (const uint8_t *)lpInBuffer + dwInBufferSize);
    ULONG command, length;
    if (dwInBufferSize < 24) abort();
    memcpy(&command, request.data(), 4);
    memcpy(&length, request.data() + 4, 4);
    if (command != CMD_QUERY_FILTERS || dwInBufferSize != length + 12) abort();
    if (dwOutBufferSize != VELFO_QUERY_BUFFER_SIZE || lpOutBuffer == nullptr) abort();

    uint8_t kind;
    uint16_t returned, size;
    if (!Take(&kind, 1) || !Take(&returned, 2) || !Take(&size, 2)) return HRESULT_FROM_WIN32(ERROR_NO_MORE_FILES);
    if (size > InputLeft) size = (uint16_t)InputLeft;
    if (size > dwOutBufferSize) size = (uint16_t)dwOutBufferSize;
    memcpy(lpOutBuffer, Input, size);
    Input += size;
    InputLeft -= size;
    if (kind == 0) {
        *lpBytesReturned = returned;
        return S_OK;
    }
    *lpBytesReturned = 0;
    return kind == 1 ? HRESULT_FROM_WIN32(ERROR_NO_MORE_FILES) : (HRESULT)0x800705AA;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The tool's lines are not wanted; the fuzzer reports on standard error.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input = data;
    InputLeft = size;
    Sends = 0;
    char program[] = "Velfo", command[] = "/q";
    char *argv[] = {program, command, nullptr};
    VelfoMain(2, argv);
    fflush(stdout);
    if (Connected || Sends == 0) abort();   // the port is closed at the end, after at least one request
    return 0;
}
