/*++

Module Name:

    gorvanewalk.cpp

Abstract:

    The reference walk of the selection: the rule by which the create path
    picks an entry, as a walk of the whole list.  The index answers for it
    (SelectReparseEntry); the tests and the fuzzer hold the index to it.
    Built only into the tests and the lab, never into the shipped image.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"
#include "gorvanewalk.h"

/*++

Routine Description:

    The choice of SelectReparseEntry, made by walking every entry of the
    list in order: each entry whose filter name covers whole leading
    components of the path is compared, and the caller's per-user entry
    with the longest name, else the general entry with the longest name,
    the earlier between equals, is the result.  Runs under the shared lock.

--*/
PRPNode
SelectReparseEntryByWalk(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid)
{
    PRPNode pRPNode;
    PRPNode pUserRPNode = NULL;
    PRPNode pGeneralRPNode = NULL;
    ULONG ulPathChars = RequestedPath->Length / sizeof(WCHAR);
    ULONG ulFilterChars;
    ULONG ulUpcasedAt = 0; // the length at which wcUpcased was taken; 0: none yet
    WCHAR wcUpcased = 0;   // the path's unit before that length, upper-cased
    UNICODE_STRING usCompared;

    PAGED_CODE();

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {

        ulFilterChars = pRPNode->FilterName.Length / sizeof(WCHAR);
        if (ulFilterChars > ulPathChars) {
            continue;
        }

        //
        // A filter name matches whole components only: the path must end
        // after it or continue with a backslash.  Any other character there
        // would make the compared component longer than the filter name, so
        // the comparison could not succeed and is not made.
        //
        if (ulFilterChars < ulPathChars && RequestedPath->Buffer[ulFilterChars] != GV_TEXT('\\')) {
            continue;
        }

        //
        // The filter name is stored upper-cased, and upper-casing an
        // upper-case unit leaves it as it is, so its last unit must equal the
        // path's unit there once that is upper-cased.  Names that differ
        // there (the shares and servers of a table differ most often at the
        // end) are passed over without the whole comparison, whose result
        // that unit already decides.  Entries of one length follow each
        // other in most tables, so the upper-cased unit is kept for the
        // length it was taken at.
        //
        if (ulFilterChars != 0) {
            if (ulFilterChars != ulUpcasedAt) {
                wcUpcased = RtlUpcaseUnicodeChar(RequestedPath->Buffer[ulFilterChars - 1]);
                ulUpcasedAt = ulFilterChars;
            }
            if (wcUpcased != pRPNode->FilterName.Buffer[ulFilterChars - 1]) {
                continue;
            }
        }

        usCompared.Length = usCompared.MaximumLength = (USHORT)(ulFilterChars * sizeof(WCHAR));
        usCompared.Buffer = RequestedPath->Buffer;
        if (RtlCompareUnicodeString(&usCompared, &pRPNode->FilterName, TRUE) != 0) {
            continue;
        }

        if ((pRPNode->Flags & RPF_PER_USER) != 0) {
            if (OwnerSid != NULL && RtlEqualSid(OwnerSid, pRPNode->Sid) &&
                (pUserRPNode == NULL || pRPNode->FilterName.Length > pUserRPNode->FilterName.Length)) {
                pUserRPNode = pRPNode;
            }
        } else if (pGeneralRPNode == NULL || pRPNode->FilterName.Length > pGeneralRPNode->FilterName.Length) {
            pGeneralRPNode = pRPNode;
        }
    }

    return pUserRPNode != NULL ? pUserRPNode : pGeneralRPNode;
}
