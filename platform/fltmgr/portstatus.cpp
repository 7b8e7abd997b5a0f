/*++

Module Name:

    portstatus.cpp

Abstract:

    How a driver's NTSTATUS reaches a port client: the Win32 error it maps
    to, carried as HRESULT_FROM_WIN32 of that error.  The one table that both
    the in-process client and the socket transport use.

Environment:

    Stand-in platform, kernel side (libstandin on the host).

--*/

#include <standin/port.h>

namespace
{

constexpr ULONG ErrorMrMidNotFound = 317;

struct STATUS_MAPPING {
    NTSTATUS Status;
    ULONG Win32Error;
};

const STATUS_MAPPING StatusMappings[] = {
    {STATUS_SUCCESS, 0},
    {STATUS_BUFFER_OVERFLOW, 234},         // ERROR_MORE_DATA
    {STATUS_NO_MORE_FILES, 18},            // ERROR_NO_MORE_FILES
    {STATUS_NO_MORE_ENTRIES, 259},         // ERROR_NO_MORE_ITEMS
    {STATUS_UNSUCCESSFUL, 31},             // ERROR_GEN_FAILURE
    {STATUS_NOT_IMPLEMENTED, 1},           // ERROR_INVALID_FUNCTION
    {STATUS_INVALID_HANDLE, 6},            // ERROR_INVALID_HANDLE
    {STATUS_INVALID_PARAMETER, 87},        // ERROR_INVALID_PARAMETER
    {STATUS_NO_SUCH_FILE, 2},              // ERROR_FILE_NOT_FOUND
    {STATUS_INVALID_DEVICE_REQUEST, 1},    // ERROR_INVALID_FUNCTION
    {STATUS_END_OF_FILE, 38},              // ERROR_HANDLE_EOF
    {STATUS_NO_MEMORY, 8},                 // ERROR_NOT_ENOUGH_MEMORY
    {STATUS_ACCESS_DENIED, 5},             // ERROR_ACCESS_DENIED
    {STATUS_BUFFER_TOO_SMALL, 122},        // ERROR_INSUFFICIENT_BUFFER
    {STATUS_OBJECT_TYPE_MISMATCH, 6},      // ERROR_INVALID_HANDLE
    {STATUS_OBJECT_NAME_INVALID, 123},     // ERROR_INVALID_NAME
    {STATUS_OBJECT_NAME_NOT_FOUND, 2},     // ERROR_FILE_NOT_FOUND
    {STATUS_OBJECT_NAME_COLLISION, 183},   // ERROR_ALREADY_EXISTS
    {STATUS_PORT_DISCONNECTED, 233},       // ERROR_PIPE_NOT_CONNECTED
    {STATUS_OBJECT_PATH_INVALID, 161},     // ERROR_BAD_PATHNAME
    {STATUS_OBJECT_PATH_NOT_FOUND, 3},     // ERROR_PATH_NOT_FOUND
    {STATUS_OBJECT_PATH_SYNTAX_BAD, 161},  // ERROR_BAD_PATHNAME
    {STATUS_SHARING_VIOLATION, 32},        // ERROR_SHARING_VIOLATION
    {STATUS_NONE_MAPPED, 1332},            // ERROR_NONE_MAPPED
    {STATUS_INVALID_SID, 1337},            // ERROR_INVALID_SID
    {STATUS_INSUFFICIENT_RESOURCES, 1450}, // ERROR_NO_SYSTEM_RESOURCES
    {STATUS_REGISTRY_CORRUPT, 1015},       // ERROR_REGISTRY_CORRUPT
    {STATUS_REGISTRY_IO_FAILED, 1016},     // ERROR_REGISTRY_IO_FAILED
    {STATUS_FILE_IS_A_DIRECTORY, 5},       // ERROR_ACCESS_DENIED
    {STATUS_NOT_SUPPORTED, 50},            // ERROR_NOT_SUPPORTED
    {STATUS_BAD_NETWORK_PATH, 53},         // ERROR_BAD_NETPATH
    {STATUS_BAD_NETWORK_NAME, 67},         // ERROR_BAD_NET_NAME
    {STATUS_NOT_A_DIRECTORY, 267},         // ERROR_DIRECTORY
    {STATUS_INTERNAL_ERROR, 1359},         // ERROR_INTERNAL_ERROR
    {STATUS_UNEXPECTED_IO_ERROR, 1117},    // ERROR_IO_DEVICE
    {STATUS_NOT_FOUND, 1168},              // ERROR_NOT_FOUND
    {STATUS_CONNECTION_COUNT_LIMIT, 1238}, // ERROR_CONNECTION_COUNT_LIMIT
};

} // namespace

ULONG StandinNtStatusToWin32Error(NTSTATUS Status)
{
    for (const STATUS_MAPPING &mapping : StatusMappings) {
        if (mapping.Status == Status) {
            return mapping.Win32Error;
        }
    }
    return NT_SUCCESS(Status) ? 0 : ErrorMrMidNotFound;
}

HRESULT StandinHResultFromWin32(ULONG Win32Error)
{
    if (Win32Error == 0) {
        return S_OK;
    }
    return static_cast<HRESULT>((Win32Error & 0x0000FFFFu) | 0x80070000u);
}

HRESULT StandinNtStatusToHResult(NTSTATUS Status)
{
    return StandinHResultFromWin32(StandinNtStatusToWin32Error(Status));
}
