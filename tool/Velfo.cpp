/*++

Module Name:

    Velfo.cpp

Abstract:

    The administrator's console tool for Gorvane.  Each run connects to the
    driver's communication port and carries out one command:

        Velfo /s <filter name> <reparse name> <flags> [<user name>]
        Velfo /r <filter name> [<flags> [<user name>]]
        Velfo /q
        Velfo /c <network state>

    set (add or update) a reparse entry, remove one, list all entries page by
    page, or set the driver's network state.  Every result and error is one
    line on standard output; the exit status is always 0.

    Decisions of this tool where the request layouts leave room:

    - A name's length field is twice the number of UTF-16 units that
      MultiByteToWideChar produced (terminator not counted), and the request
      is sized from those lengths.  Where a character takes several bytes the
      name has fewer units than bytes; the heap block is sized for the byte
      lengths, an upper bound, and only the request's own size is sent.
    - A name whose UTF-16 length does not fit its 16-bit length field fails
      like a conversion ("Failed to map string 122"); nothing is sent.
    - A user name argument of more than 99 characters does not fit chUserName.
      The tool refuses it as a lookup that failed for want of room: "Failed to
      retrieve caller's SID Error 122" (ERROR_INSUFFICIENT_BUFFER), nothing
      sent.  No account name of the platform is that long.
    - Numbers read like strtol in base 10 with a 32-bit long: digits beyond
      the 32-bit range give the nearest end of it.
    - A result line of /s or /r shows the whole filter name of the record,
      staged in a buffer that holds the longest name a length field allows.
      The listing cuts the filter names it shows to 511 UTF-16 units (its
      1024-byte buffer with the terminator) and SID texts to 99 characters; it
      stages a reparse name in a buffer that holds any name a 4096-byte reply
      can carry.
    - The listing's request buffer holds the largest key that a 4096-byte
      reply can carry (its nominal size at most 4096) with the message header
      and the four bytes behind the key, so every key is sent whole.
    - A successful reply whose first record does not lie within the returned
      bytes leaves no key: the listing ends with "Failed to query for filter
      list Error 8007000D" (ERROR_INVALID_DATA) rather than ask again.
    - A record's SID is tested and converted only when its own length (8 + 4
      x sub-authority count) lies within SidLength; otherwise it is shown as
      "Invalid SID".
    - The C runtime's character type is the user's (setlocale LC_CTYPE ""),
      so %S writes UTF-16 names in the ANSI code page, the one the arguments
      are read in.  In the runtime's initial "C" locale only units below
      0x100 convert, and a name is cut at its first other character: the
      euro sign of code page 1252, any Cyrillic or Greek letter.

Environment:

    User mode, console.

--*/

#include <windows.h>
#include <fltUser.h>
#include <sddl.h>

#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "gorvaneshared.h"

//
// Buffer sizes of the user SID lookup.
//
#define VELFO_USER_NAME_SIZE 100
#define VELFO_SID_BUFFER_SIZE 256
#define VELFO_DOMAIN_NAME_SIZE 100

//
// Buffers of the listing and of the names shown on result lines.
//
#define VELFO_QUERY_BUFFER_SIZE 4096
#define VELFO_KEY_TAIL_SIZE 4
#define VELFO_REQUEST_BUFFER_SIZE (CONTROL_MESSAGE_HEADER_SIZE + VELFO_QUERY_BUFFER_SIZE + VELFO_KEY_TAIL_SIZE)
#define VELFO_NAME_BUFFER_UNITS 512
#define VELFO_REPARSE_BUFFER_UNITS (VELFO_QUERY_BUFFER_SIZE / sizeof(WCHAR))
#define VELFO_SID_TEXT_SIZE 100

//
// The filter name of a result line: the longest name a 16-bit length field
// holds, and its terminator.  One buffer serves the one command of a run.
//
#define VELFO_RESULT_NAME_UNITS (0xFFFF / sizeof(WCHAR) + 1)
static WCHAR wchResultName[VELFO_RESULT_NAME_UNITS];

//
// A request of /s or /r: the message header, the record header, the data
// and six zero bytes (Length + 12 = 24 + L).  A /c request is 12 bytes.
//
#define VELFO_REQUEST_OVERHEAD (CONTROL_MESSAGE_HEADER_SIZE + REPARSE_RECORD_NOMINAL_SIZE(0) + VELFO_KEY_TAIL_SIZE)
#define VELFO_STATE_REQUEST_SIZE 12

#define VELFO_SID_HEADER_SIZE 8

//
// The largest value of a record's 16-bit length fields.
//
#define VELFO_MAX_FIELD_LENGTH 0xFFFF

static_assert(VELFO_REQUEST_OVERHEAD == 24, "a /s or /r request is 24 bytes and its data");

/*++

Routine Description:

    Prints the usage line.

--*/
static VOID PrintUsage(VOID)
{
    printf("Usage: Velfo [/s | /r | /q | /d] <reparse filter name> <reparse name> <Flags>\n");
}

/*++

Routine Description:

    Reads a command-line number as a signed decimal 32-bit integer: leading
    white space skipped, an optional sign, then decimal digits up to the first
    other character.  Text without leading digits reads as 0; there is no
    hexadecimal form.  Beyond the 32-bit range the value is the nearest end of
    it.

Arguments:

    pszText - The argument.

Return Value:

    The value read.

--*/
static LONG ReadNumber(_In_ PCSTR pszText)
{
    PCSTR pch = pszText;
    BOOL fNegative = FALSE;
    ULONGLONG ullMagnitude = 0;

    while (*pch == ' ' || (*pch >= '\t' && *pch <= '\r')) {
        pch++;
    }
    if (*pch == '+' || *pch == '-') {
        fNegative = (*pch == '-');
        pch++;
    }
    while (*pch >= '0' && *pch <= '9') {
        //
        // Past 2^31 the value is clamped anyway; stop growing it there.
        //
        if (ullMagnitude <= 0x80000000ull) {
            ullMagnitude = ullMagnitude * 10 + (ULONGLONG)(*pch - '0');
        }
        pch++;
    }
    if (fNegative) {
        return ullMagnitude >= 0x80000000ull ? (LONG)(-0x7FFFFFFF - 1) : -(LONG)ullMagnitude;
    }
    return ullMagnitude > 0x7FFFFFFFull ? (LONG)0x7FFFFFFF : (LONG)ullMagnitude;
}

/*++

Routine Description:

    Copies a counted UTF-16 name into a buffer for printing: at most
    cchBuffer - 1 units, fewer when a zero unit comes first, always
    terminated.  The name may lie at any byte offset.

Arguments:

    pwchBuffer - Receives the terminated name.

    cchBuffer - Capacity of pwchBuffer in UTF-16 units, at least 1.

    pbName - The name's first byte.

    cbName - The name's length in bytes.

--*/
static VOID CopyNameForPrinting(_Out_writes_(cchBuffer) PWCHAR pwchBuffer, _In_ ULONG cchBuffer,
                                _In_reads_bytes_(cbName) const UCHAR *pbName, _In_ ULONG cbName)
{
    ULONG cchName = cbName / sizeof(WCHAR);
    ULONG i;
    WCHAR wchUnit;

    if (cchName > cchBuffer - 1) {
        cchName = cchBuffer - 1;
    }
    for (i = 0; i < cchName; i++) {
        memcpy(&wchUnit, pbName + i * sizeof(WCHAR), sizeof(WCHAR));
        if (wchUnit == 0) {
            break;
        }
        pwchBuffer[i] = wchUnit;
    }
    pwchBuffer[i] = 0;
}

/*++

Routine Description:

    Converts a narrow command-line name into its place in a request record
    and answers its length in bytes, not counting the terminator that the
    conversion writes behind it.

Arguments:

    pszName - The name as typed.

    cbName - Its length in bytes, without the terminator.

    pwchDestination - Its place in the record, with room for cbName + 1 units.

    pcbLength - Receives the name's UTF-16 length in bytes.

Return Value:

    TRUE when converted; FALSE with the last error set otherwise.

--*/
static BOOL ConvertName(_In_ PCSTR pszName, _In_ SIZE_T cbName, _Out_ PWCHAR pwchDestination, _Out_ PUSHORT pcbLength)
{
    int cchConverted;

    cchConverted = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszName, -1, pwchDestination, (int)(cbName + 1));
    if (cchConverted == 0) {
        return FALSE;
    }
    if ((SIZE_T)(cchConverted - 1) * sizeof(WCHAR) > VELFO_MAX_FIELD_LENGTH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *pcbLength = (USHORT)((cchConverted - 1) * sizeof(WCHAR));
    return TRUE;
}

/*++

Routine Description:

    Finds the SID that a /s or /r command puts into its record.  Without
    RPF_PER_USER in the flags there is none.  Otherwise the SID is that of
    the named account, or of the user running the tool when no name was
    given.

Arguments:

    argc, argv - The command line.

    iUserNameArgument - Where the optional user name stands.

    lFlags - The flags argument as read.

    chUserName - VELFO_USER_NAME_SIZE bytes; zero-filled, then the account
        name when flags ask for a SID.

    chSIDBuffer - VELFO_SID_BUFFER_SIZE bytes; receives the SID.

    pdwSidLength - Receives the SID's length, 0 without a SID.

Return Value:

    TRUE to go on; FALSE after a failure line was printed, when the run ends
    with nothing sent.

--*/
static BOOL LookupUserSid(_In_ int argc, _In_reads_(argc) char *argv[], _In_ int iUserNameArgument, _In_ LONG lFlags,
                          _Out_writes_(VELFO_USER_NAME_SIZE) PCHAR chUserName,
                          _Out_writes_bytes_(VELFO_SID_BUFFER_SIZE) PUCHAR chSIDBuffer, _Out_ PDWORD pdwSidLength)
{
    DWORD dwUserNameLength = VELFO_USER_NAME_SIZE;   // the buffer's size, for GetUserNameA
    DWORD dwSIDBufferLen;
    CHAR chDomainName[VELFO_DOMAIN_NAME_SIZE];
    DWORD dwDomainNameLen;
    SID_NAME_USE stType;
    SIZE_T cchArgument;

    ZeroMemory(chUserName, VELFO_USER_NAME_SIZE);
    *pdwSidLength = 0;

    if ((lFlags & RPF_PER_USER) == 0) {
        return TRUE;
    }

    if (argc > iUserNameArgument) {
        cchArgument = strlen(argv[iUserNameArgument]);
        if (cchArgument >= VELFO_USER_NAME_SIZE) {
            printf("Failed to retrieve caller's SID Error %d\n", (int)ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(chUserName, argv[iUserNameArgument], cchArgument + 1);
    } else if (!GetUserNameA(chUserName, &dwUserNameLength)) {
        printf("Failed to retrieve user name Error %d\n", (int)GetLastError());
        return FALSE;
    }

    dwSIDBufferLen = VELFO_SID_BUFFER_SIZE;
    dwDomainNameLen = VELFO_DOMAIN_NAME_SIZE;
    if (!LookupAccountNameA(NULL, chUserName, chSIDBuffer, &dwSIDBufferLen, chDomainName, &dwDomainNameLen, &stType)) {
        printf("Failed to retrieve caller's SID Error %d\n", (int)GetLastError());
        return FALSE;
    }

    *pdwSidLength = GetLengthSid(chSIDBuffer);
    return TRUE;
}

/*++

Routine Description:

    /s: adds an entry or replaces the flags of the matching one.

Arguments:

    hPort - The connection to the driver's port.

    argc, argv - The command line: filter name, reparse name, flags and the
        optional user name from argument 2 on.

--*/
static VOID SetFilter(_In_ HANDLE hPort, _In_ int argc, _In_reads_(argc) char *argv[])
{
    PCSTR pszFilterName;
    PCSTR pszReparseName;
    LONG lFlags;
    CHAR chUserName[VELFO_USER_NAME_SIZE];
    UCHAR chSIDBuffer[VELFO_SID_BUFFER_SIZE];
    DWORD dwSidLength;
    SIZE_T cbFilterName;
    SIZE_T cbReparseName;
    SIZE_T cbBuffer;
    PCONTROL_MESSAGE pRequest = NULL;
    PUCHAR pData;
    USHORT cbFilterNameLength;
    USHORT cbReparseNameLength;
    ULONG ulDataLength;
    HRESULT hResult;
    DWORD bytesReturned = 0;

    if (argc < 5) {
        //
        // The run ends here with the connection open; the end of the process
        // closes it.
        //
        PrintUsage();
        return;
    }

    pszFilterName = argv[2];
    pszReparseName = argv[3];
    lFlags = ReadNumber(argv[4]);

    if (!LookupUserSid(argc, argv, 5, lFlags, chUserName, chSIDBuffer, &dwSidLength)) {
        return;
    }

    printf("Processing filter name %s Reparse name %s Flags %08lX UserName %s\n", pszFilterName, pszReparseName,
           (ULONG)lFlags, chUserName);

    cbFilterName = strlen(pszFilterName);
    cbReparseName = strlen(pszReparseName);
    cbBuffer = VELFO_REQUEST_OVERHEAD + 2 * cbFilterName + 2 * cbReparseName + dwSidLength;
    pRequest = (PCONTROL_MESSAGE)HeapAlloc(GetProcessHeap(), 0, cbBuffer);
    if (pRequest == NULL) {
        goto SetFilterCleanup;
    }
    ZeroMemory(pRequest, cbBuffer);
    pRequest->Command = CMD_SET_FILTER;
    pRequest->Record.NextEntryOffset = 0;
    pRequest->Record.Flags = (USHORT)(lFlags & RPF_VALID_FLAGS);

    pData = (PUCHAR)pRequest + CONTROL_MESSAGE_HEADER_SIZE + REPARSE_RECORD_HEADER_SIZE;
    if (!ConvertName(pszFilterName, cbFilterName, (PWCHAR)pData, &cbFilterNameLength) ||
        !ConvertName(pszReparseName, cbReparseName, (PWCHAR)(pData + cbFilterNameLength), &cbReparseNameLength)) {
        printf("Failed to map string %d\n", (int)GetLastError());
        goto SetFilterCleanup;
    }
    if (dwSidLength != 0) {
        memcpy(pData + cbFilterNameLength + cbReparseNameLength, chSIDBuffer, dwSidLength);
    }

    ulDataLength = (ULONG)cbFilterNameLength + cbReparseNameLength + dwSidLength;
    pRequest->Record.FilterNameLength = cbFilterNameLength;
    pRequest->Record.ReparseNameLength = cbReparseNameLength;
    pRequest->Record.SidLength = (USHORT)dwSidLength;
    pRequest->Length = REPARSE_RECORD_NOMINAL_SIZE(ulDataLength);

    hResult = FilterSendMessage(hPort, pRequest, VELFO_REQUEST_OVERHEAD + ulDataLength, NULL, 0, &bytesReturned);

    CopyNameForPrinting(wchResultName, VELFO_RESULT_NAME_UNITS, pData, cbFilterNameLength);
    if (hResult == S_OK) {
        printf("Successfully set filter %S\n", wchResultName);
    } else {
        printf("Failed to set filter %S\n", wchResultName);
    }

SetFilterCleanup:

    if (pRequest != NULL) {
        HeapFree(GetProcessHeap(), 0, pRequest);
    }
    CloseHandle(hPort);
}

/*++

Routine Description:

    /r: removes the entry with the given filter name and, for a per-user
    entry, the SID of the given or current user.

Arguments:

    hPort - The connection to the driver's port.

    argc, argv - The command line: filter name, the optional flags and the
        optional user name from argument 2 on.

--*/
static VOID RemoveFilter(_In_ HANDLE hPort, _In_ int argc, _In_reads_(argc) char *argv[])
{
    PCSTR pszFilterName;
    LONG lFlags;
    CHAR chUserName[VELFO_USER_NAME_SIZE];
    UCHAR chSIDBuffer[VELFO_SID_BUFFER_SIZE];
    DWORD dwSidLength;
    SIZE_T cbFilterName;
    SIZE_T cbBuffer;
    PCONTROL_MESSAGE pRequest = NULL;
    PUCHAR pData;
    USHORT cbFilterNameLength;
    ULONG ulDataLength;
    HRESULT hResult;
    DWORD bytesReturned = 0;

    if (argc < 3) {
        PrintUsage();
        goto RemoveFilterCleanup;
    }

    pszFilterName = argv[2];
    lFlags = argc >= 4 ? ReadNumber(argv[3]) : 0;

    if (!LookupUserSid(argc, argv, 4, lFlags, chUserName, chSIDBuffer, &dwSidLength)) {
        //
        // The run ends with the connection open; the end of the process
        // closes it.
        //
        return;
    }

    cbFilterName = strlen(pszFilterName);
    cbBuffer = VELFO_REQUEST_OVERHEAD + 2 * cbFilterName + dwSidLength;
    pRequest = (PCONTROL_MESSAGE)HeapAlloc(GetProcessHeap(), 0, cbBuffer);
    if (pRequest == NULL) {
        goto RemoveFilterCleanup;
    }
    ZeroMemory(pRequest, cbBuffer);
    pRequest->Command = CMD_REMOVE_FILTER;
    pRequest->Record.NextEntryOffset = 0;
    pRequest->Record.Flags = (USHORT)lFlags;
    pRequest->Record.ReparseNameLength = 0;

    pData = (PUCHAR)pRequest + CONTROL_MESSAGE_HEADER_SIZE + REPARSE_RECORD_HEADER_SIZE;
    if (!ConvertName(pszFilterName, cbFilterName, (PWCHAR)pData, &cbFilterNameLength)) {
        printf("Failed to map string %d\n", (int)GetLastError());
        goto RemoveFilterCleanup;
    }
    if (dwSidLength != 0) {
        memcpy(pData + cbFilterNameLength, chSIDBuffer, dwSidLength);
    }

    ulDataLength = (ULONG)cbFilterNameLength + dwSidLength;
    pRequest->Record.FilterNameLength = cbFilterNameLength;
    pRequest->Record.SidLength = (USHORT)dwSidLength;
    pRequest->Length = REPARSE_RECORD_NOMINAL_SIZE(ulDataLength);

    hResult = FilterSendMessage(hPort, pRequest, VELFO_REQUEST_OVERHEAD + ulDataLength, NULL, 0, &bytesReturned);

    CopyNameForPrinting(wchResultName, VELFO_RESULT_NAME_UNITS, pData, cbFilterNameLength);
    if (hResult == S_OK) {
        printf("Successfully removed filter %S\n", wchResultName);
    } else {
        printf("Failed to remove filter %S Error %08lX\n", wchResultName, (ULONG)hResult);
    }

RemoveFilterCleanup:

    if (pRequest != NULL) {
        HeapFree(GetProcessHeap(), 0, pRequest);
    }
    CloseHandle(hPort);
}

/*++

Routine Description:

    /c: sets the driver's network state.  Any value is sent; the driver
    accepts 0 and 1.

Arguments:

    hPort - The connection to the driver's port.

    argc, argv - The command line: the state in argument 2.

--*/
static VOID SetNetworkState(_In_ HANDLE hPort, _In_ int argc, _In_reads_(argc) char *argv[])
{
    LONG lState;
    PCONTROL_MESSAGE pRequest = NULL;
    HRESULT hResult;
    DWORD bytesReturned = 0;

    if (argc < 3) {
        PrintUsage();
        goto SetNetworkStateCleanup;
    }

    lState = ReadNumber(argv[2]);

    //
    // Only Command and Length are written: the four bytes that follow them
    // stay zero and the record header is not part of the request.
    //
    pRequest = (PCONTROL_MESSAGE)HeapAlloc(GetProcessHeap(), 0, VELFO_STATE_REQUEST_SIZE);
    if (pRequest == NULL) {
        goto SetNetworkStateCleanup;
    }
    ZeroMemory(pRequest, VELFO_STATE_REQUEST_SIZE);
    pRequest->Command = CMD_SET_NETWORK_STATE;
    pRequest->Length = (ULONG)lState;

    hResult = FilterSendMessage(hPort, pRequest, VELFO_STATE_REQUEST_SIZE, NULL, 0, &bytesReturned);
    if (hResult == S_OK) {
        printf("Successfully set network state to %d\n", (int)lState);
    } else {
        printf("Failed to set network state to %d Error %08lX\n", (int)lState, (ULONG)hResult);
    }

SetNetworkStateCleanup:

    if (pRequest != NULL) {
        HeapFree(GetProcessHeap(), 0, pRequest);
    }
    CloseHandle(hPort);
}

/*++

Routine Description:

    Tells whether the record at ulOffset of a reply may be read: its header
    and its nominal size lie within the bytes returned.

Arguments:

    ulOffset - The record's offset in the reply.

    ulBytesReturned - The bytes returned, at most the reply buffer's size.

    pbReply - The reply buffer.

Return Value:

    TRUE when the record lies within the returned bytes.

--*/
static BOOL RecordFits(_In_reads_bytes_(ulBytesReturned) const UCHAR *pbReply, _In_ ULONG ulBytesReturned,
                       _In_ ULONG ulOffset)
{
    const REPARSE_RECORD *pRecord;
    ULONG ulNominalSize;

    if (ulOffset > ulBytesReturned || ulBytesReturned - ulOffset < REPARSE_RECORD_HEADER_SIZE) {
        return FALSE;
    }
    pRecord = (const REPARSE_RECORD *)(pbReply + ulOffset);
    ulNominalSize =
        REPARSE_RECORD_NOMINAL_SIZE((ULONG)pRecord->FilterNameLength + pRecord->ReparseNameLength + pRecord->SidLength);
    return ulBytesReturned - ulOffset >= ulNominalSize;
}

/*++

Routine Description:

    Prints one record of a listing reply.  The record lies within the
    returned bytes (RecordFits).

Arguments:

    pRecord - The record.

--*/
static VOID PrintReparseRecord(_In_ const REPARSE_RECORD *pRecord)
{
    const UCHAR *pData = (const UCHAR *)pRecord + REPARSE_RECORD_HEADER_SIZE;
    const UCHAR *pSid;
    WCHAR wchBuffer[VELFO_NAME_BUFFER_UNITS];
    WCHAR wchReparseBuffer[VELFO_REPARSE_BUFFER_UNITS];
    CHAR chSIDBuffer[VELFO_SID_TEXT_SIZE];
    LPSTR pSidString;
    SIZE_T cchSidString;

    ZeroMemory(wchBuffer, sizeof(wchBuffer));
    ZeroMemory(chSIDBuffer, sizeof(chSIDBuffer));

    CopyNameForPrinting(wchBuffer, VELFO_NAME_BUFFER_UNITS, pData, pRecord->FilterNameLength);
    CopyNameForPrinting(wchReparseBuffer, VELFO_REPARSE_BUFFER_UNITS, pData + pRecord->FilterNameLength,
                        pRecord->ReparseNameLength);

    if (pRecord->SidLength == 0) {
        strcpy(chSIDBuffer, "No SID");
    } else {
        pSid = pData + pRecord->FilterNameLength + pRecord->ReparseNameLength;

        //
        // The SID's own length comes from its sub-authority count; a SID
        // longer than SidLength would be read beyond the record.
        //
        if (pRecord->SidLength < VELFO_SID_HEADER_SIZE ||
            VELFO_SID_HEADER_SIZE + 4 * (ULONG)pSid[1] > pRecord->SidLength || !IsValidSid((PSID)pSid)) {
            strcpy(chSIDBuffer, "Invalid SID");
        } else {
            pSidString = NULL;
            if (!ConvertSidToStringSidA((PSID)pSid, &pSidString)) {
                strcpy(chSIDBuffer, "Error");
            } else {
                cchSidString = strlen(pSidString);
                if (cchSidString > VELFO_SID_TEXT_SIZE - 1) {
                    cchSidString = VELFO_SID_TEXT_SIZE - 1;
                }
                memcpy(chSIDBuffer, pSidString, cchSidString);
                LocalFree(pSidString);
            }
        }
    }

    printf("Reparse Information: Reparse from %S to %S Flags: %08lX SID: %s\n", wchBuffer, wchReparseBuffer,
           (ULONG)pRecord->Flags, chSIDBuffer);
}

/*++

Routine Description:

    /q: lists every entry, page by page.  Each page is one request keyed by
    the last record of the page before (an empty key for the first); the
    driver's end-of-listing answer ends it.

Arguments:

    hPort - The connection to the driver's port.

--*/
static VOID QueryFilters(_In_ HANDLE hPort)
{
    PCONTROL_MESSAGE pRequest = NULL;
    PUCHAR pReplyBuffer = NULL;
    ULONG ulRequestSize;
    DWORD bytesReturned;
    HRESULT hResult;
    ULONG ulOffset;
    const REPARSE_RECORD *pRecord;
    const REPARSE_RECORD *pLastRecord;
    ULONG ulKeySize;

    pRequest = (PCONTROL_MESSAGE)HeapAlloc(GetProcessHeap(), 0, VELFO_REQUEST_BUFFER_SIZE);
    if (pRequest == NULL) {
        printf("Failed to allocate request buffer\n");
        goto QueryFiltersCleanup;
    }
    ZeroMemory(pRequest, VELFO_REQUEST_BUFFER_SIZE);
    pRequest->Command = CMD_QUERY_FILTERS;
    pRequest->Length = REPARSE_RECORD_NOMINAL_SIZE(0);
    ulRequestSize = pRequest->Length + CONTROL_MESSAGE_HEADER_SIZE + VELFO_KEY_TAIL_SIZE;

    pReplyBuffer = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, VELFO_QUERY_BUFFER_SIZE);
    if (pReplyBuffer == NULL) {
        printf("Failed to allocate query buffer\n");
        goto QueryFiltersCleanup;
    }
    ZeroMemory(pReplyBuffer, VELFO_QUERY_BUFFER_SIZE);

    for (;;) {
        bytesReturned = 0;
        hResult =
            FilterSendMessage(hPort, pRequest, ulRequestSize, pReplyBuffer, VELFO_QUERY_BUFFER_SIZE, &bytesReturned);
        if (hResult == HRESULT_FROM_WIN32(ERROR_NO_MORE_FILES)) {
            printf("Completed filter query\n");
            break;
        }
        if (hResult != S_OK) {
            printf("Failed to query for filter list Error %08lX\n", (ULONG)hResult);
            break;
        }
        //
        // A count beyond the reply buffer (from a platform that hands on
        // whatever its driver claims) is taken as the buffer's size: the walk
        // may read the buffer's zero-filled rest, never past its end.
        //
        if (bytesReturned > VELFO_QUERY_BUFFER_SIZE) {
            bytesReturned = VELFO_QUERY_BUFFER_SIZE;
        }

        //
        // Walk the chain as far as its records lie within the returned bytes.
        //
        pLastRecord = NULL;
        ulOffset = 0;
        while (RecordFits(pReplyBuffer, bytesReturned, ulOffset)) {
            pRecord = (const REPARSE_RECORD *)(pReplyBuffer + ulOffset);
            PrintReparseRecord(pRecord);
            pLastRecord = pRecord;
            if (pRecord->NextEntryOffset == 0) {
                break;
            }
            ulOffset += pRecord->NextEntryOffset;
        }
        if (pLastRecord == NULL) {
            printf("Failed to query for filter list Error %08lX\n", (ULONG)HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
            break;
        }

        //
        // The next key is the last record read, its nominal size long.  The
        // four bytes behind it, which the request's size counts, are zeroed
        // so that nothing of an earlier, longer key is sent.
        //
        ulKeySize = REPARSE_RECORD_NOMINAL_SIZE((ULONG)pLastRecord->FilterNameLength + pLastRecord->ReparseNameLength +
                                                pLastRecord->SidLength);
        pRequest->Length = ulKeySize;
        memcpy(&pRequest->Record, pLastRecord, ulKeySize);
        ZeroMemory((PUCHAR)pRequest + CONTROL_MESSAGE_HEADER_SIZE + ulKeySize, VELFO_KEY_TAIL_SIZE);
        ulRequestSize = ulKeySize + CONTROL_MESSAGE_HEADER_SIZE + VELFO_KEY_TAIL_SIZE;
    }

QueryFiltersCleanup:

    if (pReplyBuffer != NULL) {
        HeapFree(GetProcessHeap(), 0, pReplyBuffer);
    }
    if (pRequest != NULL) {
        HeapFree(GetProcessHeap(), 0, pRequest);
    }
    CloseHandle(hPort);
}

/*++

Routine Description:

    The tool's entry point: checks the switch, connects to the driver's port
    and runs the command.  Each command counts its own arguments once
    connected.

Arguments:

    argc, argv - The command line.

Return Value:

    0, whatever the outcome; the printed line tells it.

--*/
int main(int argc, char *argv[])
{
    HANDLE hPort = NULL;
    HRESULT hResult;

    setlocale(LC_CTYPE, "");

    if (argc < 2 || (strcmp(argv[1], "/s") != 0 && strcmp(argv[1], "/q") != 0 && strcmp(argv[1], "/r") != 0 &&
                     strcmp(argv[1], "/c") != 0)) {
        PrintUsage();
        return 0;
    }

    hResult = FilterConnectCommunicationPort(GORVANE_PORT_NAME, 0, NULL, 0, NULL, &hPort);
    if (hResult != S_OK) {
        printf("Failed to open communication port Error %08lX\n", (ULONG)hResult);
        return 0;
    }

    if (strcmp(argv[1], "/s") == 0) {
        SetFilter(hPort, argc, argv);
    } else if (strcmp(argv[1], "/q") == 0) {
        QueryFilters(hPort);
    } else if (strcmp(argv[1], "/r") == 0) {
        RemoveFilter(hPort, argc, argv);
    } else {
        SetNetworkState(hPort, argc, argv);
    }

    return 0;
}
