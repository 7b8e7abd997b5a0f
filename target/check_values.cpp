/*++

Module Name:

    check_values.cpp

Abstract:

    Holds the declarations of a build for the real target to the stand-in's
    values: every constant, size and offset listed in values.h must be the
    same in both, or this file does not compile.  A difference means that
    the stand-in is wrong.  Nothing of it goes into the driver.

Environment:

    Kernel mode, 32-bit x86 (compiled only).

--*/

#include "gorvane.h"

#include <bcrypt.h>

#include "standin_values.h"

[[maybe_unused]] static constexpr PDRIVER_INITIALIZE EntryHasThePlatformsType = DriverEntry;
