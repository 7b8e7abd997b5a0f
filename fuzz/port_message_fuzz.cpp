// Any request a client can send: the dispatcher and the table operations
// read only within the request and write only within the reply.  The first
// byte picks the reply buffer's size; the rest is the request, in a buffer of
// exactly its length.
#include "fuzz_driver.h"

#include <standin/verify.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzStartTable();
    if (size < 1) return 0;
    ULONG replySize = (ULONG)data[0] * 16;
    std::vector<uint8_t> request(data + 1, data + size);
    std::vector<uint8_t> reply(replySize);
    ULONG returned = 0;

    // The request twice: the second time it meets the entry the first one
    // may have added, so updates, removals and resume keys are reached too.
    for (int round = 0; round < 2; round++) {
        std::vector<uint8_t> copy = request;
        // The callback is called as the Filter Manager calls it, so the
        // stand-in's probes are told which buffers are the client's.
        StandinSetDirectClientBuffers(copy.empty() ? nullptr : copy.data(), copy.size(),
                                      reply.empty() ? nullptr : reply.data(), reply.size());
        PortMessageNotify(nullptr, copy.empty() ? nullptr : copy.data(), (ULONG)copy.size(),
                          reply.empty() ? nullptr : reply.data(), replySize, &returned);
        StandinSetDirectClientBuffers(nullptr, 0, nullptr, 0);
        if (returned > replySize) abort();
    }
    FuzzEndInput();
    return 0;
}
