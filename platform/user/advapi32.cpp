/*++

Module Name:

    advapi32.cpp

Abstract:

    The account and SID functions of the stand-in's user mode.

    GetUserNameA answers the login name of the user running the process.
    LookupAccountNameA resolves the machine's accounts from the accounts file
    in the machine's state directory: UTF-8 text, one account a line,
    NAME<TAB>KIND<TAB>SID, KIND being user or group and SID the text form.
    Names match without regard to ASCII case, alone or as DOMAIN\NAME.  An
    account's domain follows from its SID: BUILTIN for S-1-5-32-..., NT
    AUTHORITY for the other well-known S-1-5-N accounts, and the machine's
    name, STANDIN, for everything else.

    SIDs are read byte by byte, so a SID may lie at any address, as it does in
    a listing reply of the driver.

Environment:

    Stand-in platform, user mode (libstandin_user).

--*/

#include "user_internal.h"

#include <sddl.h>

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <standin/hoststatus.h>
#include <standin/port.h>
#include <standin/sidtext.h>
#include <standin/statedir.h>

namespace
{

constexpr char MachineDomainName[] = "STANDIN";
constexpr char BuiltinDomainName[] = "BUILTIN";
constexpr char NtAuthorityDomainName[] = "NT AUTHORITY";

constexpr ULONG SidHeaderSize = 8;

ULONG ReadSubAuthority(const UCHAR *pSid, ULONG Index)
{
    const UCHAR *pValue = pSid + SidHeaderSize + 4 * Index;

    return (ULONG)pValue[0] | ((ULONG)pValue[1] << 8) | ((ULONG)pValue[2] << 16) | ((ULONG)pValue[3] << 24);
}

bool SidIsValid(const UCHAR *pSid)
{
    return pSid != NULL && pSid[0] == SID_REVISION && pSid[1] <= SID_MAX_SUB_AUTHORITIES;
}

bool EqualNoCase(const char *pLeft, size_t cchLeft, const char *pRight, size_t cchRight)
{
    if (cchLeft != cchRight) {
        return false;
    }
    for (size_t i = 0; i < cchLeft; i++) {
        unsigned char left = (unsigned char)pLeft[i];
        unsigned char right = (unsigned char)pRight[i];

        if (left >= 'a' && left <= 'z') {
            left = (unsigned char)(left - 'a' + 'A');
        }
        if (right >= 'a' && right <= 'z') {
            right = (unsigned char)(right - 'a' + 'A');
        }
        if (left != right) {
            return false;
        }
    }
    return true;
}

//
// The domain and kind of an account, from its SID and the KIND column.
//
void ClassifyAccount(const UCHAR *pSid, bool bGroup, const char **ppDomain, SID_NAME_USE *pUse)
{
    static const UCHAR NtAuthority[6] = {0, 0, 0, 0, 0, 5};

    if (memcmp(pSid + 2, NtAuthority, 6) == 0 && pSid[1] >= 1 && ReadSubAuthority(pSid, 0) == 32) {
        *ppDomain = BuiltinDomainName;
        *pUse = bGroup ? SidTypeAlias : SidTypeUser;
    } else if (memcmp(pSid + 2, NtAuthority, 6) == 0 && pSid[1] == 1) {
        *ppDomain = NtAuthorityDomainName;
        *pUse = SidTypeWellKnownGroup;
    } else {
        *ppDomain = MachineDomainName;
        *pUse = bGroup ? SidTypeGroup : SidTypeUser;
    }
}

struct AccountMatch {
    UCHAR Sid[SECURITY_MAX_SID_SIZE];
    ULONG SidLength;
    const char *Domain;
    SID_NAME_USE Use;
};

//
// The Win32 error of a host error met while looking an account up: a file
// or entry that is not there is an account that is not there
// (ERROR_NONE_MAPPED); anything else is what the platform gives for the
// same cause (standin/hoststatus.h), ERROR_NO_SYSTEM_RESOURCES without
// descriptors or memory.
//
DWORD AccountLookupError(int Error)
{
    return StandinNtStatusToWin32Error(StandinStatusFromHostError(Error, STATUS_NONE_MAPPED));
}

//
// Looks Name up in the accounts file; the first line that matches wins.
// Lines that are not three tab-separated fields with a valid SID are skipped.
// FALSE with *pdwError ERROR_NONE_MAPPED when no account matches, or the
// error of the host call that failed.
//
bool FindAccount(const char *pName, AccountMatch *pMatch, DWORD *pdwError)
{
    char chPath[4096];
    const char *pBackslash = strrchr(pName, '\\');
    const char *pAccount = pBackslash != NULL ? pBackslash + 1 : pName;
    size_t cchDomain = pBackslash != NULL ? (size_t)(pBackslash - pName) : 0;
    FILE *pFile;
    char *pLine = NULL;
    size_t cbLine = 0;
    bool bFound = false;

    *pdwError = ERROR_NONE_MAPPED;
    if (*pAccount == '\0' || !StandinStateDirectory(chPath, sizeof(chPath)) ||
        strlen(chPath) + sizeof("/" STANDIN_ACCOUNTS_FILE) > sizeof(chPath)) {
        return false;
    }
    strcat(chPath, "/" STANDIN_ACCOUNTS_FILE);
    pFile = fopen(chPath, "re");
    if (pFile == NULL) {
        *pdwError = AccountLookupError(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        if (bFound || getline(&pLine, &cbLine, pFile) == -1) {
            break;
        }
        char *pKind = strchr(pLine, '\t');
        char *pSidText = pKind != NULL ? strchr(pKind + 1, '\t') : NULL;
        size_t cchText;

        if (pSidText == NULL) {
            continue;
        }
        *pKind++ = '\0';
        *pSidText++ = '\0';
        cchText = strlen(pSidText);
        while (cchText > 0 && (pSidText[cchText - 1] == '\n' || pSidText[cchText - 1] == '\r')) {
            pSidText[--cchText] = '\0';
        }
        if (strcmp(pKind, "user") != 0 && strcmp(pKind, "group") != 0) {
            continue;
        }
        if (!EqualNoCase(pLine, strlen(pLine), pAccount, strlen(pAccount)) ||
            !StandinSidFromString(pSidText, pMatch->Sid, sizeof(pMatch->Sid))) {
            continue;
        }
        pMatch->SidLength = SidHeaderSize + 4 * (ULONG)pMatch->Sid[1];
        ClassifyAccount(pMatch->Sid, strcmp(pKind, "group") == 0, &pMatch->Domain, &pMatch->Use);
        if (pBackslash != NULL && !EqualNoCase(pName, cchDomain, pMatch->Domain, strlen(pMatch->Domain))) {
            continue;
        }
        bFound = true;
    }
    if (!bFound && errno != 0) {
        *pdwError = AccountLookupError(errno); // the file could not be read to its end
    }
    free(pLine);
    fclose(pFile);
    return bFound;
}

} // namespace

extern "C" BOOL WINAPI GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer)
{
    struct passwd entry;
    struct passwd *pEntry = NULL;
    char chStorage[4096];
    DWORD dwError;
    size_t cchName;

    if (StandinUserInjectFault("GetUserNameA", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    if (pcbBuffer == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int iError = getpwuid_r(geteuid(), &entry, chStorage, sizeof(chStorage), &pEntry);
    if (iError != 0 || pEntry == NULL) {
        SetLastError(iError != 0 ? AccountLookupError(iError) : ERROR_NONE_MAPPED);
        return FALSE;
    }
    cchName = strlen(pEntry->pw_name);
    if (lpBuffer == NULL || cchName + 1 > *pcbBuffer) {
        *pcbBuffer = (DWORD)(cchName + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(lpBuffer, pEntry->pw_name, cchName + 1);
    *pcbBuffer = (DWORD)(cchName + 1);
    return TRUE;
}

//
// Only the local machine is known: lpSystemName is NULL, empty or the
// machine's name.  When the SID or the domain does not fit, both needed sizes
// are written back (the domain's with its terminator) and the call fails
// with ERROR_INSUFFICIENT_BUFFER; on success *cbSid is the SID's length and
// *cchReferencedDomainName the domain's length without the terminator.
//
extern "C" BOOL WINAPI LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                          LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                          PSID_NAME_USE peUse)
{
    AccountMatch match;
    DWORD dwError;
    DWORD cchDomain;

    if (StandinUserInjectFault("LookupAccountNameA", &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    if (lpAccountName == NULL || cbSid == NULL || cchReferencedDomainName == NULL || peUse == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpSystemName != NULL && lpSystemName[0] != '\0' &&
        !EqualNoCase(lpSystemName, strlen(lpSystemName), MachineDomainName, strlen(MachineDomainName))) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    if (!FindAccount(lpAccountName, &match, &dwError)) {
        SetLastError(dwError);
        return FALSE;
    }
    cchDomain = (DWORD)strlen(match.Domain);
    if (Sid == NULL || *cbSid < match.SidLength || ReferencedDomainName == NULL ||
        *cchReferencedDomainName < cchDomain + 1) {
        *cbSid = match.SidLength;
        *cchReferencedDomainName = cchDomain + 1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(Sid, match.Sid, match.SidLength);
    *cbSid = match.SidLength;
    memcpy(ReferencedDomainName, match.Domain, cchDomain + 1);
    *cchReferencedDomainName = cchDomain;
    *peUse = match.Use;
    return TRUE;
}

extern "C" BOOL WINAPI IsValidSid(PSID pSid)
{
    return SidIsValid((const UCHAR *)pSid) ? TRUE : FALSE;
}

extern "C" DWORD WINAPI GetLengthSid(PSID pSid)
{
    const UCHAR *pBytes = (const UCHAR *)pSid;

    if (!SidIsValid(pBytes)) {
        StandinUserViolation("advapi32", "GetLengthSid: %p is not a valid SID", pSid);
    }
    return SidHeaderSize + 4 * (DWORD)pBytes[1];
}

extern "C" BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR *StringSid)
{
    const UCHAR *pBytes = (const UCHAR *)Sid;
    LPSTR pText;

    if (StringSid == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!SidIsValid(pBytes)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // The longest text: "S-1-0x" and 12 digits, then 15 sub-authorities of
    // up to 11 characters each.
    char chText[20 + 11 * SID_MAX_SUB_AUTHORITIES + 1];
    if (!StandinSidToString((PSID)pBytes, chText, sizeof(chText))) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    pText = (LPSTR)LocalAlloc(LMEM_FIXED, strlen(chText) + 1);
    if (pText == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    memcpy(pText, chText, strlen(chText) + 1);
    *StringSid = pText;
    return TRUE;
}
