/*++

Module Name:

    gorvanewalk.h

Abstract:

    The list walk that SelectReparseEntry answers for through the index: the
    rules of selection as they stand, kept as the reference that the tests
    and the fuzzer hold the index to.  Only the tests and the lab build it.

Environment:

    Kernel mode, under TableLock shared.

--*/

#pragma once

#include "gorvane.h"

EXTERN_C_START

PRPNode SelectReparseEntryByWalk(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid);

EXTERN_C_END
