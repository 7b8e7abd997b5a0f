// Any packet a client sends to the machine's control socket: the parser
// reads only the packet, refuses exactly the packets that are empty or do not
// end with a NUL, and otherwise gives arguments that put back together with a
// NUL after each are the packet itself.
#include "control.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A packet of exactly its length, so a read beyond it is seen.
    std::unique_ptr<char[]> packet(new char[size ? size : 1]);
    memcpy(packet.get(), data, size);

    std::vector<std::string> args = {"left from before"};
    bool parsed = machine::ControlParseRequest(packet.get(), size, args);
    bool wellFormed = size != 0 && data[size - 1] == 0;
    if (parsed != wellFormed) abort();
    if (!parsed) return 0;

    std::string joined;
    for (const std::string &arg : args) {
        if (arg.find('\0') != std::string::npos) abort();
        joined += arg;
        joined.push_back('\0');
    }
    if (joined.size() != size || memcmp(joined.data(), data, size) != 0) abort();
    return 0;
}
